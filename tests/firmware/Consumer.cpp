// The example consumer module (examples/RegisterConsumerDxe), where the firmware holds it
// (the reference build's test platform): the flat addresses it got at boot through the
// driver's exported translation table, the register it read through the read table, and those its
// runtime routine gets when called after SetVirtualAddressMap, as an operating system would call
// it, through the virtual address the consumer converted. Firmware without the consumer skips these
// checks.
#include "FirmwareTest.h"
#include "../../examples/RegisterConsumerDxe/RegisterConsumerTable.h"

extern "C" {

static const EFI_GUID mConsumerTableGuid = REGISTER_CONSUMER_TABLE_GUID;
static REGISTER_CONSUMER_TABLE *mConsumer;
static UINT64 mBootTranslateAgain;
static UINT64 mBootTranslateTable;

// The consumer's records and what the sample platform of Platform.cpp answers for them,
// worked out by hand as in Translations.cpp.
typedef struct {
  UINT8 Type;
  UINT32 Address;
  UINT32 Extra;
  UINT64 Expected;
} CONSUMER_CASE;

static const CONSUMER_CASE mConsumerCases[REGISTER_CONSUMER_RECORDS] = {
    {0, 0x00000000, 0, 0xB0000000}, // segment 0's configuration space: q35's
    {0, 0x00108010, 1, 0xC0108010}, // segment 1 at 0xC0000000
    {3, 0x8000F83C, 0, 0x8000F83C}, // a configuration-port address is its own flat address
    {4, 0x00000010, 1, 0xD0000010}, // socket 1, BAR 0 at 0xD0000000
    // box 30 block 1, socket 0: the 64-bit BAR 0x1FE000000 planted at bus 8 device 4
    {2, 0x1E120040, 0, 0x1FE000040},
    // socket 1, bus slot 2 (0x82), device 3, function 1, in its segment at 0x10000000
    {5, 0x00000010, 0x00818101, 0x18219010},
};

// How many records came out as expected, in their address and status from one of the two
// rounds; an INFO line for each other, and the first of them in *First.
static UINTN ResultsAsExpected(BOOLEAN Runtime, UINTN *First) {
  UINTN Good = 0;
  *First = REGISTER_CONSUMER_RECORDS;
  for (UINTN Index = 0; Index < REGISTER_CONSUMER_RECORDS; Index++) {
    const REGISTER_CONSUMER_RESULT *Result = &mConsumer->Results[Index];
    const CONSUMER_CASE *Case = &mConsumerCases[Index];
    UINT64 Address = Runtime ? Result->RuntimeAddress : Result->BootAddress;
    EFI_STATUS Status = Runtime ? Result->RuntimeStatus : Result->BootStatus;
    BOOLEAN Same = REGISTER_ATTRIBUTES_TYPE(Result->Record.Attributes) == Case->Type &&
                   Result->Record.Address == Case->Address &&
                   Result->Record.Segment == Case->Extra && Address == Case->Expected &&
                   Status == EFI_SUCCESS;
    if (!Same) {
      *First = *First == REGISTER_CONSUMER_RECORDS ? Index : *First;
      Print("INFO consumer record %llu: type %u address 0x%08x bytes 4..7 0x%08x -> 0x%llx %s; "
            "expected type %u address 0x%08x bytes 4..7 0x%08x -> 0x%llx EFI_SUCCESS",
            (UINT64)Index, REGISTER_ATTRIBUTES_TYPE(Result->Record.Attributes),
            Result->Record.Address, Result->Record.Segment, Address, StatusName(Status), Case->Type,
            Case->Address, Case->Extra, Case->Expected);
    } else {
      Good++;
    }
  }
  return Good;
}

// Record Index's flat address and status from one round, and what it should be; nothing
// for an index past the records.
static UINT64 ConsumerAddress(UINTN Index, BOOLEAN Runtime) {
  if (Index >= REGISTER_CONSUMER_RECORDS) {
    return 0;
  }
  const REGISTER_CONSUMER_RESULT *Result = &mConsumer->Results[Index];
  return Runtime ? Result->RuntimeAddress : Result->BootAddress;
}

static EFI_STATUS ConsumerStatus(UINTN Index, BOOLEAN Runtime) {
  if (Index >= REGISTER_CONSUMER_RECORDS) {
    return EFI_SUCCESS;
  }
  const REGISTER_CONSUMER_RESULT *Result = &mConsumer->Results[Index];
  return Runtime ? Result->RuntimeStatus : Result->BootStatus;
}

static UINT64 ConsumerExpected(UINTN Index) {
  return Index < REGISTER_CONSUMER_RECORDS ? mConsumerCases[Index].Expected : 0;
}

VOID CheckExampleConsumer(VOID) {
  Section("the example consumer");
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(&gST->ConfigurationTable[Index].VendorGuid, &mConsumerTableGuid)) {
      mConsumer = (REGISTER_CONSUMER_TABLE *)gST->ConfigurationTable[Index].VendorTable;
    }
  }
  if (mConsumer == nullptr) {
    Print("INFO no example consumer in this firmware");
    return;
  }
  if (!Check(mConsumer->Signature == REGISTER_CONSUMER_TABLE_SIGNATURE &&
                 mConsumer->Count == REGISTER_CONSUMER_RECORDS &&
                 MemoryTypeAt((UINT64)(UINTN)mConsumer) == EfiRuntimeServicesData,
             "consumer.table",
             Formatted("signature 0x%llx, %u records, EfiRuntimeServicesData",
                       (UINT64)REGISTER_CONSUMER_TABLE_SIGNATURE, REGISTER_CONSUMER_RECORDS),
             "table %p: signature 0x%llx, %u records, %s", mConsumer, mConsumer->Signature,
             mConsumer->Count, MemoryTypeName(MemoryTypeAt((UINT64)(UINTN)mConsumer)))) {
    mConsumer = nullptr;
    return;
  }
  mBootTranslateAgain = (UINT64)(UINTN)mConsumer->TranslateAgain;
  mBootTranslateTable = mConsumer->TranslateTableSeen;
  UINTN First;
  UINTN Good = ResultsAsExpected(FALSE, &First);
  CheckThat(Good == mConsumer->Count, "consumer.boot-translations",
            Formatted("%u records translated through the driver's exported table at boot",
                      mConsumer->Count),
            "%llu of %u records as expected; record %llu gave 0x%llx %s, not 0x%llx", (UINT64)Good,
            mConsumer->Count, (UINT64)First, ConsumerAddress(First, FALSE),
            StatusName(ConsumerStatus(First, FALSE)), ConsumerExpected(First));
  // Record 0 names the host bridge's identification register; the app reads it itself
  // through the configuration ports.
  if (!MachineIsQ35()) {
    NotApplicable("consumer.boot-read",
                  "a %s has no q35 host bridge at 0xB0000000: record 0's register read 0x%08x (%s)",
                  MachineName(), mConsumer->FirstRegister,
                  StatusName(mConsumer->FirstRegisterStatus));
    return;
  }
  UINT32 HostId = PortConfigRead32(0x80000000);
  Check(mConsumer->FirstRegisterStatus == EFI_SUCCESS && mConsumer->FirstRegister == HostId,
        "consumer.boot-read", Formatted("0x%08x (EFI_SUCCESS), the app's port read", HostId),
        "record 0's register 0x%08x (%s) through the exported read table; "
        "the app's port read gives 0x%08x",
        mConsumer->FirstRegister, StatusName(mConsumer->FirstRegisterStatus), HostId);
}

