// The platform modules the driver expects around it, played by the test application
// (driver loaded with LoadImage) or by the companion module in the DXE phase (driver
// dispatched from the firmware volume): the PCD protocol serving the driver's tokens, the
// backend, address-map and register-index protocols, the HOBs of the earlier boot phase,
// the "Setup" variable, and (in one scenario) a silicon data buffer published before the
// driver loads.
#include "FirmwareTest.h"
#include "../../modules/PlatformRuntimeTokenDxe/TokenAnswer.h"

extern "C" {

static PLATFORM mPlatform;
PLATFORM *gPlatform = &mPlatform;

static const CHAR16 mBoardString1[] = u"Example Board Inc.";
static const CHAR16 mBoardString2[] = u"EX-1234 Rev 2";

// ---- Log ------------------------------------------------------------------------------
VOID NotePlatformEvent(PLATFORM_EVENT Event, UINT64 Detail) {
  // LogCount goes on rising after the array is full, so it tells how many events happened, not how
  // many were kept. Code that walks the log must therefore stop at both LogCount and
  // PLATFORM_LOG_SIZE, as PlatformEventIndex does.
  if (gPlatform->LogCount < PLATFORM_LOG_SIZE) {
    gPlatform->Log[gPlatform->LogCount].Event = Event;
    gPlatform->Log[gPlatform->LogCount].Detail = Detail;
  }
  gPlatform->LogCount++;
}

// Returns the position of the first entry with this event, so comparing two results tells which
// event came first. PLATFORM_LOG_SIZE means "not in the log" and sorts after any real position.
UINTN PlatformEventIndex(PLATFORM_EVENT Event) {
  for (UINTN Index = 0; Index < gPlatform->LogCount && Index < PLATFORM_LOG_SIZE; Index++) {
    if (gPlatform->Log[Index].Event == (UINT32)Event) {
      return Index;
    }
  }
  return PLATFORM_LOG_SIZE;
}

const char *PlatformEventName(UINT32 Event) {
  static const char *const Names[PlatformEventCount] = {"(none)",
                                                        "platform module entry",
                                                        "answer to the driver's tokens in place",
                                                        "PLATFORM_BACKEND_PROTOCOL installed",
                                                        "ADDRESS_MAP_PROTOCOL installed",
                                                        "REGISTER_INDEX_PROTOCOL installed",
                                                        "HOB list with the driver's HOBs",
                                                        "\"Setup\" variable set",
                                                        "platform set up",
                                                        "driver image loaded",
                                                        "first PCD call from the driver",
                                                        "S3 record published in token 301",
                                                        "PLATFORM_SERVICE_PROTOCOL installed",
                                                        "DXE SMM ready-to-lock installed"};
  return Event < PlatformEventCount ? Names[Event] : "(unknown)";
}

// ---- The driver's tokens -----------------------------------------------------------------
// What the token answer answers the driver's numbers from: in a platform build the PCDs
// of its description, here the PLATFORM's values. The answer asks them only for calls
// from inside the driver's image, and for the app's checks through its protocol.
static UINT64 AnswerToken22(VOID) {
  if (PlatformEventIndex(PlatformEventDriverPcdCall) == PLATFORM_LOG_SIZE) {
    NotePlatformEvent(PlatformEventDriverPcdCall, PCD_TOKEN_MMCFG_BASE);
  }
  return gPlatform->Token22;
}

static VOID *AnswerPlatformString(UINTN Index) {
  return (VOID *)(Index == 0 ? gPlatform->String1 : gPlatform->String2);
}

static UINT64 AnswerS3Private(UINTN Index) {
  if (PlatformEventIndex(PlatformEventDriverPcdCall) == PLATFORM_LOG_SIZE) {
    NotePlatformEvent(PlatformEventDriverPcdCall, Index == 0 ? TOKEN_S3_DXE : TOKEN_S3_SMM);
  }
  return Index == 0 ? gPlatform->S3Dxe : gPlatform->S3Smm;
}

static EFI_STATUS AnswerSetS3Private(UINTN Index, UINT64 Value) {
  UINT64 Token = Index == 0 ? TOKEN_S3_DXE : TOKEN_S3_SMM;
  if (gPlatform->SetCount < sizeof(gPlatform->Sets) / sizeof(gPlatform->Sets[0])) {
    gPlatform->Sets[gPlatform->SetCount].Token = Token;
    gPlatform->Sets[gPlatform->SetCount].Value = Value;
  }
  gPlatform->SetCount++;
  if (Index == 0) {
    gPlatform->S3Dxe = Value;
    if (Value != 0) {
      NotePlatformEvent(PlatformEventS3RecordPublished, Value);
    }
  } else {
    gPlatform->S3Smm = Value;
  }
  return EFI_SUCCESS;
}

static const TOKEN_ANSWER_SOURCES mAnswerSources = {AnswerToken22, AnswerPlatformString,
                                                    AnswerS3Private, AnswerSetS3Private, nullptr};

// The answer in place before anything else: the platform's own, unless a module of the
// firmware (the package's PlatformRuntimeTokenDxe) put one there already.
static VOID StartTokenAnswer(VOID) {
  gPlatform->Token22 = TEST_TOKEN_22_VALUE;
  gPlatform->String1 = mBoardString1;
  gPlatform->String2 = mBoardString2;
  TOKEN_ANSWER_PROTOCOL *InPlace = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gTokenAnswerProtocolGuid, nullptr, (VOID **)&InPlace)) &&
      InPlace != nullptr) {
    NotePlatformEvent(PlatformEventTokenAnswer, (UINT64)(UINTN)InPlace);
    Print("INFO the firmware's TOKEN_ANSWER_PROTOCOL %p answers the driver's tokens", InPlace);
    return;
  }
  EFI_STATUS Status = TokenAnswerStart(gBS, &mAnswerSources);
  if (EFI_ERROR(Status)) {
    Abort("putting the token answer in the PCD protocol's place: %s", StatusName(Status));
  }
  gPlatform->Answer = TokenAnswerProtocol();
  NotePlatformEvent(PlatformEventTokenAnswer, (UINT64)(UINTN)gPlatform->Answer);
  VOID *Pcd = nullptr;
  gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, &Pcd);
  Print("INFO the token answer %p stands in the PCD protocol's place, TOKEN_ANSWER_PROTOCOL %p",
        Pcd, gPlatform->Answer);
}

