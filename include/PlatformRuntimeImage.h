// The driver's image as another module finds it: its FILE_GUID, and
// FindPlatformRuntimeTables, one call that finds the loaded image and the three routine
// tables it exports by name (RegisterAddress.h).
//
// Header-only C99 (also C11 and C++). In a module of the reference firmware's build,
// include it after the base package's Uefi.h or PiDxe.h: it then takes EFI_BOOT_SERVICES
// and EFI_LOADED_IMAGE_PROTOCOL from there, and needs no library class and no GUID in the
// module's INF. Alone, or with PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES, it lays out the few
// firmware structures it reads itself, as the UEFI specification does.
//
// The tables are exported data, not a protocol: the driver installs no protocol for them,
// and PLATFORM_SERVICE_PROTOCOL lies on a handle of its own, not on the image's. So the
// image is found among the loaded images:
// - by its firmware file name: a loaded image whose FilePath starts with a firmware-volume
//   file node naming PLATFORM_RUNTIME_DXE_FILE_GUID (the driver dispatched from a volume);
// - else by its exports: a loaded image that is no volume's file (one loaded from a file,
//   as a shell loads one, or from a buffer) and exports one of the three table names.
//   Another file of a volume is another module, and is not looked into.
#ifndef PLATFORM_RUNTIME_IMAGE_H_
#define PLATFORM_RUNTIME_IMAGE_H_

#include "PlatformRuntimeBase.h"
#include "RegisterAddress.h"

#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
#include <Uefi.h>
#include <IndustryStandard/PeImage.h>
#include <Protocol/LoadedImage.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The driver's name in every firmware volume it is put in (its INF's FILE_GUID).
// clang-format off
#define PLATFORM_RUNTIME_DXE_FILE_GUID \
  { 0xBCDA95D0, 0xBF04, 0x4212, { 0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEA } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformRuntimeDxeFileGuid;
#endif

// What FindPlatformRuntimeTables found. The tables are the image's own arrays of
// REGISTER_ROUTINE_TABLE_ENTRIES routines, indexed by address type; they lie in the
// driver's runtime data, so a runtime caller converts its pointers to them with
// ConvertPointer in its own virtual-address-change notification.
typedef struct {
  ADDRESS_TRANSLATE_ROUTINE *Translate; // ADDRESS_TRANSLATE_TABLE_EXPORT_NAME
  REGISTER_ACCESS_ROUTINE *Read;        // REGISTER_READ_TABLE_EXPORT_NAME
  REGISTER_ACCESS_ROUTINE *Write;       // REGISTER_WRITE_TABLE_EXPORT_NAME
  EFI_HANDLE ImageHandle;               // the image found, also when a table is missing
  VOID *ImageBase;
  UINT64 ImageSize;
} PLATFORM_RUNTIME_TABLES;

// The firmware structures the lookup reads: the base package's, or the same layouts.
#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
typedef EFI_BOOT_SERVICES PLATFORM_RUNTIME_BOOT_SERVICES;
typedef EFI_LOADED_IMAGE_PROTOCOL PLATFORM_RUNTIME_LOADED_IMAGE;
typedef EFI_DEVICE_PATH_PROTOCOL PLATFORM_RUNTIME_DEVICE_PATH;
#define PLATFORM_RUNTIME_BY_PROTOCOL ByProtocol
#else
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} PLATFORM_RUNTIME_DEVICE_PATH;

// EFI_LOADED_IMAGE_PROTOCOL.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  VOID *SystemTable;
  EFI_HANDLE DeviceHandle;
  PLATFORM_RUNTIME_DEVICE_PATH *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  VOID *Unload;
} PLATFORM_RUNTIME_LOADED_IMAGE;

