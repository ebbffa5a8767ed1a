// The four operations of the platform service protocol, on a loaded driver.
#include <gtest/gtest.h>

#include <cstring>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"

using host::FirmwareModel;

namespace {

// Runs the platform service's operations against a driver loaded into a modelled firmware.
// GoogleTest builds a new fixture, and so a new model, for every test; Load starts the driver
// there and fetches its interface by GUID. The tests then change HOBs, PCD strings, the Setup
// variable or the backend in that same model, call the service, and check both the output and the
// model's logs of calls and token reads. Inside a test the state carries over from one loop pass
// to the next, so loops set their input again and clear the logs they count in.
class PlatformServiceTest : public ::testing::Test {
protected:
  // A failed entry status is recorded but does not end the test: the function returns a value, and
  // GoogleTest's fatal ASSERT macros can be used only where a plain return compiles.
  PLATFORM_SERVICE_PROTOCOL *Load() {
    auto Driver = fw.LoadDriver();
    EXPECT_STATUS(Driver.EntryStatus, EFI_SUCCESS);
    return static_cast<PLATFORM_SERVICE_PROTOCOL *>(fw.FindProtocol(gPlatformServiceProtocolGuid));
  }
  FirmwareModel fw;
};

} // namespace

TEST_F(PlatformServiceTest, PlatformInfoIsFilledFromTheHobAndTheBackend) {
  auto *Service = Load();
  PLATFORM_INFO Info;
  // The pattern marks bytes that the call does not write; the check of NotWritten below depends on
  // it.
  std::memset(&Info, 0xCC, sizeof(Info));
  ASSERT_STATUS(Service->GetPlatformInfo(&Info), EFI_SUCCESS);

  auto Hob = host::sample::PlatformInfoHobData();
  PLATFORM_INFO_HOB Source;
  std::memcpy(&Source, Hob.data(), sizeof(Source));
  // Copied into locals because EXPECT_EQ takes its arguments by reference, and a reference to a
  // field needs that field to be aligned for its type.
  UINT16 InfoWord = Info.InfoWord, SourceWord = Source.InfoWord;
  UINT32 InfoDword = Info.InfoDword, SourceDword = Source.InfoDword;
  EXPECT_EQ(InfoWord, SourceWord);
  EXPECT_EQ(0, std::memcmp(Info.FirstBlock, Source.FirstBlock, 10));
  EXPECT_EQ(0, std::memcmp(Info.SecondBlock, Source.SecondBlock, 10));
  EXPECT_EQ(Info.InfoByte, Source.InfoByte);
  EXPECT_EQ(InfoDword, SourceDword);
  EXPECT_EQ(Info.NotWritten, 0xCC) << "byte 42 is not written";

  // Backend slot 2 got the record's SecondBlock and BackendOutput.
  EXPECT_EQ(fw.Backend.FillCalls, 1);
  // FirstBlock starts at byte 2 and is 10 bytes long, so SecondBlock is at 12 and BackendOutput at
  // 22. Comparing addresses shows that the backend was handed places in the caller's own record,
  // not in a temporary one.
  EXPECT_EQ(fw.Backend.SecondBlock, (uint8_t *)&Info + 12);
  EXPECT_EQ(fw.Backend.BackendOutput, (uint8_t *)&Info + 22);
  // The blocks went through the boot services' CopyMem, SecondBlock first.
  std::vector<uint64_t> Destinations;
  for (const auto &C : fw.Calls) {
    if (C.Service == "CopyMem") {
      Destinations.push_back(C.Arg0);
    }
  }
  // Comparing the whole list checks order and number together: a third CopyMem, or FirstBlock
  // copied first, fails here.
  EXPECT_EQ(Destinations, (std::vector<uint64_t>{(uint64_t)&Info + 12, (uint64_t)&Info + 2}));
}

TEST_F(PlatformServiceTest, PlatformInfoWithoutHobOrHobListLeavesTheRecordUntouched) {
  auto *Service = Load();
  // The passes build on each other. The first takes out just the platform information HOB; the
  // second then removes the configuration table that leads to the list.
  for (bool RemoveList : {false, true}) {
    SCOPED_TRACE(RemoveList ? "no HOB list" : "no platform information HOB");
    if (RemoveList) {
      fw.RemoveConfigurationTable(gHobListGuid);
    } else {
      fw.Hobs().Remove(gPlatformInfoHobGuid);
      fw.InstallHobList();
    }
    PLATFORM_INFO Info, Before;
    // A non-zero pattern, so that clearing the record would show up just as filling it would.
    std::memset(&Info, 0x3C, sizeof(Info));
    Before = Info;
    // The status is EFI_SUCCESS although nothing was filled, so a caller cannot tell from it
    // whether the record holds data.
    EXPECT_STATUS(Service->GetPlatformInfo(&Info), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&Info, &Before, sizeof(Info)));
    EXPECT_EQ(fw.Backend.FillCalls, 0);
  }
}