TOKEN_ANSWER_PROTOCOL *TokenAnswer(VOID) {
  TOKEN_ANSWER_PROTOCOL *Answer = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gTokenAnswerProtocolGuid, nullptr, (VOID **)&Answer))) {
    return nullptr;
  }
  return Answer;
}

BOOLEAN PlatformAnswersTokens(VOID) {
  return gPlatform->Answer != nullptr && TokenAnswer() == gPlatform->Answer;
}

VOID RestoreFirmwarePcd(VOID) {
  EFI_STATUS Status = TokenAnswerStop();
  Print("INFO firmware PCD interface put back: %s", StatusName(Status));
}

// ---- Backend --------------------------------------------------------------------------
typedef struct {
  VOID *Slots[8];
} TEST_BACKEND;

static TEST_BACKEND mBackend;

#define BACKEND_OUTPUT_SIZE 19

static VOID EFIAPI BackendFill(VOID *SecondBlock, VOID *BackendOutput) {
  gPlatform->FillCalls++;
  gPlatform->FillArgs[0] = SecondBlock;
  gPlatform->FillArgs[1] = BackendOutput;
  // Writes 19 distinct bytes, 0xB0 up to 0xC2, so a byte that lands in the wrong place, or is
  // missing, can be told from its neighbours. The caller's buffer must hold at least
  // BACKEND_OUTPUT_SIZE bytes.
  for (UINTN Index = 0; Index < BACKEND_OUTPUT_SIZE; Index++) {
    Write8(BackendOutput, Index, (UINT8)(0xB0 + Index));
  }
}

static EFI_STATUS EFIAPI BackendRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4) {
  gPlatform->RequestCalls++;
  gPlatform->RequestArgs[0] = Arg1;
  gPlatform->RequestArgs[1] = Arg2;
  gPlatform->RequestArgs[2] = Arg3;
  gPlatform->RequestArgs[3] = Arg4;
  // The request fails whatever it is given, so the driver is put on its error path. The arguments
  // are stored as raw pointers without being read, and a later call overwrites those of an earlier
  // one.
  return EFI_DEVICE_ERROR;
}

static EFI_STATUS EFIAPI BackendUnexpected(VOID) {
  gPlatform->UnexpectedBackendCalls++;
  return EFI_UNSUPPORTED;
}

