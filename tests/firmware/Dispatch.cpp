// The driver as the DXE dispatcher left it: the app runs from the boot manager long after
// the companion module set up the platform and the dispatcher loaded and started the
// driver from the firmware volume. The app finds both among the loaded images by their
// FILE_GUIDs, takes over the companion's PLATFORM and checks what happened in which order.
#include "FirmwareTest.h"

extern "C" {

// Gathers evidence about images the firmware loaded before the app ran, and compares three
// independent sources: the loaded-image handles, the firmware volumes and the log kept by the
// companion. AttachCompanion has to come first, because it sets gPlatform, which the other checks
// read. FindDispatchedDriver then fills gDriver and hands over to CheckImageMemory and
// ReadImageLayout. With gScenario.InstallBackend off it expects no driver and leaves gDriver
// alone. The lookups share the one static handle buffer below, and each call overwrites it, so a
// loop over mHandles must not call another helper that fills it.
static EFI_HANDLE mHandles[1024];

// The loaded images whose FilePath names the firmware-volume file Name; the first one in
// *Handle and *Loaded.
static UINTN FindLoadedFile(const EFI_GUID *Name, EFI_HANDLE *Handle,
                            EFI_LOADED_IMAGE_PROTOCOL **Loaded) {
  // LocateHandle takes the buffer size in bytes and returns the bytes used, so Size starts at the
  // full capacity on each call and is divided by the handle size below.
  UINTN Size = sizeof(mHandles);
  *Handle = nullptr;
  *Loaded = nullptr;
  // No matching handle and a list longer than the buffer both come back as errors, so either one
  // is reported as zero images.
  if (EFI_ERROR(
          gBS->LocateHandle(ByProtocol, &gTestLoadedImageProtocolGuid, nullptr, &Size, mHandles))) {
    return 0;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(mHandles[Index], &gTestLoadedImageProtocolGuid, (VOID **)&Image)) ||
        Image == nullptr || !NamesFirmwareFile(Image->FilePath, Name)) {
      continue;
    }
    // Only the first match is handed out, but counting goes on, so that a caller can insist on
    // exactly one. With no match both outputs stay null, and callers must look at the count before
    // they use *Loaded.
    if (Count == 0) {
      *Handle = mHandles[Index];
      *Loaded = Image;
    }
    Count++;
  }
  return Count;
}

// The file Name as a firmware volume holds it: its type and size, from the volume's own
// protocol. Returns the number of volumes that hold it.
static UINTN FindVolumeFile(const EFI_GUID *Name, EFI_HANDLE OnlyVolume, UINT8 *Type,
                            UINTN *FileSize) {
  // *Type and *FileSize are written only when a volume holds the file, so callers set them to zero
  // beforehand.
  UINTN Size = sizeof(mHandles);
  if (EFI_ERROR(gBS->LocateHandle(ByProtocol, &gTestFirmwareVolume2ProtocolGuid, nullptr, &Size,
                                  mHandles))) {
    return 0;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
    // A null OnlyVolume searches every volume. Otherwise the result is at most 1, and it is 0 too
    // when the given handle is not a firmware volume at all.
    if (OnlyVolume != nullptr && mHandles[Index] != OnlyVolume) {
      continue;
    }
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(mHandles[Index], &gTestFirmwareVolume2ProtocolGuid,
                                      (VOID **)&Volume)) ||
        Volume == nullptr) {
      continue;
    }
    UINT8 FoundType = 0;
    UINT32 Attributes = 0, Authentication = 0;
    UINTN Length = 0;
    // A null buffer asks ReadFile for the type and size alone, so nothing is allocated or copied.
    // An error here normally just means that this volume does not hold the file.
    if (EFI_ERROR(Volume->ReadFile(Volume, Name, nullptr, &Length, &FoundType, &Attributes,
                                   &Authentication))) {
      continue;
    }
    *Type = FoundType;
    *FileSize = Length;
    // If several volumes hold the file, the type and size of the last one found remain in the
    // outputs, so they describe a single file only when the count is 1.
    Count++;
  }
  return Count;
}

