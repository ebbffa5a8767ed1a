// The shared S3 boot-script record in DXE and in SMM: creation or adoption, the table
// closing at ready-to-lock, the SMM copy, the runtime entry and the tear-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FailedCall.h"
#include "Printers.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"
#include "../../s3_boot_script/S3BootScript.h"

using host::FirmwareModel;

namespace {

// The record's format, typed again: offsets of the fields this driver touches.
constexpr size_t kRecordBytes = 32;
// The table pointer is read and written as 8 bytes and the two lengths as 4; the remaining fields
// are single bytes. Get and Put take the width from their template argument, so callers must name
// the right type.
constexpr size_t kScriptTable = 0;
constexpr size_t kScriptLength = 8;
constexpr size_t kIsSmmCopy = 14;
constexpr size_t kRuntimeEntered = 15;
constexpr size_t kRuntimeLength = 16;
constexpr size_t kLocked = 20;
constexpr size_t kRuntimeResetFlag = 21;
// A 4-byte field at an odd offset. It covers bytes 5 to 8, which is why 9 is the smallest script
// length used below.
constexpr size_t kTableTotalLength = 5; // in the boot-script table header
constexpr UINTN kDxeToken = 301;
constexpr UINTN kSmmToken = 302;
// The fill pattern expected in newly allocated pages. It makes bytes the driver did not write
// distinguishable from bytes it zeroed.
constexpr uint8_t kFreshMemory = 0xA5;

// The GUIDs below are typed out and compared with the driver's own in the first test, so the other
// tests can install and recognise protocols independently of the driver's constants.
constexpr EFI_GUID kDxeSmmReadyToLock = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
constexpr EFI_GUID kSmmBase2 = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
constexpr EFI_GUID kSmmExitBootServices = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
constexpr EFI_GUID kSmmLegacyBoot = {
    0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}};
constexpr EFI_GUID kSmmReadyToLock = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

uint8_t *Record(uint64_t Address) {
  return reinterpret_cast<uint8_t *>((uintptr_t)Address);
}

// Copies the bytes instead of casting the pointer, because fields such as the total length at
// offset 5 are not aligned for their type.
template <typename T> T Get(const uint8_t *Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes + Offset, sizeof(T));
  return Value;
}

template <typename T> void Put(uint8_t *Bytes, size_t Offset, T Value) {
  std::memcpy(Bytes + Offset, &Value, sizeof(T));
}

// Returns a copy, not a view, so a snapshot taken before an action can be compared with the same
// memory afterwards.
std::vector<uint8_t> BytesAt(const uint8_t *Bytes, size_t Length = kRecordBytes) {
  return std::vector<uint8_t>(Bytes, Bytes + Length);
}

std::vector<host::ServiceCall> CallsOf(const FirmwareModel &fw, const std::string &Service,
                                       size_t From = 0) {
  std::vector<host::ServiceCall> Out;
  std::copy_if(fw.Calls.begin() + (long)From, fw.Calls.end(), std::back_inserter(Out),
               [&](const host::ServiceCall &C) { return C.Service == Service; });
  return Out;
}

// Returns an index into fw.Calls, searching from From onwards. With no match the result is
// fw.Calls.size(), so a caller must compare it with the size before indexing.
size_t IndexOfCall(const FirmwareModel &fw, const std::function<bool(const host::ServiceCall &)> &P,
                   size_t From = 0) {
  auto It = std::find_if(fw.Calls.begin() + (long)From, fw.Calls.end(), P);
  return (size_t)(It - fw.Calls.begin());
}

// Looks for a write of any value. That separates a token that was left alone from one that was
// written with 0, which the token's present value cannot do.
bool TokenWritten(const FirmwareModel &fw, UINTN Token) {
  return std::any_of(fw.PcdSets.begin(), fw.PcdSets.end(),
                     [&](auto &S) { return S.first == Token; });
}

// A boot-script table of Length bytes filled with 0xCC, in memory the test owns.
uint8_t *NewTable(FirmwareModel &fw, size_t Length) {
  auto *Table = static_cast<uint8_t *>(fw.Allocate(EfiReservedMemoryType, Length, true));
  std::memset(Table, 0xCC, Length);
  return Table;
}

// A record another module created, with distinct bytes everywhere.
uint8_t *ForeignRecord(FirmwareModel &fw) {
  // Byte n holds 0x40 + n, so byte 12 is 0x4C and the last one 0x5F. A zeroing or a stray write
  // would therefore show. The table pointer, Locked and RuntimeEntered are cleared afterwards so
  // that the record reads as open and without a table.
  auto *Bytes = static_cast<uint8_t *>(fw.Allocate(EfiReservedMemoryType, kRecordBytes, true));
  for (size_t Index = 0; Index < kRecordBytes; Index++) {
    Bytes[Index] = (uint8_t)(0x40 + Index);
  }
  Put<uint64_t>(Bytes, kScriptTable, 0);
  Bytes[kLocked] = 0;
  Bytes[kRuntimeEntered] = 0;
  return Bytes;
}

// Installs the DXE SMM ready-to-lock protocol on a new handle; registered
// notifications run at once (the model's TPL is the application's).
void InstallDxeSmmReadyToLock(FirmwareModel &fw) {
  // Static, so the interface address handed to the model stays valid after this function returns.
  static uint8_t Interface;
  fw.InstallProtocol(kDxeSmmReadyToLock, &Interface);
}