static VOID InstallBackend(VOID) {
  for (UINTN Slot = 0; Slot < 8; Slot++) {
    // Each slot first gets the counting stub, then slots 2 and 4 are replaced. A call through
    // another slot thus raises UnexpectedBackendCalls instead of jumping through a null pointer.
    // The stub can declare no parameters because in the x64 EFI calling convention the caller
    // cleans up its own arguments.
    mBackend.Slots[Slot] = (VOID *)BackendUnexpected;
  }
  mBackend.Slots[2] = (VOID *)BackendFill;
  mBackend.Slots[4] = (VOID *)BackendRequest;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gPlatformBackendProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &mBackend);
  if (EFI_ERROR(Status)) {
    Abort("installing PLATFORM_BACKEND_PROTOCOL: %s", StatusName(Status));
  }
  NotePlatformEvent(PlatformEventBackendInstalled, (UINT64)(UINTN)Handle);
  Print("INFO PLATFORM_BACKEND_PROTOCOL %p on handle %p", &mBackend, Handle);
}

// ---- Address map ----------------------------------------------------------------------
static VOID *AllocateRuntimeData(UINTN Size) {
  // Runtime memory is needed because the driver keeps pointers to these structures across
  // SetVirtualAddressMap, and ConvertPointer can translate only addresses inside a runtime range
  // of the memory map.
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, Size, &Buffer)) || Buffer == nullptr) {
    Abort("AllocatePool(EfiRuntimeServicesData, %llu)", (UINT64)Size);
  }
  return Buffer;
}

// RAM standing in for the configuration space of socket 0's segment, at the fixed place
// of CompanionBoard.h: all ones like absent functions, but for the board's words.
static VOID CreateFakeSegment(VOID) {
  EFI_PHYSICAL_ADDRESS Address = FAKE_SEGMENT_BASE;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiReservedMemoryType,
                                         (UINTN)(FAKE_SEGMENT_SIZE / EFI_PAGE_SIZE), &Address);
  if (EFI_ERROR(Status)) {
    Abort("reserving the fake configuration space at 0x%llx (%llu MiB): %s",
          (UINT64)FAKE_SEGMENT_BASE, (UINT64)(FAKE_SEGMENT_SIZE >> 20), StatusName(Status));
  }
  volatile UINT64 *Words = (volatile UINT64 *)Address;
  for (UINTN Index = 0; Index < FAKE_SEGMENT_SIZE / 8; Index++) {
    Words[Index] = ~0ULL;
  }
  UINT8 *F = (UINT8 *)Address;
  gPlatform->FakeSegment = F;
  for (const BOARD_WORD &Word : kBoardSegmentWords) {
    Write32(F, Word.Offset, Word.Value);
  }
  Print("INFO fake configuration space of socket 0 at 0x%llx (16 MiB)", Address);
}

// Puts back what sideband accesses change, so that a test can start from a known state. It writes
// to both the fake segment and the address map, which must exist by then. Of the port cache it
// clears only the first entry, socket 0's; InstallAddressMap clears the entries of all sockets.
VOID ResetSidebandState(VOID) {
  Write32(gPlatform->FakeSegment, SIDEBAND_CONTROL_OFFSET, SIDEBAND_CONTROL_INITIAL);
  Write32(AddressMapData(), AmSidebandPortCache, 0);
}

static VOID InstallAddressMap(VOID) {
  // The producer's structure is longer than what the engine reads; the bytes the engine
  // must not read carry a pattern that would show in any result that used them.
  UINTN Size = ADDRESS_MAP_DATA_OFFSET + AmSize + 64;
  UINT8 *Interface = (UINT8 *)AllocateRuntimeData(Size);
  FillBytes(Interface, Size, BOARD_MAP_FILL);
  gPlatform->AddressMapInterface = Interface;
  BuildBoardAddressMap((ADDRESS_MAP_DATA *)AddressMapData());

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gAddressMapProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) {
    Abort("installing ADDRESS_MAP_PROTOCOL: %s", StatusName(Status));
  }
  NotePlatformEvent(PlatformEventAddressMapInstalled, (UINT64)(UINTN)Handle);
  Print("INFO ADDRESS_MAP_PROTOCOL %p (runtime data, %llu bytes)", Interface, (UINT64)Size);
}

