// The boot loader of the operating-system test: an EFI application on the ESP that
// finds the driver the DXE dispatcher loaded from the firmware volume, says where its
// image and sections are (so the runner can match them with the memory attributes table
// the kernel prints), then starts the kernel's EFI stub with the command line the runner
// passed. Its lines go to the debug console; the kernel's go to the serial port.
#include "LoaderUefi.h"
#include "../firmware/FirmwareTest.h"

extern "C" {

static const char mKernelPath[] = "\\vmlinuz";
static const char mDefaultCommandLine[] = "initrd=\\initrd.img console=ttyS0 efi=debug panic=-1";

static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}

static BOOLEAN IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH;
}

static const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + NodeLength(Node));
}

// The FILE_GUID of the firmware-volume file an image came from, or NULL when its path
// has no such node (an image loaded from a disk, for one).
static const EFI_GUID *FirmwareFileOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (UINTN Nodes = 0; Path != nullptr && !IsEndNode(Path) && Nodes < 64; Nodes++) {
    if (NodeLength(Path) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_PIWG_FW_FILE_DP &&
        NodeLength(Path) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      return &((const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)Path)->FvFileName;
    }
    Path = NextNode(Path);
  }
  return nullptr;
}

static VOID FormatGuid(const EFI_GUID *Guid, char *Text) {
  static const char Hex[] = "0123456789ABCDEF";
  UINT8 Bytes[16];
  Bytes[0] = (UINT8)(Guid->Data1 >> 24);
  Bytes[1] = (UINT8)(Guid->Data1 >> 16);
  Bytes[2] = (UINT8)(Guid->Data1 >> 8);
  Bytes[3] = (UINT8)Guid->Data1;
  Bytes[4] = (UINT8)(Guid->Data2 >> 8);
  Bytes[5] = (UINT8)Guid->Data2;
  Bytes[6] = (UINT8)(Guid->Data3 >> 8);
  Bytes[7] = (UINT8)Guid->Data3;
  CopyBytes(Bytes + 8, Guid->Data4, 8);
  UINTN Out = 0;
  for (UINTN Index = 0; Index < 16; Index++) {
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) {
      Text[Out++] = '-';
    }
    Text[Out++] = Hex[Bytes[Index] >> 4];
    Text[Out++] = Hex[Bytes[Index] & 0xF];
  }
  Text[Out] = 0;
}

// Every handle with a loaded image, in a pool buffer the caller frees.
static EFI_HANDLE *LoadedImageHandles(UINTN *Count) {
  UINTN Size = 0;
  EFI_STATUS Status =
      gBS->LocateHandle(ByProtocol, &gTestLoadedImageProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    Abort("LocateHandle(loaded images) returned %s", StatusName(Status));
  }
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, Size, (VOID **)&Handles);
  if (EFI_ERROR(Status)) {
    Abort("AllocatePool(%llu) returned %s", (UINT64)Size, StatusName(Status));
  }
  Status = gBS->LocateHandle(ByProtocol, &gTestLoadedImageProtocolGuid, nullptr, &Size, Handles);
  if (EFI_ERROR(Status)) {
    Abort("LocateHandle(loaded images) returned %s", StatusName(Status));
  }
  *Count = Size / sizeof(EFI_HANDLE);
  return Handles;
}

static EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gTestLoadedImageProtocolGuid, (VOID **)&Image))) {
    return nullptr;
  }
  return Image;
}

// The image the DXE dispatcher loaded from the driver's FFS file. As a development aid
// only (the runner's --stand-in, never the test's path), an image of another runtime
// driver from the firmware volume takes its place when the firmware has no such file.
static EFI_LOADED_IMAGE_PROTOCOL *FindDriver(BOOLEAN StandIn) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = LoadedImageHandles(&Count);
  EFI_LOADED_IMAGE_PROTOCOL *Found = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Substitute = nullptr;
  UINTN FromVolume = 0;
  UINTN Matches = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = LoadedImageOf(Handles[Index]);
    if (Image == nullptr) {
      continue;
    }
    const EFI_GUID *File = FirmwareFileOf((const EFI_DEVICE_PATH_PROTOCOL *)Image->FilePath);
    if (File == nullptr) {
      continue;
    }
    FromVolume++;
    if (SameGuid(File, &gDriverFileGuid)) {
      Found = Image;
      Matches++;
    } else if (Substitute == nullptr && Image->ImageCodeType == EfiRuntimeServicesCode) {
      Substitute = Image;
    }
  }
  gBS->FreePool(Handles);
  char Text[40];
  FormatGuid(&gDriverFileGuid, Text);
  Print("INFO %llu loaded images, %llu of them from firmware-volume files", (UINT64)Count,
        (UINT64)FromVolume);
  if (Found != nullptr) {
    // One dispatch, one image: a second would be a second copy of the driver's state.
    Check(Matches == 1, "driver dispatched", "1", "%llu loaded image(s) came from firmware file %s",
          (UINT64)Matches, Text);
    return Found;
  }
  Check(FALSE, "driver dispatched", "1 image", "no loaded image came from firmware file %s", Text);
  if (!StandIn || Substitute == nullptr) {
    FinishTest();
  }
  FormatGuid(FirmwareFileOf((const EFI_DEVICE_PATH_PROTOCOL *)Substitute->FilePath), Text);
  Print("STANDIN the image from firmware file %s stands in for the driver", Text);
  return Substitute;
}

