// The HOB list at its edges: a HOB is read only within its length, and both walks
// (FindFirstGuidHob and the one of GetPlatformInfo) stop where the list ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Printers.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

// A GUID HOB of exactly 24 + Data.size() bytes, not rounded up to a multiple of 8.
void AddExactGuidHob(host::HobListBuilder &Hobs, const EFI_GUID &Name,
                     const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> Body = host::BytesOf(Name);
  Body.insert(Body.end(), Data.begin(), Data.end());
  Hobs.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, (uint16_t)(sizeof(EFI_HOB_GUID_TYPE) + Data.size()),
                 Body);
}

// The whole list as bytes of a GUID HOB built the usual way (length rounded up).
std::vector<uint8_t> GuidHobBytes(const EFI_GUID &Name, const std::vector<uint8_t> &Data) {
  host::HobListBuilder One;
  One.AddGuidHob(Name, Data);
  std::vector<uint8_t> Bytes = One.Build();
  Bytes.resize(Bytes.size() - sizeof(EFI_HOB_GENERIC_HEADER)); // without its end-of-list HOB
  return Bytes;
}

struct PlatformInfoOutcome {
  bool Found;  // FindFirstGuidHob returned the HOB
  bool Filled; // GetPlatformInfo wrote the record and called the backend
};

// Runs both walks for the platform information HOB on the loaded sample board.
PlatformInfoOutcome WalkForPlatformInfo(FirmwareModel &Fw) {
  PlatformInfoOutcome Out;
  Out.Found = FindFirstGuidHob(&gPlatformInfoHobGuid) != nullptr;
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  EXPECT_STATUS(GetPlatformInfo(&Info), EFI_SUCCESS);
  Out.Filled = Fw.Backend.FillCalls == 1;
  if (Out.Filled) {
    // Packed fields: compared through copies.
    const UINT16 Word = Info.InfoWord;
    const UINT32 Dword = Info.InfoDword;
    EXPECT_EQ(Word, 0x1234);
    EXPECT_EQ(Info.InfoByte, 0x56);
    EXPECT_EQ(Dword, 0x89ABCDEFu);
  } else {
    EXPECT_EQ(Fw.Backend.FillCalls, 0);
    for (size_t Index = 0; Index < sizeof(Info); Index++) {
      EXPECT_EQ(((uint8_t *)&Info)[Index], 0xCC) << "record byte " << Index << " written";
    }
  }
  return Out;
}

} // namespace

// GetPlatformInfo reads 28 bytes of the HOB's data; a HOB holding fewer is missing.
TEST(HobLength, APlatformInformationHobIsReadOnlyWhenItHoldsTheWholeRecord) {
  struct Case {
    const char *Name;
    size_t DataSize;
    bool WholeOneAfter; // a second HOB of the name, with the whole record, follows
    bool Read;
  };
  const Case Cases[] = {{"data of exactly the 28 bytes read", 28, false, true},
                        {"one byte less", 27, false, false},
                        {"a 24-byte GUID HOB with no data", 0, false, false},
                        {"one byte less, a whole one after it", 27, true, false},
                        // The first HOB of the name is the one read, even with no data.
                        {"a 24-byte GUID HOB with no data, a whole one after it", 0, true, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    std::vector<uint8_t> Data = host::sample::PlatformInfoHobData();
    Data.resize(C.DataSize);
    Fw.Hobs().Remove(gPlatformInfoHobGuid);
    AddExactGuidHob(Fw.Hobs(), gPlatformInfoHobGuid, Data);
    if (C.WholeOneAfter) {
      Fw.Hobs().AddGuidHob(gPlatformInfoHobGuid, host::sample::PlatformInfoHobData());
    }
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(WalkForPlatformInfo(Fw).Filled, C.Read);
  }
}

// Each region is copied at its fixed size; a region HOB holding less is missing, so no
// buffer is built, as when a HOB is absent.
TEST(HobLength, ASiliconRegionHobShorterThanItsRegionIsTreatedAsMissing) {
  struct Region {
    const EFI_GUID *Name;
    int Number;
    size_t Size;
    size_t Offset;
  };
  const Region Regions[] = {
      {&gSiliconRegion1HobGuid, 1, SILICON_REGION1_SIZE, SILICON_REGION1_OFFSET},
      {&gSiliconRegion2HobGuid, 2, SILICON_REGION2_SIZE, SILICON_REGION2_OFFSET},
      {&gSiliconRegion3HobGuid, 3, SILICON_REGION3_SIZE, SILICON_REGION3_OFFSET}};
  for (const Region &R : Regions) {
    for (size_t DataSize : {R.Size, R.Size - 1, (size_t)0}) {
      SCOPED_TRACE("region " + std::to_string(R.Number) + " HOB with " + std::to_string(DataSize) +
                   " bytes of data");
      FirmwareModel Fw;
      std::vector<uint8_t> Data = host::sample::RegionHobData(R.Number);
      Data.resize(DataSize);
      Fw.Hobs().Remove(*R.Name);
      AddExactGuidHob(Fw.Hobs(), *R.Name, Data);
      ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
      if (DataSize == R.Size) {
        ASSERT_NE(mSiliconData, nullptr);
        EXPECT_EQ(std::memcmp((uint8_t *)mSiliconData + R.Offset, Data.data(), R.Size), 0);
        EXPECT_EQ(Fw.HandlesWith(gSiliconDataProtocolGuid).size(), 1u);
        continue;
      }
      EXPECT_EQ(mSiliconData, nullptr);
      EXPECT_TRUE(Fw.HandlesWith(gSiliconDataProtocolGuid).empty());
      EXPECT_EQ(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2), nullptr);
      for (const auto &Call : Fw.Calls) {
        EXPECT_FALSE(Call.Service == "AllocatePages" && Call.Arg1 == EfiRuntimeServicesCode)
            << "a buffer was allocated";
      }
    }
  }
}

