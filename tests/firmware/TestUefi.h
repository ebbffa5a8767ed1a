// UEFI, PI and PE/COFF definitions that only the firmware test application needs:
// the loaded image protocol, the hand-off information table at the head of the HOB
// list, the image headers it reads the driver's exports and sections from, and the
// device-path node and firmware-volume protocol that tell where an image came from.
#pragma once

#include "../../firmware/Uefi.h"

extern "C" {

inline constexpr EFI_GUID gTestLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16, "SystemTable");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "LoadOptionsSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "ImageBase");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72, "ImageSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80, "ImageCodeType");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84, "ImageDataType");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL size");

// PE/COFF image headers (PE32+).
#define IMAGE_DOS_SIGNATURE       0x5A4D
#define IMAGE_NT_SIGNATURE        0x00004550
#define IMAGE_NT_OPTIONAL_HDR64   0x020B
#define IMAGE_FILE_MACHINE_AMD64  0x8664
#define IMAGE_DIRECTORY_EXPORT    0
#define IMAGE_DIRECTORY_BASERELOC 5
#define IMAGE_SCN_MEM_EXECUTE     0x20000000U
#define IMAGE_SCN_MEM_WRITE       0x80000000U

typedef struct {
  UINT16 Magic;
  UINT8 Unused[58];
  UINT32 NewHeaderOffset;
} IMAGE_DOS_HEADER;

static_assert(offsetof(IMAGE_DOS_HEADER, NewHeaderOffset) == 0x3C, "e_lfanew");

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT32 Signature;
  // File header.
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
  // Optional header, PE32+.
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 Versions[6];
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 StackAndHeap[4];
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[16];
} IMAGE_NT_HEADERS64;

static_assert(offsetof(IMAGE_NT_HEADERS64, Magic) == 24, "optional header after the file header");
static_assert(offsetof(IMAGE_NT_HEADERS64, AddressOfEntryPoint) == 24 + 16, "entry point");
static_assert(offsetof(IMAGE_NT_HEADERS64, ImageBase) == 24 + 24, "ImageBase");
static_assert(offsetof(IMAGE_NT_HEADERS64, SizeOfImage) == 24 + 56, "SizeOfImage");
static_assert(offsetof(IMAGE_NT_HEADERS64, Subsystem) == 24 + 68, "Subsystem");
static_assert(offsetof(IMAGE_NT_HEADERS64, NumberOfRvaAndSizes) == 24 + 108, "directory count");
static_assert(offsetof(IMAGE_NT_HEADERS64, DataDirectory) == 24 + 112, "DataDirectory");
static_assert(sizeof(IMAGE_NT_HEADERS64) == 24 + 240, "PE32+ headers");

typedef struct {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} IMAGE_SECTION_HEADER;

static_assert(sizeof(IMAGE_SECTION_HEADER) == 40, "section header");

typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Name;
  UINT32 Base;
  UINT32 NumberOfFunctions;
  UINT32 NumberOfNames;
  UINT32 AddressOfFunctions;
  UINT32 AddressOfNames;
  UINT32 AddressOfNameOrdinals;
} IMAGE_EXPORT_DIRECTORY;

static_assert(sizeof(IMAGE_EXPORT_DIRECTORY) == 40, "export directory");

// Device path nodes: the firmware-volume file node that names an image the DXE
// dispatcher loaded from a firmware volume, and the end node.
#define MEDIA_DEVICE_PATH      0x04
#define MEDIA_PIWG_FW_FILE_DP  0x06
#define END_DEVICE_PATH_TYPE   0x7F
#define END_ENTIRE_DEVICE_PATH 0xFF

typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware-volume file node");

// EFI_FIRMWARE_VOLUME2_PROTOCOL of the PI specification, as far as reading a file's
// type and size goes.
inline constexpr EFI_GUID gTestFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

#define EFI_FV_FILETYPE_DRIVER 0x07

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// With Buffer NULL only the file's type, attributes and size are returned.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             const EFI_GUID *NameGuid, VOID **Buffer,
                                             UINTN *BufferSize, UINT8 *FoundType,
                                             UINT32 *FileAttributes, UINT32 *AuthenticationStatus);

// With *Buffer NULL the volume allocates the buffer from pool; it holds the section's
// contents.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                const EFI_GUID *NameGuid, UINT8 SectionType,
                                                UINTN SectionInstance, VOID **Buffer,
                                                UINTN *BufferSize, UINT32 *AuthenticationStatus);

#define EFI_SECTION_DXE_DEPEX 0x13

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};

static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16, "ReadFile");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24, "ReadSection");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56, "ParentHandle");

// SetPtrEx of the PCD protocol (slot 25 of its 31, counted from 0): a DynamicEx PCD set by
// token space and the token number of its package's declaration.
typedef EFI_STATUS(EFIAPI *TEST_PCD_SET_PTR_EX)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                UINTN *SizeOfBuffer, VOID *Buffer);
#define TEST_PCD_SET_PTR_EX_SLOT 25

} // extern "C"
