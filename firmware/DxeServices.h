// DXE services table of the PI specification (the memory-space part this driver uses).
#pragma once

#include "UefiTables.h"

extern "C" {

// The values are positional, so a member inserted in the middle renumbers those after it:
// Persistent is 4, MoreReliable 5. EfiGcdMemoryTypeMaximum is 6 and serves as a bound, not as a
// type a range can have.
typedef enum {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  // This four-byte enumeration sits at offset 32; the compiler pads bytes 36 to 39 so that
  // ImageHandle lands on 40, as asserted below.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24, "Attributes");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "ImageHandle");
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "descriptor size");

// Fills caller-supplied storage with the range that contains BaseAddress, which may begin below
// that address.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes);

// Firmware fills this table, so a slot's position is its identity. The 24-byte header and four
// 8-byte slots put GetMemorySpaceDescriptor at 24 + 32 = 0x38; dropping an unused slot would make
// later calls reach the wrong service.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE AddMemorySpace;
  EFI_UNUSED_SERVICE AllocateMemorySpace;
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE GetMemorySpaceMap;
  EFI_UNUSED_SERVICE AddIoSpace;
  EFI_UNUSED_SERVICE AllocateIoSpace;
  EFI_UNUSED_SERVICE FreeIoSpace;
  EFI_UNUSED_SERVICE RemoveIoSpace;
  EFI_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE GetIoSpaceMap;
  EFI_UNUSED_SERVICE Dispatch;
  EFI_UNUSED_SERVICE Schedule;
  EFI_UNUSED_SERVICE Trust;
  EFI_UNUSED_SERVICE ProcessFirmwareVolume;
  EFI_UNUSED_SERVICE SetMemorySpaceCapabilities;
} DXE_SERVICES;

static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38, "GetMemorySpaceDescriptor");
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceAttributes) == 0x40, "SetMemorySpaceAttributes");

} // extern "C"
