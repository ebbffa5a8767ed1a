// What the driver leaves in memory: the silicon data buffer, the runtime pool, the S3
// boot-script record; and, after a failed load, what it must not leave behind.
#include "FirmwareTest.h"

extern "C" {

// Checks what the driver put into memory by reading the buffers back and comparing them with the
// HOB data, the PCD log and the memory map. The silicon, pool and S3 checks each find one buffer,
// through a protocol, a header search or a logged PCD value, and store its address in gDriver.
// They stop early when the address is missing, because the later steps dereference it.
// CheckFailedLoad covers the opposite case: the image is gone, so it tests what was given back by
// claiming the freed pages again.
#define FOUR_GIB 0x100000000ULL

// ---- Silicon data ---------------------------------------------------------------------
// A region of the built buffer against the first Size bytes of its HOB's data.
static VOID CheckRegion(const char *Name, const char *Statement, const UINT8 *Region,
                        const UINT8 *Hob, UINTN Size) {
  UINTN At = FirstDifference(Region, Hob, Size);
  CheckThat(At == Size, Name, Statement, "its byte %llu is 0x%02x, the HOB's 0x%02x", (UINT64)At,
            At < Size ? Region[At] : 0, At < Size ? Hob[At] : 0);
}

static VOID CheckBuiltSiliconData(UINT8 *Buffer) {
  CheckRegion("silicon.Region1", "offset 0: the first 590 bytes of the region 1 HOB", Buffer,
              gPlatform->SiliconHobData[0], REGION1_SIZE);
  CheckRegion("silicon.Region2", "offset 590: the first 9179 bytes of the region 2 HOB",
              Buffer + REGION2_OFFSET, gPlatform->SiliconHobData[1], REGION2_SIZE);
  CheckRegion("silicon.Region3", "offset 9769: the first 703 bytes of the region 3 HOB",
              Buffer + REGION3_OFFSET, gPlatform->SiliconHobData[2], REGION3_SIZE);
  // Past Region3 the HOB's next bytes must not have been taken along.
  CheckThat(!SameBytes(Buffer + SILICON_BYTES, gPlatform->SiliconHobData[2] + REGION3_SIZE, 8),
            "silicon.Region3-length", "bytes 10472.. are not the region 3 HOB's bytes 703..",
            "bytes 10472..10479 are the region 3 HOB's bytes 703..710");
  UINT64 Address = (UINT64)(UINTN)Buffer;
  MEMORY_MAP Map;
  ReadMemoryMap(&Map);
  EFI_MEMORY_DESCRIPTOR *Entry = FindMemoryDescriptor(&Map, Address);
  BOOLEAN Covers =
      Entry != nullptr &&
      Address + 3 * EFI_PAGE_SIZE <= Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE;
  Check(Entry != nullptr && Entry->Type == EfiRuntimeServicesCode && Covers &&
            (Entry->Attribute & EFI_MEMORY_RUNTIME) != 0,
        "silicon.memory-type", "EfiRuntimeServicesCode, one descriptor with the runtime attribute",
        "3 pages at 0x%llx in %s with%s the runtime attribute", Address,
        Entry != nullptr ? MemoryTypeName(Entry->Type) : "no descriptor",
        Entry != nullptr && (Entry->Attribute & EFI_MEMORY_RUNTIME) != 0 ? "" : "out");
  Check((Address & (EFI_PAGE_SIZE - 1)) == 0 && Address + 3 * EFI_PAGE_SIZE <= FOUR_GIB,
        "silicon.below-4gib", "a page-aligned buffer ending at or below 0x100000000",
        "page-aligned buffer 0x%llx..0x%llx", Address, Address + 3 * EFI_PAGE_SIZE);
}

static VOID CheckAdoptedSiliconData(UINT8 *Buffer) {
  Check(Buffer == gPlatform->PublishedSilicon, "silicon.adopted",
        Formatted("the app's buffer %p", gPlatform->PublishedSilicon),
        "interface %p is the app's %p", Buffer, gPlatform->PublishedSilicon);
  CheckThat(!SameBytes(Buffer + REGION2_OFFSET, gPlatform->SiliconHobData[1], 64),
            "silicon.adopted-untouched", "the app's contents, not the HOBs'",
            "the first 64 bytes of region 2 are the HOB's");
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  FillBytes(&Descriptor, sizeof(Descriptor), 0);
  EFI_STATUS Status = gDS->GetMemorySpaceDescriptor((UINT64)(UINTN)Buffer, &Descriptor);
  Check(!EFI_ERROR(Status) && (Descriptor.Attributes & EFI_MEMORY_RUNTIME) != 0,
        "silicon.adopted-marked-runtime", "EFI_SUCCESS, the runtime attribute (0x8000000000000000)",
        "memory space 0x%llx+0x%llx attributes 0x%llx (%s)", Descriptor.BaseAddress,
        Descriptor.Length, Descriptor.Attributes, StatusName(Status));
  // The memory map may or may not follow the memory-space attribute; the switch to
  // virtual addresses goes by the memory map, so say what it shows.
  MEMORY_MAP Map;
  ReadMemoryMap(&Map);
  EFI_MEMORY_DESCRIPTOR *Entry = FindMemoryDescriptor(&Map, (UINT64)(UINTN)Buffer);
  Print("INFO the memory map lists the adopted buffer as %s with attributes 0x%llx%s",
        Entry != nullptr ? MemoryTypeName(Entry->Type) : "no descriptor",
        Entry != nullptr ? Entry->Attribute : 0,
        Entry != nullptr && (Entry->Attribute & EFI_MEMORY_RUNTIME) != 0
            ? ""
            : ": not runtime memory, so SetVirtualAddressMap cannot convert a pointer to it");
}

VOID CheckSiliconData(VOID) {
  Section("SILICON_DATA_PROTOCOL");
  EFI_HANDLE Handle = nullptr;
  UINTN Count = CountHandles(&gSiliconDataProtocolGuid, &Handle);
  UINT8 *Buffer = nullptr;
  gBS->LocateProtocol(&gSiliconDataProtocolGuid, nullptr, (VOID **)&Buffer);
  Check(Count == 1 && Buffer != nullptr && Handle != gDriver.Handle, "silicon.installed",
        "1 instance, not on the driver's image handle",
        "%llu instance(s), interface %p on handle %p", (UINT64)Count, Buffer, Handle);
  if (Buffer == nullptr) {
    return;
  }
  gDriver.SiliconData = Buffer;
  if (gScenario.PublishSiliconData) {
    CheckAdoptedSiliconData(Buffer);
  } else {
    CheckBuiltSiliconData(Buffer);
  }
}

// ---- Runtime pool ---------------------------------------------------------------------
VOID CheckRuntimePool(VOID) {
  Section("runtime pool");
  UINTN Found = 0;
  UINT8 *Pool = FindRuntimePool(&Found);
  if (!Check(Found == 1, "pool.found", "1 header",
             "%llu new header(s) SlotCount 1163, SlotsUsed 0, DataStart = base + 18632 in "
             "runtime data; pool at %p",
             (UINT64)Found, Pool)) {
    return;
  }
  gDriver.RuntimePool = Pool;
  UINT64 Address = (UINT64)(UINTN)Pool;
  MEMORY_MAP Map;
  ReadMemoryMap(&Map);
  EFI_MEMORY_DESCRIPTOR *Entry = FindMemoryDescriptor(&Map, Address);
  CheckThat(Entry != nullptr &&
                Address + POOL_SIZE <=
                    Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE &&
                (Entry->Attribute & EFI_MEMORY_RUNTIME) != 0,
            "pool.memory", "614400 bytes inside one runtime descriptor",
            "its descriptor: %s 0x%llx, %llu pages, attributes 0x%llx",
            Entry != nullptr ? MemoryTypeName(Entry->Type) : "none",
            Entry != nullptr ? Entry->PhysicalStart : 0,
            Entry != nullptr ? Entry->NumberOfPages : 0, Entry != nullptr ? Entry->Attribute : 0);
  UINTN BadSlots = 0;
  for (UINT64 Slot = 0; Slot < POOL_SLOTS; Slot++) {
    const UINT8 *Record = Pool + 24 + Slot * 16;
    if (Read64(Record, 0) != 0 || Read32(Record, 8) != 0 || Read32(Record, 12) != 0xFFFFFFFFU) {
      BadSlots++;
    }
  }
  Check(BadSlots == 0, "pool.slots", "0",
        "%llu of 1163 slots differ from address 0, length 0, last four bytes 0xFF",
        (UINT64)BadSlots);
  UINTN BadBytes = 0;
  for (UINT64 Offset = POOL_DATA_OFFSET; Offset < POOL_SIZE; Offset++) {
    BadBytes += Pool[Offset] != 0xFF;
  }
  Check(BadBytes == 0, "pool.data-area", "0", "%llu of 595768 data bytes differ from 0xFF",
        (UINT64)BadBytes);
}

// ---- S3 boot-script record ---------------------------------------------------------------
// The record as the boot left it when the driver was dispatched: the companion handed it
// a table after the driver's start-up, and the firmware's own DXE SMM ready-to-lock came
// later, at the end of DXE. Returns the table.
static UINT8 *CheckDispatchedS3Record(UINT8 *Record) {
  UINT8 *Table = gPlatform->ScriptTable;
  CheckValue("s3.record-table-from-companion", (UINT64)(UINTN)Table, Read64(Record, 0));
  UINTN Written = 32;
  for (UINTN Offset = 31; Offset >= 12; Offset--) {
    Written = Offset != 20 && Record[Offset] != 0 ? Offset : Written;
  }
  CheckThat(Written == 32, "s3.record-other-fields-zero",
            "bytes 12..19 and 21..31 zero: the driver wrote only Locked", "byte %llu is 0x%02x",
            (UINT64)Written, Written < 32 ? Record[Written] : 0);
  if (gPlatform->ReadyToLockWatchFailed) {
    CheckThat(FALSE, "s3.companion-watched-ready-to-lock",
              "the companion watching for the DXE SMM ready-to-lock",
              "the companion could not watch for the DXE SMM ready-to-lock (%s): when it came and "
              "what the driver had done by then are unknown",
              StatusName(gPlatform->ReadyToLockWatchStatus));
  }
  UINTN Service = PlatformEventIndex(PlatformEventServiceInstalled);
  UINTN Lock = PlatformEventIndex(PlatformEventReadyToLock);
  Check(Lock < PLATFORM_LOG_SIZE && Service < Lock && gPlatform->ReadyToLockNotifications == 1,
        "s3.ready-to-lock-after-load", "one notification, logged after the service",
        "the firmware installed it %s (%llu notification(s)), log entry %llu, %s the service "
        "(entry %llu)",
        gPlatform->ReadyToLockNotifications == 1 ? "once" : "not once",
        (UINT64)gPlatform->ReadyToLockNotifications, (UINT64)Lock,
        Lock < PLATFORM_LOG_SIZE && Service < Lock ? "after" : "not after", (UINT64)Service);
  Check(gPlatform->LockedAtReadyToLock == 1 && gPlatform->TableClosedAtReadyToLock,
        "s3.closed-at-ready-to-lock", "Locked 1, table closed",
        "when the companion's later notification ran: Locked %u, table %s",
        gPlatform->LockedAtReadyToLock,
        gPlatform->TableClosedAtReadyToLock ? "closed" : "not closed");
  // For the second signal below.
  if (CountHandles(&gDxeSmmReadyToLockProtocolGuid, &gPlatform->ReadyToLockHandle) == 1) {
    gBS->HandleProtocol(gPlatform->ReadyToLockHandle, &gDxeSmmReadyToLockProtocolGuid,
                        &gPlatform->ReadyToLockInterface);
  }
  return Table;
}

VOID CheckS3Record(VOID) {
  Section("S3 boot-script record");
  // The driver's Set64 calls as the token answer took them, and where it keeps the values
  // (the companion's, or the PCDs of the platform's description), read back.
  TOKEN_ANSWER_PROTOCOL *Answer = TokenAnswer();
  if (!Check(Answer != nullptr, "s3.token-answer", "a TOKEN_ANSWER_PROTOCOL",
             "TOKEN_ANSWER_PROTOCOL %p", Answer)) {
    return;
  }
  UINT64 Published = 0, Smm = ~0ULL;
  EFI_STATUS Read = Answer->Get64(Answer, TOKEN_S3_DXE, &Published);
  Answer->Get64(Answer, TOKEN_S3_SMM, &Smm);
  Check(Answer->Writes[TokenAnswerS3PrivateDxe] == 1 && Read == EFI_SUCCESS && Published != 0,
        "s3.pcd301", "1 call of the driver, the token holding the address it set",
        "%llu Set64(301) call(s) of the driver, token now 0x%llx (%s)",
        Answer->Writes[TokenAnswerS3PrivateDxe], Published, StatusName(Read));
  Check(Answer->Writes[TokenAnswerS3PrivateSmm] == 0 && Smm == 0, "s3.pcd302-untouched-outside-smm",
        "no call, the token 0", "%llu Set64(302) call(s), token %llu",
        Answer->Writes[TokenAnswerS3PrivateSmm], Smm);
  // 302 kept and read back as a later module reads it, then 0 again as the driver left it.
  const UINT64 Probe = 0x5A5A0000A5A5F000ULL;
  UINT64 Back = 0, Cleared = ~0ULL;
  EFI_STATUS Set = Answer->Set64(Answer, TOKEN_S3_SMM, Probe);
  Answer->Get64(Answer, TOKEN_S3_SMM, &Back);
  EFI_STATUS Reset = Answer->Set64(Answer, TOKEN_S3_SMM, 0);
  Answer->Get64(Answer, TOKEN_S3_SMM, &Cleared);
  Check(Set == EFI_SUCCESS && Back == Probe && Reset == EFI_SUCCESS && Cleared == 0,
        "s3.pcd302-kept", "each set EFI_SUCCESS and read back as set",
        "set 0x%llx (%s), read back 0x%llx, set 0 (%s), read back 0x%llx", Probe, StatusName(Set),
        Back, StatusName(Reset), Cleared);
  if (Published == 0) {
    return;
  }
  UINT8 *Record = (UINT8 *)(UINTN)Published;
  gDriver.S3Record = Record;
  UINT32 Type = MemoryTypeAt(Published);
  Check((Published & (EFI_PAGE_SIZE - 1)) == 0 && Published < FOUR_GIB &&
            Type == EfiReservedMemoryType,
        "s3.record-page", "a page below 4 GiB, EfiReservedMemoryType",
        "page 0x%llx below 4 GiB, %s", Published, MemoryTypeName(Type));
  UINT8 *Table;
  if (gScenario.Dispatched) {
    Table = CheckDispatchedS3Record(Record);
  } else {
    UINT8 Zero[32];
    FillBytes(Zero, sizeof(Zero), 0);
    UINTN At = FirstDifference(Record, Zero, 32);
    CheckThat(At == 32, "s3.record-zeroed",
              "32 zero bytes; the first forced signal found no ready-to-lock and closed nothing",
              "byte %llu is 0x%02x", (UINT64)At, At < 32 ? Record[At] : 0);
    if (!gPlatform->ReadyToLockRemoved) {
      Print("INFO no DXE SMM ready-to-lock to reinstall; table closing not checked");
      return;
    }
    // A table as other modules fill it: header, entries up to ScriptLength, room behind.
    Table = gPlatform->ScriptTable;
    for (UINTN Index = 0; Index < SCRIPT_TABLE_SIZE; Index++) {
      Table[Index] = (UINT8)(0x60 + Index);
    }
    Write64(Record, 0, (UINT64)(UINTN)Table);
    Write32(Record, 8, SCRIPT_LENGTH);
    EFI_STATUS Status = ReinstallReadyToLock();
    CheckStatus("s3.ready-to-lock-installed", EFI_SUCCESS, Status);
  }
  Check(Table[SCRIPT_LENGTH] == 0xFF && Table[SCRIPT_LENGTH + 1] == 0x00 &&
            Table[SCRIPT_LENGTH + 2] == 0x03,
        "s3.terminate-entry", "ff 00 03", "bytes %02x %02x %02x at ScriptLength 0x%x",
        Table[SCRIPT_LENGTH], Table[SCRIPT_LENGTH + 1], Table[SCRIPT_LENGTH + 2], SCRIPT_LENGTH);
  CheckValue("s3.total-length-at-byte-5", SCRIPT_LENGTH + 3, Read32(Table, 5));
  CheckThat(Table[4] == 0x64 && Table[9] == 0x69 &&
                Table[SCRIPT_LENGTH + 3] == 0x60 + SCRIPT_LENGTH + 3,
            "s3.table-otherwise-untouched", "bytes 4, 9 and after the terminate entry kept",
            "bytes 4, 9 and 0x%x are %02x %02x %02x (they held %02x %02x %02x)", SCRIPT_LENGTH + 3,
            Table[4], Table[9], Table[SCRIPT_LENGTH + 3], 0x64, 0x69, 0x60 + SCRIPT_LENGTH + 3);
  CheckValue("s3.ScriptLength-unchanged", SCRIPT_LENGTH, Read32(Record, 8));
  CheckValue("s3.Locked", 1, Record[20]);

  // Another module appends an entry; a later notification must not close again.
  Write32(Record, 8, SCRIPT_LENGTH + 8);
  EFI_STATUS Status = SignalReadyToLockAgain();
  Check(Status == EFI_SUCCESS && Table[SCRIPT_LENGTH + 8] == 0x60 + SCRIPT_LENGTH + 8 &&
            Read32(Table, 5) == SCRIPT_LENGTH + 3,
        "s3.closed-once",
        Formatted("EFI_SUCCESS; nothing written at the new length, total length 0x%x",
                  SCRIPT_LENGTH + 3),
        "reinstall %s; %s at the new length, total length 0x%x", StatusName(Status),
        Table[SCRIPT_LENGTH + 8] == 0x60 + SCRIPT_LENGTH + 8 ? "nothing written" : "written",
        Read32(Table, 5));
}

// ---- A failed load ------------------------------------------------------------------------
// Fills the pages the unloaded image occupied with breakpoints: anything of the driver
// still registered with the firmware traps instead of running stale code.
static VOID PoisonUnloadedImage(VOID) {
  EFI_PHYSICAL_ADDRESS Address = gDriver.ImageBase;
  UINTN Pages = (UINTN)((gDriver.ImageSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateAddress, (EFI_MEMORY_TYPE)gDriver.CodeType, Pages, &Address);
  if (Check(Status == EFI_SUCCESS, "noload.image-pages-freed", "EFI_SUCCESS",
            "the image's %llu pages at 0x%llx could%s be claimed again (%s)", (UINT64)Pages,
            gDriver.ImageBase, Status == EFI_SUCCESS ? "" : " not", StatusName(Status))) {
    FillBytes((VOID *)(UINTN)Address, Pages * EFI_PAGE_SIZE, 0xCC);
    Print("INFO the unloaded image's pages now hold int3 throughout");
  }
}

VOID CheckFailedLoad(VOID) {
  Section("failed load");
  CheckStatus("noload.entry-status", EFI_NOT_FOUND, gDriver.StartStatus);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gDriver.Handle, &gTestLoadedImageProtocolGuid, (VOID **)&Loaded);
  Check(EFI_ERROR(Status), "noload.image-unloaded", "an error", "loaded image protocol: %s",
        StatusName(Status));
  VOID *Service = nullptr;
  Status = gBS->LocateProtocol(&gPlatformServiceProtocolGuid, nullptr, &Service);
  CheckStatus("noload.no-service-protocol", EFI_NOT_FOUND, Status);
  // Start-up ran in full: it created the DXE record, and tear-down returned it.
  Check(gPlatform->SetCount == 2 && gPlatform->Sets[0].Token == TOKEN_S3_DXE &&
            gPlatform->Sets[0].Value != 0 && gPlatform->Sets[1].Token == TOKEN_S3_DXE &&
            gPlatform->Sets[1].Value == 0,
        "noload.pcd301-returned", "2 calls: 301=<the record> then 301=0x0",
        "%llu Set64 call(s): 301=0x%llx then 301=0x%llx", (UINT64)gPlatform->SetCount,
        gPlatform->Sets[0].Value, gPlatform->Sets[1].Value);
  if (gPlatform->SetCount >= 1 && gPlatform->Sets[0].Value != 0) {
    // Freed pages keep their type in the memory map where the firmware bins that type, so
    // claim the page again instead: that works only if it is free.
    EFI_PHYSICAL_ADDRESS Page = gPlatform->Sets[0].Value;
    EFI_STATUS Claim = gBS->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Page);
    Check(Claim == EFI_SUCCESS, "noload.s3-page-freed", "EFI_SUCCESS",
          "page 0x%llx could%s be claimed again (%s)", gPlatform->Sets[0].Value,
          Claim == EFI_SUCCESS ? "" : " not", StatusName(Claim));
  }
  // Tear-down neither uninstalls nor frees the silicon data it published.
  UINT8 *Silicon = nullptr;
  gBS->LocateProtocol(&gSiliconDataProtocolGuid, nullptr, (VOID **)&Silicon);
  Check(Silicon != nullptr &&
            SameBytes(Silicon + REGION2_OFFSET, gPlatform->SiliconHobData[1], REGION2_SIZE),
        "noload.silicon-data-stays", "installed, region 2 holding the HOB's data",
        "SILICON_DATA_PROTOCOL %p %s", Silicon,
        Silicon == nullptr ? "no longer installed" : "still installed");
  UINTN Found = 0;
  FindRuntimePool(&Found);
  Print("INFO runtime pool headers of the driver left in runtime data: %llu", (UINT64)Found);
  PoisonUnloadedImage();

  EFI_HANDLE Handle = nullptr;
  static UINT8 AuxInterface[16];
  Status = gBS->InstallProtocolInterface(&Handle, &gAuxProtocolBGuid, EFI_NATIVE_INTERFACE,
                                         AuxInterface);
  CheckStatus("noload.install-aux-protocol-b", EFI_SUCCESS, Status);
}

} // extern "C"