// EFI_BOOT_SERVICES up to LocateHandleBuffer, the three services called by name.
typedef struct {
  UINT8 Hdr[24];
  VOID *RaiseTplToAllocatePool[6];
  EFI_STATUS(EFIAPI *FreePool)(IN VOID *Buffer);
  VOID *CreateEventToUninstallProtocolInterface[9];
  EFI_STATUS(EFIAPI *HandleProtocol)
  (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
  VOID *ReservedToProtocolsPerHandle[19];
  EFI_STATUS(EFIAPI *LocateHandleBuffer)
  (IN UINT32 SearchType, IN EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
   OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
} PLATFORM_RUNTIME_BOOT_SERVICES;
#define PLATFORM_RUNTIME_BY_PROTOCOL 2
#endif

PLATFORM_RUNTIME_STATIC_ASSERT(
    PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_BOOT_SERVICES, FreePool) == 72 &&
        PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_BOOT_SERVICES, HandleProtocol) == 152 &&
        PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_BOOT_SERVICES, LocateHandleBuffer) == 312,
    "the boot services the lookup calls");
PLATFORM_RUNTIME_STATIC_ASSERT(
    PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_LOADED_IMAGE, FilePath) == 32 &&
        PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_LOADED_IMAGE, ImageBase) == 64 &&
        PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_RUNTIME_LOADED_IMAGE, ImageSize) == 72,
    "the loaded-image fields the lookup reads");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_RUNTIME_DEVICE_PATH) == 4, "device path node");

// Where the lookup reads a PE32+ image in memory (the PE/COFF format): the DOS header's
// offset of the PE signature, from the signature the optional header's Magic, its count
// of data directories and directory 0 (exports), and in the export directory the counts
// and the RVAs of its three tables.
#define PLATFORM_RUNTIME_PE_NEW_HEADER_OFFSET  0x3C
#define PLATFORM_RUNTIME_PE_MAGIC_OFFSET       24
#define PLATFORM_RUNTIME_PE_DIRECTORIES        (24 + 108)
#define PLATFORM_RUNTIME_PE_EXPORT_DIRECTORY   (24 + 112)
#define PLATFORM_RUNTIME_PE_MAGIC_PE32_PLUS    0x20B
#define PLATFORM_RUNTIME_EXPORT_FUNCTIONS      20
#define PLATFORM_RUNTIME_EXPORT_NAMES          24
#define PLATFORM_RUNTIME_EXPORT_FUNCTION_RVAS  28
#define PLATFORM_RUNTIME_EXPORT_NAME_RVAS      32
#define PLATFORM_RUNTIME_EXPORT_ORDINAL_RVAS   36
#define PLATFORM_RUNTIME_EXPORT_DIRECTORY_SIZE 40

#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
PLATFORM_RUNTIME_STATIC_ASSERT(
    OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == PLATFORM_RUNTIME_PE_NEW_HEADER_OFFSET &&
        OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic) ==
            PLATFORM_RUNTIME_PE_MAGIC_OFFSET &&
        OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) ==
            PLATFORM_RUNTIME_PE_DIRECTORIES &&
        OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) ==
            PLATFORM_RUNTIME_PE_EXPORT_DIRECTORY,
    "PE32+ headers as the base package has them");
PLATFORM_RUNTIME_STATIC_ASSERT(OFFSET_OF(EFI_IMAGE_EXPORT_DIRECTORY, NumberOfFunctions) ==
                                       PLATFORM_RUNTIME_EXPORT_FUNCTIONS &&
                                   OFFSET_OF(EFI_IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals) ==
                                       PLATFORM_RUNTIME_EXPORT_ORDINAL_RVAS &&
                                   sizeof(EFI_IMAGE_EXPORT_DIRECTORY) ==
                                       PLATFORM_RUNTIME_EXPORT_DIRECTORY_SIZE,
                               "the export directory as the base package has it");
#endif

// Functions of a header: each unit that includes it has its own copy, and one that calls
// none of them is not warned about them.
#if defined(__GNUC__) || defined(__clang__)
#define PLATFORM_RUNTIME_HELPER static __inline__ __attribute__((unused))
#else
#define PLATFORM_RUNTIME_HELPER static __inline
#endif

// Little-endian words of another image's headers, read byte by byte (no alignment is
// assumed), and whether Length bytes at Offset lie inside its Size bytes.
PLATFORM_RUNTIME_HELPER UINT32 PlatformRuntimeImageWord32(const UINT8 *At) {
  return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16) | ((UINT32)At[3] << 24);
}

PLATFORM_RUNTIME_HELPER UINT32 PlatformRuntimeImageWord16(const UINT8 *At) {
  return (UINT32)At[0] | ((UINT32)At[1] << 8);
}