TEST_F(PlatformServiceTest, ForwardRequestPassesTheFirstThirdAndFourthArguments) {
  auto *Service = Load();
  int A, B, C, D;
  // The backend fails with EFI_DEVICE_ERROR and the service still answers EFI_SUCCESS: the
  // backend's status does not reach the caller.
  fw.Backend.RequestStatus = EFI_DEVICE_ERROR;
  EXPECT_STATUS(Service->ForwardRequest(&A, &B, &C, &D), EFI_SUCCESS);
  EXPECT_EQ(fw.Backend.RequestCalls, 1);
  EXPECT_EQ(fw.Backend.RequestArgs[0], &A);
  EXPECT_EQ(fw.Backend.RequestArgs[2], &C);
  EXPECT_EQ(fw.Backend.RequestArgs[3], &D);
}

TEST_F(PlatformServiceTest, ForwardRequestWithoutBackendSlotCallsNothing) {
  auto *Service = Load();
  // The slot is emptied after the driver has loaded, so the test also shows that the slot is
  // looked at when the call is made and not kept from start-up.
  static_cast<PLATFORM_BACKEND_PROTOCOL *>(fw.BackendInterface)->Request = nullptr;
  EXPECT_STATUS(Service->ForwardRequest(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.Backend.RequestCalls, 0);
}

TEST_F(PlatformServiceTest, PlatformStringsAreCheckedAgainstThePlaceholderExactly) {
  auto *Service = Load();
  // SecondReads is how often the second token may be read: 0 when the first string already decides
  // the answer, otherwise 1.
  struct Case {
    std::u16string First;
    std::u16string Second;
    EFI_STATUS Expected;
    int SecondReads;
  };
  const std::u16string Placeholder = u"To be filled by O.E.M.";
  // Just the exact 22 characters are refused. The same text with 21 or 23 characters, or in lower
  // case, passes, and so does an empty string; an empty first string still leads on to the second.
  const Case Cases[] = {
      {u"Board", u"SN-1", EFI_SUCCESS, 1},
      {Placeholder, u"SN-1", EFI_INVALID_PARAMETER, 0}, // 271 not read
      {u"Board", Placeholder, EFI_INVALID_PARAMETER, 1},
      {u"To be filled by O.E.M", u"x", EFI_SUCCESS, 1},   // one character less
      {u"To be filled by O.E.M..", u"x", EFI_SUCCESS, 1}, // one character more
      {u"to be filled by o.e.m.", u"x", EFI_SUCCESS, 1},  // other case
      {u"", u"x", EFI_SUCCESS, 1},
      {u"", Placeholder, EFI_INVALID_PARAMETER, 1},
  };
  for (const auto &C : Cases) {
    fw.SetPcdString(PCD_TOKEN_PLATFORM_STRING_1, C.First);
    fw.SetPcdString(PCD_TOKEN_PLATFORM_STRING_2, C.Second);
    // Cleared after the strings are set and right before the call, so the counts belong to this
    // case alone. A token that was not read counts as 0.
    fw.PcdGets.clear();
    EXPECT_EQ(Service->CheckPlatformStrings(), C.Expected);
    EXPECT_EQ(fw.PcdGets[PCD_TOKEN_PLATFORM_STRING_1], 1);
    EXPECT_EQ(fw.PcdGets[PCD_TOKEN_PLATFORM_STRING_2], C.SecondReads);
  }
}

// The result is the argument's character minus the placeholder's at the first place they differ,
// with the terminating zero taking part. An empty string gives 0 - 'T' = -84, one missing
// character gives 0 - '.' = -46, and an extra '!' gives 33 - 0 = 33.
TEST(ComparePlaceholder, GivesTheSignedDifferenceAtTheFirstMismatch) {
  EXPECT_EQ(ComparePlaceholder(u"To be filled by O.E.M."), 0);
  EXPECT_EQ(ComparePlaceholder(u""), -(INT64)u'T');
  EXPECT_EQ(ComparePlaceholder(u"To be filled by O.E.M"), -(INT64)u'.');
  EXPECT_EQ(ComparePlaceholder(u"To be filled by O.E.M.!"), (INT64)u'!');
  // Characters count as unsigned 16-bit values: 65535 - 84 = 65451. Read as signed, 0xFFFF would
  // be -1 and the result -85.
  EXPECT_EQ(ComparePlaceholder(u"\xFFFF"), 0xFFFF - (INT64)u'T');
}

TEST_F(PlatformServiceTest, SetupColorsMapBytesEightAndNineThroughThePalette) {
  auto *Service = Load();
  // Reserved starts with a different value in each pixel, because the service sets the three
  // colour channels and must leave this byte as it was.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = {1, 2, 3, 0x44}, Second = {5, 6, 7, 0x88};
  ASSERT_STATUS(Service->GetSetupColors(nullptr, &First, &Second), EFI_SUCCESS);
  // Blue 0x98 with no green or red is palette entry 1, and three times 0xFF is entry 15, as the
  // table in the next test shows.
  EXPECT_EQ(First.Blue, 0x98);
  EXPECT_EQ(First.Green, 0x00);
  EXPECT_EQ(First.Red, 0x00);
  EXPECT_EQ(First.Reserved, 0x44);
  EXPECT_EQ(Second.Blue, 0xFF);
  EXPECT_EQ(Second.Green, 0xFF);
  EXPECT_EQ(Second.Red, 0xFF);
  EXPECT_EQ(Second.Reserved, 0x88);
}

TEST_F(PlatformServiceTest, EveryColourNumberGivesItsPaletteEntry) {
  // The UEFI text colours, typed from the table.
  const uint8_t Expected[16][3] = {
      {0x00, 0x00, 0x00}, {0x98, 0x00, 0x00}, {0x00, 0x98, 0x00}, {0x98, 0x98, 0x00},
      {0x00, 0x00, 0x98}, {0x98, 0x00, 0x98}, {0x00, 0x40, 0x80}, {0x98, 0x98, 0x98},
      {0x10, 0x10, 0x10}, {0xFF, 0x10, 0x10}, {0x10, 0xFF, 0x10}, {0xFF, 0xFF, 0xE0},
      {0x10, 0x10, 0xFF}, {0xF0, 0x10, 0xFF}, {0x10, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}};
  auto *Service = Load();
  // The two bytes run in opposite directions. Their sum is 15, so they are never equal, and a
  // mix-up of bytes 8 and 9 shows in every pass: Number 1 expects entry 1 for First and entry 14
  // for Second.
  for (int Number = 0; Number < 16; Number++) {
    SCOPED_TRACE(Number);
    auto Setup = host::sample::SetupVariable();
    Setup[8] = (uint8_t)Number;
    Setup[9] = (uint8_t)(15 - Number);
    fw.SetVariable(u"Setup", mSetupVariableGuid, Setup);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL First{}, Second{};
    ASSERT_STATUS(Service->GetSetupColors(nullptr, &First, &Second), EFI_SUCCESS);
    EXPECT_EQ(First.Blue, Expected[Number][0]);
    EXPECT_EQ(First.Green, Expected[Number][1]);
    EXPECT_EQ(First.Red, Expected[Number][2]);
    EXPECT_EQ(Second.Blue, Expected[15 - Number][0]);
    EXPECT_EQ(Second.Green, Expected[15 - Number][1]);
    EXPECT_EQ(Second.Red, Expected[15 - Number][2]);
  }
}

TEST_F(PlatformServiceTest, SetupColorsFailuresWriteNothing) {
  // BufferFreed tells on which side of the allocation the failure lies. Once the buffer exists,
  // exactly one FreePool must follow, whatever went wrong.
  struct Case {
    const char *Name;
    std::function<void(FirmwareModel &)> Arrange;
    EFI_STATUS Expected;
    bool BufferFreed;
  };
  const Case Cases[] = {
      {"no variable", [](FirmwareModel &F) { F.RemoveVariable(u"Setup", mSetupVariableGuid); },
       EFI_NOT_FOUND, false},
      {"first read fails",
       [](FirmwareModel &F) {
         F.InjectFailure = [](const std::string &S) {
           return S == "GetVariable" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
         };
       },
       EFI_DEVICE_ERROR, false},
      {"allocation fails",
       [](FirmwareModel &F) {
         F.InjectFailure = [](const std::string &S) {
           return S == "AllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
         };
       },
       EFI_OUT_OF_RESOURCES, false},
      {"second read fails",
       [](FirmwareModel &F) {
         // The counter is shared because the hook outlives this lambda and may be copied. The &&
         // advances it for GetVariable alone, so the allocation between the two reads does not
         // count.
         auto Reads = std::make_shared<int>(0);
         F.InjectFailure = [Reads](const std::string &S) {
           return S == "GetVariable" && ++*Reads == 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
         };
       },
       EFI_DEVICE_ERROR, true},
      // Too short to hold byte 9: an error, not a read past the variable.
      {"variable of 9 bytes",
       [](FirmwareModel &F) {
         // Nine bytes are indices 0 to 8. Both reads succeed, and it is the size check afterwards
         // that refuses, so the buffer has to be freed.
         F.SetVariable(u"Setup", mSetupVariableGuid, std::vector<uint8_t>(9, 1));
       },
       EFI_BAD_BUFFER_SIZE, true},
      // A second read that succeeds but reports more than the buffer it was given: what
      // lies past the buffer is not the variable's.
      {"second read reports one byte more than its buffer",
       [](FirmwareModel &F) {
         auto Reads = std::make_shared<int>(0);
         F.GetVariableHook = [Reads](EFI_STATUS &Status, UINTN GivenSize, UINTN *DataSize, VOID *) {
           if (++*Reads == 2 && Status == EFI_SUCCESS) {
             *DataSize = GivenSize + 1;
           }
         };
       },
       EFI_BAD_BUFFER_SIZE, true},
      // A size query that answers EFI_SUCCESS (no buffer was given, so no data came): only
      // EFI_BUFFER_TOO_SMALL goes on to the read, anything else is handed back.
      {"first read answers EFI_SUCCESS",
       [](FirmwareModel &F) {
         auto Reads = std::make_shared<int>(0);
         F.GetVariableHook = [Reads](EFI_STATUS &Status, UINTN, UINTN *, VOID *) {
           // The size query is the one altered. The caller gets EFI_SUCCESS with both pixels
           // unchanged, and no buffer was allocated.
           if (++*Reads == 1) {
             Status = EFI_SUCCESS;
           }
         };
       },
       EFI_SUCCESS, false},
  };
  // Loaded before the first hook is set, so that no injected failure meets the driver's entry
  // point.
  auto *Service = Load();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Undoes the previous case: the variable may have been removed or shortened, and its hooks
    // would still be active.
    fw.SetVariable(u"Setup", mSetupVariableGuid, host::sample::SetupVariable());
    fw.InjectFailure = nullptr;
    fw.GetVariableHook = nullptr;
    C.Arrange(fw);
    fw.Calls.clear();
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = {1, 2, 3, 4}, Second = {5, 6, 7, 8};
    EXPECT_EQ(Service->GetSetupColors(nullptr, &First, &Second), C.Expected);
    EXPECT_EQ(First.Blue, 1);
    EXPECT_EQ(First.Red, 3);
    EXPECT_EQ(Second.Green, 6);
    EXPECT_EQ(fw.CallCount("FreePool"), C.BufferFreed ? 1 : 0);
  }
  fw.InjectFailure = nullptr;
  fw.GetVariableHook = nullptr;
}

