// The shared S3 boot-script record: created or adopted at start-up, the table closed at
// DXE SMM ready-to-lock, and inside SMM a copy in SMRAM that takes over at SMM
// ready-to-lock and records the table length when the system leaves boot time.
#include "S3BootScript.h"
#include "../driver/DebugReport.h"

extern "C" {

S3_SCRIPT_PRIVATE *mS3ScriptPrivate;
S3_SCRIPT_PRIVATE *mS3ScriptPrivateSmm;
BOOLEAN mS3ScriptPrivateAllocated;
BOOLEAN mS3ScriptPrivateSmmAllocated;
EFI_EVENT mDxeSmmReadyToLockEvent;
EFI_SMM_SYSTEM_TABLE2 *mSmst;
VOID *mSmmExitBootServicesRegistration;
VOID *mSmmLegacyBootRegistration;
VOID *mSmmReadyToLockRegistration;

// A failed registration may leave anything in its output: NULL then, so that tear-down
// cancels only what was registered.
static VOID RegisterSmmNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Notify,
                              VOID **Registration) {
  if (EFI_ERROR(mSmst->SmmRegisterProtocolNotify(Protocol, Notify, Registration))) {
    *Registration = nullptr;
    DEBUG_REPORT("an SMM protocol notification could not be registered: it never runs");
  }
}

static VOID CreateDxeCopy(VOID) {
  EFI_PHYSICAL_ADDRESS Address = BELOW_4GB_LIMIT;
  // Without the page there is no copy: the token stays 0 and nothing is registered.
  if (EFI_ERROR(
          mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Address))) {
    DEBUG_REPORT("the S3 boot-script record could not be allocated: none is shared");
    return;
  }
  mS3ScriptPrivateAllocated = TRUE;
  GetPcdProtocol()->Set64(PCD_TOKEN_S3_PRIVATE_DXE, Address);
  MemoryZero((VOID *)(UINTN)Address, sizeof(S3_SCRIPT_PRIVATE));
  // The copy is in use before the forced signal: when the ready-to-lock protocol is
  // already installed, the notification runs inside SignalEvent and closes the table.
  mS3ScriptPrivate = (S3_SCRIPT_PRIVATE *)(UINTN)Address;
  // Without the event there is nothing to signal: the table is not closed by this driver.
  (VOID) CreateDriverEvent(mBootServices, EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DxeSmmReadyToLockNotify,
                           &mDxeSmmReadyToLockEvent);
  VOID *Registration = nullptr;
  mBootServices->RegisterProtocolNotify(&gDxeSmmReadyToLockProtocolGuid, mDxeSmmReadyToLockEvent,
                                        &Registration);
  mBootServices->SignalEvent(mDxeSmmReadyToLockEvent);
}

// Returns the new SMM copy, or nullptr when SMRAM had no room for it.
static S3_SCRIPT_PRIVATE *CreateSmmCopy(VOID) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(
          mSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(S3_SCRIPT_PRIVATE), &Buffer)) ||
      Buffer == nullptr) {
    DEBUG_REPORT("the SMM copy of the S3 boot-script record could not be allocated");
    return nullptr;
  }
  mS3ScriptPrivateSmmAllocated = TRUE;
  GetPcdProtocol()->Set64(PCD_TOKEN_S3_PRIVATE_SMM, (UINT64)(UINTN)Buffer);
  MemoryZero(Buffer, sizeof(S3_SCRIPT_PRIVATE));
  RegisterSmmNotify(&gSmmExitBootServicesProtocolGuid, SmmRuntimeEntryNotify,
                    &mSmmExitBootServicesRegistration);
  RegisterSmmNotify(&gSmmLegacyBootProtocolGuid, SmmRuntimeEntryNotify,
                    &mSmmLegacyBootRegistration);
  return (S3_SCRIPT_PRIVATE *)Buffer;
}

