// The platform configuration tokens the driver reads and writes, by token number, through
// the firmware's PCD protocol (the operations without a token-space GUID).
#ifndef PLATFORM_RUNTIME_PLATFORM_PCD_H_
#define PLATFORM_RUNTIME_PLATFORM_PCD_H_

#include "PlatformRuntimeBase.h"
// In a module of the reference firmware's build, PCD_PROTOCOL_GUID and gPcdProtocolGuid
// are the base package's own.
#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
#include <Protocol/Pcd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The PCD protocol of the firmware; the driver needs it from its start, so a dependency
// expression names it.
#ifndef PCD_PROTOCOL_GUID
// clang-format off
#define PCD_PROTOCOL_GUID \
  { 0x11B34006, 0xD85B, 0x4D0A, { 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPcdProtocolGuid;
#endif
#endif

// UINT64, read with Get64: its low 32 bits are the base of the memory-mapped PCI Express
// configuration space. Read only when the address map's MmcfgBase is unusable.
#define PCD_TOKEN_MMCFG_BASE 22
// Pointers to NUL-terminated CHAR16 strings, read with GetPtr: the two platform identity
// strings, which must no longer hold the placeholder "To be filled by O.E.M.".
#define PCD_TOKEN_PLATFORM_STRING_1 269
#define PCD_TOKEN_PLATFORM_STRING_2 271
// UINT64, read with Get64 and written with Set64: the address of the DXE copy and of the
// SMM copy of S3_SCRIPT_PRIVATE (S3ScriptPrivate.h), 0 while none exists.
#define PCD_TOKEN_S3_PRIVATE_DXE 301
#define PCD_TOKEN_S3_PRIVATE_SMM 302

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_PLATFORM_PCD_H_