// A HOB of nothing but its header advances the walk by 8 bytes; the HOB after it is
// found by both walks, with and without the handoff information HOB at the start.
TEST(HobWalk, AHeaderOnlyHobIsWalkedOver) {
  for (bool Handoff : {true, false}) {
    SCOPED_TRACE(Handoff ? "list with handoff HOB" : "list without handoff HOB");
    FirmwareModel Fw;
    if (!Handoff) {
      Fw.Hobs().WithoutHandoff();
    }
    Fw.Hobs()
        .Remove(gPlatformInfoHobGuid)
        .AddRawHob(EFI_HOB_TYPE_UNUSED, sizeof(EFI_HOB_GENERIC_HEADER))
        .AddGuidHob(gPlatformInfoHobGuid, host::sample::PlatformInfoHobData());
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    PlatformInfoOutcome Out = WalkForPlatformInfo(Fw);
    EXPECT_TRUE(Out.Found);
    EXPECT_TRUE(Out.Filled);
  }
}

// Where the list ends. The platform information HOB is the last before the end-of-list
// HOB, or lies after it; the handoff information HOB names the end, moved by Adjust.
TEST(HobWalk, BothWalksStopWhereTheHandoffHobSaysTheListEnds) {
  const std::vector<uint8_t> Info = host::sample::PlatformInfoHobData();
  const size_t InfoHobLength = GuidHobBytes(gPlatformInfoHobGuid, Info).size();
  struct Case {
    const char *Name;
    bool Handoff;
    int64_t Adjust;
    bool JumpOverTheEnd; // a HOB whose length covers the end-of-list HOB, the wanted one after
    bool Found;
  };
  const Case Cases[] = {
      {"the last HOB ends where the list ends", true, 0, false, true},
      {"the end named after the end-of-list HOB", true, 8, false, true},
      {"the last HOB runs one byte past the end", true, -1, false, false},
      {"the list ends where the last HOB starts", true, -(int64_t)InfoHobLength, false, false},
      {"a length that jumps past the end-of-list HOB", true, 0, true, false},
      // Without the handoff HOB only the end-of-list HOB bounds the walk, as before.
      {"no handoff HOB: the jump is followed", false, 0, true, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    Fw.Hobs().Remove(gPlatformInfoHobGuid);
    if (C.Handoff) {
      Fw.Hobs().WithHandoff(C.Adjust);
    } else {
      Fw.Hobs().WithoutHandoff();
    }
    if (C.JumpOverTheEnd) {
      // 16 bytes: its header, then the end-of-list HOB; the wanted HOB lies right after,
      // in memory that is not the list's.
      Fw.Hobs()
          .AddRawHob(EFI_HOB_TYPE_UNUSED, 16)
          .AfterEnd(GuidHobBytes(gPlatformInfoHobGuid, Info));
    } else {
      Fw.Hobs().AddGuidHob(gPlatformInfoHobGuid, Info);
    }
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    PlatformInfoOutcome Out = WalkForPlatformInfo(Fw);
    EXPECT_EQ(Out.Found, C.Found);
    EXPECT_EQ(Out.Filled, C.Found);
  }
}

// Only a handoff HOB long enough to hold EfiEndOfHobList bounds the list: a shorter one
// would have the walk take the next HOB's header for the end.
TEST(HobWalk, AHandoffHobTooShortToNameTheEndBoundsNothing) {
  FirmwareModel Fw(FirmwareModel::Board::Bare);
  host::ResetDriverState();
  mSystemTable = Fw.SystemTable();
  mBootServices = Fw.BootServices();
  const EFI_GUID Wanted = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Fw.Hobs()
      .AddRawHob(EFI_HOB_TYPE_HANDOFF, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
                 std::vector<uint8_t>(40, 0))
      .AddGuidHob(Wanted, {0x5A});
  Fw.InstallHobList();
  auto *Hob = static_cast<uint8_t *>(FindFirstGuidHob(&Wanted));
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob[sizeof(EFI_HOB_GUID_TYPE)], 0x5A);
}