class S3BootScript : public ::testing::Test {
protected:
  // The record pointers, event handles and SMM registrations are globals of the driver and would
  // otherwise carry over from the previous test.
  void SetUp() override {
    host::ResetDriverState();
  }
};

} // namespace

TEST_F(S3BootScript, GuidsAreTheProtocolsOfTheBookkeeping) {
  EXPECT_EQ(gDxeSmmReadyToLockProtocolGuid, kDxeSmmReadyToLock);
  EXPECT_EQ(gSmmBase2ProtocolGuid, kSmmBase2);
  EXPECT_EQ(gSmmExitBootServicesProtocolGuid, kSmmExitBootServices);
  EXPECT_EQ(gSmmLegacyBootProtocolGuid, kSmmLegacyBoot);
  EXPECT_EQ(gSmmReadyToLockProtocolGuid, kSmmReadyToLock);
  EXPECT_EQ(PCD_TOKEN_S3_PRIVATE_DXE, kDxeToken);
  EXPECT_EQ(PCD_TOKEN_S3_PRIVATE_SMM, kSmmToken);
}

// ---- DXE side --------------------------------------------------------------------------

TEST_F(S3BootScript, ZeroTokenCreatesTheDxeCopyInAReservedPageBelow4GiB) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);

  auto Pages = CallsOf(fw, "AllocatePages");
  auto Page = std::find_if(Pages.begin(), Pages.end(),
                           [](auto &P) { return P.Arg1 == EfiReservedMemoryType; });
  ASSERT_NE(Page, Pages.end());
  EXPECT_EQ(Page->Arg0, (uint64_t)AllocateMaxAddress);
  EXPECT_EQ(Page->Arg2, 1u);
  EXPECT_EQ(Page->Arg3, 0xFFFFFFFFULL) << "the limit: below 4 GiB";
  uint64_t Address = fw.Pcd64[kDxeToken];
  ASSERT_NE(Address, 0u);
  EXPECT_EQ(std::count(fw.PcdSets.begin(), fw.PcdSets.end(), std::make_pair(kDxeToken, Address)),
            1);
  const host::ModelAllocation *A = fw.FindAllocation(Address);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->Address, Address);
  EXPECT_TRUE(A->Pages);
  EXPECT_EQ(A->Type, EfiReservedMemoryType);
  EXPECT_EQ(A->Size, (uint64_t)EFI_PAGE_SIZE);
  EXPECT_LE(Address + EFI_PAGE_SIZE - 1, 0xFFFFFFFFULL);

  // The first 32 bytes zeroed, the rest of the page left as it came.
  const uint8_t *Bytes = Record(Address);
  EXPECT_EQ(BytesAt(Bytes), std::vector<uint8_t>(kRecordBytes, 0));
  EXPECT_TRUE(std::all_of(Bytes + kRecordBytes, Bytes + EFI_PAGE_SIZE,
                          [](uint8_t B) { return B == kFreshMemory; }));
  EXPECT_HEX_EQ((uint64_t)mS3ScriptPrivate, Address);
  EXPECT_TRUE(mS3ScriptPrivateAllocated);

  // The ready-to-lock event, registered for the protocol and signalled once.
  const host::ModelEvent *Event = fw.FindEvent(mDxeSmmReadyToLockEvent);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(Event->Type, 0x00000200u);
  EXPECT_EQ(Event->Tpl, (EFI_TPL)8);
  EXPECT_FUNCTION_EQ(Event->Notify, &DxeSmmReadyToLockNotify);
  EXPECT_EQ(Event->Context, nullptr);
  EXPECT_FALSE(Event->HasGroup);
  size_t Registered = IndexOfCall(fw, [](auto &C) {
    return C.Service == "RegisterProtocolNotify" && C.Arg0 == kDxeSmmReadyToLock.Data1 &&
           C.Arg1 == (uint64_t)mDxeSmmReadyToLockEvent;
  });
  size_t Signalled = IndexOfCall(fw, [](auto &C) {
    return C.Service == "SignalEvent" && C.Arg0 == (uint64_t)mDxeSmmReadyToLockEvent;
  });
  ASSERT_LT(Signalled, fw.Calls.size());
  EXPECT_LT(Registered, Signalled);
  EXPECT_EQ(CallsOf(fw, "SignalEvent").size(), 1u);
  // The forced signal ran the notification, which found no protocol and changed nothing.
  size_t Looked = IndexOfCall(
      fw,
      [](auto &C) { return C.Service == "LocateProtocol" && C.Arg0 == kDxeSmmReadyToLock.Data1; },
      Signalled);
  ASSERT_LT(Looked, fw.Calls.size());
  EXPECT_STATUS(fw.Calls[Looked].Status, EFI_NOT_FOUND);
  EXPECT_EQ(Bytes[kLocked], 0);
}

