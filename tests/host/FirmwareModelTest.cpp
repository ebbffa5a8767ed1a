// The host firmware model's own checks: what the driver tests rely on it to refuse, to
// fault on, and to count as one load's. A model that let these pass would let a wrong
// driver pass with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Printers.h"
#include "../../host/FirmwareModel.h"

using host::FirmwareModel;

namespace {

const EFI_GUID kTestProtocol = {0x0C0FFEE3, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

} // namespace

// A protocol the test installs and the firmware refuses ends the run with a message:
// the board would otherwise lack what the test says it has.
TEST(FirmwareModelChecks, ARefusedProtocolInstallEndsTheRunNamingProtocolAndStatus) {
  struct Case {
    const char *Name;
    bool Inject;    // the install fails through fault injection
    bool Duplicate; // the protocol is already on the handle given
    const char *Message;
  };
  const Case Cases[] = {
      {"a failure injected", true, false,
       "installing protocol 0C0FFEE3-1234-5678-0102-030405060708 failed with status "
       "0x8000000000000009"},
      {"the protocol already on the handle", false, true,
       "installing protocol 0C0FFEE3-1234-5678-0102-030405060708 failed with status "
       "0x8000000000000002"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw(FirmwareModel::Board::Bare);
    static int First, Second;
    EFI_HANDLE Handle = nullptr;
    if (C.Duplicate) {
      Handle = Fw.InstallProtocol(kTestProtocol, &First);
      ASSERT_NE(Handle, nullptr);
    }
    if (C.Inject) {
      Fw.InjectFailure = [](const std::string &S) {
        return S == "InstallProtocolInterface" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
      };
    }
    EXPECT_DEATH(Fw.InstallProtocol(kTestProtocol, &Second, Handle), C.Message);
  }
}

// The SMM pool refuses what the boot-services pool refuses, with the same status and
// without allocating: no out-parameter, or a pool type past the last.
TEST(FirmwareModelChecks, TheSmmPoolChecksItsArgumentsAsTheBootServicesPoolDoes) {
  struct Case {
    const char *Name;
    EFI_MEMORY_TYPE Type;
    bool Output;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"a request with its out-parameter", EfiRuntimeServicesData, true, EFI_SUCCESS},
      {"no out-parameter", EfiRuntimeServicesData, false, EFI_INVALID_PARAMETER},
      {"a pool type past the last", EfiMaxMemoryType, true, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    for (bool Smm : {false, true}) {
      SCOPED_TRACE(std::string(C.Name) + (Smm ? ", SmmAllocatePool" : ", AllocatePool"));
      FirmwareModel Fw(FirmwareModel::Board::Bare);
      const size_t Before = Fw.Allocations.size();
      VOID *Buffer = nullptr;
      VOID **Output = C.Output ? &Buffer : nullptr;
      EFI_STATUS Status = Smm ? Fw.Smst()->SmmAllocatePool(C.Type, 32, Output)
                              : Fw.BootServices()->AllocatePool(C.Type, 32, Output);
      EXPECT_STATUS(Status, C.Expected);
      EXPECT_EQ(Fw.Allocations.size(), Before + (C.Expected == EFI_SUCCESS ? 1 : 0));
      EXPECT_EQ(Fw.SmmAllocations.size(), Smm && C.Expected == EFI_SUCCESS ? 1u : 0u);
      EXPECT_EQ(Buffer != nullptr, C.Expected == EFI_SUCCESS);
    }
  }
}

// Each load of the driver answers for its own events and allocations: a second load in
// the same model sees none of the first's, and the first none of the second's.
TEST(FirmwareModelChecks, OpenEventsAndAllocationsAreThoseOfTheLoadAskedAbout) {
  FirmwareModel Fw;
  auto First = Fw.LoadDriver();
  ASSERT_STATUS(First.EntryStatus, EFI_SUCCESS);
  const size_t EventsBefore = Fw.Events().size();
  std::set<uint64_t> LiveBefore;
  for (const auto &[Address, A] : Fw.Allocations) {
    LiveBefore.insert(Address);
  }
  auto Second = Fw.LoadDriver();
  ASSERT_STATUS(Second.EntryStatus, EFI_SUCCESS);
  ASSERT_NE(First.Generation, Second.Generation);

  const std::vector<EFI_EVENT> FirstEvents = Fw.OpenEventsOf(First);
  const std::vector<EFI_EVENT> SecondEvents = Fw.OpenEventsOf(Second);
  ASSERT_FALSE(FirstEvents.empty());
  ASSERT_FALSE(SecondEvents.empty());
  for (EFI_EVENT Event : FirstEvents) {
    EXPECT_LT(Fw.FindEvent(Event)->Serial, EventsBefore) << "created by the second load";
  }
  for (EFI_EVENT Event : SecondEvents) {
    EXPECT_GE(Fw.FindEvent(Event)->Serial, EventsBefore) << "created by the first load";
  }

  const std::vector<host::ModelAllocation> FirstAllocations = Fw.AllocationsOf(First);
  const std::vector<host::ModelAllocation> SecondAllocations = Fw.AllocationsOf(Second);
  ASSERT_FALSE(FirstAllocations.empty());
  ASSERT_FALSE(SecondAllocations.empty());
  for (const auto &A : FirstAllocations) {
    EXPECT_EQ(LiveBefore.count(A.Address), 1u) << "made by the second load";
  }
  for (const auto &A : SecondAllocations) {
    EXPECT_EQ(LiveBefore.count(A.Address), 0u) << "made by the first load";
  }

  // No load at all owns nothing of either.
  EXPECT_TRUE(Fw.OpenEventsOf(host::LoadedDriver{}).empty());
  EXPECT_TRUE(Fw.AllocationsOf(host::LoadedDriver{}).empty());
}

// The faults the driver tests rely on: a read just past a pool buffer hits its guard
// page, and boot-services memory unmapped at ExitBootServices can no longer be read.
TEST(FirmwareModelChecks, GuardPagesAndUnmappedBootServicesMemoryFaultWhenRead) {
  FirmwareModel Fw(FirmwareModel::Board::Bare);
  auto *Pool = static_cast<volatile uint8_t *>(Fw.Allocate(EfiBootServicesData, 64));
  EXPECT_EQ(Pool[63], 0);
  EXPECT_DEATH((void)Pool[64], "");

  auto *Data = static_cast<volatile uint8_t *>(Fw.Allocate(EfiBootServicesData, 64));
  auto *Runtime = static_cast<volatile uint8_t *>(Fw.Allocate(EfiRuntimeServicesData, 64));
  ASSERT_STATUS(Fw.ExitBootServices(/*UnmapBootServicesMemory=*/true), EFI_SUCCESS);
  EXPECT_EQ(Runtime[0], 0) << "runtime memory stays readable";
  EXPECT_DEATH((void)Data[0], "");
}
