// The companion platform module: a DXE driver in the rebuilt firmware volume that plays,
// in the DXE phase, the platform modules the driver depends on (the same set-up as the
// test application's, Platform.cpp). Its dependency expression holds as soon as the PCD
// and variable services are there; the driver's holds only once this module has
// installed the backend, address-map and register-index protocols.
//
// It stays resident and watches the boot on the app's behalf: when the dispatcher loads
// the driver, when the driver's service protocol appears, when the DXE SMM ready-to-lock
// arrives and what it found then. Everything it knows is in its PLATFORM, published as a
// configuration table for the app that runs later from the boot manager.
//
// The scenario comes through QEMU's firmware configuration (opt/prdxe/scenario) and names
// a row of the scenario table (tests/firmware/scenarios.txt) that says what the platform
// installs; a name that is no dispatched row, or no file at all (the OS boot), plays
// the "dispatched" row.
#include "../FirmwareTest.h"

extern "C" {

// The S3 record the driver published in token 301, wherever the token answer keeps it.
static UINT8 *S3Record(VOID) {
  TOKEN_ANSWER_PROTOCOL *Answer = TokenAnswer();
  UINT64 Address = 0;
  if (Answer == nullptr || EFI_ERROR(Answer->Get64(Answer, TOKEN_S3_DXE, &Address))) {
    return nullptr;
  }
  return (UINT8 *)(UINTN)Address;
}

static EFI_EVENT mLoadedImageEvent;
static VOID *mLoadedImageRegistration;
static EFI_EVENT mServiceEvent;
static VOID *mServiceRegistration;
static EFI_EVENT mReadyToLockEvent;
static VOID *mReadyToLockRegistration;

static VOID ReadScenario(VOID) {
  char Name[32];
  const SCENARIO *Found =
      ReadFwCfgString("opt/prdxe/scenario", Name, sizeof(Name)) ? FindScenario(Name) : nullptr;
  if (Found == nullptr || !Found->Dispatched) {
    Found = FindScenario("dispatched");
  }
  if (Found == nullptr) {
    Abort("companion: no scenario \"dispatched\" in the table");
  }
  gScenario = *Found;
}

// The firmware's SMM base protocol, asked from the DXE phase as the driver asks it.
static VOID NoteSmmBase(VOID) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase)) ||
      SmmBase == nullptr) {
    Print("INFO companion: no EFI_SMM_BASE2_PROTOCOL in this firmware");
    return;
  }
  BOOLEAN InSmm = TRUE;
  gPlatform->SmmBasePresent = TRUE;
  gPlatform->InSmmStatus = SmmBase->InSmm(SmmBase, &InSmm);
  gPlatform->InSmm = InSmm;
  Print("INFO companion: EFI_SMM_BASE2_PROTOCOL %p, InSmm %s, %s", SmmBase,
        StatusName(gPlatform->InSmmStatus), InSmm ? "TRUE" : "FALSE");
}

// The driver's entry point, reached through a stand-in that keeps its status: when an entry
// fails, a release core logs nothing and unloads the image. The stand-in's jump is written
// over the entry's first bytes once the image is loaded, and the bytes are put back before
// the call, so the driver runs its own code unchanged.
static UINT8 *mDriverEntry;
static UINT8 mDriverEntryBytes[12];

// The core maps a loaded image's code read-only; the two writes go past that with CR0.WP
// cleared for their length, leaving the page attributes as the core set them.
static VOID WriteCode(UINT8 *At, const UINT8 *Bytes, UINTN Length) {
  UINTN Cr0 = 0;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Cr0));
  __asm__ volatile("mov %0, %%cr0" : : "r"(Cr0 & ~(UINTN)0x10000) : "memory");
  CopyBytes(At, Bytes, Length);
  __asm__ volatile("mov %0, %%cr0" : : "r"(Cr0) : "memory");
}

static EFI_STATUS EFIAPI DriverEntryStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  WriteCode(mDriverEntry, mDriverEntryBytes, sizeof(mDriverEntryBytes));
  EFI_STATUS Status = ((EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *))(UINTN)mDriverEntry)(
      ImageHandle, SystemTable);
  gPlatform->DriverEntryReturned = TRUE;
  gPlatform->DriverEntryStatus = Status;
  if (EFI_ERROR(Status)) {
    Print("INFO companion: the driver's entry point returned %s (0x%llx)", StatusName(Status),
          (UINT64)Status);
  }
  return Status;
}

static VOID StandInForEntry(UINT8 *ImageBase) {
  UINT32 Header = *(const UINT32 *)(ImageBase + 0x3C);
  UINT32 EntryRva = *(const UINT32 *)(ImageBase + Header + 24 + 16);
  mDriverEntry = ImageBase + EntryRva;
  CopyBytes(mDriverEntryBytes, mDriverEntry, sizeof(mDriverEntryBytes));
  // mov rax, DriverEntryStandIn; jmp rax
  UINT64 Target = (UINT64)(UINTN)&DriverEntryStandIn;
  UINT8 Jump[12] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0};
  CopyBytes(Jump + 2, &Target, sizeof(Target));
  WriteCode(mDriverEntry, Jump, sizeof(Jump));
}