TEST_F(S3BootScript, StartsAfterLocateRegisterIndexAndBeforeTheAccessTablesEvent) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  size_t RegisterIndex = IndexOfCall(fw, [](auto &C) {
    return C.Service == "LocateProtocol" && C.Arg0 == gRegisterIndexProtocolGuid.Data1;
  });
  size_t Token = IndexOfCall(fw, [](auto &C) { return C.Service == "PcdGet64" && C.Arg0 == 301; });
  size_t Tables = IndexOfCall(fw, [](auto &C) {
    return C.Service == "CreateEventEx" && C.Arg2 == (uint64_t)mAccessTablesEvent;
  });
  ASSERT_LT(Tables, fw.Calls.size());
  EXPECT_LT(RegisterIndex, Token);
  EXPECT_LT(Token, Tables);
}

TEST_F(S3BootScript, ReadyToLockAlreadyInstalledLocksTheNewCopyAtTheForcedSignal) {
  FirmwareModel fw;
  InstallDxeSmmReadyToLock(fw);
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  const uint8_t *Bytes = Record(fw.Pcd64[kDxeToken]);
  std::vector<uint8_t> Expected(kRecordBytes, 0);
  Expected[kLocked] = 1;
  EXPECT_EQ(BytesAt(Bytes), Expected) << "no table yet: only Locked is set";
}

TEST_F(S3BootScript, DxeSmmReadyToLockClosesTheTableOnce) {
  struct Case {
    uint32_t ScriptLength;
  };
  // The terminate entry right after the header's length field, at an odd offset, far in.
  const Case Cases[] = {{9}, {0x1F3}, {0x2000}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.ScriptLength);
    FirmwareModel fw;
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    uint8_t *Bytes = Record(fw.Pcd64[kDxeToken]);
    const size_t TableLength = C.ScriptLength + 64;
    uint8_t *Table = NewTable(fw, TableLength);
    Put<uint64_t>(Bytes, kScriptTable, (uint64_t)Table);
    Put<uint32_t>(Bytes, kScriptLength, C.ScriptLength);

    InstallDxeSmmReadyToLock(fw);
    std::vector<uint8_t> Expected(TableLength, 0xCC);
    Put<uint32_t>(Expected.data(), kTableTotalLength, C.ScriptLength + 3);
    Expected[C.ScriptLength] = 0xFF;
    Expected[C.ScriptLength + 1] = 0x00;
    Expected[C.ScriptLength + 2] = 0x03;
    EXPECT_EQ(BytesAt(Table, TableLength), Expected);
    EXPECT_EQ(Get<uint32_t>(Bytes, kScriptLength), C.ScriptLength);
    EXPECT_EQ(Bytes[kLocked], 1);
    std::vector<uint8_t> Record = BytesAt(Bytes);

    // Another entry is added and the protocol installed again: nothing changes.
    Put<uint32_t>(Bytes, kScriptLength, C.ScriptLength + 10);
    Record = BytesAt(Bytes);
    InstallDxeSmmReadyToLock(fw);
    EXPECT_EQ(BytesAt(Table, TableLength), Expected);
    EXPECT_EQ(BytesAt(Bytes), Record);
  }
}

TEST_F(S3BootScript, DxeSmmReadyToLockWithoutATableOnlyLocks) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  uint8_t *Bytes = Record(fw.Pcd64[kDxeToken]);
  Put<uint32_t>(Bytes, kScriptLength, 0x40);
  std::vector<uint8_t> Expected = BytesAt(Bytes);
  Expected[kLocked] = 1;
  InstallDxeSmmReadyToLock(fw);
  EXPECT_EQ(BytesAt(Bytes), Expected);
}

// The ready-to-lock event cannot be created: the event variable stays NULL, and what
// follows is made with it as it is, NULL, never with what the failed creation wrote: the
// protocol-notify registration, then the forced signal. Both are refused, so nothing
// closes the table later.
TEST_F(S3BootScript, AFailedReadyToLockEventLeavesItsRegistrationAndSignalWithNull) {
  for (const host::FailedCall &Mode : host::CreationFailures()) {
    SCOPED_TRACE(Mode.Name());
    FirmwareModel fw;
    // The event is created right after the copy is claimed.
    auto Failed = host::FailFirstCall(fw, Mode, "CreateEvent",
                                      [] { return mS3ScriptPrivateAllocated == TRUE; });
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    fw.InjectFailure = nullptr;
    ASSERT_TRUE(*Failed);
    EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);
    size_t Created = IndexOfCall(
        fw, [&](auto &C) { return C.Service == "CreateEvent" && C.Status == Mode.Status; });
    ASSERT_LT(Created + 2, fw.Calls.size());
    EXPECT_EQ(fw.Calls[Created].Arg0, 0x00000200u) << "the ready-to-lock event's creation";
    const host::ServiceCall &Registered = fw.Calls[Created + 1];
    EXPECT_EQ(Registered.Service, "RegisterProtocolNotify");
    EXPECT_EQ(Registered.Arg0, kDxeSmmReadyToLock.Data1);
    EXPECT_EQ(Registered.Arg1, 0u);
    EXPECT_STATUS(Registered.Status, EFI_INVALID_PARAMETER);
    const host::ServiceCall &Signalled = fw.Calls[Created + 2];
    EXPECT_EQ(Signalled.Service, "SignalEvent");
    EXPECT_EQ(Signalled.Arg0, 0u);
    EXPECT_STATUS(Signalled.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(CallsOf(fw, "SignalEvent").size(), 1u);
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];

    // The copy is made and in use all the same; with no notification, the table is not
    // closed when the protocol comes.
    uint8_t *Bytes = Record(fw.Pcd64[kDxeToken]);
    ASSERT_NE(Bytes, nullptr);
    EXPECT_EQ((uint8_t *)mS3ScriptPrivate, Bytes);
    uint8_t *Table = NewTable(fw, 64);
    Put<uint64_t>(Bytes, kScriptTable, (uint64_t)Table);
    Put<uint32_t>(Bytes, kScriptLength, 16);
    InstallDxeSmmReadyToLock(fw);
    EXPECT_EQ(Bytes[kLocked], 0);
    EXPECT_EQ(BytesAt(Table, 64), std::vector<uint8_t>(64, 0xCC));
  }
}

