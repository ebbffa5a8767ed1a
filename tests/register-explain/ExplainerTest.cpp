// The explainer against the engine itself: for every filled slot and every address type on
// the sample board, the flat address and status the tool prints equal what the routine
// tables answer; and the tool's names cover every handler and routine the tables hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../../tools/register-explain/Explainer.h"
#include "RunTool.h"

namespace {

using explain::Json;

Json RunToolJson(const std::string &Arguments) {
  return Json::parse(RunTool(Arguments + " --json"));
}

REGISTER_ADDRESS BytesOf(const std::string &Text) {
  REGISTER_ADDRESS Record{};
  auto *Bytes = reinterpret_cast<uint8_t *>(&Record);
  for (size_t Index = 0; Index < sizeof(Record); Index++) {
    Bytes[Index] = (uint8_t)std::stoul(Text.substr(3 * Index, 2), nullptr, 16);
  }
  return Record;
}

// What the tool printed for each record, checked against the engine on a fresh sample board.
void ExpectEngineAnswers(const Json &Output, const std::string &Arguments) {
  host::FirmwareModel Fw;
  ASSERT_EQ(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_FALSE(Output["records"].empty()) << Arguments;
  for (const auto &Item : Output["records"]) {
    REGISTER_ADDRESS Record = BytesOf(Item["record"]["bytes"].get<std::string>());
    uint64_t Flat = 0;
    EFI_STATUS Status =
        mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(Record.Attributes)](&Record, &Flat);
    const Json &Answer = Item["answer"];
    EXPECT_EQ(Answer["status"].get<std::string>(), StatusName(Status))
        << Arguments << ": " << Item["record"]["text"];
    EXPECT_EQ(std::stoull(Answer["flatAddress"].get<std::string>(), nullptr, 16), Flat)
        << Arguments << ": " << Item["record"]["text"];
  }
}

TEST(RegisterExplain, EveryFilledSlotGivesTheEnginesFlatAddressAndStatus) {
  for (const char *Place : {"--socket 0 --instance 0", "--socket 1 --instance 0",
                            "--socket 1 --instance 3", "--socket 0 --instance 7 --mode 1",
                            "--socket 1 --instance 251", "--socket 4 --instance 0"}) {
    std::string Arguments = std::string("--all ") + Place;
    ExpectEngineAnswers(RunToolJson(Arguments), Arguments);
  }
}

TEST(RegisterExplain, EveryAddressTypeGivesTheEnginesFlatAddressAndStatus) {
  const std::string Csv = std::string(REGISTER_EXPLAIN_TEST_DIR) + "/records/every-type.csv";
  ExpectEngineAnswers(RunToolJson("--csv " + Csv), Csv);
}

TEST(RegisterExplain, NamesCoverEveryHandlerAndRoutineOfTheTables) {
  for (int Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (int Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      if (mBoxHandlerTable[Box][Block] != nullptr) {
        EXPECT_NE(explain::HandlerName(mBoxHandlerTable[Box][Block]), nullptr)
            << Box << "/" << Block;
      }
    }
  }
  for (int Type = 0; Type < AddressTypeMaximum; Type++) {
    EXPECT_NE(explain::RoutineName((const void *)mAddressTranslateTable[Type]), nullptr) << Type;
    EXPECT_NE(explain::RoutineName((const void *)mRegisterReadTable[Type]), nullptr) << Type;
    EXPECT_NE(explain::RoutineName((const void *)mRegisterWriteTable[Type]), nullptr) << Type;
  }
}

} // namespace