// Every image the core loads installs its loaded-image protocol; the driver's is known by
// the firmware-volume file in its FilePath. (The token answer recognises it the same way
// for itself.)
static VOID EFIAPI LoadedImageNotify(EFI_EVENT Event, VOID *Context) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, mLoadedImageRegistration, &Size,
                                    &Handle))) {
      return;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gTestLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
        Loaded == nullptr || !NamesFirmwareFile(Loaded->FilePath, &gDriverFileGuid)) {
      continue;
    }
    gPlatform->DriverImageNotifications++;
    if (gPlatform->DriverImageNotifications == 1) {
      StandInForEntry((UINT8 *)Loaded->ImageBase);
    }
    gPlatform->DriverImageHandle = Handle;
    gPlatform->DriverImageBase = (UINT64)(UINTN)Loaded->ImageBase;
    gPlatform->DriverImageSize = Loaded->ImageSize;
    NotePlatformEvent(PlatformEventDriverImageLoaded, gPlatform->DriverImageBase);
    Print("INFO companion: the driver's image loaded at 0x%llx (0x%llx bytes), handle %p",
          gPlatform->DriverImageBase, gPlatform->DriverImageSize, Handle);
  }
}

// The DXE SMM ready-to-lock, as the companion sees it arrive after the driver's own
// notification (registered earlier, so queued first at the same TPL).
static VOID EFIAPI ReadyToLockNotify(EFI_EVENT Event, VOID *Context) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, mReadyToLockRegistration, &Size,
                                    &Handle))) {
      return;
    }
    gPlatform->ReadyToLockNotifications++;
    if (gPlatform->ReadyToLockNotifications > 1) {
      continue;
    }
    const UINT8 *Record = S3Record();
    const UINT8 *Table = gPlatform->ScriptTable;
    gPlatform->LockedAtReadyToLock = Record != nullptr ? Record[20] : 0;
    gPlatform->TableClosedAtReadyToLock = Table[SCRIPT_LENGTH] == 0xFF &&
                                          Table[SCRIPT_LENGTH + 1] == 0x00 &&
                                          Table[SCRIPT_LENGTH + 2] == 0x03;
    NotePlatformEvent(PlatformEventReadyToLock, (UINT64)(UINTN)Handle);
    Print("INFO companion: DXE SMM ready-to-lock installed on handle %p; S3 record Locked %u, "
          "table %s",
          Handle, gPlatform->LockedAtReadyToLock,
          gPlatform->TableClosedAtReadyToLock ? "closed" : "not closed");
  }
}

// The driver's service protocol appeared: its entry is past its start-up. The companion
// now hands a boot-script table to the S3 record the driver created, as the modules that
// fill the table do, and starts watching for the DXE SMM ready-to-lock.
static VOID EFIAPI ServiceNotify(EFI_EVENT Event, VOID *Context) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(
            gBS->LocateHandle(ByRegisterNotify, nullptr, mServiceRegistration, &Size, &Handle))) {
      return;
    }
    gPlatform->ServiceNotifications++;
    if (gPlatform->ServiceNotifications > 1) {
      continue;
    }
    gPlatform->ServiceHandle = Handle;
    NotePlatformEvent(PlatformEventServiceInstalled, (UINT64)(UINTN)Handle);
    Print("INFO companion: PLATFORM_SERVICE_PROTOCOL installed on handle %p", Handle);
    UINT8 *Record = S3Record();
    if (Record != nullptr) {
      for (UINTN Index = 0; Index < SCRIPT_TABLE_SIZE; Index++) {
        gPlatform->ScriptTable[Index] = (UINT8)(0x60 + Index);
      }
      Write64(Record, 0, (UINT64)(UINTN)gPlatform->ScriptTable);
      Write32(Record, 8, SCRIPT_LENGTH);
      Print("INFO companion: boot-script table %p (length 0x%x) handed to the S3 record %p",
            gPlatform->ScriptTable, SCRIPT_LENGTH, Record);
    }
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockNotify,
                                         nullptr, &mReadyToLockEvent);
    if (!EFI_ERROR(Status)) {
      Status = gBS->RegisterProtocolNotify(&gDxeSmmReadyToLockProtocolGuid, mReadyToLockEvent,
                                           &mReadyToLockRegistration);
    }
    // The boot goes on (the OS boot needs no ready-to-lock), but the app fails the checks
    // that need the notification, with this status as the reason.
    if (EFI_ERROR(Status)) {
      gPlatform->ReadyToLockWatchFailed = TRUE;
      gPlatform->ReadyToLockWatchStatus = Status;
      Print("companion: watching the DXE SMM ready-to-lock failed: %s; the checks of the "
            "ready-to-lock fail for it",
            StatusName(Status));
    }
  }
}

static VOID Watch(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event,
                  VOID **Registration, const char *What) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->RegisterProtocolNotify(Protocol, *Event, Registration);
  }
  if (EFI_ERROR(Status)) {
    Abort("companion: watching %s: %s", What, StatusName(Status));
  }
}

EFI_STATUS EFIAPI CompanionEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetFirmwarePointers(ImageHandle, SystemTable);
  ReadScenario();
  Print("== companion platform module in the DXE phase, scenario %s", gScenario.Name);
  NotePlatformEvent(PlatformEventEntry, (UINT64)(UINTN)ImageHandle);
  NoteSmmBase();
  SetUpPlatform();
  NoteEarlierPools();
  Watch(&gTestLoadedImageProtocolGuid, LoadedImageNotify, &mLoadedImageEvent,
        &mLoadedImageRegistration, "loaded images");
  Watch(&gPlatformServiceProtocolGuid, ServiceNotify, &mServiceEvent, &mServiceRegistration,
        "PLATFORM_SERVICE_PROTOCOL");
  EFI_STATUS Status = gBS->InstallConfigurationTable(&gTestPlatformStateGuid, gPlatform);
  if (EFI_ERROR(Status)) {
    Abort("companion: publishing its state: %s", StatusName(Status));
  }
  NotePlatformEvent(PlatformEventSetUpDone, (UINT64)(UINTN)gPlatform);
  Print("INFO companion: platform state %p published", gPlatform);
  return EFI_SUCCESS;
}

} // extern "C"