// The protocols the app knows by name, for the reasons below.
static const char *ProtocolName(const EFI_GUID *Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } Known[] = {{&gPcdProtocolGuid, "PCD_PROTOCOL"},
               {&gPlatformBackendProtocolGuid, "PLATFORM_BACKEND_PROTOCOL"},
               {&gAddressMapProtocolGuid, "ADDRESS_MAP_PROTOCOL"},
               {&gRegisterIndexProtocolGuid, "REGISTER_INDEX_PROTOCOL"},
               {&gPlatformServiceProtocolGuid, "PLATFORM_SERVICE_PROTOCOL"},
               {&gSiliconDataProtocolGuid, "SILICON_DATA_PROTOCOL"}};
  for (const auto &Entry : Known) {
    if (SameGuid(Entry.Guid, Guid)) {
      return Entry.Name;
    }
  }
  // Callers print the GUID next to this name, so a protocol outside the table can still be
  // identified.
  return "a protocol";
}

// Why the dispatcher did not leave the driver loaded, from what the volume holds and what
// the firmware and the companion saw: one WHY line each. Returns the number of protocols
// of the driver's dependency expression that are not installed.
static UINTN ExplainMissingDriver(UINTN Volumes) {
  // Without the file there is no dependency expression to read, so the explanation ends here and
  // reports nothing missing.
  if (Volumes == 0) {
    Print("WHY no firmware volume holds the driver's file " GUID_FORMAT
          ": the firmware image was not rebuilt with it",
          GUID_ARGS(&gDriverFileGuid));
    return 0;
  }
  UINTN Size = sizeof(mHandles);
  UINTN Missing = 0;
  BOOLEAN Read = FALSE;
  if (!EFI_ERROR(gBS->LocateHandle(ByProtocol, &gTestFirmwareVolume2ProtocolGuid, nullptr, &Size,
                                   mHandles))) {
    // The search stops at the first volume that yields the section, so a second copy of the file
    // would not be counted twice.
    for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE) && !Read; Index++) {
      EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
      UINT8 *Depex = nullptr;
      UINTN Length = 0;
      UINT32 Authentication = 0;
      if (EFI_ERROR(gBS->HandleProtocol(mHandles[Index], &gTestFirmwareVolume2ProtocolGuid,
                                        (VOID **)&Volume)) ||
          Volume == nullptr ||
          EFI_ERROR(Volume->ReadSection(Volume, &gDriverFileGuid, EFI_SECTION_DXE_DEPEX, 0,
                                        (VOID **)&Depex, &Length, &Authentication)) ||
          Depex == nullptr) {
        // Volumes without the file or without the section are passed over. Read stays FALSE if
        // none of them has it.
        continue;
      }
      Read = TRUE;
      // The contents, or the whole section with its 4-byte header.
      UINTN At = Length >= 4 && Depex[3] == EFI_SECTION_DXE_DEPEX &&
                         (UINT32)(Depex[0] | Depex[1] << 8 | Depex[2] << 16) == (UINT32)Length
                     ? 4
                     : 0;
      // Walks the opcodes in sequence without evaluating the expression: each pushed GUID is
      // looked up by itself, whatever AND, OR or NOT does with it. For a section of one PUSH, its
      // GUID and END, the contents are 1 + 16 + 1 = 18 bytes. With the header they are 22, so the
      // first three bytes read 0x16, 0, 0 and the walk starts at 4.
      while (At < Length) {
        UINT8 Opcode = Depex[At++];
        // The length test keeps the copy inside the section when its last GUID is cut short.
        // Opcodes above 0x02 carry no operand, so for them the walk moves on by the single byte
        // already consumed.
        if (Opcode <= 0x02 && At + sizeof(EFI_GUID) <= Length) { // BEFORE, AFTER, PUSH
          EFI_GUID Guid;
          CopyBytes(&Guid, Depex + At, sizeof(Guid));
          At += sizeof(Guid);
          // BEFORE and AFTER name a driver file and not a protocol, so their GUID is stepped over
          // without a lookup.
          if (Opcode != 0x02) {
            continue;
          }
          VOID *Interface = nullptr;
          // This asks whether the protocol is there now, while the app runs. One that arrived late
          // counts as installed, which is why the case with nothing missing has a message of its
          // own further down.
          BOOLEAN Installed = !EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface));
          Print("WHY its dependency expression names %s " GUID_FORMAT ": %s", ProtocolName(&Guid),
                GUID_ARGS(&Guid), Installed ? "installed" : "never installed");
          Missing += Installed ? 0 : 1;
        } else if (Opcode == 0x08) { // END
          break;
        }
      }
      // ReadSection was given a null buffer pointer, so it allocated the contents from pool and
      // the caller has to free them.
      gBS->FreePool(Depex);
    }
  }
  if (!Read) {
    Print("WHY the driver's file has no dependency section the volume could read");
  }
  // A missing protocol is explanation enough. Only when none is missing does the companion's
  // record decide between an image that was loaded and then dropped and one that was never loaded.
  if (Missing == 0 && gPlatform->DriverImageNotifications != 0) {
    UINTN Last = 0;
    // LogCount can run past the array, so both limits are needed. Ready-to-lock entries are
    // skipped because they come from the firmware and would hide the last step that says how far
    // the driver got.
    for (UINTN Index = 0; Index < gPlatform->LogCount && Index < PLATFORM_LOG_SIZE; Index++) {
      if (gPlatform->Log[Index].Event != PlatformEventReadyToLock) {
        Last = Index;
      }
    }
    // The exact status can be printed only if the companion learned of the entry point's return;
    // otherwise the message says just that it failed.
    if (gPlatform->DriverEntryReturned) {
      Print("WHY the dispatcher loaded the image at 0x%llx (the companion saw it), and it is no "
            "longer loaded: its entry point returned an error, %s (0x%llx), and the core "
            "unloaded it; the companion's last entry: %s",
            gPlatform->DriverImageBase, StatusName(gPlatform->DriverEntryStatus),
            (UINT64)gPlatform->DriverEntryStatus, PlatformEventName(gPlatform->Log[Last].Event));
    } else {
      Print("WHY the dispatcher loaded the image at 0x%llx (the companion saw it), and it is no "
            "longer loaded: its entry point returned an error status, and the core unloaded it "
            "(a release firmware logs no status); the companion's last entry: %s",
            gPlatform->DriverImageBase, PlatformEventName(gPlatform->Log[Last].Event));
    }
  } else if (Missing == 0) {
    Print("WHY its dependency holds now, yet the dispatcher never loaded it");
  }
  return Missing;
}