TEST_F(S3BootScript, NonZeroTokenAdoptsTheRecordWithoutAllocatingOrRegistering) {
  FirmwareModel fw;
  uint8_t *Foreign = ForeignRecord(fw);
  uint8_t *Table = NewTable(fw, 64);
  Put<uint64_t>(Foreign, kScriptTable, (uint64_t)Table);
  Put<uint32_t>(Foreign, kScriptLength, 16);
  std::vector<uint8_t> Before = BytesAt(Foreign);
  fw.Pcd64[kDxeToken] = (uint64_t)Foreign;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);

  EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Foreign);
  EXPECT_FALSE(mS3ScriptPrivateAllocated);
  EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);
  for (const auto &P : CallsOf(fw, "AllocatePages")) {
    EXPECT_NE(P.Arg1, (uint64_t)EfiReservedMemoryType);
  }
  EXPECT_FALSE(TokenWritten(fw, kDxeToken));
  for (const auto &R : CallsOf(fw, "RegisterProtocolNotify")) {
    EXPECT_NE(R.Arg0, kDxeSmmReadyToLock.Data1);
  }
  EXPECT_EQ(BytesAt(Foreign), Before) << "not zeroed";

  // With no notification of its own, the driver does not close that table.
  InstallDxeSmmReadyToLock(fw);
  EXPECT_EQ(BytesAt(Foreign), Before);
  EXPECT_EQ(BytesAt(Table, 64), std::vector<uint8_t>(64, 0xCC));
}

TEST_F(S3BootScript, FailedPageAllocationCreatesNoCopyAndWritesNoToken) {
  for (bool Smm : {false, true}) {
    SCOPED_TRACE(Smm ? "in SMM" : "outside SMM");
    FirmwareModel fw;
    if (Smm) {
      fw.EnableSmm();
    }
    fw.InjectFailure = [](const std::string &S) {
      return S == "AllocatePages" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    fw.InjectFailure = nullptr;
    EXPECT_EQ(mS3ScriptPrivate, nullptr);
    EXPECT_FALSE(mS3ScriptPrivateAllocated);
    EXPECT_EQ(fw.Pcd64[kDxeToken], 0u);
    EXPECT_FALSE(TokenWritten(fw, kDxeToken));
    EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);

    // Later notifications find no DXE copy and write nowhere.
    InstallDxeSmmReadyToLock(fw);
    if (Smm) {
      ASSERT_NE(mS3ScriptPrivateSmm, nullptr);
      const uint8_t *SmmBytes = reinterpret_cast<const uint8_t *>(mS3ScriptPrivateSmm);
      fw.SmmInstallProtocol(kSmmReadyToLock);
      EXPECT_EQ(BytesAt(SmmBytes), std::vector<uint8_t>(kRecordBytes, 0)) << "nothing to copy";
      EXPECT_EQ(mS3ScriptPrivate, mS3ScriptPrivateSmm);
      fw.SmmInstallProtocol(kSmmExitBootServices);
      EXPECT_EQ(SmmBytes[kRuntimeEntered], 1);
      EXPECT_EQ(Get<uint32_t>(SmmBytes, kRuntimeLength), 3u);
    }
  }
}

// ---- SMM side --------------------------------------------------------------------------

TEST_F(S3BootScript, InSmmCreatesTheSmmCopyAndRegistersThreeNotifications) {
  FirmwareModel fw;
  fw.EnableSmm();
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);

  EXPECT_EQ(mSmst, fw.Smst());
  auto Pools = CallsOf(fw, "SmmAllocatePool");
  ASSERT_EQ(Pools.size(), 1u);
  EXPECT_EQ(Pools[0].Arg0, (uint64_t)EfiRuntimeServicesData);
  EXPECT_EQ(Pools[0].Arg1, kRecordBytes);
  ASSERT_EQ(fw.SmmAllocations.size(), 1u);
  uint64_t Address = fw.SmmAllocations[0].first;
  EXPECT_EQ(fw.SmmAllocations[0].second, kRecordBytes);
  EXPECT_EQ(fw.Pcd64[kSmmToken], Address);
  EXPECT_EQ(std::count(fw.PcdSets.begin(), fw.PcdSets.end(), std::make_pair(kSmmToken, Address)),
            1);
  EXPECT_EQ(BytesAt(Record(Address)), std::vector<uint8_t>(kRecordBytes, 0));
  EXPECT_HEX_EQ((uint64_t)mS3ScriptPrivateSmm, Address);
  EXPECT_TRUE(mS3ScriptPrivateSmmAllocated);
  EXPECT_HEX_EQ((uint64_t)mS3ScriptPrivate, fw.Pcd64[kDxeToken]) << "the DXE copy until the switch";

  struct Expected {
    const EFI_GUID *Protocol;
    EFI_SMM_NOTIFY_FN Function;
    void *Registration;
  };
  const Expected Order[] = {
      {&kSmmExitBootServices, SmmRuntimeEntryNotify, mSmmExitBootServicesRegistration},
      {&kSmmLegacyBoot, SmmRuntimeEntryNotify, mSmmLegacyBootRegistration},
      {&kSmmReadyToLock, SmmReadyToLockNotify, mSmmReadyToLockRegistration},
  };
  auto Notifications = fw.SmmNotifications();
  ASSERT_EQ(Notifications.size(), 3u);
  for (size_t Index = 0; Index < 3; Index++) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(Notifications[Index]->Protocol, *Order[Index].Protocol);
    EXPECT_EQ(Notifications[Index]->Function, Order[Index].Function);
    EXPECT_EQ(Notifications[Index], Order[Index].Registration);
    EXPECT_FALSE(Notifications[Index]->Cancelled);
  }
}

