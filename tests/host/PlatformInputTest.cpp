// Missing or malformed platform input that fault injection and the fuzzers turned up:
// each case is a fault that was mended, kept here so it stays mended.
#include <gtest/gtest.h>

#include <cstring>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"
#include "../../register_access/RegisterAccess.h"
#include "../../s3_boot_script/S3BootScript.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

int PcdReadsOf(const FirmwareModel &Fw, UINTN Token) {
  auto It = Fw.PcdGets.find(Token);
  return It == Fw.PcdGets.end() ? 0 : It->second;
}

} // namespace

// A string token the database does not hold reads as NULL; it was dereferenced.
TEST(PlatformInput, AMissingPlatformStringIsNotFoundInsteadOfADereference) {
  struct Case {
    const char *Name;
    bool First, Second;
  };
  for (const Case &C : {Case{"first missing", false, true}, Case{"second missing", true, false},
                        Case{"both missing", false, false}}) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    if (!C.First) {
      Fw.PcdPtr.erase(PCD_TOKEN_PLATFORM_STRING_1);
    }
    if (!C.Second) {
      Fw.PcdPtr.erase(PCD_TOKEN_PLATFORM_STRING_2);
    }
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_STATUS(CheckPlatformStrings(), EFI_NOT_FOUND);
    // The second token is read only once the first passed.
    EXPECT_EQ(PcdReadsOf(Fw, PCD_TOKEN_PLATFORM_STRING_2), C.First ? 1 : 0);
  }
}

// A placeholder in the first token still wins over a missing second one.
TEST(PlatformInput, APlaceholderBeforeAMissingStringIsStillInvalid) {
  FirmwareModel Fw;
  Fw.SetPcdString(PCD_TOKEN_PLATFORM_STRING_1, u"To be filled by O.E.M.");
  Fw.PcdPtr.erase(PCD_TOKEN_PLATFORM_STRING_2);
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  EXPECT_STATUS(CheckPlatformStrings(), EFI_INVALID_PARAMETER);
}

// The lookup that follows the installation of the silicon data may fail; the driver
// then keeps the buffer it installed instead of losing it behind a NULL pointer.
TEST(PlatformInput, AFailedLookupAfterInstallingTheSiliconDataKeepsTheBuffer) {
  FirmwareModel Fw;
  bool Failed = false;
  Fw.InjectFailure = [&](const std::string &Service) -> EFI_STATUS {
    bool Installed = false;
    for (const auto &C : Fw.Calls) {
      Installed = Installed || (C.Service == "InstallProtocolInterface" &&
                                C.Arg1 == gSiliconDataProtocolGuid.Data1);
    }
    if (Service == "LocateProtocol" && Installed && !Failed) {
      Failed = true; // the first lookup after the silicon data went in
      return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
  };
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(Fw.HandlesWith(gSiliconDataProtocolGuid).size(), 1u);
  EXPECT_EQ((void *)mSiliconData, Fw.FindProtocol(gSiliconDataProtocolGuid));
  EXPECT_NE(mSiliconDataEvent, nullptr);
  EXPECT_EQ(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2),
            (UINT8 *)Fw.FindProtocol(gSiliconDataProtocolGuid) + SILICON_REGION2_OFFSET);
}