// ---- Register index -------------------------------------------------------------------
static VOID InstallRegisterIndex(VOID) {
  UINT8 *Index = (UINT8 *)AllocateRuntimeData(BOARD_INDEX_SIZE);
  BuildBoardRegisterIndex(Index);
  gPlatform->RegisterIndex = Index;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gRegisterIndexProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Index);
  if (EFI_ERROR(Status)) {
    Abort("installing REGISTER_INDEX_PROTOCOL: %s", StatusName(Status));
  }
  NotePlatformEvent(PlatformEventRegisterIndexInstalled, (UINT64)(UINTN)Handle);
  Print("INFO REGISTER_INDEX_PROTOCOL %p (runtime data)", Index);
}

// ---- HOBs -----------------------------------------------------------------------------
// Byte patterns that differ per region, so that a region copied from the wrong place
// or with the wrong length shows.
static VOID FillPattern(UINT8 *Buffer, UINTN Length, UINT32 Seed) {
  UINT32 State = Seed;
  for (UINTN Index = 0; Index < Length; Index++) {
    // A linear congruential generator. The byte comes from bits 16 to 23 because the lowest bits
    // of such a generator repeat after a few steps. Seeds one apart differ at once: 0x1000 starts
    // with 0xE7, 0x1001 with 0xAD.
    State = State * 1103515245U + 12345U;
    Buffer[Index] = (UINT8)(State >> 16);
  }
}

// Per-socket die records at the start of Region2 (kBoardDies of CompanionBoard.h): socket
// 0 with die category 3 and subcategory 1, so the die limits of the bus handlers apply to
// it, socket 1 with category 1; sockets 0 and 1 present.
static VOID FillRegion2(UINT8 *Region2, const UINT8 *Socket0Ids, BOOLEAN Socket0CategoryValid) {
  for (UINTN Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    SOCKET_DIE_RECORD *Record = (SOCKET_DIE_RECORD *)(Region2 + Socket * SOCKET_DIE_RECORD_SIZE);
    for (UINTN Instance = 0; Instance < SOCKET_DIE_INSTANCE_COUNT; Instance++) {
      Record->Instance[Instance].InstanceId = Socket == 0 ? Socket0Ids[Instance] : (UINT8)Instance;
    }
    Record->DieCategoryValid = kBoardDies[Socket].DieCategoryValid;
    if (Socket == 0 && !Socket0CategoryValid) {
      Record->DieCategoryValid = 0;
    }
    Record->DieCategory = kBoardDies[Socket].DieCategory;
    Record->DieSubcategory = kBoardDies[Socket].DieSubcategory;
  }
  Write32(Region2, SOCKET_PRESENT_MASK_OFFSET, BOARD_PRESENT_SOCKETS);
}

// A platform that publishes the silicon data itself numbers socket 0's instances otherwise.
static const UINT8 mAdoptedSocket0Ids[12] = {5, 4, 3, 2, 1, 0, 6, 7, 8, 9, 10, 11};

static UINT8 *AppendGuidHob(UINT8 *Cursor, const EFI_GUID *Name, UINTN DataSize) {
  // HOB lengths are multiples of 8. With the 24-byte header, 10 bytes of data give 34, rounded up
  // to 40. The result must fit the 16-bit HobLength.
  UINTN Length = (sizeof(EFI_HOB_GUID_TYPE) + DataSize + 7) & ~(UINTN)7;
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)Cursor;
  // Clears the data area as well as the header, so callers write their data only after this
  // function returns.
  FillBytes(Hob, Length, 0);
  Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->Header.HobLength = (UINT16)Length;
  Hob->Name = *Name;
  return Cursor + Length;
}

#define REGION1_HOB_SIZE   (SILICON_REGION1_SIZE + 10)
#define REGION2_HOB_SIZE   (SILICON_REGION2_SIZE + 13)
#define REGION3_HOB_SIZE   (SILICON_REGION3_SIZE + 17)
#define CPU_INFO_DATA_SIZE 128
#define CPU_RECORD_IN_HOB  96