VOID AttachCompanion(VOID) {
  Section("the companion platform module");
  PLATFORM *State = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(&gST->ConfigurationTable[Index].VendorGuid, &gTestPlatformStateGuid)) {
      State = (PLATFORM *)gST->ConfigurationTable[Index].VendorTable;
    }
  }
  if (State == nullptr) {
    Abort("no platform state from the companion: the firmware has no companion module, or its "
          "dependency never held");
  }
  if (State->Signature != PLATFORM_SIGNATURE || State->Size != sizeof(PLATFORM)) {
    Abort("the companion's platform state at %p has signature 0x%08x, size %u (expected 0x%08x, "
          "%u)",
          State, State->Signature, State->Size, PLATFORM_SIGNATURE, (UINT32)sizeof(PLATFORM));
  }
  gPlatform = State;
  Print("INFO platform state of the companion at %p, %llu log entries:", State,
        (UINT64)State->LogCount);
  for (UINTN Index = 0; Index < State->LogCount && Index < PLATFORM_LOG_SIZE; Index++) {
    Print("INFO   %2llu  %-38s 0x%llx", (UINT64)Index, PlatformEventName(State->Log[Index].Event),
          State->Log[Index].Detail);
  }
  Check(State->LogCount <= PLATFORM_LOG_SIZE, "companion.log-complete",
        Formatted("at most %u entries", PLATFORM_LOG_SIZE), "%llu entries",
        (UINT64)State->LogCount);

  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  UINTN Count = FindLoadedFile(&gCompanionFileGuid, &Handle, &Loaded);
  UINT8 Type = 0;
  UINTN Size = 0;
  UINTN Volumes =
      Count == 1 ? FindVolumeFile(&gCompanionFileGuid, Loaded->DeviceHandle, &Type, &Size) : 0;
  Check(Count == 1 && Volumes == 1 && Type == EFI_FV_FILETYPE_DRIVER &&
            Handle == (EFI_HANDLE)(UINTN)State->Log[0].Detail,
        "companion.dispatched",
        "1 image, the handle of the companion's first log entry, from a volume holding it as "
        "type 0x07",
        "%llu loaded image(s) of file " GUID_FORMAT ", handle %p, from a firmware volume that "
        "holds it as type 0x%02x (%llu bytes)",
        (UINT64)Count, GUID_ARGS(&gCompanionFileGuid), Handle, Type, (UINT64)Size);
}

