// The driver's share of the S3 boot-script bookkeeping shared through the PCD.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/S3ScriptPrivate.h"

extern "C" {

// The record in use (the DXE copy, or the SMM copy once it has taken over) and the SMM
// copy; whether this driver allocated each (and so gives it back at tear-down).
extern S3_SCRIPT_PRIVATE *mS3ScriptPrivate;
extern S3_SCRIPT_PRIVATE *mS3ScriptPrivateSmm;
extern BOOLEAN mS3ScriptPrivateAllocated;
extern BOOLEAN mS3ScriptPrivateSmmAllocated;
// The DXE SMM ready-to-lock notification, created with the DXE copy.
extern EFI_EVENT mDxeSmmReadyToLockEvent;
// Known only when the driver runs inside SMM; then the registrations of its three SMM
// protocol notifications (NULL when not registered).
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

// Start-up: adopts the record of PCD_TOKEN_S3_PRIVATE_DXE or creates it, and inside SMM
// adopts or creates the SMM copy of PCD_TOKEN_S3_PRIVATE_SMM and registers the SMM
// notifications. EFI_SUCCESS on
// every path: the driver only takes part in the bookkeeping when it can.
[[nodiscard]] EFI_STATUS S3ScriptSupportStart(VOID);
// After a failed load: closes the notification event, cancels the SMM notifications and
// gives back the copies this driver allocated, resetting their tokens to 0.
VOID S3ScriptSupportTearDown(VOID);
// Appends the terminate entry to the boot-script table and records its total length;
// the table, or NULL when the record names none.
UINT8 *CloseScriptTable(VOID);
// DXE SMM ready-to-lock: closes the table once, when the protocol is really there.
VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID *Context);
// SMM ready-to-lock: closes the table and lets the SMM copy take over the record.
EFI_STATUS EFIAPI SmmReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle);
// SMM exit-boot-services and legacy boot: records the table's runtime length once.
EFI_STATUS EFIAPI SmmRuntimeEntryNotify(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle);

} // extern "C"
