// The driver's share of the S3 boot-script bookkeeping shared through the PCD.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"

extern "C" {

#pragma pack(push, 1)
typedef struct {
  UINT64 ScriptTable;
  UINT32 ScriptLength;
  UINT8 Reserved12[2];
  UINT8 IsSmmCopy;
  UINT8 RuntimeEntered;
  UINT32 RuntimeLength;
  UINT8 Locked;
  UINT8 RuntimeResetFlag;
  UINT8 Reserved22[10];
} S3_SCRIPT_PRIVATE;
#pragma pack(pop)

static_assert(sizeof(S3_SCRIPT_PRIVATE) == 32, "S3_SCRIPT_PRIVATE is 32 bytes");
static_assert(offsetof(S3_SCRIPT_PRIVATE, ScriptLength) == 8, "ScriptLength");
static_assert(offsetof(S3_SCRIPT_PRIVATE, IsSmmCopy) == 14, "IsSmmCopy");
static_assert(offsetof(S3_SCRIPT_PRIVATE, RuntimeEntered) == 15, "RuntimeEntered");
static_assert(offsetof(S3_SCRIPT_PRIVATE, RuntimeLength) == 16, "RuntimeLength");
static_assert(offsetof(S3_SCRIPT_PRIVATE, Locked) == 20, "Locked");
static_assert(offsetof(S3_SCRIPT_PRIVATE, RuntimeResetFlag) == 21, "RuntimeResetFlag");

// Boot-script table: total length at byte 5 of the header, 3-byte terminate entry.
#define BOOT_SCRIPT_TOTAL_LENGTH_OFFSET 5
#define BOOT_SCRIPT_TERMINATE_LENGTH    3

extern S3_SCRIPT_PRIVATE *mS3ScriptPrivate;
extern S3_SCRIPT_PRIVATE *mS3ScriptPrivateSmm;
extern BOOLEAN mS3ScriptPrivateAllocated;
extern BOOLEAN mS3ScriptPrivateSmmAllocated;
extern EFI_EVENT mDxeSmmReadyToLockEvent;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

EFI_STATUS S3ScriptSupportStart(VOID);
VOID S3ScriptSupportTearDown(VOID);
UINT8 *CloseScriptTable(VOID);
VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI SmmReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle);
EFI_STATUS EFIAPI SmmRuntimeEntryNotify(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle);

} // extern "C"