VOID CheckSmmBase(VOID) {
  Section("SMM base protocol");
  if (gScenario.Smm) {
    Check(gPlatform->SmmBasePresent && gPlatform->InSmmStatus == EFI_SUCCESS && !gPlatform->InSmm,
          "smm.base-answers-in-dxe", "present, InSmm EFI_SUCCESS answering FALSE",
          "EFI_SMM_BASE2_PROTOCOL %s, InSmm %s answering %s in the DXE phase",
          gPlatform->SmmBasePresent ? "present" : "absent", StatusName(gPlatform->InSmmStatus),
          gPlatform->InSmm ? "TRUE" : "FALSE");
  } else {
    CheckThat(!gPlatform->SmmBasePresent, "smm.no-base", "no EFI_SMM_BASE2_PROTOCOL without SMM",
              "EFI_SMM_BASE2_PROTOCOL present");
  }
}

VOID FindDispatchedDriver(VOID) {
  Section("the dispatched driver");
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  UINTN Count = FindLoadedFile(&gDriverFileGuid, &Handle, &Loaded);
  UINT8 Type = 0;
  UINTN Size = 0;
  UINTN Volumes = FindVolumeFile(&gDriverFileGuid, nullptr, &Type, &Size);
  Check(Volumes == 1 && Type == EFI_FV_FILETYPE_DRIVER, "dispatch.file-in-volume",
        "1 volume, type 0x07",
        "%llu firmware volume(s) hold file " GUID_FORMAT ", type 0x%02x, %llu bytes",
        (UINT64)Volumes, GUID_ARGS(&gDriverFileGuid), Type, (UINT64)Size);
  if (!gScenario.InstallBackend) { // the driver's dependency never held
    CheckValue("nodispatch.no-loaded-image", 0, Count);
    // The reason the runner prints when the driver is missing names the backend alone.
    UINTN Missing = ExplainMissingDriver(Volumes);
    VOID *Backend = nullptr;
    Check(Missing == 1 &&
              EFI_ERROR(gBS->LocateProtocol(&gPlatformBackendProtocolGuid, nullptr, &Backend)),
          "nodispatch.reason", "1, the backend",
          "%llu protocol(s) of the dependency never installed: the backend", (UINT64)Missing);
    return;
  }
  if (!Check(Count == 1, "dispatch.loaded-image", "1",
             "%llu loaded image(s) whose FilePath is the driver's firmware-volume file",
             (UINT64)Count)) {
    ExplainMissingDriver(Volumes);
    FinishTest();
  }
  gDriver.Handle = Handle;
  gDriver.ImageBase = (UINT64)(UINTN)Loaded->ImageBase;
  gDriver.ImageSize = Loaded->ImageSize;
  gDriver.CodeType = Loaded->ImageCodeType;
  gDriver.DataType = Loaded->ImageDataType;
  Print("INFO the driver's image at 0x%llx, 0x%llx bytes, handle %p, device %p, parent %p",
        gDriver.ImageBase, gDriver.ImageSize, Handle, Loaded->DeviceHandle, Loaded->ParentHandle);

  UINT8 DeviceType = 0;
  UINTN DeviceSize = 0;
  UINTN OnDevice = FindVolumeFile(&gDriverFileGuid, Loaded->DeviceHandle, &DeviceType, &DeviceSize);
  CheckThat(
      OnDevice == 1 && DeviceType == EFI_FV_FILETYPE_DRIVER, "dispatch.device-is-volume",
      Formatted("its DeviceHandle %p is a firmware volume holding the file", Loaded->DeviceHandle),
      "its DeviceHandle %p: %llu volume(s) there hold the file, type 0x%02x", Loaded->DeviceHandle,
      (UINT64)OnDevice, DeviceType);

  // The dispatcher starts every driver of the volume on behalf of the core's own image;
  // the boot manager starts the app.
  EFI_LOADED_IMAGE_PROTOCOL *App = nullptr;
  gBS->HandleProtocol(gImageHandle, &gTestLoadedImageProtocolGuid, (VOID **)&App);
  EFI_HANDLE CompanionHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Companion = nullptr;
  FindLoadedFile(&gCompanionFileGuid, &CompanionHandle, &Companion);
  EFI_HANDLE AppParent = App != nullptr ? App->ParentHandle : nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Parent = nullptr;
  gBS->HandleProtocol(Loaded->ParentHandle, &gTestLoadedImageProtocolGuid, (VOID **)&Parent);
  const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *ParentFile =
      Parent != nullptr ? (const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)Parent->FilePath : nullptr;
  BOOLEAN ParentFromVolume =
      ParentFile != nullptr && NamesFirmwareFile(ParentFile, &ParentFile->FvFileName);
  if (ParentFromVolume) {
    Print("INFO the parent image is firmware-volume file " GUID_FORMAT ", at 0x%llx",
          GUID_ARGS(&ParentFile->FvFileName), (UINT64)(UINTN)Parent->ImageBase);
  }
  Check(Companion != nullptr && ParentFromVolume && Loaded->ParentHandle != gImageHandle &&
            Loaded->ParentHandle != AppParent && Loaded->ParentHandle == Companion->ParentHandle,
        "dispatch.parent",
        "the companion's parent, an image from a firmware volume, neither the app nor its parent",
        "parent %p, %s, %s; the app %p was started by %p", Loaded->ParentHandle,
        ParentFromVolume ? "an image from a firmware volume"
                         : "not an image from a firmware volume",
        Companion != nullptr && Loaded->ParentHandle == Companion->ParentHandle
            ? "is the companion's parent too"
            : "not the companion's parent",
        gImageHandle, AppParent);
  CheckImageMemory();
  Check(gPlatform->DriverImageNotifications == 1 && gPlatform->DriverImageHandle == Handle &&
            gPlatform->DriverImageBase == gDriver.ImageBase &&
            gPlatform->DriverImageSize == gDriver.ImageSize,
        "dispatch.seen-loading",
        Formatted("1 load: handle %p, base 0x%llx, 0x%llx bytes", Handle, gDriver.ImageBase,
                  gDriver.ImageSize),
        "the companion saw %llu load of it: handle %p, base 0x%llx, 0x%llx bytes",
        (UINT64)gPlatform->DriverImageNotifications, gPlatform->DriverImageHandle,
        gPlatform->DriverImageBase, gPlatform->DriverImageSize);
  // The token answer found the same image by its FILE_GUID as the dispatcher loaded it.
  TOKEN_ANSWER_PROTOCOL *Answer = TokenAnswer();
  if (Check(Answer != nullptr && Answer->DriverImageBase == gDriver.ImageBase &&
                Answer->DriverImageSize == gDriver.ImageSize,
            "tokens.driver-image",
            Formatted("the image the dispatcher loaded, at 0x%llx (0x%llx bytes)",
                      gDriver.ImageBase, gDriver.ImageSize),
            "the %s answer to the driver's tokens took the image at 0x%llx (0x%llx bytes)",
            PlatformAnswersTokens() ? "companion's" : "firmware's",
            Answer != nullptr ? Answer->DriverImageBase : 0,
            Answer != nullptr ? Answer->DriverImageSize : 0)) {
    Print("INFO %llu Get64/GetPtr/Set64 calls went through the answer to the platform's PCD "
          "driver, %llu of them for the driver's token numbers from other modules",
          Answer->PassedThrough, Answer->OtherCallers);
  }
  ReadImageLayout();
}

