// The runtime pool: its layout at creation and its conversion at the address switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "Printers.h"
#include "../../driver/RuntimePool.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"

using host::FirmwareModel;

namespace {

// The layout, typed again: a 24-byte header, 1163 slots of 16 bytes, then data.
constexpr uint64_t kPoolBytes = 614400;
constexpr uint64_t kSlotCount = 1163;
constexpr uint64_t kSlotBytes = 16;
constexpr uint64_t kDataOffset = 24 + kSlotCount * kSlotBytes;
// Ties the typed numbers together at compile time: 1163 slots of 16 bytes take 18,608 bytes, the
// 24-byte header brings the data start to 18,632, and 614,400 - 18,632 leaves 595,768 bytes of
// data.
static_assert(kDataOffset == 18632 && kPoolBytes - kDataOffset == 595768);
constexpr size_t kSlotCountOffset = 0;
constexpr size_t kSlotsUsedOffset = 8;
constexpr size_t kDataStartOffset = 16;
constexpr size_t kSlotsOffset = 24;

constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Copies the bytes out instead of casting the pointer, so a read needs no particular alignment and
// breaks no aliasing rule.
uint64_t Read64(const uint8_t *Bytes, size_t Offset) {
  uint64_t Value;
  std::memcpy(&Value, Bytes + Offset, sizeof(Value));
  return Value;
}

uint32_t Read32(const uint8_t *Bytes, size_t Offset) {
  uint32_t Value;
  std::memcpy(&Value, Bytes + Offset, sizeof(Value));
  return Value;
}

// Finds the first logged call that matches. An Arg1 left at ~0 matches any second argument. With
// no match the result is fw.Calls.size(), which compares greater than every real index, so a
// caller must check that the last call of an expected order was found.
size_t IndexOfCall(const FirmwareModel &fw, const std::string &Service, uint64_t Arg0,
                   uint64_t Arg1 = ~0ULL) {
  auto It = std::find_if(fw.Calls.begin(), fw.Calls.end(), [&](const host::ServiceCall &C) {
    return C.Service == Service && C.Arg0 == Arg0 && (Arg1 == ~0ULL || C.Arg1 == Arg1);
  });
  return (size_t)(It - fw.Calls.begin());
}

class RuntimePool : public ::testing::Test {
protected:
  // The driver keeps its state in globals such as mRuntimePool, so each test has to start from a
  // reset or it would see the pointers of the test before it.
  void SetUp() override {
    host::ResetDriverState();
  }
};

} // namespace

TEST_F(RuntimePool, CreatedWithItsExactInitialLayout) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_NE(mRuntimePool, nullptr);
  const uint8_t *Pool = reinterpret_cast<const uint8_t *>(mRuntimePool);

  // One runtime-data pool block of 614,400 bytes.
  EXPECT_EQ(std::count_if(fw.Calls.begin(), fw.Calls.end(),
                          [](auto &C) {
                            return C.Service == "AllocatePool" &&
                                   C.Arg0 == EfiRuntimeServicesData && C.Arg1 == kPoolBytes;
                          }),
            1);
  const host::ModelAllocation *A = fw.FindAllocation((uint64_t)Pool);
  ASSERT_NE(A, nullptr);
  EXPECT_HEX_EQ(A->Address, (uint64_t)Pool);
  EXPECT_FALSE(A->Pages);
  EXPECT_EQ(A->Type, EfiRuntimeServicesData);
  EXPECT_EQ(A->Size, kPoolBytes);

  EXPECT_EQ(Read64(Pool, kSlotCountOffset), kSlotCount);
  EXPECT_EQ(Read64(Pool, kSlotsUsedOffset), 0u);
  EXPECT_HEX_EQ(Read64(Pool, kDataStartOffset), (uint64_t)Pool + kDataOffset);
  int BadSlots = 0;
  for (uint64_t Slot = 0; Slot < kSlotCount; Slot++) {
    const uint8_t *Record = Pool + kSlotsOffset + Slot * kSlotBytes;
    bool Good = Read64(Record, 0) == 0 && Read32(Record, 8) == 0 &&
                std::all_of(Record + 12, Record + 16, [](uint8_t B) { return B == 0xFF; });
    if (!Good && BadSlots++ < 3) {
      ADD_FAILURE() << "slot " << Slot << " is not 0/0 with 0xFF in its last four bytes";
    }
  }
  EXPECT_EQ(BadSlots, 0);
  EXPECT_TRUE(std::all_of(Pool + kDataOffset, Pool + kPoolBytes, [](uint8_t B) {
    return B == 0xFF;
  })) << "the data area is all 0xFF";

  const host::ModelEvent *Event = fw.FindEvent(mRuntimePoolEvent);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(Event->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Event->Tpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_FUNCTION_EQ(Event->Notify, &RuntimePoolAddressNotify);
  EXPECT_EQ(Event->Context, nullptr);
  EXPECT_TRUE(Event->HasGroup);
  EXPECT_EQ(Event->Group, kVirtualAddressChangeGroup);
}