static VOID ExtendHobList(VOID) {
  VOID *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(&gST->ConfigurationTable[Index].VendorGuid, &gHobListGuid)) {
      Table = gST->ConfigurationTable[Index].VendorTable;
    }
  }
  if (Table == nullptr) {
    Abort("the firmware has no HOB list table");
  }
  UINT8 *Old = (UINT8 *)Table;
  UINTN OldLength = 0;
  while (((EFI_HOB_GENERIC_HEADER *)(Old + OldLength))->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    OldLength += ((EFI_HOB_GENERIC_HEADER *)(Old + OldLength))->HobLength;
  }
  UINTN Added = 5 * sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_INFO_HOB) + REGION1_HOB_SIZE +
                REGION2_HOB_SIZE + REGION3_HOB_SIZE + CPU_INFO_DATA_SIZE + 5 * 8;
  UINT8 *New = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, OldLength + Added + 8, (VOID **)&New))) {
    Abort("AllocatePool for the HOB list");
  }
  CopyBytes(New, Old, OldLength);
  UINT8 *Cursor = New + OldLength;

  // Platform information.
  PLATFORM_INFO_HOB *Info = (PLATFORM_INFO_HOB *)(Cursor + sizeof(EFI_HOB_GUID_TYPE));
  Cursor = AppendGuidHob(Cursor, &gPlatformInfoHobGuid, sizeof(PLATFORM_INFO_HOB));
  Info->InfoWord = 0x1234;
  for (UINTN Index = 0; Index < sizeof(Info->FirstBlock); Index++) {
    Info->FirstBlock[Index] = (UINT8)(0x10 + Index);
    Info->SecondBlock[Index] = (UINT8)(0x20 + Index);
  }
  Info->InfoByte = 0x5C;
  Info->NotRead = 0xEE;
  Info->InfoDword = 0xCAFEF00D;

  // The three silicon regions, each a little longer than what the driver takes.
  const EFI_GUID *Names[3] = {&gSiliconRegion1HobGuid, &gSiliconRegion2HobGuid,
                              &gSiliconRegion3HobGuid};
  const UINTN Sizes[3] = {REGION1_HOB_SIZE, REGION2_HOB_SIZE, REGION3_HOB_SIZE};
  for (UINTN Region = 0; Region < 3; Region++) {
    UINT8 *Data = Cursor + sizeof(EFI_HOB_GUID_TYPE);
    Cursor = AppendGuidHob(Cursor, Names[Region], Sizes[Region]);
    FillPattern(Data, Sizes[Region], 0x1000 + (UINT32)Region);
    gPlatform->SiliconHobData[Region] = Data;
  }
  FillRegion2(gPlatform->SiliconHobData[1], kBoardSocket0InstanceIds, TRUE);

  // CPU information, with a record an earlier phase identified (type 11, stepping 1)
  // or none, so that the driver identifies the processor itself.
  UINT8 *Cpu = Cursor + sizeof(EFI_HOB_GUID_TYPE);
  Cursor = AppendGuidHob(Cursor, &gCpuInfoHobGuid, CPU_INFO_DATA_SIZE);
  FillBytes(Cpu, CPU_INFO_DATA_SIZE, 0x77);
  gPlatform->CpuInfoHobData = Cpu;
  if (gScenario.PrefilledCpuRecord) {
    CPU_ID_RECORD *Record = (CPU_ID_RECORD *)(Cpu + CPU_RECORD_IN_HOB);
    FillBytes(Record, sizeof(CPU_ID_RECORD), 0);
    CopyBytes(&Record->Name, &gCpuIdRecordGuid, sizeof(EFI_GUID));
    Record->Size = CPU_ID_RECORD_SIZE;
    Record->TypeCode = BOARD_CPU_TYPE_CODE;
    Record->RevisionCode = BOARD_CPU_REVISION_CODE;
    Record->SteppingIndex = BOARD_CPU_STEPPING_INDEX;
    Record->Stepping = BOARD_CPU_STEPPING;
    Record->Signature = CPU_ID_RECORD_SIGNATURE;
    Write64(Cpu, CPU_INFO_HOB_RECORD_OFFSET, (UINT64)(UINTN)Record);
    gPlatform->PrefilledRecord = (UINT8 *)Record;
  } else {
    Write64(Cpu, CPU_INFO_HOB_RECORD_OFFSET, 0);
  }

  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)Cursor;
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)New;
  if (Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF) {
    Handoff->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(UINTN)End;
  }
  EFI_STATUS Status = gBS->InstallConfigurationTable(&gHobListGuid, New);
  if (EFI_ERROR(Status)) {
    Abort("InstallConfigurationTable(HOB list): %s", StatusName(Status));
  }
  gPlatform->HobList = New;
  NotePlatformEvent(PlatformEventHobListInstalled, (UINT64)(UINTN)New);
  gPlatform->HobListSize = (UINTN)(Cursor + sizeof(EFI_HOB_GENERIC_HEADER) - New);
  Print("INFO HOB list %p extended (%llu + %llu bytes) and installed at %p", Old, (UINT64)OldLength,
        (UINT64)(Cursor + 8 - (New + OldLength)), New);
}