// The token answer's reads and Set64 calls answered for the driver, over its numbers (none
// without the protocol).
static VOID AnsweredCalls(const TOKEN_ANSWER_PROTOCOL *Answer, UINT64 *Reads, UINT64 *Writes) {
  for (UINTN Index = 0; Answer != nullptr && Index < TokenAnswerTokens; Index++) {
    *Reads += Answer->Reads[Index];
    *Writes += Answer->Writes[Index];
  }
}

// What the companion logged, in order: its own set-up, then the driver's load, its first
// PCD call, the S3 record, the service protocol; the firmware's ready-to-lock last.
VOID CheckDispatchOrder(VOID) {
  Section("dispatch order");
  static const PLATFORM_EVENT SetUp[] = {PlatformEventEntry,
                                         PlatformEventTokenAnswer,
                                         PlatformEventBackendInstalled,
                                         PlatformEventAddressMapInstalled,
                                         PlatformEventRegisterIndexInstalled,
                                         PlatformEventHobListInstalled,
                                         PlatformEventSetupSet,
                                         PlatformEventSetUpDone};
  UINTN Last = 0;
  BOOLEAN InOrder = TRUE, AllThere = TRUE;
  for (PLATFORM_EVENT Event : SetUp) {
    UINTN Index = PlatformEventIndex(Event);
    if (Event == PlatformEventBackendInstalled && !gScenario.InstallBackend) {
      CheckThat(Index == PLATFORM_LOG_SIZE, "order.no-backend",
                "the companion installed no backend", "the companion installed one, log entry %llu",
                (UINT64)Index);
      continue;
    }
    AllThere = AllThere && Index < PLATFORM_LOG_SIZE;
    InOrder = InOrder && (Event == PlatformEventEntry || Index > Last);
    Last = Index;
  }
  Check(AllThere && InOrder, "order.companion-set-up", "each of them logged, in this order",
        "entry, PCD, %sADDRESS_MAP, REGISTER_INDEX, HOBs, \"Setup\", done: entries 0..%llu%s",
        gScenario.InstallBackend ? "backend, " : "", (UINT64)Last,
        !AllThere  ? " (not all logged)"
        : !InOrder ? " (out of order)"
                   : "");
  UINTN Loaded = PlatformEventIndex(PlatformEventDriverImageLoaded);
  UINTN Pcd = PlatformEventIndex(PlatformEventDriverPcdCall);
  UINTN S3 = PlatformEventIndex(PlatformEventS3RecordPublished);
  UINTN Service = PlatformEventIndex(PlatformEventServiceInstalled);
  if (!gScenario.InstallBackend) {
    CheckThat(Loaded == PLATFORM_LOG_SIZE && Pcd == PLATFORM_LOG_SIZE && S3 == PLATFORM_LOG_SIZE &&
                  Service == PLATFORM_LOG_SIZE,
              "nodispatch.never-started",
              "no load, PCD call, S3 record or service protocol in the companion's log",
              "log entries %llu (load), %llu (PCD call), %llu (S3 record), %llu (service); %u is "
              "none",
              (UINT64)Loaded, (UINT64)Pcd, (UINT64)S3, (UINT64)Service, PLATFORM_LOG_SIZE);
    return;
  }
  if (PlatformAnswersTokens()) {
    Check(Last < Loaded && Loaded < Pcd && Pcd < S3 && S3 < Service, "order.dispatch",
          "each later than the one before it",
          "set-up done (entry %llu) < driver loaded (%llu) < its first PCD call (%llu) < S3 "
          "record (%llu) < service protocol (%llu)",
          (UINT64)Last, (UINT64)Loaded, (UINT64)Pcd, (UINT64)S3, (UINT64)Service);
  } else {
    // The firmware's answer took the driver's PCD calls: the companion saw none of them.
    UINT64 Reads = 0, Writes = 0;
    AnsweredCalls(TokenAnswer(), &Reads, &Writes);
    UINT64 Calls = Reads + Writes;
    Check(Last < Loaded && Loaded < Service && Calls != 0, "order.dispatch",
          "each later than the one before it, and PCD calls of the driver answered",
          "set-up done (entry %llu) < driver loaded (%llu) < service protocol (%llu); the "
          "firmware's token answer took %llu of the driver's PCD calls",
          (UINT64)Last, (UINT64)Loaded, (UINT64)Service, Calls);
  }
  // The core unloads a driver whose entry point fails; this one is still loaded, with the
  // protocol its entry installed last.
  EFI_HANDLE Handle = nullptr;
  UINTN Count = CountHandles(&gPlatformServiceProtocolGuid, &Handle);
  Check(Count == 1 && Handle == gPlatform->ServiceHandle && gPlatform->ServiceNotifications == 1,
        "dispatch.entry-succeeded", "1 instance, on the handle the companion saw it arrive on once",
        "the image is still loaded and its PLATFORM_SERVICE_PROTOCOL (%llu instance(s), handle "
        "%p) %s",
        (UINT64)Count, Handle,
        Handle == gPlatform->ServiceHandle && gPlatform->ServiceNotifications == 1
            ? "is the one the companion saw arrive"
            : Formatted("is not what the companion saw: %llu arrival(s), on handle %p",
                        (UINT64)gPlatform->ServiceNotifications, gPlatform->ServiceHandle));
}