TEST_F(RuntimePool, AllocatedBetweenLocateAuxProtocolBAndLocateKeptProtocols) {
  FirmwareModel fw;
  fw.RemoveProtocol(gAuxProtocolBGuid); // so LocateAuxProtocolB registers its notification
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  size_t AuxBNotify = IndexOfCall(fw, "RegisterProtocolNotify", gAuxProtocolBGuid.Data1);
  size_t Pool = IndexOfCall(fw, "AllocatePool", EfiRuntimeServicesData, kPoolBytes);
  size_t AuxA = IndexOfCall(fw, "LocateProtocol", gAuxProtocolAGuid.Data1);
  ASSERT_LT(AuxA, fw.Calls.size());
  EXPECT_LT(AuxBNotify, Pool);
  EXPECT_LT(Pool, AuxA);
}

TEST_F(RuntimePool, AddressSwitchConvertsDataStartThenThePoolPointer) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  uint8_t *Physical = reinterpret_cast<uint8_t *>(mRuntimePool);
  ASSERT_NE(Physical, nullptr);
  ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ((uint8_t *)mRuntimePool, Physical);
  ASSERT_STATUS(fw.SetVirtualAddressMap(), EFI_SUCCESS);

  const uint64_t Offset = FirmwareModel::kDefaultVirtualOffset;
  uint64_t Virtual = (uint64_t)Physical + Offset;
  EXPECT_HEX_EQ((uint64_t)mRuntimePool, Virtual);
  // Read through the converted pointer: the same memory, its field converted.
  const uint8_t *Pool = reinterpret_cast<const uint8_t *>(mRuntimePool);
  EXPECT_EQ(Read64(Pool, kSlotCountOffset), kSlotCount);
  EXPECT_EQ(Read64(Pool, kDataStartOffset), Virtual + kDataOffset);
  EXPECT_EQ(Read64(Pool, kDataStartOffset) - (uint64_t)mRuntimePool, kDataOffset);

  // Each once, the field inside the block (reached through the physical pointer) first.
  size_t FieldAt = fw.Conversions.size(), PointerAt = fw.Conversions.size();
  int Field = 0, Pointer = 0;
  for (size_t Index = 0; Index < fw.Conversions.size(); Index++) {
    const host::ConvertedPointer &C = fw.Conversions[Index];
    if (C.VariableAddress == (uint64_t)Physical + kDataStartOffset) {
      Field++;
      FieldAt = Index;
      EXPECT_HEX_EQ(C.Before, (uint64_t)Physical + kDataOffset);
    } else if (C.VariableAddress == (uint64_t)&mRuntimePool) {
      Pointer++;
      PointerAt = Index;
      EXPECT_HEX_EQ(C.Before, (uint64_t)Physical);
    } else {
      continue;
    }
    EXPECT_STATUS(C.Status, EFI_SUCCESS);
    EXPECT_EQ(C.DebugDisposition, 0u);
  }
  EXPECT_EQ(Field, 1);
  EXPECT_EQ(Pointer, 1);
  EXPECT_LT(FieldAt, PointerAt);
}

