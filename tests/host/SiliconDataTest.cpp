// Publication and adoption of the silicon data buffer, its accessor and its conversion,
// on the host firmware model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "Printers.h"
#include "../../driver/RuntimePool.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"
#include "../../register_access/CpuIdentification.h"
#include "../../register_access/RegisterAccess.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

// The buffer format, typed again: three regions back to back in a 3-page buffer.
constexpr size_t kRegionOffset[3] = {0, 590, 9769};
// Each offset is the sum of the sizes before it: 0 + 590 = 590, then 590 + 9179 = 9769. A changed
// size moves the later offsets and kRegionsEnd with it.
constexpr size_t kRegionSize[3] = {590, 9179, 703};
// 9769 + 703 = 10472. Two pages (8192 bytes) would be too short; three give 12288 bytes and leave
// a tail of 1816 that belongs to no region.
constexpr size_t kRegionsEnd = 10472;
constexpr uint64_t kBufferBytes = 0x3000;
// Bit 63 of a memory attribute word, EFI_MEMORY_RUNTIME in UEFI: the range needs a virtual mapping
// when the operating system switches addresses.
constexpr uint64_t kMemoryRuntime = 0x8000000000000000ULL;
// Fresh model memory holds this byte, so bytes nobody wrote can be told apart.
constexpr uint8_t kFreshMemory = 0xA5;

// These GUIDs are written out rather than taken from the driver, so a changed driver constant
// makes the tests fail instead of changing both sides alike.
constexpr EFI_GUID kSiliconDataProtocol = {
    0x76C8DFCE, 0x9908, 0x4FC2, {0x98, 0x2F, 0x6C, 0x03, 0x02, 0xDC, 0x2F, 0x6C}};
constexpr EFI_GUID kRegionHob[3] = {
    {0x3C1526FF, 0xD33E, 0x4BA8, {0x97, 0x0D, 0x4B, 0x9F, 0x28, 0x92, 0x50, 0xA5}},
    {0x7080648F, 0x430E, 0x430C, {0xBC, 0x7A, 0x66, 0x25, 0xD4, 0x58, 0x3B, 0x74}},
    {0xAC45D3D6, 0xA36E, 0x43A6, {0xAD, 0x17, 0x0A, 0x45, 0xBB, 0x47, 0xBE, 0xD6}}};
constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// HOB data that differs in every byte from region to region and from one HOB to a
// duplicate of it (Seed).
std::vector<uint8_t> Pattern(int Seed, size_t Length) {
  // A byte depends only on its index and the seed, not on Length, so the pattern of a shorter
  // length is a prefix of a longer one. The tests rely on this to compare a region with HOB data
  // that is longer than it.
  std::vector<uint8_t> Data(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    // The term with Index >> 8 keeps the data from repeating every 256 bytes, as 256 * 13 is 0
    // modulo 256. Seeds 0 to 5 add 0, 85, 170, 255, 84 and 169 modulo 256, so two of them differ
    // at every index; index 0 holds 1 for seed 0 and 86 for seed 1.
    Data[Index] = (uint8_t)(Index * 13 + (Index >> 8) * 7 + (size_t)Seed * 0x55 + 1);
  }
  return Data;
}

// Replaces the board's region HOBs by ones carrying Extra bytes more than the region.
void SetRegionHobs(FirmwareModel &fw, size_t Extra) {
  // The old HOB is removed first, since a new one added behind it would be the later of two with
  // the same name. With Extra = 16 the first region's HOB carries 606 bytes, of which 590 belong
  // in the buffer.
  for (int Region = 0; Region < 3; Region++) {
    fw.Hobs().Remove(kRegionHob[Region]);
    fw.Hobs().AddGuidHob(kRegionHob[Region], Pattern(Region, kRegionSize[Region] + Extra));
  }
}

