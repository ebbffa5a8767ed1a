// Loading the driver image the app carries: LoadImage from the buffer, the loaded
// image as the firmware placed it, its exported routine tables and writable sections
// read from its own headers, then StartImage.
#include "FirmwareTest.h"
#include "../../include/PlatformRuntimeImage.h"
#include "../../modules/PlatformRuntimeTokenDxe/TokenAnswer.h"

extern "C" {

// Inspects a PE32+ driver image in memory and records its layout in gDriver, the state all
// routines here share. LoadDriver fills the base, size and memory types from an image it loads
// itself, while FindDispatchedDriver does so for one the firmware already started. Only then can
// CheckImageMemory and ReadImageLayout run, since every address they use is ImageBase plus an
// offset. ReadImageLayout adds to counters that start at zero and are not reset, so it is meant to
// run once.
DRIVER gDriver;

// The end is exclusive, and subtracting the base avoids an overflow in base + size. With base
// 0x10000 and size 0x6000, 0x15FFF is inside and 0x16000 is not.
BOOLEAN InDriverImage(UINT64 Address) {
  return Address >= gDriver.ImageBase && Address - gDriver.ImageBase < gDriver.ImageSize;
}

// Follows the DOS header's offset to the PE headers and returns null unless both signatures and
// the 64-bit optional header's magic match, so callers can use the 64-bit field layout.
static const IMAGE_NT_HEADERS64 *ImageHeaders(VOID) {
  const UINT8 *Base = (const UINT8 *)(UINTN)gDriver.ImageBase;
  const IMAGE_DOS_HEADER *Dos = (const IMAGE_DOS_HEADER *)Base;
  if (Dos->Magic != IMAGE_DOS_SIGNATURE) {
    return nullptr;
  }
  const IMAGE_NT_HEADERS64 *Nt = (const IMAGE_NT_HEADERS64 *)(Base + Dos->NewHeaderOffset);
  if (Nt->Signature != IMAGE_NT_SIGNATURE || Nt->Magic != IMAGE_NT_OPTIONAL_HDR64) {
    return nullptr;
  }
  return Nt;
}

// The address of an exported symbol of the loaded image, or 0.
static UINT64 FindExport(const IMAGE_NT_HEADERS64 *Nt, const char *Name) {
  const UINT8 *Base = (const UINT8 *)(UINTN)gDriver.ImageBase;
  const IMAGE_DATA_DIRECTORY *Directory = &Nt->DataDirectory[IMAGE_DIRECTORY_EXPORT];
  // The directory count is tested first, because an image with fewer entries has no export slot to
  // read.
  if (Nt->NumberOfRvaAndSizes <= IMAGE_DIRECTORY_EXPORT || Directory->Size == 0) {
    return 0;
  }
  const IMAGE_EXPORT_DIRECTORY *Exports =
      (const IMAGE_EXPORT_DIRECTORY *)(Base + Directory->VirtualAddress);
  const UINT32 *Names = (const UINT32 *)(Base + Exports->AddressOfNames);
  const UINT16 *Ordinals = (const UINT16 *)(Base + Exports->AddressOfNameOrdinals);
  const UINT32 *Functions = (const UINT32 *)(Base + Exports->AddressOfFunctions);
  for (UINT32 Index = 0; Index < Exports->NumberOfNames; Index++) {
    if (SameText((const char *)(Base + Names[Index]), Name)) {
      // A name's position selects an ordinal, and that ordinal, not the position, indexes the
      // functions: if Ordinals[1] is 2, the second name lives at Functions[2].
      return gDriver.ImageBase + Functions[Ordinals[Index]];
    }
  }
  return 0;
}

// The image's 64-bit base relocations that fall in read-only data: the constant tables
// of pointers that only the firmware's relocation of the runtime image adjusts.
static VOID ReadConstantPointers(const IMAGE_NT_HEADERS64 *Nt) {
  const UINT8 *Base = (const UINT8 *)(UINTN)gDriver.ImageBase;
  const IMAGE_SECTION_HEADER *Sections =
      (const IMAGE_SECTION_HEADER *)((const UINT8 *)&Nt->Magic + Nt->SizeOfOptionalHeader);
  const IMAGE_DATA_DIRECTORY *Directory = &Nt->DataDirectory[IMAGE_DIRECTORY_BASERELOC];
  UINTN Total = 0;
  for (UINT32 Offset = 0; Offset + 8 <= Directory->Size;) {
    const UINT8 *Block = Base + Directory->VirtualAddress + Offset;
    UINT32 Page = Read32(Block, 0);
    UINT32 Size = Read32(Block, 4);
    if (Size < 8) {
      break;
    }
    for (UINT32 Entry = 8; Entry + 2 <= Size; Entry += 2) {
      UINT16 Word = Read16(Block, Entry);
      if ((Word >> 12) != 10) { // IMAGE_REL_BASED_DIR64
        continue;
      }
      Total++;
      UINT32 Rva = Page + (Word & 0xFFF);
      for (UINT16 Index = 0; Index < Nt->NumberOfSections; Index++) {
        const IMAGE_SECTION_HEADER *S = &Sections[Index];
        BOOLEAN Constant =
            (S->Characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE)) == 0;
        if (Constant && Rva >= S->VirtualAddress && Rva < S->VirtualAddress + S->VirtualSize &&
            gDriver.ConstantPointers < 256) {
          UINT64 Location = gDriver.ImageBase + Rva;
          gDriver.ConstantPointer[gDriver.ConstantPointers] = Location;
          gDriver.ConstantValue[gDriver.ConstantPointers] = Read64((VOID *)(UINTN)Location, 0);
          gDriver.ConstantPointers++;
        }
      }
    }
    Offset += Size;
  }
  UINTN Outside = 0;
  for (UINTN Index = 0; Index < gDriver.ConstantPointers; Index++) {
    Outside += !InDriverImage(gDriver.ConstantValue[Index]);
  }
  Check(gDriver.ConstantPointers > 0 && Outside == 0, "image.constant-pointers",
        "at least one, each pointing into the image",
        "%llu of %llu 64-bit relocations lie in read-only data, %s",
        (UINT64)gDriver.ConstantPointers, (UINT64)Total,
        Outside == 0 ? "all pointing into the image"
                     : Formatted("%llu pointing outside it", (UINT64)Outside));
}

