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

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "GUID HOB name");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB data begins 24 bytes in");

} // extern "C"