[[nodiscard]] EFI_STATUS S3ScriptSupportStart(VOID) {
  // The record is found and published through the PCD: without the protocol there is
  // nothing to share, so the driver takes no part in the bookkeeping.
  if (GetPcdProtocol() == nullptr) {
    DEBUG_REPORT("S3 boot-script support skipped: no PCD protocol");
    return EFI_SUCCESS;
  }
  UINT64 DxeCopy = GetPcdProtocol()->Get64(PCD_TOKEN_S3_PRIVATE_DXE);
  if (DxeCopy != 0) {
    mS3ScriptPrivate = (S3_SCRIPT_PRIVATE *)(UINTN)DxeCopy;
  } else {
    CreateDxeCopy();
  }

  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(
          mBootServices->LocateProtocol(&gSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase))) {
    return EFI_SUCCESS;
  }
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &mSmst))) {
    mSmst = nullptr;
    DEBUG_REPORT("in SMM without the SMM system table: no SMM copy of the S3 record");
    return EFI_SUCCESS;
  }
  UINT64 SmmCopy = GetPcdProtocol()->Get64(PCD_TOKEN_S3_PRIVATE_SMM);
  mS3ScriptPrivateSmm = SmmCopy != 0 ? (S3_SCRIPT_PRIVATE *)(UINTN)SmmCopy : CreateSmmCopy();
  RegisterSmmNotify(&gSmmReadyToLockProtocolGuid, SmmReadyToLockNotify,
                    &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

UINT8 *CloseScriptTable(VOID) {
  UINT8 *Table = (UINT8 *)(UINTN)mS3ScriptPrivate->ScriptTable;
  if (Table == nullptr) {
    return nullptr;
  }
  UINT32 Length = mS3ScriptPrivate->ScriptLength;
  static const UINT8 Terminate[BOOT_SCRIPT_TERMINATE_LENGTH] = {0xFF, 0x00, 0x03};
  MemoryCopy(Table + Length, Terminate, sizeof(Terminate));
  UINT32 TotalLength = Length + BOOT_SCRIPT_TERMINATE_LENGTH;
  MemoryCopy(Table + BOOT_SCRIPT_TOTAL_LENGTH_OFFSET, &TotalLength, sizeof(TotalLength));
  return Table;
}

VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(
          mBootServices->LocateProtocol(&gDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) {
    return;
  }
  if (mS3ScriptPrivate == nullptr) {
    return;
  }
  if (mS3ScriptPrivate->Locked == 0) {
    CloseScriptTable();
    mS3ScriptPrivate->Locked = 1;
  }
}

EFI_STATUS EFIAPI SmmReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle) {
  if (mS3ScriptPrivate == mS3ScriptPrivateSmm) {
    return EFI_SUCCESS;
  }
  DxeSmmReadyToLockNotify(nullptr, nullptr);
  if (mS3ScriptPrivateSmm == nullptr) {
    return EFI_SUCCESS;
  }
  if (mS3ScriptPrivateSmm->ScriptTable == 0 && mS3ScriptPrivate != nullptr) {
    MemoryCopy(mS3ScriptPrivateSmm, mS3ScriptPrivate, sizeof(S3_SCRIPT_PRIVATE));
    mS3ScriptPrivateSmm->IsSmmCopy = 1;
  }
  mS3ScriptPrivate = mS3ScriptPrivateSmm;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmRuntimeEntryNotify(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle) {
  if (mS3ScriptPrivate != nullptr && mS3ScriptPrivate->RuntimeEntered == 0) {
    mS3ScriptPrivate->RuntimeEntered = 1;
    mS3ScriptPrivate->RuntimeLength = mS3ScriptPrivate->ScriptLength + BOOT_SCRIPT_TERMINATE_LENGTH;
    mS3ScriptPrivate->RuntimeResetFlag = 0;
  }
  return EFI_SUCCESS;
}

VOID S3ScriptSupportTearDown(VOID) {
  if (mDxeSmmReadyToLockEvent != nullptr) {
    mBootServices->CloseEvent(mDxeSmmReadyToLockEvent);
  }
  if (mSmst != nullptr) {
    if (mSmmExitBootServicesRegistration != nullptr) {
      mSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, nullptr,
                                       &mSmmExitBootServicesRegistration);
    }
    if (mSmmLegacyBootRegistration != nullptr) {
      mSmst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, nullptr,
                                       &mSmmLegacyBootRegistration);
    }
    if (mSmmReadyToLockRegistration != nullptr) {
      mSmst->SmmRegisterProtocolNotify(&gSmmReadyToLockProtocolGuid, nullptr,
                                       &mSmmReadyToLockRegistration);
    }
  }
  if (mS3ScriptPrivateAllocated) {
    mBootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)mS3ScriptPrivate, 1);
    GetPcdProtocol()->Set64(PCD_TOKEN_S3_PRIVATE_DXE, 0);
  }
  if (mSmst != nullptr && mS3ScriptPrivateSmmAllocated) {
    mSmst->SmmFreePool(mS3ScriptPrivateSmm);
    GetPcdProtocol()->Set64(PCD_TOKEN_S3_PRIVATE_SMM, 0);
  }
}

} // extern "C"