TEST_F(S3BootScript, OutsideSmmNothingOfSmmIsTouchedAndTearDownFreesOnlyTheDxeCopy) {
  struct Case {
    const char *Name;
    bool SmmBase;
    bool InSmm;
    const char *Failing; // an SMM base service that fails, or nullptr
    bool Junk = false;   // the failed call writes junk into its output
  };
  const Case Cases[] = {
      {"no SMM base protocol", false, false, nullptr},
      {"InSmm reports FALSE", true, false, nullptr},
      {"InSmm fails", true, true, "InSmm"},
      {"GetSmstLocation fails", true, true, "GetSmstLocation"},
      {"InSmm fails and writes junk", true, true, "InSmm", true},
      {"GetSmstLocation fails and writes junk", true, true, "GetSmstLocation", true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    if (C.SmmBase) {
      fw.EnableSmm(C.InSmm);
    }
    fw.GarbageOnFailure = C.Junk;
    const char *Failing = C.Failing;
    fw.InjectFailure = [Failing](const std::string &S) {
      return Failing != nullptr && S == Failing ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    };
    fw.RemoveProtocol(gPlatformBackendProtocolGuid); // the load fails and tears down
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_NOT_FOUND);
    fw.InjectFailure = nullptr;

    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
    EXPECT_EQ(mSmst, nullptr);
    EXPECT_EQ(mS3ScriptPrivateSmm, nullptr);
    EXPECT_FALSE(mS3ScriptPrivateSmmAllocated);
    EXPECT_EQ(mSmmExitBootServicesRegistration, nullptr);
    EXPECT_EQ(mSmmLegacyBootRegistration, nullptr);
    EXPECT_EQ(mSmmReadyToLockRegistration, nullptr);
    EXPECT_TRUE(fw.SmmNotifications().empty());
    EXPECT_EQ(fw.CallCount("SmmAllocatePool"), 0);
    EXPECT_EQ(fw.CallCount("SmmRegisterProtocolNotify"), 0);
    EXPECT_EQ(fw.CallCount("SmmFreePool"), 0);
    EXPECT_FALSE(TokenWritten(fw, kSmmToken));
    // The DXE copy was made and is given back.
    auto Frees = CallsOf(fw, "FreePages");
    ASSERT_EQ(Frees.size(), 1u);
    EXPECT_EQ(Frees[0].Arg1, 1u);
    EXPECT_STATUS(Frees[0].Status, EFI_SUCCESS);
    EXPECT_EQ(fw.PcdSets.back(), std::make_pair(kDxeToken, (uint64_t)0));
    EXPECT_EQ(fw.Pcd64[kDxeToken], 0u);
  }
}

TEST_F(S3BootScript, SmmReadyToLockFillsTheSmmCopyAndSwitchesToItOnce) {
  struct Case {
    const char *Name;
    bool DxeNotificationFirst; // else still pending behind a raised TPL
  };
  const Case Cases[] = {{"DXE notification already ran", true},
                        {"DXE notification still pending", false}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    fw.EnableSmm();
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    uint8_t *Dxe = Record(fw.Pcd64[kDxeToken]);
    uint8_t *Smm = Record(fw.Pcd64[kSmmToken]);
    uint8_t *Table = NewTable(fw, 0x80);
    Put<uint64_t>(Dxe, kScriptTable, (uint64_t)Table);
    Put<uint32_t>(Dxe, kScriptLength, 0x31);
    // Bytes of other modules travel with the copy.
    Dxe[12] = 0x12;
    Dxe[13] = 0x13;
    for (size_t Index = 22; Index < kRecordBytes; Index++) {
      Dxe[Index] = (uint8_t)Index;
    }

    if (!C.DxeNotificationFirst) {
      fw.CurrentTpl = TPL_NOTIFY;
    }
    InstallDxeSmmReadyToLock(fw);
    EXPECT_EQ(Dxe[kLocked], C.DxeNotificationFirst ? 1 : 0);
    fw.SmmInstallProtocol(kSmmReadyToLock);
    fw.CurrentTpl = TPL_APPLICATION;
    fw.DispatchPending(); // the pending notification finds the table closed

    // The DXE table closed exactly once, then the record copied with IsSmmCopy set.
    EXPECT_EQ(Dxe[kLocked], 1);
    EXPECT_EQ(Get<uint32_t>(Table, kTableTotalLength), 0x34u);
    EXPECT_EQ(BytesAt(Table + 0x31, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
    EXPECT_HEX_EQ(Table[0x34], 0xCC);
    std::vector<uint8_t> Expected = BytesAt(Dxe);
    Expected[kIsSmmCopy] = 1;
    EXPECT_EQ(BytesAt(Smm), Expected);
    EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Smm);

    // A second SMM ready-to-lock: the pointers already agree, nothing is copied again.
    Put<uint32_t>(Dxe, kScriptLength, 0x50);
    fw.SmmInstallProtocol(kSmmReadyToLock);
    EXPECT_EQ(BytesAt(Smm), Expected);
    EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Smm);
  }
}