// The result holds copies in call order, so at(0) is the earliest call and the entries stay valid
// while the model logs more.
std::vector<host::ServiceCall> CallsOf(const FirmwareModel &fw, const std::string &Service) {
  std::vector<host::ServiceCall> Out;
  std::copy_if(fw.Calls.begin(), fw.Calls.end(), std::back_inserter(Out),
               [&](const host::ServiceCall &C) { return C.Service == Service; });
  return Out;
}

// Counts attempts whatever their status, so 0 means that the driver did not even try to install
// the buffer.
int SiliconInstalls(const FirmwareModel &fw) {
  int Count = 0;
  for (const auto &C : CallsOf(fw, "InstallProtocolInterface")) {
    // The log is matched on the first 32 bits of the GUID only. The comparison adds 1 or 0.
    Count += C.Arg1 == kSiliconDataProtocol.Data1;
  }
  return Count;
}

int BufferAllocations(const FirmwareModel &fw) {
  int Count = 0;
  for (const auto &C : CallsOf(fw, "AllocatePages")) {
    // The buffer is recognised by its memory type alone: page allocations of other types are not
    // counted, and a failed attempt counts like a successful one.
    Count += C.Arg1 == EfiRuntimeServicesCode;
  }
  return Count;
}

// The index is absolute even when the search begins at From, so results can be compared with each
// other. When nothing matches it equals Calls.size(); check that before using it as a subscript.
size_t IndexOfCall(const FirmwareModel &fw, const std::function<bool(const host::ServiceCall &)> &P,
                   size_t From = 0) {
  auto It = std::find_if(fw.Calls.begin() + (long)From, fw.Calls.end(), P);
  return (size_t)(It - fw.Calls.begin());
}

void ExpectConversionEvent(const FirmwareModel &fw) {
  const host::ModelEvent *Event = fw.FindEvent(mSiliconDataEvent);
  ASSERT_NE(Event, nullptr);
  EXPECT_FALSE(Event->Closed);
  EXPECT_EQ(Event->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Event->Tpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_FUNCTION_EQ(Event->Notify, &SiliconDataAddressNotify);
  EXPECT_EQ(Event->Context, nullptr);
  EXPECT_TRUE(Event->HasGroup);
  EXPECT_EQ(Event->Group, kVirtualAddressChangeGroup);
}

// What another module published: a 3-page runtime buffer with its own contents.
uint8_t *PublishForeignBuffer(FirmwareModel &fw) {
  auto *Buffer = static_cast<uint8_t *>(fw.Allocate(EfiRuntimeServicesCode, kBufferBytes, true));
  // Seed 9 adds 253 modulo 256, which differs from the offsets of seeds 0 to 5, so these contents
  // cannot be taken for a region pattern at the same index.
  std::vector<uint8_t> Contents = Pattern(9, kBufferBytes);
  std::memcpy(Buffer, Contents.data(), Contents.size());
  fw.InstallProtocol(kSiliconDataProtocol, Buffer);
  return Buffer;
}

// The driver keeps its state in globals such as mSiliconData, which outlive a test. SetUp clears
// them once per test, not once per pass of a loop inside one.
class SiliconData : public ::testing::Test {
protected:
  void SetUp() override {
    host::ResetDriverState();
  }
};

} // namespace

TEST_F(SiliconData, GuidsAreTheOnesOfTheBufferFormat) {
  EXPECT_EQ(gSiliconDataProtocolGuid, kSiliconDataProtocol);
  EXPECT_EQ(gSiliconRegion1HobGuid, kRegionHob[0]);
  EXPECT_EQ(gSiliconRegion2HobGuid, kRegionHob[1]);
  EXPECT_EQ(gSiliconRegion3HobGuid, kRegionHob[2]);
  EXPECT_EQ(gVirtualAddressChangeGroupGuid, kVirtualAddressChangeGroup);
}