// An end the handoff HOB cannot mean, one before the end of that HOB itself, bounds
// nothing: the list is walked to its end-of-list HOB. An end right after the handoff HOB
// is a bound, of a list that holds nothing more.
TEST(HobWalk, AnEndBeforeTheEndOfTheHandoffHobIsIgnored) {
  constexpr int64_t kHandoffLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  struct Case {
    const char *Name;
    bool Zero;      // EfiEndOfHobList holds 0
    int64_t Offset; // else the list's start plus this
    bool Found;
  };
  const Case Cases[] = {
      {"an end of 0", true, 0, true},
      {"an end below the list's start", false, -8, true},
      {"an end at the list's start", false, 0, true},
      {"an end inside the handoff HOB", false, 8, true},
      {"an end at the handoff HOB's last byte", false, kHandoffLength - 1, true},
      {"an end right after the handoff HOB", false, kHandoffLength, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    auto *List = static_cast<uint8_t *>(Fw.InstallHobList());
    const uint64_t End = C.Zero ? 0 : (uint64_t)(uintptr_t)List + (uint64_t)C.Offset;
    std::memcpy(List + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &End, sizeof(End));
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    PlatformInfoOutcome Out = WalkForPlatformInfo(Fw);
    EXPECT_EQ(Out.Found, C.Found);
    EXPECT_EQ(Out.Filled, C.Found);
    EXPECT_EQ(mCpuInfoHob != nullptr, C.Found);
    EXPECT_EQ(mSiliconData != nullptr, C.Found);
  }
}

// A platform module may copy the HOB list to a new buffer and install the copy, its
// handoff HOB still naming the end of the original. Wherever the original lies, the
// driver finds in the copy what it finds in a list that names its own end.
TEST(HobWalk, ACopiedListThatNamesTheOriginalsEndGivesTheAnswersOfAConsistentOne) {
  enum class Original { None, Below, Above };
  struct Case {
    const char *Name;
    Original Where;
  };
  const Case Cases[] = {{"a list naming its own end", Original::None},
                        {"a copy above the original, naming its end", Original::Below},
                        {"a copy below the original, naming its end", Original::Above}};
  struct Answers {
    bool PlatformInfo;
    bool SiliconData;     // built, with region 2 copied from its HOB
    ptrdiff_t CpuInfoHob; // offset of the CPU information HOB's data in the list
    uint64_t NamedEnd;    // EfiEndOfHobList of the installed list, from its start
  };
  std::vector<Answers> Seen;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    const std::vector<uint8_t> Bytes = Fw.Hobs().Build();
    auto *First = static_cast<uint8_t *>(Fw.Allocate(EfiBootServicesData, Bytes.size()));
    auto *Second = static_cast<uint8_t *>(Fw.Allocate(EfiBootServicesData, Bytes.size()));
    if ((uintptr_t)First > (uintptr_t)Second) {
      std::swap(First, Second);
    }
    uint8_t *Copy = C.Where == Original::Above ? First : Second;
    uint8_t *Source = C.Where == Original::Above ? Second : First;
    std::memcpy(Source, Bytes.data(), Bytes.size());
    Fw.Hobs().Relocate(Source);
    std::memcpy(Copy, Source, Bytes.size());
    if (C.Where == Original::None) {
      std::memcpy(Copy, Bytes.data(), Bytes.size());
      Fw.Hobs().Relocate(Copy);
    }
    Fw.InstallConfigurationTable(gHobListGuid, Copy);
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);

    Answers A{};
    A.PlatformInfo = WalkForPlatformInfo(Fw).Filled;
    const std::vector<uint8_t> Region2 = host::sample::RegionHobData(2);
    A.SiliconData =
        mSiliconData != nullptr && std::memcmp((uint8_t *)mSiliconData + SILICON_REGION2_OFFSET,
                                               Region2.data(), SILICON_REGION2_SIZE) == 0;
    A.CpuInfoHob = mCpuInfoHob == nullptr ? -1 : (uint8_t *)mCpuInfoHob - Copy;
    std::memcpy(&A.NamedEnd, Copy + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
                sizeof(A.NamedEnd));
    A.NamedEnd -= (uint64_t)(uintptr_t)Copy;
    Seen.push_back(A);
  }
  // The consistent list gives every answer, and its handoff HOB names its own end; each
  // copy names another end and gives the same answers.
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_TRUE(Seen[0].PlatformInfo);
  EXPECT_TRUE(Seen[0].SiliconData);
  EXPECT_GT(Seen[0].CpuInfoHob, 0);
  for (size_t Index = 1; Index < Seen.size(); Index++) {
    SCOPED_TRACE(Cases[Index].Name);
    EXPECT_NE(Seen[Index].NamedEnd, Seen[0].NamedEnd) << "the copy names its own end";
    EXPECT_EQ(Seen[Index].PlatformInfo, Seen[0].PlatformInfo);
    EXPECT_EQ(Seen[Index].SiliconData, Seen[0].SiliconData);
    EXPECT_EQ(Seen[Index].CpuInfoHob, Seen[0].CpuInfoHob);
  }
}