// The image and its sections as loaded, from the PE/COFF headers in memory. The runner
// matches these ranges with the memory attributes table.
static VOID DescribeImage(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  const UINT8 *Base = (const UINT8 *)Image->ImageBase;
  Print("DRIVER base=0x%llx size=0x%llx codetype=%u datatype=%u", (UINT64)(UINTN)Base,
        Image->ImageSize, (UINT32)Image->ImageCodeType, (UINT32)Image->ImageDataType);
  Check(Image->ImageCodeType == EfiRuntimeServicesCode &&
            Image->ImageDataType == EfiRuntimeServicesData,
        "runtime image", "code in EfiRuntimeServicesCode, data in EfiRuntimeServicesData",
        "code in %s, data in %s", MemoryTypeName(Image->ImageCodeType),
        MemoryTypeName(Image->ImageDataType));
  const IMAGE_DOS_HEADER *Dos = (const IMAGE_DOS_HEADER *)Base;
  if (Dos->Magic != IMAGE_DOS_SIGNATURE) {
    Check(FALSE, "image headers", "PE32+ headers", "no DOS header at the image base");
    return;
  }
  const IMAGE_NT_HEADERS64 *Nt = (const IMAGE_NT_HEADERS64 *)(Base + Dos->NewHeaderOffset);
  if (Nt->Signature != IMAGE_NT_SIGNATURE || Nt->Magic != IMAGE_NT_OPTIONAL_HDR64) {
    Check(FALSE, "image headers", "PE32+ headers", "no PE32+ header at offset 0x%x",
          Dos->NewHeaderOffset);
    return;
  }
  const IMAGE_SECTION_HEADER *Sections =
      (const IMAGE_SECTION_HEADER *)((const UINT8 *)&Nt->Magic + Nt->SizeOfOptionalHeader);
  for (UINTN Index = 0; Index < Nt->NumberOfSections; Index++) {
    const IMAGE_SECTION_HEADER *Section = &Sections[Index];
    char Name[9];
    CopyBytes(Name, Section->Name, 8);
    Name[8] = 0;
    UINT64 Start = (UINT64)(UINTN)Base + Section->VirtualAddress;
    UINT64 Size = Section->VirtualSize != 0 ? Section->VirtualSize : Section->SizeOfRawData;
    char Flags[3] = {(Section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 ? 'X' : '-',
                     (Section->Characteristics & IMAGE_SCN_MEM_WRITE) != 0 ? 'W' : '-', 0};
    Print("SECTION name=%s start=0x%llx end=0x%llx flags=%s", Name, Start, Start + Size, Flags);
  }
}

// The device path of \vmlinuz on the device this loader was read from.
static EFI_DEVICE_PATH_PROTOCOL *KernelPath(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = LoadedImageOf(gImageHandle);
  if (Self == nullptr) {
    Abort("no loaded image on the loader's own handle");
  }
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Self->DeviceHandle, &gLoaderDevicePathProtocolGuid, (VOID **)&Device);
  if (EFI_ERROR(Status)) {
    Abort("the boot device has no device path (%s)", StatusName(Status));
  }
  UINTN DeviceBytes = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Device; !IsEndNode(Node); Node = NextNode(Node)) {
    DeviceBytes += NodeLength(Node);
  }
  UINTN FileNodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(mKernelPath) * sizeof(CHAR16);
  UINT8 *Path = nullptr;
  Status = gBS->AllocatePool(
      EfiLoaderData, DeviceBytes + FileNodeBytes + DEVICE_PATH_END_NODE_BYTES, (VOID **)&Path);
  if (EFI_ERROR(Status)) {
    Abort("AllocatePool for the kernel's path returned %s", StatusName(Status));
  }
  CopyBytes(Path, Device, DeviceBytes);
  EFI_DEVICE_PATH_PROTOCOL *File = (EFI_DEVICE_PATH_PROTOCOL *)(Path + DeviceBytes);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  File->Length[0] = (UINT8)FileNodeBytes;
  File->Length[1] = (UINT8)(FileNodeBytes >> 8);
  for (UINTN Index = 0; Index < sizeof(mKernelPath); Index++) {
    Write16(File + 1, Index * sizeof(CHAR16), (UINT16)mKernelPath[Index]);
  }
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Path + DeviceBytes + FileNodeBytes);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH;
  End->Length[0] = DEVICE_PATH_END_NODE_BYTES;
  End->Length[1] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