TEST_F(SiliconData, BuiltBufferHoldsTheFirstBytesOfEachRegionHobInThreeRuntimeCodePages) {
  struct Case {
    const char *Name;
    size_t Extra;   // HOB data beyond the region size
    bool Duplicate; // a second HOB of each name follows with other data
  };
  const Case Cases[] = {
      {"HOBs of exactly the region sizes", 0, false},
      {"one byte more", 1, false},
      {"a page more", 4096, false},
      {"a later HOB of the same name is not used", 16, true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    SetRegionHobs(fw, C.Extra);
    if (C.Duplicate) {
      for (int Region = 0; Region < 3; Region++) {
        fw.Hobs().AddGuidHob(kRegionHob[Region], Pattern(Region + 3, kRegionSize[Region]));
      }
    }
    auto driver = fw.LoadDriver();
    ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);

    // One 3-page runtime-code allocation below 4 GiB, taken as AllocateMaxAddress.
    auto Pages = CallsOf(fw, "AllocatePages");
    auto Buffer = std::find_if(Pages.begin(), Pages.end(),
                               [](auto &P) { return P.Arg1 == EfiRuntimeServicesCode; });
    ASSERT_NE(Buffer, Pages.end());
    EXPECT_EQ(Buffer->Arg0, (uint64_t)AllocateMaxAddress);
    EXPECT_EQ(Buffer->Arg2, 3u);
    EXPECT_EQ(Buffer->Arg3, 0xFFFFFFFFULL) << "the limit: below 4 GiB";
    EXPECT_EQ(BufferAllocations(fw), 1);
    ASSERT_NE(mSiliconData, nullptr);
    const host::ModelAllocation *A = fw.FindAllocation((uint64_t)mSiliconData);
    ASSERT_NE(A, nullptr);
    EXPECT_HEX_EQ(A->Address, (uint64_t)mSiliconData);
    EXPECT_TRUE(A->Pages);
    EXPECT_EQ(A->Type, EfiRuntimeServicesCode);
    EXPECT_EQ(A->Size, kBufferBytes);
    EXPECT_LE(A->Address + kBufferBytes - 1, 0xFFFFFFFFULL);

    // Installed on a new handle of its own, and kept as the buffer in use.
    EXPECT_EQ(fw.FindProtocol(kSiliconDataProtocol), mSiliconData);
    auto Handles = fw.HandlesWith(kSiliconDataProtocol);
    ASSERT_EQ(Handles.size(), 1u);
    EXPECT_NE(Handles[0], driver.ImageHandle);
    EXPECT_NE(Handles[0], fw.HandlesWith(gPlatformServiceProtocolGuid).at(0));

    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(mSiliconData);
    for (int Region = 0; Region < 3; Region++) {
      SCOPED_TRACE(Region + 1);
      std::vector<uint8_t> Expected = Pattern(Region, kRegionSize[Region]);
      EXPECT_EQ(std::memcmp(Bytes + kRegionOffset[Region], Expected.data(), Expected.size()), 0);
    }
    EXPECT_TRUE(std::all_of(Bytes + kRegionsEnd, Bytes + kBufferBytes, [](uint8_t B) {
      return B == kFreshMemory;
    })) << "the bytes after the three regions are not written";

    // The attributes of memory the driver made itself are left alone.
    EXPECT_EQ(fw.CallCount("GetMemorySpaceDescriptor"), 0);
    EXPECT_EQ(fw.CallCount("SetMemorySpaceAttributes"), 0);
    ExpectConversionEvent(fw);
  }
}