TEST_F(S3BootScript, SmmCopyWithATableIsNotOverwrittenButSwitchedTo) {
  FirmwareModel fw;
  fw.EnableSmm();
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  uint8_t *Dxe = Record(fw.Pcd64[kDxeToken]);
  uint8_t *Smm = Record(fw.Pcd64[kSmmToken]);
  Put<uint64_t>(Dxe, kScriptTable, (uint64_t)NewTable(fw, 0x40));
  Put<uint32_t>(Dxe, kScriptLength, 0x20);
  Put<uint64_t>(Smm, kScriptTable, (uint64_t)NewTable(fw, 0x40));
  Put<uint32_t>(Smm, kScriptLength, 0x18);
  std::vector<uint8_t> Before = BytesAt(Smm);

  fw.SmmInstallProtocol(kSmmReadyToLock);
  EXPECT_EQ(BytesAt(Smm), Before) << "IsSmmCopy left alone as well";
  EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Smm);
  EXPECT_EQ(Dxe[kLocked], 0) << "the DXE ready-to-lock protocol is not installed yet";
}

TEST_F(S3BootScript, RuntimeEntryRecordsTheTableLengthOnlyOnce) {
  struct Case {
    const char *Name;
    const EFI_GUID *First;
    const EFI_GUID *Second;
  };
  const Case Cases[] = {
      {"exit boot services, then legacy boot", &kSmmExitBootServices, &kSmmLegacyBoot},
      {"legacy boot, then exit boot services", &kSmmLegacyBoot, &kSmmExitBootServices}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    fw.EnableSmm();
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    uint8_t *Dxe = Record(fw.Pcd64[kDxeToken]);
    uint8_t *Smm = Record(fw.Pcd64[kSmmToken]);
    fw.SmmInstallProtocol(kSmmReadyToLock);
    ASSERT_EQ((void *)mS3ScriptPrivate, (void *)Smm);
    Put<uint32_t>(Smm, kScriptLength, 0x1234);
    Smm[kRuntimeResetFlag] = 0x5A;
    std::vector<uint8_t> DxeBefore = BytesAt(Dxe);

    fw.SmmInstallProtocol(*C.First);
    EXPECT_EQ(Smm[kRuntimeEntered], 1);
    EXPECT_EQ(Get<uint32_t>(Smm, kRuntimeLength), 0x1237u);
    EXPECT_EQ(Smm[kRuntimeResetFlag], 0);
    EXPECT_EQ(Get<uint32_t>(Smm, kScriptLength), 0x1234u);
    EXPECT_EQ(BytesAt(Dxe), DxeBefore);

    Put<uint32_t>(Smm, kScriptLength, 0x2000);
    Smm[kRuntimeResetFlag] = 0x77;
    std::vector<uint8_t> After = BytesAt(Smm);
    fw.SmmInstallProtocol(*C.Second);
    EXPECT_EQ(BytesAt(Smm), After);
  }
}

TEST_F(S3BootScript, FailedSmmAllocationCreatesNoSmmCopy) {
  FirmwareModel fw;
  fw.EnableSmm();
  fw.InjectFailure = [](const std::string &S) {
    return S == "SmmAllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  fw.InjectFailure = nullptr;
  EXPECT_EQ(mS3ScriptPrivateSmm, nullptr);
  EXPECT_FALSE(mS3ScriptPrivateSmmAllocated);
  EXPECT_FALSE(TokenWritten(fw, kSmmToken));
  EXPECT_EQ(mSmmExitBootServicesRegistration, nullptr);
  EXPECT_EQ(mSmmLegacyBootRegistration, nullptr);
  auto Notifications = fw.SmmNotifications();
  ASSERT_EQ(Notifications.size(), 1u);
  EXPECT_EQ(Notifications[0]->Protocol, kSmmReadyToLock);

  // SMM ready-to-lock has no copy to fill or switch to; the DXE copy stays in use.
  uint8_t *Dxe = Record(fw.Pcd64[kDxeToken]);
  InstallDxeSmmReadyToLock(fw);
  std::vector<uint8_t> Before = BytesAt(Dxe);
  fw.SmmInstallProtocol(kSmmReadyToLock);
  EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Dxe);
  EXPECT_EQ(BytesAt(Dxe), Before);
}

