// Configuration-table and HOB lookups, the PCD accessor, the zeroed pool and the memory
// routines.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "Printers.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"

using host::FirmwareModel;

namespace {

// Differs from kWantedGuid only in the sixteenth byte, so a comparison that stopped short of the
// full GUID would take one for the other.
const EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kWantedGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A bare board with the driver's pointers set as start-up would set them.
class LookupTest : public ::testing::Test {
protected:
  // The lookups work through global pointers, which outlive a single test, so each test resets
  // them and then points them at its own model.
  void SetUp() override {
    host::ResetDriverState();
    mSystemTable = fw.SystemTable();
    mBootServices = fw.BootServices();
    mRuntimeServices = fw.RuntimeServices();
  }
  FirmwareModel fw{FirmwareModel::Board::Bare};
};

} // namespace

TEST_F(LookupTest, ConfigurationTableLookupTakesTheFirstOfTwoEntriesWithTheSameGuid) {
  int First = 1, Second = 2;
  fw.AppendConfigurationTable(kWantedGuid, &First);
  fw.AppendConfigurationTable(kWantedGuid, &Second);
  VOID *Table = &Second;
  EXPECT_STATUS(FindConfigurationTable(&kWantedGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
}

TEST_F(LookupTest, ConfigurationTableMissOrEmptyListGivesNotFoundAndNull) {
  int Value = 0;
  VOID *Table = &Value;
  EXPECT_STATUS(FindConfigurationTable(&kOtherGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);

  fw.SystemTable()->NumberOfTableEntries = 0;
  Table = &Value;
  EXPECT_STATUS(FindConfigurationTable(&gDxeServicesTableGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

TEST_F(LookupTest, HobListIsFoundOnceItExistsAndThenNeverSearchedAgain) {
  // This miss must not be remembered: the same call has to search again and succeed once the list
  // is installed.
  EXPECT_EQ(LocateHobList(), nullptr);
  EXPECT_EQ(mHobList, nullptr);

  void *List = fw.InstallHobList();
  EXPECT_EQ(LocateHobList(), List);

  // Cached: a later change of the table is not seen.
  fw.RemoveConfigurationTable(gHobListGuid);
  EXPECT_EQ(LocateHobList(), List);
}

TEST_F(LookupTest, GuidHobSearchReturnsTheFirstMatchOrNullAtTheEnd) {
  // The walk has to step over a GUID HOB with another name and a 16-byte HOB of another type (8
  // header bytes, 8 body bytes) before it meets two matches, which only their data byte tells
  // apart.
  fw.Hobs()
      .AddGuidHob(kOtherGuid, {1, 2, 3})
      .AddRawHob(EFI_HOB_TYPE_HANDOFF, 16, std::vector<uint8_t>(8, 0))
      .AddGuidHob(kWantedGuid, {0xAA})
      .AddGuidHob(kWantedGuid, {0xBB});
  fw.InstallHobList();
  auto *Hob = static_cast<uint8_t *>(FindFirstGuidHob(&kWantedGuid));
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob[sizeof(EFI_HOB_GUID_TYPE)], 0xAA);

  const EFI_GUID Missing = {0x99, 0, 0, {0}};
  EXPECT_EQ(FindFirstGuidHob(&Missing), nullptr);
}

TEST_F(LookupTest, GuidHobSearchWithoutAHobListGivesNull) {
  // No list was installed in this test, so the search has to cope with a null list before reading
  // any header.
  EXPECT_EQ(FindFirstGuidHob(&kWantedGuid), nullptr);
}

TEST_F(LookupTest, AHobShorterThanItsHeaderEndsTheWalk) {
  // Without the guard a zero length would never advance.
  fw.Hobs().AddRawHob(EFI_HOB_TYPE_HANDOFF, 0).AddGuidHob(kWantedGuid, {1});
  fw.InstallHobList();
  // The wanted HOB lies behind the zero-length one, so null shows that the walk stopped there and
  // did not step over it.
  EXPECT_EQ(FindFirstGuidHob(&kWantedGuid), nullptr);
}

TEST_F(LookupTest, PcdProtocolIsLocatedOnceAndCached) {
  EXPECT_EQ(GetPcdProtocol(), fw.PcdProtocol());
  EXPECT_EQ(GetPcdProtocol(), fw.PcdProtocol());
  // Both calls return the same pointer either way; only the call count shows that the second was
  // answered from the cache.
  EXPECT_EQ(fw.CallCount("LocateProtocol"), 1);
}

TEST_F(LookupTest, ZeroedPoolIsBootServicesDataAndZeroed) {
  // 37 is four 8-byte units and a tail of 5 bytes, so both parts of the zeroing are covered.
  auto *Buffer = static_cast<uint8_t *>(AllocateZeroedPool(37));
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(fw.FindAllocation((uint64_t)Buffer)->Type, EfiBootServicesData);
  for (int Index = 0; Index < 37; Index++) {
    EXPECT_EQ(Buffer[Index], 0) << Index;
  }
}

// Fresh model pool holds a pattern: every byte of every size comes back zero, the
// sizes below one 8-byte unit and the tails past the last whole unit too.
TEST_F(LookupTest, ZeroedPoolIsZeroedWhateverItsSize) {
  for (UINTN Size : {1, 2, 7, 8, 9, 15, 16, 17, 64, 65}) {
    SCOPED_TRACE(Size);
    auto *Buffer = static_cast<uint8_t *>(AllocateZeroedPool(Size));
    ASSERT_NE(Buffer, nullptr);
    for (UINTN Index = 0; Index < Size; Index++) {
      EXPECT_EQ(Buffer[Index], 0) << Index;
    }
  }
}

TEST_F(LookupTest, ZeroedPoolOfSizeZeroWritesNothingAndAFailureGivesNull) {
  // The model puts a zero-byte buffer right at its guard page: a write would fault.
  auto *Buffer = static_cast<uint8_t *>(AllocateZeroedPool(0));
  ASSERT_NE(Buffer, nullptr);
  // Asserted first because at() throws for an address the model does not hold.
  ASSERT_EQ(fw.Allocations.count((uint64_t)Buffer), 1u);
  EXPECT_EQ(fw.Allocations.at((uint64_t)Buffer).Size, 0u);

  fw.InjectFailure = [](const std::string &S) {
    return S == "AllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  // The null has to be noticed before the zeroing, which would otherwise write 16 bytes through
  // it.
  EXPECT_EQ(AllocateZeroedPool(16), nullptr);
}

TEST(MemoryRoutines, CopyIsCorrectForEveryOverlap) {
  // Destination relative to source, over a 16-byte copy inside a 48-byte buffer.
  for (int Shift : {-16, -9, -8, -1, 0, 1, 7, 8, 15, 16}) {
    SCOPED_TRACE(Shift);
    uint8_t Buffer[48];
    // The bytes run from 1 to 48, all different, so any misplaced byte shows up in the comparison.
    std::iota(Buffer, Buffer + 48, 1);
    uint8_t Expected[48];
    std::memcpy(Expected, Buffer, 48);
    // The expected bytes go through a separate buffer, so overlap cannot disturb them. With Shift
    // 1, a plain ascending byte copy would overwrite Buffer[17] before reading it and spread the
    // value 17 over the whole destination.
    uint8_t Temp[16];
    std::memcpy(Temp, Buffer + 16, 16);
    std::memcpy(Expected + 16 + Shift, Temp, 16);
    EXPECT_EQ(MemoryCopy(Buffer + 16 + Shift, Buffer + 16, 16), Buffer + 16 + Shift);
    EXPECT_EQ(0, std::memcmp(Buffer, Expected, 48));
  }
}

TEST(MemoryRoutines, CopyOfLengthZeroCopiesNothing) {
  uint8_t A[4] = {1, 2, 3, 4}, B[4] = {9, 9, 9, 9};
  EXPECT_EQ(MemoryCopy(B, A, 0), B);
  EXPECT_EQ(B[0], 9);
}

TEST(MemoryRoutines, ZeroAndFillTouchExactlyTheirLength) {
  for (size_t Length : {0u, 1u, 7u, 8u, 13u, 16u, 21u}) {
    SCOPED_TRACE(Length);
    uint8_t Buffer[32];
    std::memset(Buffer, 0x77, sizeof(Buffer));
    // Starting 3 bytes in leaves untouched bytes on both sides: length 13 clears indexes 3 to 15,
    // and the rest must still hold 0x77.
    EXPECT_EQ(MemoryZero(Buffer + 3, Length), Buffer + 3);
    for (size_t Index = 0; Index < sizeof(Buffer); Index++) {
      EXPECT_EQ(Buffer[Index], Index >= 3 && Index < 3 + Length ? 0 : 0x77) << Index;
    }
    std::memset(Buffer, 0x77, sizeof(Buffer));
    EXPECT_EQ(MemoryFill(Buffer + 5, Length, 0xC3), Buffer + 5);
    for (size_t Index = 0; Index < sizeof(Buffer); Index++) {
      EXPECT_EQ(Buffer[Index], Index >= 5 && Index < 5 + Length ? 0xC3 : 0x77) << Index;
    }
  }
}

TEST(ProcessorRoutines, CpuidStoresOnlyTheRequestedRegisters) {
  host::ResetProcessor();
  host::Processor().Cpuid1Eax = 0x000A06D0;
  // Leaf 1 takes its EAX from Cpuid1Eax, not from the 0 listed first here; the fourth value is the
  // one returned in EDX.
  host::Processor().CpuidLeaves[1] = {0, 0x11, 0x22, 0x33};
  UINT32 Eax = 0, Edx = 0;
  EXPECT_EQ(ReadCpuid(1, &Eax, nullptr, nullptr, &Edx), 1u);
  EXPECT_EQ(Eax, 0x000A06D0u);
  EXPECT_EQ(Edx, 0x33u);
  // With every output null the call still returns the leaf number and still counts as an executed
  // CPUID, hence the count of 2 below.
  EXPECT_EQ(ReadCpuid(1, nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(host::Processor().CpuidCount, 2u);
}