TEST_F(SiliconData, PublishedAfterKeepRuntimeServicesCopyAndBeforeGetPcdProtocol) {
  FirmwareModel fw;
  auto driver = fw.LoadDriver();
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  size_t CopyExit = IndexOfCall(fw, [](auto &C) {
    return C.Service == "CreateEvent" && C.Arg2 == (uint64_t)mRuntimeCopyExitEvent;
  });
  size_t Lookup = IndexOfCall(fw, [](auto &C) {
    return C.Service == "LocateProtocol" && C.Arg0 == kSiliconDataProtocol.Data1;
  });
  size_t Install = IndexOfCall(fw, [](auto &C) {
    return C.Service == "InstallProtocolInterface" && C.Arg1 == kSiliconDataProtocol.Data1;
  });
  size_t Pcd = IndexOfCall(fw, [](auto &C) {
    return C.Service == "LocateProtocol" && C.Arg0 == gPcdProtocolGuid.Data1;
  });
  ASSERT_LT(Pcd, fw.Calls.size());
  EXPECT_LT(CopyExit, Lookup);
  EXPECT_LT(Lookup, Install);
  EXPECT_LT(Install, Pcd);
}

TEST_F(SiliconData, MissingRegionHobLeavesNoBufferAndStartUpGoesOn) {
  for (int Missing = 0; Missing < 3; Missing++) {
    SCOPED_TRACE(Missing + 1);
    FirmwareModel fw;
    fw.Hobs().Remove(kRegionHob[Missing]);
    auto driver = fw.LoadDriver();
    EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(mSiliconData, nullptr);
    EXPECT_EQ(mSiliconDataEvent, nullptr);
    EXPECT_EQ(BufferAllocations(fw), 0);
    EXPECT_EQ(SiliconInstalls(fw), 0);
    EXPECT_TRUE(fw.HandlesWith(kSiliconDataProtocol).empty());
    EXPECT_EQ(GetSiliconDataRegion(1), nullptr);
    EXPECT_EQ(GetSiliconDataRegion(2), nullptr);
    EXPECT_NE(mRuntimePool, nullptr) << "later steps ran";

    // The step itself reports the missing HOB, and still claims nothing.
    EXPECT_STATUS(PublishSiliconData(), EFI_NOT_FOUND);
    EXPECT_EQ(mSiliconData, nullptr);
    EXPECT_EQ(mSiliconDataEvent, nullptr);
    EXPECT_EQ(BufferAllocations(fw), 0);
    EXPECT_EQ(SiliconInstalls(fw), 0);
  }
}

// The lookup of another module's buffer fails and writes junk into mSiliconData; with a
// region HOB missing no buffer is built, and the pointer is NULL all the same: neither
// the accessor nor the engine's die queries follow the junk, and a translation that asks
// for the die data answers as on a board that has none.
TEST_F(SiliconData, AFailedLookupThatWritesJunkLeavesNoBufferPointerWhenARegionIsMissing) {
  auto Translate = [](EFI_STATUS &Status) {
    // CSR box 33 block 0 of socket 1, instance 3: its handler reads the die data.
    REGISTER_ADDRESS Record{};
    Record.Address = 0x21020000;
    Record.Segment = 3 | 1 << 8;
    Record.Attributes = AddressTypeCsr;
    UINT64 Flat = 0x5A5A5A5A;
    Status = mAddressTranslateTable[AddressTypeCsr](&Record, &Flat);
    return Flat;
  };
  for (int Missing = 0; Missing < 3; Missing++) {
    SCOPED_TRACE(Missing + 1);
    UINT64 Expected;
    EFI_STATUS ExpectedStatus;
    {
      FirmwareModel fw;
      fw.Hobs().Remove(kRegionHob[Missing]);
      ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
      ASSERT_EQ(mSiliconData, nullptr);
      Expected = Translate(ExpectedStatus);
    }
    FirmwareModel fw;
    fw.Hobs().Remove(kRegionHob[Missing]);
    fw.GarbageOnFailure = true;
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    auto Lookups = CallsOf(fw, "LocateProtocol");
    ASSERT_TRUE(std::any_of(Lookups.begin(), Lookups.end(), [](const host::ServiceCall &C) {
      return C.Arg0 == kSiliconDataProtocol.Data1 && EFI_ERROR(C.Status);
    }));
    EXPECT_EQ(mSiliconData, nullptr);
    EXPECT_EQ(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2), nullptr);
    for (UINT8 Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      EXPECT_EQ(GetSocketDieCategory(Socket), SOCKET_VALUE_NONE);
      EXPECT_EQ(GetSocketDieSubcategory(Socket), SOCKET_VALUE_NONE);
      EXPECT_EQ(GetSocketInstanceId(Socket, 0), SOCKET_VALUE_NONE);
    }
    EFI_STATUS Status;
    EXPECT_HEX_EQ(Translate(Status), Expected);
    EXPECT_STATUS(Status, ExpectedStatus);
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
  }
}