// ---- Silicon data published by another module ------------------------------------------
// Plain boot-services pages: marking them as runtime memory is the driver's job.
static VOID PublishSiliconData(VOID) {
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFFULL;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &Address);
  if (EFI_ERROR(Status)) {
    Abort("AllocatePages for the published silicon data: %s", StatusName(Status));
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)Address;
  FillPattern(Buffer, 3 * EFI_PAGE_SIZE, 0x2000);
  // Unlike the HOB's region, this one marks socket 0's die category as not valid, although the
  // category fields hold the same numbers.
  FillRegion2(Buffer + SILICON_REGION2_OFFSET, mAdoptedSocket0Ids, FALSE);
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallProtocolInterface(&Handle, &gSiliconDataProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Buffer);
  if (EFI_ERROR(Status)) {
    Abort("installing SILICON_DATA_PROTOCOL: %s", StatusName(Status));
  }
  gPlatform->PublishedSilicon = Buffer;
  Print("INFO SILICON_DATA_PROTOCOL published by the app at %p (EfiBootServicesData)", Buffer);
}

// ---- "Setup" --------------------------------------------------------------------------
EFI_STATUS SetSetupColors(UINT8 First, UINT8 Second) {
  UINT8 Data[32];
  for (UINTN Index = 0; Index < sizeof(Data); Index++) {
    Data[Index] = (UINT8)(0x40 + Index);
  }
  // The neighbours hold 0x47 and 0x4A, so reading the colours one byte off gives values that are
  // easily told from small colour numbers.
  Data[8] = First;
  Data[9] = Second;
  // Without the non-volatile attribute the variable lives in memory only and is gone after a
  // reset.
  return gRT->SetVariable(u"Setup", &mSetupVariableGuid,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          sizeof(Data), Data);
}

EFI_STATUS DeleteSetupVariable(VOID) {
  return gRT->SetVariable(u"Setup", &mSetupVariableGuid, 0, 0, nullptr);
}

// ---- DXE SMM ready-to-lock --------------------------------------------------------------
// The boot manager has installed it already; the driver must see it arrive.
VOID RemoveReadyToLock(VOID) {
  if (CountHandles(&gDxeSmmReadyToLockProtocolGuid, &gPlatform->ReadyToLockHandle) == 0) {
    Print("INFO DXE SMM ready-to-lock is not installed");
    return;
  }
  // Uninstalling needs the exact interface pointer, and ReinstallReadyToLock later installs the
  // same one, so both handle and interface are kept in gPlatform.
  gBS->HandleProtocol(gPlatform->ReadyToLockHandle, &gDxeSmmReadyToLockProtocolGuid,
                      &gPlatform->ReadyToLockInterface);
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gPlatform->ReadyToLockHandle, &gDxeSmmReadyToLockProtocolGuid,
                                      gPlatform->ReadyToLockInterface);
  if (EFI_ERROR(Status)) {
    Abort("uninstalling DXE SMM ready-to-lock: %s", StatusName(Status));
  }
  gPlatform->ReadyToLockRemoved = TRUE;
  Print("INFO DXE SMM ready-to-lock (interface %p) uninstalled from handle %p",
        gPlatform->ReadyToLockInterface, gPlatform->ReadyToLockHandle);
}

EFI_STATUS ReinstallReadyToLock(VOID) {
  // Works on a copy, since the old handle may no longer exist; a null handle makes the firmware
  // create a new one. The handle that worked is stored at the end, because SignalReadyToLockAgain
  // depends on it.
  EFI_HANDLE Handle = gPlatform->ReadyToLockHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE,
                                    gPlatform->ReadyToLockInterface);
  if (EFI_ERROR(Status)) {
    // The handle went away with its only protocol.
    Handle = nullptr;
    Status = gBS->InstallProtocolInterface(&Handle, &gDxeSmmReadyToLockProtocolGuid,
                                           EFI_NATIVE_INTERFACE, gPlatform->ReadyToLockInterface);
  }
  gPlatform->ReadyToLockHandle = Handle;
  return Status;
}