// The no-backend variant: the driver's dependency never held, so the dispatcher never
// loaded it, and the boot went on without it to the boot manager and this app.
VOID CheckNotDispatched(VOID) {
  Section("never dispatched");
  VOID *Interface = nullptr;
  CheckStatus("nodispatch.no-service-protocol", EFI_NOT_FOUND,
              gBS->LocateProtocol(&gPlatformServiceProtocolGuid, nullptr, &Interface));
  CheckStatus("nodispatch.no-silicon-data", EFI_NOT_FOUND,
              gBS->LocateProtocol(&gSiliconDataProtocolGuid, nullptr, &Interface));
  CheckStatus("nodispatch.no-backend", EFI_NOT_FOUND,
              gBS->LocateProtocol(&gPlatformBackendProtocolGuid, nullptr, &Interface));
  // The other three terms of its dependency were there.
  EFI_STATUS Pcd = gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, &Interface);
  EFI_STATUS AddressMap = gBS->LocateProtocol(&gAddressMapProtocolGuid, nullptr, &Interface);
  EFI_STATUS RegisterIndex = gBS->LocateProtocol(&gRegisterIndexProtocolGuid, nullptr, &Interface);
  CheckThat(!EFI_ERROR(Pcd) && !EFI_ERROR(AddressMap) && !EFI_ERROR(RegisterIndex),
            "nodispatch.other-terms-held", "PCD, ADDRESS_MAP and REGISTER_INDEX are installed",
            "looked up, PCD %s, ADDRESS_MAP %s, REGISTER_INDEX %s", StatusName(Pcd),
            StatusName(AddressMap), StatusName(RegisterIndex));
  TOKEN_ANSWER_PROTOCOL *Answer = TokenAnswer();
  UINT64 Reads = 0, Writes = 0;
  AnsweredCalls(Answer, &Reads, &Writes);
  Check(Answer != nullptr && gPlatform->DriverImageNotifications == 0 &&
            Answer->DriverImageSize == 0 && Reads == 0 && Writes == 0,
        "nodispatch.no-driver-activity", "none of them, with a token answer in place",
        "%llu load(s) seen, %llu token read(s) and %llu Set64 answered for the driver (token "
        "answer %p)",
        (UINT64)gPlatform->DriverImageNotifications, Reads, Writes, Answer);
}

} // extern "C"