// A list bounded by its handoff HOB may end a few bytes after its last HOB. Fewer bytes
// than a header are not read: the list lies in a heap block of exactly its size, where
// AddressSanitizer reports a read past it.
TEST(HobWalk, FewerBytesThanAHeaderBeforeTheEndAreNotRead) {
  const EFI_GUID Present = {0x0C0FFEE1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID Absent = {0x0C0FFEE2, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (int64_t Left = 1; Left < (int64_t)sizeof(EFI_HOB_GENERIC_HEADER); Left++) {
    SCOPED_TRACE(std::to_string(Left) + " bytes left");
    host::HobListBuilder Hobs;
    Hobs.WithHandoff(Left).AddGuidHob(Present, {0x5A});
    // The list ends Left bytes into where its end-of-list HOB would be.
    std::vector<uint8_t> Bytes = Hobs.Build();
    Bytes.resize(Bytes.size() - sizeof(EFI_HOB_GENERIC_HEADER) + (size_t)Left);
    std::unique_ptr<uint8_t[]> List(new uint8_t[Bytes.size()]);
    std::memcpy(List.get(), Bytes.data(), Bytes.size());
    Hobs.Relocate(List.get());
    auto *Hob = static_cast<uint8_t *>(FindGuidHobInList(List.get(), &Present));
    ASSERT_NE(Hob, nullptr);
    EXPECT_EQ(Hob[sizeof(EFI_HOB_GUID_TYPE)], 0x5A);
    EXPECT_EQ(FindGuidHobInList(List.get(), &Absent), nullptr);
  }
}

// Identification reads and writes the record pointer at data offset 80; a CPU
// information HOB too short to hold it is missing, and every query is FALSE.
TEST(HobLength, ACpuInformationHobTooShortForTheRecordPointerIsTreatedAsMissing) {
  struct Case {
    const char *Name;
    size_t DataSize;
    bool Kept;
  };
  const Case Cases[] = {{"data of exactly the 88 bytes read", 88, true},
                        {"one byte less", 87, false},
                        {"a 24-byte GUID HOB with no data", 0, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    std::vector<uint8_t> Data = *Fw.Hobs().Find(gCpuInfoHobGuid);
    ASSERT_EQ(Data.size(), 88u);
    Data.resize(C.DataSize);
    Fw.Hobs().Remove(gCpuInfoHobGuid);
    AddExactGuidHob(Fw.Hobs(), gCpuInfoHobGuid, Data);
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(mCpuInfoHob != nullptr, C.Kept);
    // The sample processor is type 6.
    EXPECT_EQ(IsCpuTypeAndRevision(6, CPU_REVISION_ANY), C.Kept ? TRUE : FALSE);
  }
}

// A GUID HOB too short for its name has none: its 8 body bytes and the next HOB's header
// together must not be read as a name. Here they would spell the wanted GUID exactly.
TEST(HobWalk, AGuidHobShorterThanItsNameIsNeverMatched) {
  // Data4 of this name is the header of a 24-byte GUID HOB: type 4, length 0x18.
  const EFI_GUID Wanted = {0x5EEDF00D, 0x1357, 0x2468, {0x04, 0x00, 0x18, 0x00, 0, 0, 0, 0}};
  const EFI_GUID Other = {0x5EEDF00E, 0x1357, 0x2468, {9, 9, 9, 9, 9, 9, 9, 9}};
  std::vector<uint8_t> FirstHalf = host::BytesOf(Wanted);
  FirstHalf.resize(8);
  host::HobListBuilder Hobs;
  Hobs.WithoutHandoff()
      .AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GENERIC_HEADER) + 8, FirstHalf)
      .AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), host::BytesOf(Other));
  std::vector<uint8_t> Bytes = Hobs.Build();
  // The layout the case depends on: the second header is the name's Data4.
  ASSERT_EQ(std::memcmp(Bytes.data() + 16, Wanted.Data4, 8), 0);
  EXPECT_EQ(FindGuidHobInList(Bytes.data(), &Wanted), nullptr);
  EXPECT_EQ(FindGuidHobInList(Bytes.data(), &Other), Bytes.data() + 16);
}