EFI_STATUS SignalReadyToLockAgain(VOID) {
  // Old and new interface are the same pointer: nothing changes for users of the protocol, but its
  // notifications are signalled once more.
  return gBS->ReinstallProtocolInterface(
      gPlatform->ReadyToLockHandle, &gDxeSmmReadyToLockProtocolGuid,
      gPlatform->ReadyToLockInterface, gPlatform->ReadyToLockInterface);
}

// ---- Runtime pools ----------------------------------------------------------------------
// Headers in the pool's initial layout that were there before the driver started: the
// firmware may hold a block of the same shape of its own.
static BOOLEAN WasThereBefore(UINT64 Address) {
  for (UINTN Index = 0; Index < gPlatform->EarlierPoolCount; Index++) {
    if (gPlatform->EarlierPools[Index] == Address) {
      return TRUE;
    }
  }
  return FALSE;
}

// Searches every EfiRuntimeServicesData range for headers in the pool's initial layout
// (SlotCount 1163, SlotsUsed 0, DataStart 18,632 bytes on) that were not there before the
// load; with Remember set it notes every header as one that was there before.
static UINT8 *SearchPools(BOOLEAN Remember, UINTN *Found) {
  MEMORY_MAP Map;
  ReadMemoryMap(&Map);
  UINT8 *Pool = nullptr;
  *Found = 0;
  for (UINTN Index = 0; Index < MemoryMapCount(&Map); Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = MemoryMapEntry(&Map, Index);
    if (Entry->Type != EfiRuntimeServicesData) {
      continue;
    }
    UINT64 Start = Entry->PhysicalStart;
    UINT64 End = Start + Entry->NumberOfPages * EFI_PAGE_SIZE;
    // Three 8-byte words are read at each step, hence the limit of 24 bytes before the end of the
    // range.
    for (UINT64 Address = Start; Address + 24 <= End; Address += 8) {
      const UINT64 *Words = (const UINT64 *)(UINTN)Address;
      // The third word must point a fixed distance beyond its own address, which makes a chance
      // match unlikely: a header at 0x7E000018 must hold 0x7E0048E0. The match ends once a slot is
      // in use or DataStart has been converted, so the search belongs before either.
      if (Words[0] != POOL_SLOTS || Words[1] != 0 || Words[2] != Address + POOL_DATA_OFFSET) {
        continue;
      }
      if (Remember) {
        if (gPlatform->EarlierPoolCount < 8) {
          gPlatform->EarlierPools[gPlatform->EarlierPoolCount++] = Address;
        }
        Print("INFO a block in the pool's layout is in runtime data before the load: 0x%llx",
              Address);
        continue;
      }
      if (WasThereBefore(Address)) {
        continue;
      }
      // The first match is returned, but the count goes on, so a caller can tell one pool from
      // several. Null with a count of 0 means none was found.
      if (Pool == nullptr) {
        Pool = (UINT8 *)(UINTN)Address;
      }
      (*Found)++;
    }
  }
  return Pool;
}

// Must run before the driver is loaded, and FindRuntimePool after it; a driver pool already
// present here would be remembered as an earlier block and left out of the later search.
VOID NoteEarlierPools(VOID) {
  UINTN Found = 0;
  gPlatform->EarlierPoolCount = 0;
  SearchPools(TRUE, &Found);
}

UINT8 *FindRuntimePool(UINTN *Found) {
  return SearchPools(FALSE, Found);
}

VOID SetUpPlatform(VOID) {
  Section("platform set-up");
  gPlatform->Signature = PLATFORM_SIGNATURE;
  gPlatform->Size = sizeof(PLATFORM);
  StartTokenAnswer();
  if (gScenario.InstallBackend) {
    InstallBackend();
  } else {
    Print("INFO no PLATFORM_BACKEND_PROTOCOL in this scenario");
  }
  // The address map points into the fake configuration space, so that goes first.
  CreateFakeSegment();
  InstallAddressMap();
  ResetSidebandState();
  InstallRegisterIndex();
  ExtendHobList();
  if (gScenario.PublishSiliconData) {
    PublishSiliconData();
  }
  DeleteSetupVariable();
  EFI_STATUS Status = SetSetupColors(1, 15);
  if (EFI_ERROR(Status)) {
    Abort("SetVariable(\"Setup\"): %s", StatusName(Status));
  }
  NotePlatformEvent(PlatformEventSetupSet, 0);
  Print("INFO \"Setup\" set: colour numbers 1 and 15");
}

} // extern "C"