TEST_F(SiliconData, FailedAllocationInstallsNothingAndStartUpGoesOn) {
  FirmwareModel fw;
  fw.InjectFailure = [](const std::string &S) {
    return S == "AllocatePages" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  auto driver = fw.LoadDriver();
  EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mSiliconData, nullptr);
  EXPECT_EQ(mSiliconDataEvent, nullptr);
  EXPECT_EQ(SiliconInstalls(fw), 0);
  EXPECT_EQ(GetSiliconDataRegion(1), nullptr);
  EXPECT_EQ(GetSiliconDataRegion(2), nullptr);
  EXPECT_EQ(fw.HandlesWith(gPlatformServiceProtocolGuid).size(), 1u);

  // The step returns the allocation's status.
  EXPECT_STATUS(PublishSiliconData(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SiliconInstalls(fw), 0);
  EXPECT_EQ(mSiliconDataEvent, nullptr);
}

TEST_F(SiliconData, FailedInstallationReleasesTheThreePagesAndCreatesNoEvent) {
  FirmwareModel fw;
  // The driver's first installation is the silicon data buffer (PublishSiliconData).
  int Installs = 0;
  fw.Calls.clear(); // only the driver's calls
  fw.InjectFailure = [&](const std::string &S) {
    return S == "InstallProtocolInterface" && ++Installs == 1 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  auto driver = fw.LoadDriver();
  fw.InjectFailure = nullptr;
  EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS) << "the platform service installs normally";

  auto Install = CallsOf(fw, "InstallProtocolInterface").at(0);
  ASSERT_EQ(Install.Arg1, kSiliconDataProtocol.Data1);
  ASSERT_STATUS_NE(Install.Status, EFI_SUCCESS);
  auto Frees = CallsOf(fw, "FreePages");
  ASSERT_EQ(Frees.size(), 1u);
  EXPECT_EQ(Frees[0].Arg0, Install.Arg2) << "the buffer that was offered";
  EXPECT_EQ(Frees[0].Arg1, 3u);
  EXPECT_STATUS(Frees[0].Status, EFI_SUCCESS);
  // (The address may be handed out again later, so look for the buffer by its type.)
  for (const auto &A : fw.AllocationsOf(driver)) {
    EXPECT_NE(A.Type, EfiRuntimeServicesCode) << "no buffer of the driver is left";
  }
  EXPECT_EQ(mSiliconData, nullptr);
  EXPECT_EQ(mSiliconDataEvent, nullptr);
  EXPECT_TRUE(fw.HandlesWith(kSiliconDataProtocol).empty());
}

TEST_F(SiliconData, AdoptedBufferIsMarkedRuntimeOnlyWhenItIsNotYet) {
  struct Case {
    const char *Name;
    uint64_t Attributes;         // of the buffer's memory before the load
    EFI_STATUS DescriptorStatus; // of GetMemorySpaceDescriptor
    bool DxeServices;            // the DXE services table exists
    bool ExpectSet;
  };
  const Case Cases[] = {
      {"cacheable, not runtime", 0xF, EFI_SUCCESS, true, true},
      {"other attribute bits are kept", 0x0000000000004009ULL, EFI_SUCCESS, true, true},
      {"already runtime", kMemoryRuntime | 0xF, EFI_SUCCESS, true, false},
      {"descriptor lookup fails", 0xF, EFI_NOT_FOUND, true, false},
      {"no DXE services table", 0xF, EFI_SUCCESS, false, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    uint8_t *Buffer = PublishForeignBuffer(fw);
    std::vector<uint8_t> Before(Buffer, Buffer + kBufferBytes);
    fw.SetMemoryAttributes((uint64_t)Buffer, C.Attributes);
    EFI_STATUS DescriptorStatus = C.DescriptorStatus;
    fw.GetMemorySpaceDescriptorHook = [DescriptorStatus](uint64_t) { return DescriptorStatus; };
    if (!C.DxeServices) {
      fw.RemoveConfigurationTable(gDxeServicesTableGuid);
    }
    fw.Calls.clear(); // only the driver's calls
    auto driver = fw.LoadDriver();
    ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);

    EXPECT_EQ(mSiliconData, (void *)Buffer);
    EXPECT_EQ(BufferAllocations(fw), 0);
    EXPECT_EQ(SiliconInstalls(fw), 0);
    EXPECT_EQ(fw.HandlesWith(kSiliconDataProtocol).size(), 1u);
    EXPECT_EQ(std::memcmp(Buffer, Before.data(), kBufferBytes), 0) << "contents untouched";

    auto Descriptors = CallsOf(fw, "GetMemorySpaceDescriptor");
    if (C.DxeServices) {
      ASSERT_EQ(Descriptors.size(), 1u);
      EXPECT_HEX_EQ(Descriptors[0].Arg0, (uint64_t)Buffer);
    } else {
      EXPECT_TRUE(Descriptors.empty());
    }
    auto Sets = CallsOf(fw, "SetMemorySpaceAttributes");
    if (C.ExpectSet) {
      ASSERT_EQ(Sets.size(), 1u);
      EXPECT_HEX_EQ(Sets[0].Arg0, (uint64_t)Buffer);
      EXPECT_EQ(Sets[0].Arg1, kBufferBytes);
      EXPECT_EQ(Sets[0].Arg2, C.Attributes | kMemoryRuntime);
      EXPECT_HEX_EQ(fw.FindAllocation((uint64_t)Buffer)->Attributes, C.Attributes | kMemoryRuntime);
    } else {
      EXPECT_TRUE(Sets.empty());
      EXPECT_HEX_EQ(fw.FindAllocation((uint64_t)Buffer)->Attributes, C.Attributes);
    }
    // The engine reads the adopted buffer after the switch as well.
    ExpectConversionEvent(fw);
  }
}

TEST_F(SiliconData, RegionSelectorsReachRegionsTwoAndThreeOnly) {
  // No buffer yet: no region.
  EXPECT_EQ(GetSiliconDataRegion(1), nullptr);
  EXPECT_EQ(GetSiliconDataRegion(2), nullptr);

  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  const uint8_t *Base = reinterpret_cast<const uint8_t *>(mSiliconData);
  ASSERT_NE(Base, nullptr);
  struct Case {
    UINT32 Selector;
    const uint8_t *Expected;
  };
  const Case Cases[] = {
      {0, nullptr},           {1, Base + 590},       {2, Base + 9769},
      {3, nullptr},           {0x101, nullptr}, // the whole word counts, not its low byte
      {0x80000000U, nullptr}, {(UINT32)-1, nullptr}, {(UINT32)-2, nullptr},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Selector);
    EXPECT_EQ(GetSiliconDataRegion(C.Selector), C.Expected);
  }
}