TEST_F(S3BootScript, TearDownInSmmCancelsTheNotificationsAndFreesBothCopiesInOrder) {
  FirmwareModel fw;
  fw.EnableSmm();
  fw.RemoveProtocol(gPlatformBackendProtocolGuid);
  auto driver = fw.LoadDriver();
  ASSERT_STATUS(driver.EntryStatus, EFI_NOT_FOUND);

  uint64_t DxeCopy = (uint64_t)mS3ScriptPrivate;
  uint64_t SmmCopy = (uint64_t)mS3ScriptPrivateSmm;
  ASSERT_NE(DxeCopy, 0u);
  ASSERT_NE(SmmCopy, 0u);
  size_t Start = IndexOfCall(fw, [](auto &C) {
    return C.Service == "CloseEvent" && C.Arg0 == (uint64_t)mAccessTablesEvent;
  });
  size_t End = IndexOfCall(
      fw,
      [](auto &C) { return C.Service == "CloseEvent" && C.Arg0 == (uint64_t)mRegisterIndexEvent; },
      Start);
  ASSERT_LT(End, fw.Calls.size());

  // Between the close of the routine tables' event and that of the register index's,
  // exactly these calls (the other events closed there aside).
  struct Step {
    const char *Service;
    uint64_t Arg0, Arg1, Arg2;
  };
  const Step Expected[] = {
      {"CloseEvent", (uint64_t)mDxeSmmReadyToLockEvent, 0, 0},
      {"SmmRegisterProtocolNotify", kSmmExitBootServices.Data1, 0,
       (uint64_t)mSmmExitBootServicesRegistration},
      {"SmmRegisterProtocolNotify", kSmmLegacyBoot.Data1, 0, (uint64_t)mSmmLegacyBootRegistration},
      {"SmmRegisterProtocolNotify", kSmmReadyToLock.Data1, 0,
       (uint64_t)mSmmReadyToLockRegistration},
      {"FreePages", DxeCopy, 1, 0},
      {"PcdSet64", kDxeToken, 0, 0},
      {"SmmFreePool", SmmCopy, 0, 0},
      {"PcdSet64", kSmmToken, 0, 0},
  };
  std::vector<host::ServiceCall> Seen;
  for (size_t Index = Start + 1; Index < End; Index++) {
    const host::ServiceCall &Call = fw.Calls[Index];
    bool OtherClose =
        Call.Service == "CloseEvent" && Call.Arg0 != (uint64_t)mDxeSmmReadyToLockEvent;
    if (!OtherClose && Call.Service != "PcdGet64" && Call.Service != "LocateProtocol") {
      Seen.push_back(Call);
    }
  }
  ASSERT_EQ(Seen.size(), std::size(Expected));
  for (size_t Index = 0; Index < Seen.size(); Index++) {
    SCOPED_TRACE(Expected[Index].Service);
    EXPECT_EQ(Seen[Index].Service, Expected[Index].Service);
    EXPECT_EQ(Seen[Index].Arg0, Expected[Index].Arg0);
    EXPECT_EQ(Seen[Index].Arg1, Expected[Index].Arg1);
    if (Seen[Index].Service == "SmmRegisterProtocolNotify") {
      EXPECT_EQ(Seen[Index].Arg2, Expected[Index].Arg2);
    }
    EXPECT_STATUS(Seen[Index].Status, EFI_SUCCESS);
  }
  for (const auto *N : fw.SmmNotifications()) {
    EXPECT_TRUE(N->Cancelled);
  }
  EXPECT_TRUE(fw.SmmAllocations.empty());
  EXPECT_EQ(fw.SmmFrees, std::vector<uint64_t>{SmmCopy});
  for (const auto &A : fw.AllocationsOf(driver)) {
    EXPECT_NE(A.Type, EfiReservedMemoryType) << "the DXE copy's page is given back";
  }
  EXPECT_EQ(fw.Pcd64[kDxeToken], 0u);
  EXPECT_EQ(fw.Pcd64[kSmmToken], 0u);
  EXPECT_TRUE(fw.FindEvent(mDxeSmmReadyToLockEvent)->Closed);
}

TEST_F(S3BootScript, TearDownLeavesCopiesOtherModulesCreated) {
  FirmwareModel fw;
  fw.EnableSmm();
  uint8_t *Dxe = ForeignRecord(fw);
  uint8_t *Smm = ForeignRecord(fw);
  std::vector<uint8_t> DxeBefore = BytesAt(Dxe), SmmBefore = BytesAt(Smm);
  fw.Pcd64[kDxeToken] = (uint64_t)Dxe;
  fw.Pcd64[kSmmToken] = (uint64_t)Smm;
  fw.RemoveProtocol(gPlatformBackendProtocolGuid);
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_NOT_FOUND);

  // Adopted at start-up: nothing allocated, only the SMM ready-to-lock registered.
  EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Dxe);
  EXPECT_EQ((void *)mS3ScriptPrivateSmm, (void *)Smm);
  EXPECT_EQ(fw.CallCount("SmmAllocatePool"), 0);
  EXPECT_EQ(mSmmExitBootServicesRegistration, nullptr);
  EXPECT_EQ(mSmmLegacyBootRegistration, nullptr);
  auto Notifications = fw.SmmNotifications();
  ASSERT_EQ(Notifications.size(), 1u);
  EXPECT_EQ(Notifications[0]->Protocol, kSmmReadyToLock);

  // Tear-down cancels that one registration and leaves both records and tokens.
  EXPECT_TRUE(Notifications[0]->Cancelled);
  EXPECT_EQ(fw.CallCount("SmmRegisterProtocolNotify"), 2);
  EXPECT_EQ(fw.CallCount("SmmFreePool"), 0);
  for (const auto &F : CallsOf(fw, "FreePages")) {
    EXPECT_HEX_NE(F.Arg0, (uint64_t)Dxe);
  }
  EXPECT_TRUE(fw.PcdSets.empty());
  EXPECT_HEX_EQ(fw.Pcd64[kDxeToken], (uint64_t)Dxe);
  EXPECT_HEX_EQ(fw.Pcd64[kSmmToken], (uint64_t)Smm);
  EXPECT_EQ(BytesAt(Dxe), DxeBefore);
  EXPECT_EQ(BytesAt(Smm), SmmBefore);
}

