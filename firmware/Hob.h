// Hand-off block list of the PI specification: generic header and GUID extension HOB.
#pragma once

#include "UefiBase.h"

extern "C" {

#define EFI_HOB_TYPE_HANDOFF         0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION  0x0004
#define EFI_HOB_TYPE_UNUSED          0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

// The first HOB of the list: where the list ends, among what the earlier phase hands on.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "EfiEndOfHobList");
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "handoff information HOB");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "GUID HOB name");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB data begins 24 bytes in");

} // extern "C"