TEST_F(SiliconData, BufferPointerIsConvertedOnBothPaths) {
  for (bool Adopted : {false, true}) {
    SCOPED_TRACE(Adopted ? "adopted" : "built");
    FirmwareModel fw;
    if (Adopted) {
      PublishForeignBuffer(fw);
    }
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    uint64_t Physical = (uint64_t)mSiliconData;
    ASSERT_NE(Physical, 0u);
    std::vector<uint8_t> Region3(GetSiliconDataRegion(2), GetSiliconDataRegion(2) + 703);

    ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ((uint64_t)mSiliconData, Physical) << "unchanged until the address switch";
    ASSERT_STATUS(fw.SetVirtualAddressMap(), EFI_SUCCESS);

    uint64_t Virtual = Physical + FirmwareModel::kDefaultVirtualOffset;
    EXPECT_EQ((uint64_t)mSiliconData, Virtual);
    int Conversions = 0;
    for (const auto &C : fw.Conversions) {
      if (C.VariableAddress == (uint64_t)&mSiliconData) {
        Conversions++;
        EXPECT_STATUS(C.Status, EFI_SUCCESS);
        EXPECT_EQ(C.DebugDisposition, 0u);
      }
    }
    EXPECT_EQ(Conversions, 1);
    // The accessor follows the converted pointer, and the data is there.
    EXPECT_EQ((uint64_t)GetSiliconDataRegion(1), Virtual + 590);
    ASSERT_EQ((uint64_t)GetSiliconDataRegion(2), Virtual + 9769);
    EXPECT_EQ(std::memcmp(GetSiliconDataRegion(2), Region3.data(), Region3.size()), 0);
  }
}

