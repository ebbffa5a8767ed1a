// The driver's share of the S3 boot-script bookkeeping shared through the PCD.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/S3ScriptPrivate.h"

extern "C" {

extern S3_SCRIPT_PRIVATE *mS3ScriptPrivate;
extern S3_SCRIPT_PRIVATE *mS3ScriptPrivateSmm;
extern BOOLEAN mS3ScriptPrivateAllocated;
extern BOOLEAN mS3ScriptPrivateSmmAllocated;
extern EFI_EVENT mDxeSmmReadyToLockEvent;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

[[nodiscard]] EFI_STATUS S3ScriptSupportStart(VOID);
VOID S3ScriptSupportTearDown(VOID);
UINT8 *CloseScriptTable(VOID);
VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI SmmReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle);
EFI_STATUS EFIAPI SmmRuntimeEntryNotify(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle);

} // extern "C"