TEST_F(S3BootScript, CopiesInUseAreTheNewBuffersEvenWhenTheTokenWriteFails) {
  FirmwareModel fw;
  fw.EnableSmm();
  fw.InjectFailure = [](const std::string &S) {
    return S == "PcdSet64" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  fw.RemoveProtocol(gPlatformBackendProtocolGuid);
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_NOT_FOUND);
  fw.InjectFailure = nullptr;

  // Each token is read once; the copies are the buffers just made, not a second read.
  EXPECT_EQ(fw.PcdGets[kDxeToken], 1);
  EXPECT_EQ(fw.PcdGets[kSmmToken], 1);
  auto Pages = CallsOf(fw, "AllocatePages");
  auto Page = std::find_if(Pages.begin(), Pages.end(),
                           [](auto &P) { return P.Arg1 == EfiReservedMemoryType; });
  ASSERT_NE(Page, Pages.end());
  ASSERT_NE(mS3ScriptPrivate, nullptr);
  ASSERT_NE(mS3ScriptPrivateSmm, nullptr);
  auto Frees = CallsOf(fw, "FreePages");
  ASSERT_EQ(Frees.size(), 1u);
  EXPECT_HEX_EQ(Frees[0].Arg0, (uint64_t)mS3ScriptPrivate);
  EXPECT_STATUS(Frees[0].Status, EFI_SUCCESS);
  EXPECT_EQ(fw.SmmFrees, std::vector<uint64_t>{(uint64_t)mS3ScriptPrivateSmm});
  EXPECT_TRUE(fw.SmmAllocations.empty());
}

TEST_F(S3BootScript, WithoutThePcdProtocolTheDriverTakesNoPartInTheBookkeeping) {
  FirmwareModel fw;
  fw.EnableSmm();
  fw.RemoveProtocol(gPcdProtocolGuid);
  fw.RemoveProtocol(gPlatformBackendProtocolGuid); // and the tear-down has nothing to give back
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_NOT_FOUND);
  EXPECT_EQ(mS3ScriptPrivate, nullptr);
  EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);
  EXPECT_EQ(mSmst, nullptr);
  EXPECT_EQ(mS3ScriptPrivateSmm, nullptr);
  for (const auto &P : CallsOf(fw, "AllocatePages")) {
    EXPECT_NE(P.Arg1, (uint64_t)EfiReservedMemoryType);
  }
  EXPECT_EQ(fw.CallCount("SmmAllocatePool"), 0);
  EXPECT_TRUE(fw.SmmNotifications().empty());
  EXPECT_EQ(fw.CallCount("FreePages"), 0);
  EXPECT_TRUE(fw.PcdSets.empty());
}

// Once the SMM copy is in use, a later SMM ready-to-lock does nothing at all: in
// particular it does not close the SMM copy's own table as if it were the DXE one.
TEST_F(S3BootScript, ARepeatedSmmReadyToLockLeavesTheSmmCopyAndItsTableAlone) {
  FirmwareModel fw;
  fw.EnableSmm();
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  uint8_t *Dxe = Record(fw.Pcd64[kDxeToken]);
  uint8_t *Smm = Record(fw.Pcd64[kSmmToken]);
  Put<uint64_t>(Dxe, kScriptTable, (uint64_t)NewTable(fw, 0x40));
  Put<uint32_t>(Dxe, kScriptLength, 0x20);
  uint8_t *SmmTable = NewTable(fw, 0x40);
  Put<uint64_t>(Smm, kScriptTable, (uint64_t)SmmTable);
  Put<uint32_t>(Smm, kScriptLength, 0x18);
  InstallDxeSmmReadyToLock(fw);
  ASSERT_EQ(Dxe[kLocked], 1);

  const std::vector<uint8_t> Record = BytesAt(Smm);
  const std::vector<uint8_t> Table = BytesAt(SmmTable, 0x40);
  for (int Round = 1; Round <= 2; Round++) {
    SCOPED_TRACE("SMM ready-to-lock " + std::to_string(Round));
    const size_t Lookups = CallsOf(fw, "LocateProtocol").size();
    fw.SmmInstallProtocol(kSmmReadyToLock);
    EXPECT_EQ((void *)mS3ScriptPrivate, (void *)Smm);
    EXPECT_EQ(BytesAt(Smm), Record) << "Locked stays 0 in the SMM copy";
    EXPECT_EQ(BytesAt(SmmTable, 0x40), Table) << "no terminate entry written";
    if (Round == 2) {
      EXPECT_EQ(CallsOf(fw, "LocateProtocol").size(), Lookups) << "returned at once";
    }
  }
}