TEST_F(SiliconData, FailedLoadClosesTheEventButKeepsTheProtocolAndBuffer) {
  for (bool Adopted : {false, true}) {
    SCOPED_TRACE(Adopted ? "adopted" : "built");
    FirmwareModel fw;
    if (Adopted) {
      PublishForeignBuffer(fw);
    }
    fw.RemoveProtocol(gPlatformBackendProtocolGuid);
    auto driver = fw.LoadDriver();
    ASSERT_STATUS(driver.EntryStatus, EFI_NOT_FOUND);
    ASSERT_NE(mSiliconData, nullptr);
    const host::ModelEvent *Event = fw.FindEvent(mSiliconDataEvent);
    ASSERT_NE(Event, nullptr);
    EXPECT_TRUE(Event->Closed);
    EXPECT_EQ(fw.FindProtocol(kSiliconDataProtocol), mSiliconData);
    EXPECT_NE(fw.FindAllocation((uint64_t)mSiliconData), nullptr);
    for (const auto &C : CallsOf(fw, "FreePages")) {
      EXPECT_NE(C.Arg0, (uint64_t)mSiliconData) << "the buffer is not freed";
    }
  }
}

// The built buffer is installed, then looked up again: what is kept is the instance the
// protocol database answers with, and only then is its conversion event created.
TEST_F(SiliconData, TheBuiltBufferIsLookedUpAgainAfterItsInstallation) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  auto IsLookup = [](const host::ServiceCall &C) {
    return C.Service == "LocateProtocol" && C.Arg0 == kSiliconDataProtocol.Data1;
  };
  size_t First = IndexOfCall(fw, IsLookup);
  size_t Install = IndexOfCall(fw, [](auto &C) {
    return C.Service == "InstallProtocolInterface" && C.Arg1 == kSiliconDataProtocol.Data1;
  });
  ASSERT_LT(Install, fw.Calls.size());
  EXPECT_LT(First, Install);
  EXPECT_TRUE(EFI_ERROR(fw.Calls[First].Status)) << "none installed before";
  size_t Again = IndexOfCall(fw, IsLookup, Install);
  ASSERT_LT(Again, fw.Calls.size()) << "no lookup after the installation";
  EXPECT_STATUS(fw.Calls[Again].Status, EFI_SUCCESS);
  size_t Event = IndexOfCall(
      fw, [](auto &C) { return C.Service == "CreateEventEx"; }, Install);
  EXPECT_LT(Again, Event);
  EXPECT_EQ(mSiliconData, fw.FindProtocol(kSiliconDataProtocol));
}