PLATFORM_RUNTIME_HELPER BOOLEAN PlatformRuntimeImageHolds(UINT64 Size, UINT64 Offset,
                                                          UINT64 Length) {
  return (BOOLEAN)(Offset <= Size && Length <= Size - Offset);
}

// Whether the NUL-terminated name at Offset of the image is Name.
PLATFORM_RUNTIME_HELPER BOOLEAN PlatformRuntimeImageNameIs(const UINT8 *Image, UINT64 Size,
                                                           UINT64 Offset, const CHAR8 *Name) {
  UINT64 Index;
  for (Index = 0; Offset + Index < Size; Index++) {
    if (Image[Offset + Index] != (UINT8)Name[Index]) {
      return FALSE;
    }
    if (Name[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

/**
  The three routine tables an image in memory exports, by name.

  @param[in]  Image   The image as loaded (sections at their RVAs).
  @param[in]  Size    Its size in memory; nothing outside it is read.
  @param[out] Tables  Receives Translate, Read and Write on EFI_SUCCESS only.

  @retval EFI_SUCCESS               All three names, each at an RVA inside the image.
  @retval EFI_UNSUPPORTED           Not a PE32+ image with an export directory inside it.
  @retval EFI_NOT_FOUND             The image exports none of the three names.
  @retval EFI_INCOMPATIBLE_VERSION  It exports some of them but not all, or one whose table
                                    does not lie inside the image.
**/
PLATFORM_RUNTIME_HELPER EFI_STATUS PlatformRuntimeTablesOfImage(UINT8 *Image, UINT64 Size,
                                                                PLATFORM_RUNTIME_TABLES *Tables) {
  const CHAR8 *Names[3] = {ADDRESS_TRANSLATE_TABLE_EXPORT_NAME, REGISTER_READ_TABLE_EXPORT_NAME,
                           REGISTER_WRITE_TABLE_EXPORT_NAME};
  UINT8 *Found[3] = {NULL, NULL, NULL};
  BOOLEAN Named = FALSE;
  BOOLEAN Outside = FALSE;
  UINT64 Header;
  UINT64 Directory;
  UINT64 FunctionCount;
  UINT64 NameCount;
  UINT64 FunctionRvas;
  UINT64 NameRvas;
  UINT64 OrdinalRvas;
  UINT64 Index;
  UINTN Table;

  if (Image == NULL ||
      !PlatformRuntimeImageHolds(Size, 0, PLATFORM_RUNTIME_PE_NEW_HEADER_OFFSET + 4) ||
      PlatformRuntimeImageWord16(Image) != 0x5A4D) { // "MZ"
    return EFI_UNSUPPORTED;
  }
  Header = PlatformRuntimeImageWord32(Image + PLATFORM_RUNTIME_PE_NEW_HEADER_OFFSET);
  if (!PlatformRuntimeImageHolds(Size, Header, PLATFORM_RUNTIME_PE_EXPORT_DIRECTORY + 8) ||
      PlatformRuntimeImageWord32(Image + Header) != 0x00004550 || // "PE\0\0"
      PlatformRuntimeImageWord16(Image + Header + PLATFORM_RUNTIME_PE_MAGIC_OFFSET) !=
          PLATFORM_RUNTIME_PE_MAGIC_PE32_PLUS ||
      PlatformRuntimeImageWord32(Image + Header + PLATFORM_RUNTIME_PE_DIRECTORIES) == 0) {
    return EFI_UNSUPPORTED;
  }
  Directory = PlatformRuntimeImageWord32(Image + Header + PLATFORM_RUNTIME_PE_EXPORT_DIRECTORY);
  if (Directory == 0 ||
      PlatformRuntimeImageWord32(Image + Header + PLATFORM_RUNTIME_PE_EXPORT_DIRECTORY + 4) <
          PLATFORM_RUNTIME_EXPORT_DIRECTORY_SIZE ||
      !PlatformRuntimeImageHolds(Size, Directory, PLATFORM_RUNTIME_EXPORT_DIRECTORY_SIZE)) {
    return EFI_UNSUPPORTED;
  }
  FunctionCount = PlatformRuntimeImageWord32(Image + Directory + PLATFORM_RUNTIME_EXPORT_FUNCTIONS);
  NameCount = PlatformRuntimeImageWord32(Image + Directory + PLATFORM_RUNTIME_EXPORT_NAMES);
  FunctionRvas =
      PlatformRuntimeImageWord32(Image + Directory + PLATFORM_RUNTIME_EXPORT_FUNCTION_RVAS);
  NameRvas = PlatformRuntimeImageWord32(Image + Directory + PLATFORM_RUNTIME_EXPORT_NAME_RVAS);
  OrdinalRvas =
      PlatformRuntimeImageWord32(Image + Directory + PLATFORM_RUNTIME_EXPORT_ORDINAL_RVAS);
  if (!PlatformRuntimeImageHolds(Size, FunctionRvas, 4 * FunctionCount) ||
      !PlatformRuntimeImageHolds(Size, NameRvas, 4 * NameCount) ||
      !PlatformRuntimeImageHolds(Size, OrdinalRvas, 2 * NameCount)) {
    return EFI_UNSUPPORTED;
  }

  for (Index = 0; Index < NameCount; Index++) {
    UINT64 Name = PlatformRuntimeImageWord32(Image + NameRvas + 4 * Index);
    for (Table = 0; Table < 3; Table++) {
      UINT64 Ordinal;
      UINT64 Rva;
      if (Found[Table] != NULL || !PlatformRuntimeImageNameIs(Image, Size, Name, Names[Table])) {
        continue;
      }
      Named = TRUE;
      // The ordinal table holds indexes into the function table, not biased ordinals.
      Ordinal = PlatformRuntimeImageWord16(Image + OrdinalRvas + 2 * Index);
      Rva = Ordinal < FunctionCount ? PlatformRuntimeImageWord32(Image + FunctionRvas + 4 * Ordinal)
                                    : 0;
      if (Rva == 0 || !PlatformRuntimeImageHolds(Size, Rva, sizeof(ADDRESS_TRANSLATE_TABLE))) {
        Outside = TRUE;
      } else {
        Found[Table] = Image + Rva;
      }
    }
  }
  if (!Named) {
    return EFI_NOT_FOUND;
  }
  if (Outside || Found[0] == NULL || Found[1] == NULL || Found[2] == NULL) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  Tables->Translate = (ADDRESS_TRANSLATE_ROUTINE *)(VOID *)Found[0];
  Tables->Read = (REGISTER_ACCESS_ROUTINE *)(VOID *)Found[1];
  Tables->Write = (REGISTER_ACCESS_ROUTINE *)(VOID *)Found[2];
  return EFI_SUCCESS;
}

// Whether a loaded image's FilePath starts with a firmware-volume file node (media device
// path, subtype 6): the image is a file of a volume.
PLATFORM_RUNTIME_HELPER BOOLEAN
PlatformRuntimeNamesVolumeFile(const PLATFORM_RUNTIME_DEVICE_PATH *FilePath) {
  const UINT8 *Node = (const UINT8 *)FilePath;
  return (BOOLEAN)(Node != NULL && Node[0] == 4 && Node[1] == 6 &&
                   PlatformRuntimeImageWord16(Node + 2) >= 4 + sizeof(EFI_GUID));
}

// Whether that file is the driver's.
PLATFORM_RUNTIME_HELPER BOOLEAN
PlatformRuntimeNamesDriverFile(const PLATFORM_RUNTIME_DEVICE_PATH *FilePath) {
  EFI_GUID Driver = PLATFORM_RUNTIME_DXE_FILE_GUID;
  const UINT8 *Want = (const UINT8 *)&Driver;
  UINTN Index;

  if (!PlatformRuntimeNamesVolumeFile(FilePath)) {
    return FALSE;
  }
  for (Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (((const UINT8 *)FilePath)[4 + Index] != Want[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

/**
  Finds the driver's loaded image and the three routine tables it exports.

  The image is the first loaded image whose FilePath names PLATFORM_RUNTIME_DXE_FILE_GUID
  as a firmware-volume file; without one, the first loaded image that is no volume's file
  (one loaded from a file or a buffer) and exports one of the three table names. Call it
  while boot services exist, at TPL_NOTIFY or below: it calls LocateHandleBuffer, HandleProtocol and
  FreePool, and allocates nothing that outlives the call. A module that depends on
  PLATFORM_SERVICE_PROTOCOL (installed last by the driver's successful entry) finds the
  image loaded and started.

  @param[in]  BootServices  The boot services table (gBS).
  @param[out] Tables        Receives the tables, and the image found (handle, base, size)
                            also when a table is missing; all zero when no image is found.

  @retval EFI_SUCCESS               Translate, Read and Write point at the image's tables.
  @retval EFI_NOT_FOUND             Driver not loaded: no image named by the FILE_GUID, and
                                    none from a file or a buffer that exports a table name
                                    (or no loaded image at all). A dispatched driver whose
                                    entry failed is unloaded and is not found either.
  @retval EFI_UNSUPPORTED           Exports missing: the image named by the FILE_GUID is no
                                    PE32+ image with an export directory.
  @retval EFI_INCOMPATIBLE_VERSION  A table name absent: the image's export directory lacks
                                    one of the three names or more (one loaded from a file
                                    names at least one), or a table lies outside the image.
  @retval EFI_INVALID_PARAMETER     BootServices or Tables is NULL.
  @return                           Any other error of LocateHandleBuffer, such as
                                    EFI_OUT_OF_RESOURCES.
**/
PLATFORM_RUNTIME_HELPER EFI_STATUS FindPlatformRuntimeTables(
    IN PLATFORM_RUNTIME_BOOT_SERVICES *BootServices, OUT PLATFORM_RUNTIME_TABLES *Tables) {
#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
  EFI_GUID LoadedImageProtocol = EFI_LOADED_IMAGE_PROTOCOL_GUID;
#else
  EFI_GUID LoadedImageProtocol = {
      0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
#endif
  PLATFORM_RUNTIME_TABLES Empty = {NULL, NULL, NULL, NULL, NULL, 0};
  PLATFORM_RUNTIME_TABLES ByName = Empty;
  PLATFORM_RUNTIME_TABLES ByExports = Empty;
  EFI_STATUS ByNameStatus = EFI_NOT_FOUND;
  EFI_STATUS ByExportsStatus = EFI_NOT_FOUND;
  EFI_HANDLE *Handles = NULL;
  UINTN Count = 0;
  UINTN Index;
  EFI_STATUS Status;

  if (Tables == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Tables = Empty;
  if (BootServices == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = BootServices->LocateHandleBuffer(PLATFORM_RUNTIME_BY_PROTOCOL, &LoadedImageProtocol,
                                            NULL, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  for (Index = 0; Index < Count && ByNameStatus == EFI_NOT_FOUND; Index++) {
    PLATFORM_RUNTIME_LOADED_IMAGE *Loaded = NULL;
    PLATFORM_RUNTIME_TABLES Candidate = Empty;
    EFI_STATUS Found;
    if (EFI_ERROR(
            BootServices->HandleProtocol(Handles[Index], &LoadedImageProtocol, (VOID **)&Loaded)) ||
        Loaded == NULL) {
      continue;
    }
    Candidate.ImageHandle = Handles[Index];
    Candidate.ImageBase = Loaded->ImageBase;
    Candidate.ImageSize = Loaded->ImageSize;
    Found = PlatformRuntimeTablesOfImage((UINT8 *)Loaded->ImageBase, Loaded->ImageSize, &Candidate);
    if (PlatformRuntimeNamesDriverFile(Loaded->FilePath)) {
      // The driver by name: an image without the exports is the driver all the same.
      ByName = Candidate;
      ByNameStatus = Found == EFI_NOT_FOUND ? EFI_INCOMPATIBLE_VERSION : Found;
    } else if (!PlatformRuntimeNamesVolumeFile(Loaded->FilePath) &&
               ByExportsStatus == EFI_NOT_FOUND &&
               (Found == EFI_SUCCESS || Found == EFI_INCOMPATIBLE_VERSION)) {
      ByExports = Candidate;
      ByExportsStatus = Found;
    }
  }
  BootServices->FreePool(Handles);

  if (ByNameStatus != EFI_NOT_FOUND) {
    *Tables = ByName;
    return ByNameStatus;
  }
  *Tables = ByExports;
  return ByExportsStatus;
}

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_IMAGE_H_