VOID CheckImageMemory(VOID) {
  Check(gDriver.CodeType == EfiRuntimeServicesCode && gDriver.DataType == EfiRuntimeServicesData,
        "image.memory-types", "code EfiRuntimeServicesCode, data EfiRuntimeServicesData",
        "code %s, data %s", MemoryTypeName(gDriver.CodeType), MemoryTypeName(gDriver.DataType));
  UINT32 MapType = MemoryTypeAt(gDriver.ImageBase);
  Check(MapType == EfiRuntimeServicesCode, "image.memory-map", "EfiRuntimeServicesCode",
        "the image's pages are %s", MemoryTypeName(MapType));
}

VOID ReadImageLayout(VOID) {
  const IMAGE_NT_HEADERS64 *Nt = ImageHeaders();
  if (!CheckThat(Nt != nullptr, "image.headers",
                 Formatted("PE32+ headers at the loaded image base 0x%llx", gDriver.ImageBase),
                 "no PE32+ headers at the loaded image base 0x%llx", gDriver.ImageBase)) {
    return;
  }
  Check(Nt->Machine == IMAGE_FILE_MACHINE_AMD64 && Nt->Subsystem == 12, "image.kind",
        "machine 0x8664, subsystem 12", "machine 0x%x, subsystem %u (12 = EFI runtime driver)",
        Nt->Machine, Nt->Subsystem);
  Print("INFO linked base 0x%llx, loaded at 0x%llx (size 0x%x), entry point 0x%llx", Nt->ImageBase,
        gDriver.ImageBase, Nt->SizeOfImage, gDriver.ImageBase + Nt->AddressOfEntryPoint);
  const IMAGE_SECTION_HEADER *Sections =
      (const IMAGE_SECTION_HEADER *)((const UINT8 *)&Nt->Magic + Nt->SizeOfOptionalHeader);
  for (UINT16 Index = 0; Index < Nt->NumberOfSections; Index++) {
    const IMAGE_SECTION_HEADER *S = &Sections[Index];
    char Name[9];
    CopyBytes(Name, S->Name, 8);
    Name[8] = 0;
    UINT64 Start = gDriver.ImageBase + S->VirtualAddress;
    Print("INFO section %-8s at 0x%llx, 0x%x bytes, %s%s", Name, Start, S->VirtualSize,
          (S->Characteristics & IMAGE_SCN_MEM_EXECUTE) ? "code" : "data",
          (S->Characteristics & IMAGE_SCN_MEM_WRITE) ? ", writable" : "");
    if ((S->Characteristics & IMAGE_SCN_MEM_WRITE) != 0 && gDriver.DataSections < 4) {
      gDriver.DataStart[gDriver.DataSections] = Start;
      gDriver.DataEnd[gDriver.DataSections] = Start + S->VirtualSize;
      gDriver.DataSections++;
    }
  }
  static const char *const Names[3] = {ADDRESS_TRANSLATE_TABLE_EXPORT_NAME,
                                       REGISTER_READ_TABLE_EXPORT_NAME,
                                       REGISTER_WRITE_TABLE_EXPORT_NAME};
  UINT64 Tables[3];
  for (UINTN Table = 0; Table < 3; Table++) {
    Tables[Table] = FindExport(Nt, Names[Table]);
    BOOLEAN Writable = FALSE;
    for (UINTN Index = 0; Index < gDriver.DataSections; Index++) {
      Writable =
          Writable || (Tables[Table] >= gDriver.DataStart[Index] &&
                       Tables[Table] + sizeof(ADDRESS_TRANSLATE_TABLE) <= gDriver.DataEnd[Index]);
    }
    Check(Tables[Table] != 0 && Writable, "image.export", "an export in writable data",
          "%s at 0x%llx, %s", Names[Table], Tables[Table],
          Writable ? "in writable data" : "not in writable data");
  }
  ReadConstantPointers(Nt);
  gDriver.TranslateTable = (ADDRESS_TRANSLATE_ROUTINE *)(UINTN)Tables[0];
  gDriver.ReadTable = (REGISTER_ACCESS_ROUTINE *)(UINTN)Tables[1];
  gDriver.WriteTable = (REGISTER_ACCESS_ROUTINE *)(UINTN)Tables[2];
  // The entries as the driver holds them at boot time, to follow through the switch.
  if (gDriver.TranslateTable != nullptr) {
    for (UINTN Index = 0; Index < REGISTER_ROUTINE_TABLE_ENTRIES; Index++) {
      gDriver.BootTableEntries[0][Index] = (UINT64)(UINTN)gDriver.TranslateTable[Index];
      gDriver.BootTableEntries[1][Index] = (UINT64)(UINTN)gDriver.ReadTable[Index];
      gDriver.BootTableEntries[2][Index] = (UINT64)(UINTN)gDriver.WriteTable[Index];
    }
  }
}

