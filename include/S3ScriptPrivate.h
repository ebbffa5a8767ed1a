// S3_SCRIPT_PRIVATE: the 32-byte bookkeeping record of the platform's S3 boot-script
// table, shared between modules through PCD tokens 301 (DXE copy) and 302 (SMM copy,
// PlatformPcd.h). The driver creates a copy when its token is still 0 and closes the table
// at DXE SMM ready-to-lock. Bytes 12..13 and 22..31 are other modules'; the driver leaves
// them alone.
#ifndef PLATFORM_RUNTIME_S3_SCRIPT_PRIVATE_H_
#define PLATFORM_RUNTIME_S3_SCRIPT_PRIVATE_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct {
  UINT64 ScriptTable;  // address of the boot-script table, 0 while there is none
  UINT32 ScriptLength; // bytes in use, header included, terminate entry not
  UINT8 Reserved12[2];
  UINT8 IsSmmCopy;      // 1 in the SMM copy filled from the DXE copy
  UINT8 RuntimeEntered; // 1 once the SMM side reached exit boot services or legacy boot
  UINT32 RuntimeLength; // ScriptLength + the terminate entry, recorded then
  UINT8 Locked;         // 1 once the table is closed
  UINT8 RuntimeResetFlag;
  UINT8 Reserved22[10];
} S3_SCRIPT_PRIVATE;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(S3_SCRIPT_PRIVATE) == 32, "S3_SCRIPT_PRIVATE is 32 bytes");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, ScriptLength) == 8,
                               "ScriptLength");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, IsSmmCopy) == 14,
                               "IsSmmCopy");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, RuntimeEntered) == 15,
                               "RuntimeEntered");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, RuntimeLength) == 16,
                               "RuntimeLength");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, Locked) == 20,
                               "Locked");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(S3_SCRIPT_PRIVATE, RuntimeResetFlag) ==
                                   21,
                               "RuntimeResetFlag");

// Closing the table: the 3-byte terminate entry (0xFF, 0x00, 0x03) goes at ScriptLength,
// and the table length with it into the unaligned 32-bit total-length field at byte 5 of
// the table header. The modules that fill the table leave room for the entry.
#define BOOT_SCRIPT_TOTAL_LENGTH_OFFSET 5
#define BOOT_SCRIPT_TERMINATE_LENGTH    3

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_S3_SCRIPT_PRIVATE_H_