// Without the PCD protocol the driver still loads; what needs a token does without it.
TEST(PlatformInput, WithoutThePcdProtocolTheDriverLoadsAndTearsDownCleanly) {
  for (bool Backend : {true, false}) {
    SCOPED_TRACE(Backend ? "with backend" : "without backend");
    FirmwareModel Fw;
    Fw.EnableSmm();
    Fw.RemoveProtocol(gPcdProtocolGuid);
    if (!Backend) {
      Fw.RemoveProtocol(gPlatformBackendProtocolGuid);
    }
    auto Driver = Fw.LoadDriver();
    EXPECT_STATUS(Driver.EntryStatus, Backend ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(mPcdProtocol, nullptr);
    if (Backend) {
      EXPECT_STATUS(CheckPlatformStrings(), EFI_NOT_FOUND);
      continue;
    }
    EXPECT_TRUE(Fw.OpenEventsOf(Driver).empty());
    for (const auto &A : Fw.AllocationsOf(Driver)) {
      EXPECT_HEX_EQ(A.Address, (uint64_t)mSiliconData);
    }
    for (const auto *N : Fw.SmmNotifications()) {
      EXPECT_TRUE(N->Cancelled);
    }
  }
}

// GetPlatformInfo walks the HOB list itself: a HOB shorter than its header ends its
// walk as well, and the record stays untouched.
TEST(PlatformInput, AHobShorterThanItsHeaderEndsThePlatformInfoWalk) {
  for (uint16_t Length : {0, 4, 7}) {
    SCOPED_TRACE(Length);
    FirmwareModel Fw;
    std::vector<uint8_t> Hob = host::sample::PlatformInfoHobData();
    Fw.Hobs().Remove(gPlatformInfoHobGuid);
    Fw.Hobs().AddRawHob(3, Length); // a resource descriptor HOB, cut short
    Fw.Hobs().AddGuidHob(gPlatformInfoHobGuid, Hob);
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    PLATFORM_INFO Info;
    std::memset(&Info, 0xCC, sizeof(Info));
    EXPECT_STATUS(GetPlatformInfo(&Info), EFI_SUCCESS);
    for (size_t Index = 0; Index < sizeof(Info); Index++) {
      EXPECT_EQ(((uint8_t *)&Info)[Index], 0xCC) << "byte " << Index;
    }
    EXPECT_EQ(Fw.Backend.FillCalls, 0);
  }
}

// A HOB length that is not a multiple of 8 leaves the next header unaligned; both walks
// read headers through a copy and still find the HOB behind it.
TEST(PlatformInput, AnUnalignedHobHeaderIsReadAndTheWalkGoesOn) {
  FirmwareModel Fw;
  std::vector<uint8_t> Hob = host::sample::PlatformInfoHobData();
  Fw.Hobs().Remove(gPlatformInfoHobGuid).Remove(gCpuInfoHobGuid);
  Fw.Hobs().AddRawHob(3, 9, {0x77}); // nine bytes: what follows starts at an odd address
  Fw.Hobs().AddGuidHob(gPlatformInfoHobGuid, Hob);
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  auto *Found = static_cast<uint8_t *>(FindFirstGuidHob(&gPlatformInfoHobGuid));
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ((uintptr_t)Found % 2, 1u);
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  EXPECT_STATUS(GetPlatformInfo(&Info), EFI_SUCCESS);
  EXPECT_EQ(Fw.Backend.FillCalls, 1);
  EXPECT_EQ(std::memcmp(Info.FirstBlock, Hob.data() + 2, sizeof(Info.FirstBlock)), 0);
}

// Without the PCD protocol the configuration-space translation has no token to fall
// back on; it reads as 0, as a missing token does, instead of a call through NULL.
TEST(PlatformInput, WithoutThePcdProtocolTheMmcfgFallbackIsZero) {
  FirmwareModel Fw;
  Fw.RemoveProtocol(gPcdProtocolGuid);
  auto *Map = (ADDRESS_MAP_DATA *)((uint8_t *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
  Map->MmcfgBase = 0; // unusable: the token would be read
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  REGISTER_ADDRESS Record{};
  Record.Address = 0x00108010;
  Record.Attributes = AddressTypeMmcfg;
  UINT64 Flat = 1;
  EXPECT_STATUS(mAddressTranslateTable[AddressTypeMmcfg](&Record, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(Flat, 0x00108010u);
}

// A GUID HOB whose length is shorter than its header ends both walks even when its name
// matches: FindFirstGuidHob used to return it while GetPlatformInfo stopped before it.
TEST(PlatformInput, ANamedGuidHobShorterThanItsHeaderIsNotAMatch) {
  FirmwareModel Fw;
  std::vector<uint8_t> Name = host::BytesOf(gPlatformInfoHobGuid);
  std::vector<uint8_t> Hob = host::sample::PlatformInfoHobData();
  Fw.Hobs().Remove(gPlatformInfoHobGuid);
  Fw.Hobs().AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 3, Name);
  Fw.Hobs().AddGuidHob(gPlatformInfoHobGuid, Hob);
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(FindFirstGuidHob(&gPlatformInfoHobGuid), nullptr);
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  EXPECT_STATUS(GetPlatformInfo(&Info), EFI_SUCCESS);
  EXPECT_EQ(Fw.Backend.FillCalls, 0);
  EXPECT_EQ(Info.InfoByte, 0xCC);
}

// A backend that leaves slot 2 unset was called through NULL; the record is filled from
// the HOB all the same and BackendOutput is left as the caller had it.
TEST(PlatformInput, ABackendWithoutSlotTwoLeavesTheBackendOutputAlone) {
  FirmwareModel Fw;
  static_cast<PLATFORM_BACKEND_PROTOCOL *>(Fw.BackendInterface)->FillOutput = nullptr;
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  EXPECT_STATUS(GetPlatformInfo(&Info), EFI_SUCCESS);
  EXPECT_EQ(Info.InfoByte, host::sample::PlatformInfoHobData()[22]);
  for (uint8_t Byte : Info.BackendOutput) {
    EXPECT_EQ(Byte, 0xCC);
  }
}

// The second argument position of ForwardRequest carries no defined value: NULL goes on.
TEST(PlatformInput, ForwardRequestPassesNullInTheSecondPosition) {
  FirmwareModel Fw;
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  int A, B, C, D;
  EXPECT_STATUS(ForwardRequest(&A, &B, &C, &D), EFI_SUCCESS);
  ASSERT_EQ(Fw.Backend.RequestCalls, 1);
  EXPECT_EQ(Fw.Backend.RequestArgs[1], nullptr);
}