TEST_F(PlatformServiceTest, SetupColourNumbersPastThePaletteLeaveTheirPixel) {
  auto *Service = Load();
  auto Setup = host::sample::SetupVariable();
  // 16 is the first number past the palette's 16 entries. Each pixel is judged by itself: First
  // keeps its values, while Second gets entry 2, green 0x98, and the status stays EFI_SUCCESS.
  Setup[8] = 16;
  Setup[9] = 2;
  fw.SetVariable(u"Setup", mSetupVariableGuid, Setup);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = {1, 2, 3, 4}, Second = {5, 6, 7, 8};
  EXPECT_STATUS(Service->GetSetupColors(nullptr, &First, &Second), EFI_SUCCESS);
  EXPECT_EQ(First.Blue, 1);
  EXPECT_EQ(First.Green, 2);
  EXPECT_EQ(First.Red, 3);
  EXPECT_EQ(Second.Green, 0x98);
}

TEST_F(PlatformServiceTest, SetupBufferIsClearedAndFreedAfterARead) {
  auto *Service = Load();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First{}, Second{};
  fw.Calls.clear();
  ASSERT_STATUS(Service->GetSetupColors(nullptr, &First, &Second), EFI_SUCCESS);
  // Sizes: first read asks with 0 and no buffer, the second with the reported size.
  std::vector<const host::ServiceCall *> Reads;
  for (const auto &C : fw.Calls) {
    if (C.Service == "GetVariable") {
      // These pointers lead into fw.Calls, so no further service call may be logged until the
      // checks below are done.
      Reads.push_back(&C);
    }
  }
  ASSERT_EQ(Reads.size(), 2u);
  // Arg1 of a logged GetVariable is the buffer's address, which is why it can be compared with the
  // pointer given to FreePool below.
  EXPECT_EQ(Reads[0]->Arg1, 0u);
  EXPECT_STATUS(Reads[0]->Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_NE(Reads[1]->Arg1, 0u);
  EXPECT_EQ(fw.CallCount("FreePool"), 1);
  for (const auto &C : fw.Calls) {
    if (C.Service == "FreePool") {
      EXPECT_EQ(C.Arg0, Reads[1]->Arg1) << "the buffer of the second read is freed";
      EXPECT_EQ(C.Arg1, 1u) << "and was all zero when it was freed";
      EXPECT_EQ(fw.FindAllocation(C.Arg0), nullptr);
    }
  }
}