TEST_F(RuntimePool, WithoutThePoolTheAddressSwitchConvertsNothingOfIt) {
  FirmwareModel fw;
  // Pool allocations fail while start-up runs (before the backend is looked up).
  fw.InjectFailure = [](const std::string &S) {
    return S == "AllocatePool" && mPlatformBackend == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  auto driver = fw.LoadDriver();
  fw.InjectFailure = nullptr;
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mRuntimePool, nullptr);
  EXPECT_EQ(mRuntimePoolEvent, nullptr);
  for (const auto &E : fw.Events()) {
    EXPECT_FUNCTION_NE(E->Notify, &RuntimePoolAddressNotify);
  }
  ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
  ASSERT_STATUS(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(mRuntimePool, nullptr);
  for (const auto &C : fw.Conversions) {
    EXPECT_HEX_NE(C.VariableAddress, (uint64_t)&mRuntimePool);
  }
}

// After a failed load the image goes and its pool with it: tear-down closes the pool's
// conversion event before it frees the pool, so no notification can reach freed memory.
TEST_F(RuntimePool, AFailedLoadClosesThePoolEventBeforeFreeingThePool) {
  struct Case {
    const char *Name;
    std::function<void(FirmwareModel &)> Shape;
    const char *Failing; // the installation's call made to fail, or nullptr
    EFI_STATUS EntryStatus;
  };
  const Case Cases[] = {
      {"no backend", [](FirmwareModel &F) { F.RemoveProtocol(gPlatformBackendProtocolGuid); },
       nullptr, EFI_NOT_FOUND},
      {"no backend, AUX_PROTOCOL_B watched for",
       [](FirmwareModel &F) {
         F.RemoveProtocol(gPlatformBackendProtocolGuid);
         F.RemoveProtocol(gAuxProtocolBGuid);
       },
       nullptr, EFI_NOT_FOUND},
      {"the interface allocation fails", [](FirmwareModel &) {}, "AllocatePool",
       EFI_OUT_OF_RESOURCES},
      {"the installation fails", [](FirmwareModel &) {}, "InstallProtocolInterface",
       EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    C.Shape(fw);
    // Tear-down forgets the pool and its event once it is done with them: they are taken
    // from the driver's variables as the calls are made.
    uint64_t Pool = 0, PoolEvent = 0;
    fw.InjectFailure = [&](const std::string &S) {
      Pool = mRuntimePool != nullptr ? (uint64_t)mRuntimePool : Pool;
      PoolEvent = mRuntimePoolEvent != nullptr ? (uint64_t)mRuntimePoolEvent : PoolEvent;
      bool Fail = C.Failing != nullptr && S == C.Failing && mPlatformBackend != nullptr;
      return Fail ? C.EntryStatus : EFI_SUCCESS;
    };
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    ASSERT_STATUS(driver.EntryStatus, C.EntryStatus);
    ASSERT_NE(Pool, 0u);
    ASSERT_NE(PoolEvent, 0u);
    EXPECT_EQ(mRuntimePool, nullptr);
    EXPECT_EQ(mRuntimePoolEvent, nullptr);
    size_t Closed = IndexOfCall(fw, "CloseEvent", PoolEvent);
    size_t Freed = IndexOfCall(fw, "FreePool", Pool);
    ASSERT_LT(Closed, fw.Calls.size()) << "the pool's event was closed";
    ASSERT_LT(Freed, fw.Calls.size()) << "the pool was freed";
    EXPECT_LT(Closed, Freed);
    EXPECT_EQ(fw.FindAllocation(Pool), nullptr);
  }
}
