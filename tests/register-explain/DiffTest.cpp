// Two boards side by side against two runs: a random board and a copy with a few values
// changed; --diff must list exactly the values changed, and exactly the records whose
// answers differ between one run of every socket's --all on each board, with exactly the
// parts that differ and their two values, and name for each record values among those
// changed, among them every changed value one of its two answers names as the source of a
// part of its address.
//
// EXPLAIN_BOARDS (default 1 here) and EXPLAIN_SEED choose the boards.
#include <gtest/gtest.h>

#include <fstream>

#include "RandomBoards.h"
#include "RunTool.h"

namespace {

using namespace explain_test;

// The parts of an answer that --diff compares, by the names it gives them.
std::map<std::string, std::string> Parts(const Json &Item) {
  if (Item.contains("refused")) {
    return {{"answer", "refused"}};
  }
  const Json &A = Item["answer"];
  std::map<std::string, std::string> P = {
      {"route", A["route"].dump()},
      {"status", A["status"].get<std::string>()},
      {"flat address", A["flatAddress"].get<std::string>()},
      {"record after", Item["recordAfter"]["bytes"].get<std::string>()},
      {"decoded", A["decodedText"].get<std::string>()},
      {"composition", A.contains("composition") ? A["composition"]["text"].get<std::string>() : ""},
      {"input bits", A["inputBits"].dump()},
      {"accesses", A["accesses"].dump()},
      {"identification", A["identification"].dump()}};
  return P;
}

std::set<std::string> Named(const Json &Item) {
  std::set<std::string> Fields;
  if (Item.contains("answer") && Item["answer"].contains("composition")) {
    for (const Json &Part : Item["answer"]["composition"]["parts"]) {
      if (Part.contains("field")) {
        Fields.insert(Part["field"].get<std::string>());
      }
    }
  }
  return Fields;
}

TEST(RegisterExplainDiff, TheDiffIsWhatTwoRunsOfEverySocketAnswerDifferently) {
  for (uint64_t Board = 0;
       Board < EnvNumber("EXPLAIN_BOARDS", 1) && !::testing::Test::HasFatalFailure(); Board++) {
    uint64_t Seed = FirstSeed() + Board;
    PreparedBoard P;
    Prepare(Seed, 0, "diff", P);
    // B: A with a segment base, a BAR entry, a bus number, an uncore bus and a die category
    // changed. The segment base's bit 20 is under bus bit 0: where a bus has it, the
    // address stays and only the words and the provenance change.
    Generator G(Seed * 7 + 1);
    Json Other = P.Plan.Description;
    Json &Map = Other["AddressMap"];
    uint64_t Segment = HexOf(Map["SegmentMmcfgBase"][1]) ^ 0x00100000ULL;
    Map["SegmentMmcfgBase"][1] = explain::Hex(Segment);
    uint32_t Bar = (uint32_t)HexOf(Map["BarBase"][0][3]) ^ 0x00400000U;
    Map["BarBase"][0][3] = explain::Hex(Bar);
    unsigned Bus = (Map["BusNumber"][2][8].get<unsigned>() + 1 + (unsigned)G.Below(200)) & 0xFF;
    Map["BusNumber"][2][8] = Bus;
    unsigned Uncore = (Map["UncoreBus"][3].get<unsigned>() + 0x40) & 0xFF;
    Map["UncoreBus"][3] = Uncore;
    unsigned Category = (Other["Sockets"][1]["DieCategory"].get<unsigned>() + 1) % 4;
    Other["Sockets"][1]["DieCategory"] = Category;
    const std::string Second = (P.Dir / "other.json").string();
    std::ofstream(Second) << Other.dump(1);

    std::string Every;
    for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      Every += " --all --socket " + std::to_string(Socket);
    }
    Json RunA = Json::parse(RunTool("--platform " + P.Board + Every + " --json"));
    Json RunB = Json::parse(RunTool("--platform " + Second + Every + " --json"));
    Json Diff = Json::parse(RunTool("--diff " + P.Board + " " + Second + " --json"));
    const std::string Where = "seed " + std::to_string(Seed);

    std::set<std::string> Changed;
    for (const Json &C : Diff["changed"]) {
      Changed.insert(C["field"].get<std::string>());
      EXPECT_NE(C["a"], C["b"]) << Where << ": " << C.dump();
    }
    EXPECT_EQ(Changed,
              (std::set<std::string>{"SegmentMmcfgBase[1]", "BarBase[0][3]", "BusNumber[2][8]",
                                     "UncoreBus[3]", "Sockets[1].DieCategory"}))
        << Where << ": the values that differ";
    ASSERT_EQ(RunA["records"].size(), RunB["records"].size());
    ASSERT_EQ(HexOf(Diff["records"]), RunA["records"].size()) << Where;
    std::map<size_t, const Json *> Listed;
    for (const Json &D : Diff["differing"]) {
      Listed[HexOf(D["number"])] = &D;
    }
    for (size_t Index = 0; Index < RunA["records"].size(); Index++) {
      const Json &A = RunA["records"][Index], &B = RunB["records"][Index];
      const std::string At = Where + " record " + std::to_string(Index + 1) + " (" +
                             A["record"]["text"].get<std::string>() + ")";
      ASSERT_EQ(A["record"]["bytes"], B["record"]["bytes"]) << At;
      std::map<std::string, std::string> InA = Parts(A), InB = Parts(B);
      std::set<std::string> Differing;
      for (const auto &[Part, Value] : InA) {
        if (InB.count(Part) == 0 || InB[Part] != Value) {
          Differing.insert(Part);
        }
      }
      auto It = Listed.find(Index + 1);
      if (Differing.empty()) {
        EXPECT_TRUE(It == Listed.end()) << At << ": listed, but both runs answer it alike";
        continue;
      }
      ASSERT_TRUE(It != Listed.end())
          << At << ": the runs differ in " << *Differing.begin() << ", not listed";
      const Json &D = *It->second;
      EXPECT_EQ(D["record"]["bytes"], A["record"]["bytes"]) << At;
      std::set<std::string> Said;
      for (const Json &Part : D["differences"]) {
        std::string Name = Part["field"].get<std::string>();
        Said.insert(Name);
        for (const auto &[Text, Value] : std::map<std::string, std::string>{
                 {"status", ""}, {"flat address", ""}, {"decoded", ""}, {"composition", ""}}) {
          if (Name == Text) {
            EXPECT_EQ(Part["a"].get<std::string>(), InA[Name]) << At << ": " << Name << " on A";
            EXPECT_EQ(Part["b"].get<std::string>(), InB[Name]) << At << ": " << Name << " on B";
          }
        }
      }
      EXPECT_EQ(Said, Differing) << At << ": the parts that differ";
      std::set<std::string> Fields;
      for (const Json &F : D["fields"]) {
        Fields.insert(F.get<std::string>());
        EXPECT_EQ(Changed.count(F.get<std::string>()), 1U) << At << ": " << F << " did not change";
      }
      EXPECT_FALSE(Fields.empty()) << At << ": no changed value named";
      for (const std::string &F : Named(A)) {
        if (Changed.count(F) != 0) {
          EXPECT_EQ(Fields.count(F), 1U) << At << ": the answer on A names " << F;
        }
      }
      for (const std::string &F : Named(B)) {
        if (Changed.count(F) != 0) {
          EXPECT_EQ(Fields.count(F), 1U) << At << ": the answer on B names " << F;
        }
      }
      Listed.erase(It);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    EXPECT_TRUE(Listed.empty()) << Where << ": " << Listed.size() << " records listed that are not";
  }
}

} // namespace