// Loads the kernel's EFI stub, gives it the command line as its load options (UCS-2, as
// the stub reads them) and starts it. Returns only when the kernel could not be started.
static VOID StartKernel(const char *CommandLine) {
  EFI_HANDLE Kernel = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, KernelPath(), nullptr, 0, &Kernel);
  if (!CheckStatus("kernel loaded", EFI_SUCCESS, Status)) {
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Image = LoadedImageOf(Kernel);
  if (Image == nullptr) {
    Check(FALSE, "kernel loaded", "a loaded image", "no loaded image on the kernel's handle");
    return;
  }
  UINTN Length = 0;
  while (CommandLine[Length] != 0) {
    Length++;
  }
  CHAR16 *Options = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, (Length + 1) * sizeof(CHAR16), (VOID **)&Options);
  if (EFI_ERROR(Status)) {
    Check(FALSE, "kernel command line", "EFI_SUCCESS", "AllocatePool returned %s",
          StatusName(Status));
    return;
  }
  for (UINTN Index = 0; Index <= Length; Index++) {
    Options[Index] = (CHAR16)(UINT8)CommandLine[Index];
  }
  Image->LoadOptions = Options;
  Image->LoadOptionsSize = (UINT32)((Length + 1) * sizeof(CHAR16));
  Print("INFO kernel at 0x%llx, %llu bytes; command line: %s", (UINT64)(UINTN)Image->ImageBase,
        Image->ImageSize, CommandLine);
  Print("LOADER starting the kernel");
  Status = gBS->StartImage(Kernel, nullptr, nullptr);
  Check(FALSE, "kernel started", "no return: the kernel takes the machine",
        "StartImage returned %s (0x%llx)", StatusName(Status), Status);
}

// Appends " prdxe.image=0x<base>,0x<size>" to the command line, so that the init can pick
// the attributes-table entries of the driver's image out of the kernel log. (A parameter
// with a dot that no module claims is ignored by the kernel.)
static VOID AppendImageRange(char *CommandLine, UINTN Size,
                             const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  UINTN Length = 0;
  while (CommandLine[Length] != 0) {
    Length++;
  }
  auto Append = [&](char Character) {
    if (Length + 1 < Size) {
      CommandLine[Length++] = Character;
      CommandLine[Length] = 0;
    }
  };
  auto AppendHex = [&](UINT64 Value) {
    Append('0');
    Append('x');
    INTN Shift = 60;
    while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
      Shift -= 4;
    }
    for (; Shift >= 0; Shift -= 4) {
      Append("0123456789abcdef"[(Value >> Shift) & 0xF]);
    }
  };
  for (const char *Text = " prdxe.image="; *Text != 0; Text++) {
    Append(*Text);
  }
  AppendHex((UINT64)(UINTN)Image->ImageBase);
  Append(',');
  AppendHex(Image->ImageSize);
}

EFI_STATUS EFIAPI LoaderEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetFirmwarePointers(ImageHandle, SystemTable);
  gScenario.Name = "os-loader";
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  Print("== OS loader");

  char Text[16];
  BOOLEAN StandIn = ReadFwCfgString("opt/prdxe/stand-in", Text, sizeof(Text)) && Text[0] == '1';
  static char CommandLine[1024];
  if (!ReadFwCfgString("opt/prdxe/cmdline", CommandLine, sizeof(CommandLine))) {
    CopyBytes(CommandLine, mDefaultCommandLine, sizeof(mDefaultCommandLine));
  }

  EFI_LOADED_IMAGE_PROTOCOL *Driver = FindDriver(StandIn);
  DescribeImage(Driver);
  AppendImageRange(CommandLine, sizeof(CommandLine), Driver);
  if (FailureCount() != 0 && !StandIn) {
    FinishTest();
  }
  StartKernel(CommandLine);
  FinishTest();
}

} // extern "C"