// Only the handoff information HOB names where the list ends. A list that starts with
// another HOB of 56 bytes or more, whose bytes 48 to 55 (where the handoff HOB keeps
// EfiEndOfHobList) hold an address within the list, takes no end from it: the HOB after
// it is found.
TEST(HobWalk, AnAddressInTheFirstHobOfAListWithoutHandoffBoundsNothing) {
  constexpr size_t kEndField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  static_assert(kEndField == 48, "EfiEndOfHobList lies at bytes 48 to 55");
  const EFI_GUID Wanted = {0x0C0FFEE3, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID Other = {0x0C0FFEE4, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char *Name;
    uint16_t Type;
    uint16_t Length;    // of the first HOB
    int64_t FromWanted; // the address in its bytes 48 to 55, from the wanted HOB's start
  };
  const Case Cases[] = {
      {"an unused HOB of 56 bytes naming the wanted HOB's start", EFI_HOB_TYPE_UNUSED, 56, 0},
      {"a GUID HOB of 56 bytes naming the wanted HOB's start", EFI_HOB_TYPE_GUID_EXTENSION, 56, 0},
      {"a HOB of type 2 of 56 bytes naming an address inside the wanted HOB", 2, 56, 8},
      {"a HOB of type 3 of 64 bytes naming the wanted HOB's start", 3, 64, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::HobListBuilder Hobs;
    std::vector<uint8_t> Body(C.Length - sizeof(EFI_HOB_GENERIC_HEADER), 0);
    if (C.Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      std::memcpy(Body.data(), &Other, sizeof(Other));
    }
    Hobs.WithoutHandoff().AddRawHob(C.Type, C.Length, Body).AddGuidHob(Wanted, {0x5A});
    const std::vector<uint8_t> Bytes = Hobs.Build();
    std::unique_ptr<uint8_t[]> List(new uint8_t[Bytes.size()]);
    std::memcpy(List.get(), Bytes.data(), Bytes.size());
    uint8_t *WantedHob = List.get() + C.Length;
    const uint64_t Named = (uint64_t)(uintptr_t)WantedHob + (uint64_t)C.FromWanted;
    std::memcpy(List.get() + kEndField, &Named, sizeof(Named));
    EXPECT_EQ(FindGuidHobInList(List.get(), &Wanted), WantedHob);
    EXPECT_EQ(FindGuidHobInList(List.get(), &Other),
              C.Type == EFI_HOB_TYPE_GUID_EXTENSION ? List.get() : nullptr);
  }
}