VOID CheckExampleConsumerAfterSwitch(VOID) {
  if (mConsumer == nullptr) {
    return;
  }
  Section("the example consumer after SetVirtualAddressMap");
  UINT64 Routine = (UINT64)(UINTN)mConsumer->TranslateAgain;
  if (!CheckValue("consumer.routine-virtual", mBootTranslateAgain + VIRTUAL_OFFSET, Routine)) {
    return;
  }
  for (UINTN Index = 0; Index < REGISTER_CONSUMER_RECORDS; Index++) {
    mConsumer->Results[Index].RuntimeAddress = 0;
    mConsumer->Results[Index].RuntimeStatus = EFI_NOT_READY;
  }
  EFI_STATUS Status = ((REGISTER_CONSUMER_TRANSLATE)(UINTN)Routine)();
  CheckStatus("consumer.runtime-call", EFI_SUCCESS, Status);
  // The app keeps the identity mapping, so a pointer left physical would still work here:
  // the routine reports which ones it went through.
  Check(mConsumer->TranslateTableSeen == mBootTranslateTable + VIRTUAL_OFFSET &&
            mConsumer->TableSeen == (UINT64)(UINTN)mConsumer + VIRTUAL_OFFSET,
        "consumer.pointers-virtual",
        Formatted("0x%llx and 0x%llx, each boot address + 0x%llx",
                  mBootTranslateTable + VIRTUAL_OFFSET, (UINT64)(UINTN)mConsumer + VIRTUAL_OFFSET,
                  VIRTUAL_OFFSET),
        "the runtime call went through the driver's table at 0x%llx and its own at 0x%llx "
        "(boot 0x%llx and %p, + 0x%llx)",
        mConsumer->TranslateTableSeen, mConsumer->TableSeen, mBootTranslateTable, mConsumer,
        VIRTUAL_OFFSET);
  UINTN First;
  UINTN Good = ResultsAsExpected(TRUE, &First);
  CheckThat(
      Good == mConsumer->Count, "consumer.translations-after-switch",
      Formatted("%u records translated again from the runtime call, through virtual addresses",
                mConsumer->Count),
      "%llu of %u records as expected; record %llu gave 0x%llx %s, not 0x%llx", (UINT64)Good,
      mConsumer->Count, (UINT64)First, ConsumerAddress(First, TRUE),
      StatusName(ConsumerStatus(First, TRUE)), ConsumerExpected(First));
}

} // extern "C"
