// Base types of the UEFI and PI interfaces as this driver uses them.
// Layouts follow the public UEFI and PI specifications for x64.
#pragma once

// The base types, status codes and EFI_GUID are the public headers' own, defined once.
// The GUID objects of their macros are the driver's own constants (driver/Guids.h), so
// the headers do not declare them as the variables a platform build would define.
#define PLATFORM_RUNTIME_GUID_CONSTANTS
#include "../include/PlatformRuntimeBase.h"

extern "C" {

typedef UINTN EFI_TPL;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

#define TPL_APPLICATION 4
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

} // extern "C"