VOID LoadDriver(VOID) {
  Section("loading the driver");
  gDriver.LoadStatus = gBS->LoadImage(FALSE, gImageHandle, nullptr, (VOID *)gDriverImage,
                                      (UINTN)gDriverImageSize, &gDriver.Handle);
  if (!CheckStatus("image.LoadImage", EFI_SUCCESS, gDriver.LoadStatus)) {
    FinishTest();
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gDriver.Handle, &gTestLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (!CheckStatus("image.loaded-image-protocol", EFI_SUCCESS, Status)) {
    FinishTest();
  }
  gDriver.ImageBase = (UINT64)(UINTN)Loaded->ImageBase;
  gDriver.ImageSize = Loaded->ImageSize;
  gDriver.CodeType = Loaded->ImageCodeType;
  gDriver.DataType = Loaded->ImageDataType;
  // Loaded from a buffer, the image names no firmware file: the token answer is told.
  TokenAnswerSetDriverImage(Loaded->ImageBase, Loaded->ImageSize);
  Print("INFO %llu-byte image loaded from the app's buffer to 0x%llx, 0x%llx bytes, handle %p",
        gDriverImageSize, gDriver.ImageBase, gDriver.ImageSize, gDriver.Handle);
  CheckImageMemory();
  ReadImageLayout();

  NoteEarlierPools();
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  gDriver.StartStatus = gBS->StartImage(gDriver.Handle, &ExitDataSize, &ExitData);
  Print("INFO StartImage returned %s", StatusName(gDriver.StartStatus));
}

// The one call a module finds the tables with (include/PlatformRuntimeImage.h), on this
// firmware: it must give the tables the app read from the image's own headers, and the
// image, whether the dispatcher started the driver from the volume (found by its file
// name) or the app loaded it from its buffer (found by its exports).
VOID CheckTableLookup(VOID) {
  PLATFORM_RUNTIME_TABLES Tables;
  EFI_STATUS Status = FindPlatformRuntimeTables((PLATFORM_RUNTIME_BOOT_SERVICES *)gBS, &Tables);
  Check(Status == EFI_SUCCESS && Tables.Translate == gDriver.TranslateTable &&
            Tables.Read == gDriver.ReadTable && Tables.Write == gDriver.WriteTable &&
            Tables.ImageHandle == gDriver.Handle &&
            (UINT64)(UINTN)Tables.ImageBase == gDriver.ImageBase &&
            Tables.ImageSize == gDriver.ImageSize,
        "image.table-lookup",
        "%s, the image %s by %s: tables %p %p %p of handle %p at %p (the image's own headers: "
        "%p %p %p, handle %p at 0x%llx)",
        StatusName(Status), gScenario.Dispatched ? "dispatched" : "loaded from a buffer",
        gScenario.Dispatched ? "its file name" : "its exports", Tables.Translate, Tables.Read,
        Tables.Write, Tables.ImageHandle, Tables.ImageBase, gDriver.TranslateTable,
        gDriver.ReadTable, gDriver.WriteTable, gDriver.Handle, gDriver.ImageBase);
}

} // extern "C"
