// Answers on descriptions that leave values out, against the engine on a board of the
// test's own: the sample values an answer is said to use each change the engine's answer
// when changed (every bit flipped, or the low bit of each byte), alone or with the others
// (with every left-out value changed, leaving it out gives another answer), and all the
// left-out values it is not said to use, changed at once, change nothing; without
// --sample-defaults exactly the records that use one are refused, and the run exits 3;
// a socket whose bit of SocketPresentMask is clear is said to be absent, and only then.
//
// EXPLAIN_BOARDS (default 1 here) and EXPLAIN_SEED choose the boards; EXPLAIN_RECORDS (default
// 150 here) the records of each.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <type_traits>

#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "RandomBoards.h"
#include "RunTool.h"

namespace {

using namespace explain_test;

// A value the description leaves out: by the name the explainer gives it, and its bytes.
struct LeftOut {
  enum Kind { Map, Region2, Token, Index } Where;
  std::string Name;
  size_t Offset = 0, Size = 0;
};

struct MapShape {
  const char *Name;
  size_t Offset, Element, Sockets, Count;
};

#define SHAPE(Field, Sockets, Count)                                                               \
  {                                                                                                \
#Field, offsetof(ADDRESS_MAP_DATA, Field),                                                     \
        sizeof(std::remove_all_extents_t <decltype(ADDRESS_MAP_DATA::Field)>), Sockets, Count      \
  }
const MapShape kShapes[] = {SHAPE(BusNumber, 4, 14),
                            SHAPE(DeviceConfigAddress, 4, 12),
                            SHAPE(SocketBusBase, 4, 1),
                            SHAPE(UncoreBus, 4, 1),
                            SHAPE(ConsecutiveDeviceCount, 1, 1),
                            SHAPE(MmcfgBase, 1, 1),
                            SHAPE(SegmentMmcfgBase, 4, 1),
                            SHAPE(SubunitsPerBar, 1, 1),
                            SHAPE(BarBase, 4, 11),
                            SHAPE(SidebandPortCache, 4, 1),
                            SHAPE(UpperHalfEnable, 1, 1),
                            SHAPE(ExtendedUnitLayout, 1, 1),
                            SHAPE(SecondaryBusMode, 4, 1),
                            SHAPE(WindowBase, 4, 1),
                            SHAPE(PagedInstanceCount, 1, 1),
                            SHAPE(PrimarySocket, 1, 1)};
#undef SHAPE

void LeaveOutMap(const MapShape &F, size_t FirstSocket, std::vector<LeftOut> &Out) {
  for (size_t Socket = FirstSocket; Socket < F.Sockets; Socket++) {
    for (size_t Index = 0; Index < F.Count; Index++) {
      std::string Name = std::string(F.Name) +
                         (F.Sockets > 1 ? "[" + std::to_string(Socket) + "]" : "") +
                         (F.Count > 1 ? "[" + std::to_string(Index) + "]" : "");
      Out.push_back(
          {LeftOut::Map, Name, F.Offset + (Socket * F.Count + Index) * F.Element, F.Element});
    }
  }
}

void LeaveOutDie(size_t Socket, const char *Field, std::vector<LeftOut> &Out) {
  static const std::pair<const char *, size_t> kDie[] = {
      {"DieCategoryValid", SOCKET_DIE_CATEGORY_VALID_OFFSET},
      {"DieCategory", SOCKET_DIE_CATEGORY_OFFSET},
      {"DieSubcategory", SOCKET_DIE_SUBCATEGORY_OFFSET}};
  const std::string Of = "Sockets[" + std::to_string(Socket) + "].";
  size_t Base = Socket * SOCKET_DIE_RECORD_SIZE;
  for (const auto &[Name, Offset] : kDie) {
    if (Field == nullptr || std::string(Field) == Name) {
      Out.push_back({LeftOut::Region2, Of + Name, Base + Offset, 1});
    }
  }
  for (size_t Index = 0; Field == nullptr && Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
    Out.push_back({LeftOut::Region2, Of + "InstanceId[" + std::to_string(Index) + "]",
                   Base + SOCKET_DIE_INSTANCE_ID_OFFSET + Index * SOCKET_DIE_INSTANCE_ID_STRIDE,
                   1});
  }
}

// A complete random description with parts taken out: whole map fields, the later sockets of
// per-socket fields, the later sockets' die data and a field of socket 0's, and perhaps the
// present mask, PCD token 22 and the index tables.
std::vector<LeftOut> LeaveOut(Generator &G, Json &D) {
  std::vector<LeftOut> Out;
  std::vector<const MapShape *> Fields;
  for (const MapShape &F : kShapes) {
    Fields.push_back(&F);
  }
  std::shuffle(Fields.begin(), Fields.end(), G.Rng);
  int Whole = 0, Cut = 0;
  for (const MapShape *F : Fields) {
    if (Whole < 4) {
      D["AddressMap"].erase(F->Name);
      LeaveOutMap(*F, 0, Out);
      Whole++;
    } else if (Cut < 4 && F->Sockets > 1) {
      size_t Keep = 1 + G.Below(3);
      D["AddressMap"][F->Name].erase(D["AddressMap"][F->Name].begin() + (long)Keep,
                                     D["AddressMap"][F->Name].end());
      LeaveOutMap(*F, Keep, Out);
      Cut++;
    }
  }
  size_t Sockets = 1 + G.Below(3);
  D["Sockets"].erase(D["Sockets"].begin() + (long)Sockets, D["Sockets"].end());
  for (size_t Socket = Sockets; Socket < MAX_SOCKETS; Socket++) {
    LeaveOutDie(Socket, nullptr, Out);
  }
  const char *Field = G.Of<const char *>({"DieCategoryValid", "DieCategory", "DieSubcategory"});
  D["Sockets"][0].erase(Field);
  LeaveOutDie(0, Field, Out);
  if (G.Chance(50)) {
    D.erase("SocketPresentMask");
    Out.push_back({LeftOut::Region2, "SocketPresentMask", SOCKET_PRESENT_MASK_OFFSET, 4});
  }
  if (G.Chance(50)) {
    D.erase("PcdToken22");
    Out.push_back({LeftOut::Token, "PcdToken22"});
  }
  if (G.Chance(30)) {
    D.erase("RegisterIndex");
    Out.push_back({LeftOut::Index, "RegisterIndex"});
  }
  return Out;
}

struct Outcome {
  EFI_STATUS Status;
  uint64_t Flat;
  std::string After;
  std::vector<std::tuple<bool, uint64_t, unsigned, uint64_t>> Accesses;
  bool operator==(const Outcome &) const = default;
};

void Flip(EngineBoard &E, const LeftOut &L, uint64_t Mask) {
  uint8_t *At = nullptr;
  switch (L.Where) {
  case LeftOut::Map:
    At = reinterpret_cast<uint8_t *>(E.Map) + L.Offset;
    break;
  case LeftOut::Region2:
    At = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) + L.Offset;
    break;
  case LeftOut::Token:
    E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE] ^= Mask;
    mEngine.MmcfgBaseToken ^= Mask;
    return;
  case LeftOut::Index:
    return;
  }
  for (size_t Byte = 0; Byte < L.Size; Byte++) {
    At[Byte] ^= (uint8_t)(Mask >> (8 * Byte));
  }
}

// The record translated with some left-out values changed, aside: every write the engine
// makes is read first (the window-control register), so the word is put back from that
// read; the rest by the state guard.
Outcome Trial(EngineBoard &E, const REGISTER_ADDRESS &R,
              const std::vector<const LeftOut *> &Changed, uint64_t Mask) {
  ADDRESS_MAP_DATA Before = *E.Map;
  EngineStateGuard Guard(E);
  for (const LeftOut *L : Changed) {
    Flip(E, *L, Mask);
  }
  size_t Start = E.Cpu().MmioLog.size();
  Outcome O;
  REGISTER_ADDRESS After;
  O.Flat = E.Translate(R, &After, &O.Status);
  O.After = RecordBytes(After);
  const auto &Log = E.Cpu().MmioLog;
  for (size_t Index = Start; Index < Log.size(); Index++) {
    O.Accesses.push_back(
        {Log[Index].Write, Log[Index].Address, Log[Index].Bytes, Log[Index].Value});
  }
  for (size_t Index = Log.size(); Index-- > Start;) {
    if (!Log[Index].Write || !E.Cpu().IsDevice(Log[Index].Address, 4)) {
      continue;
    }
    size_t Read = Index;
    while (Read > Start && (Log[Read - 1].Write || Log[Read - 1].Address != Log[Index].Address)) {
      Read--;
    }
    EXPECT_GT(Read, Start) << "a write the engine did not read first";
    if (Read > Start) {
      E.Cpu().Poke32(Log[Index].Address, (uint32_t)Log[Read - 1].Value);
    }
  }
  for (const LeftOut *L : Changed) {
    Flip(E, *L, Mask);
  }
  std::memcpy(E.Map->SidebandPortCache, Before.SidebandPortCache, sizeof(Before.SidebandPortCache));
  return O;
}

// One run of the tool on the partial board, each record checked against the engine's own
// sequence: refused records are not translated by the tool, nor here.
void CheckRun(const std::string &Board, const std::vector<REGISTER_ADDRESS> &Records,
              const std::vector<LeftOut> &Left, const Json &Output, bool SampleDefaults,
              const std::string &Tag) {
  EngineBoard E(Board, {});
  const uint64_t Masks[] = {~0ULL, 0x0101010101010101ULL};
  // A value of the map the engine writes (the sideband window's port) is the engine's from
  // then on, no longer the sample board's.
  const ADDRESS_MAP_DATA Built = *E.Map;
  auto Written = [&](const LeftOut &L) {
    return L.Where == LeftOut::Map &&
           std::memcmp(reinterpret_cast<const uint8_t *>(&Built) + L.Offset,
                       reinterpret_cast<const uint8_t *>(E.Map) + L.Offset, L.Size) != 0;
  };
  bool AnyRefused = false;
  ASSERT_EQ(Output["records"].size(), Records.size()) << Tag;
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const REGISTER_ADDRESS &R = Records[Index];
    const Json &Item = Output["records"][Index];
    const std::string Where =
        Tag + " record " + std::to_string(Index + 1) + " (" + RecordBytes(R) + ")";
    std::set<std::string> Said;
    for (const Json &S : Item["sampleValues"]) {
      Said.insert(S["field"].get<std::string>());
    }
    bool Indexed =
        REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeCsr && (R.Address & CSR_INDEXED) != 0;
    Outcome Own = Trial(E, R, {}, 0);
    std::vector<const LeftOut *> Unsaid;
    std::vector<LeftOut> Now;
    std::copy_if(Left.begin(), Left.end(), std::back_inserter(Now),
                 [&](const LeftOut &L) { return !Written(L); });
    for (const LeftOut &L : Now) {
      if (L.Where == LeftOut::Index) {
        EXPECT_EQ(Said.count(L.Name) != 0, Indexed) << Where << ": the index tables";
      } else if (Said.count(L.Name) == 0) {
        Unsaid.push_back(&L);
      } else {
        // Used alone, or together with others: with every left-out value changed, leaving it
        // out of the change gives another answer.
        bool Alone = Trial(E, R, {&L}, Masks[0]) != Own || Trial(E, R, {&L}, Masks[1]) != Own;
        bool Together = false;
        for (uint64_t Mask : Masks) {
          std::vector<const LeftOut *> All, Without;
          for (const LeftOut &Other : Now) {
            All.push_back(&Other);
            if (&Other != &L) {
              Without.push_back(&Other);
            }
          }
          Together = Together || Trial(E, R, All, Mask) != Trial(E, R, Without, Mask);
        }
        EXPECT_TRUE(Alone || Together)
            << Where << ": said to use " << L.Name << ", but changing it changes nothing";
      }
      Said.erase(L.Name);
    }
    EXPECT_TRUE(Said.empty()) << Where << ": said to use " << *Said.begin()
                              << ", which the description gives";
    for (uint64_t Mask : Masks) {
      EXPECT_TRUE(Trial(E, R, Unsaid, Mask) == Own)
          << Where << ": the answer changes with left-out values it does not name";
    }
    // The socket warning: exactly when the record's socket is in the map and absent.
    int Socket = REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeCsr   ? R.Csr.Socket
                 : REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeBar ? R.Bar.Socket
                 : REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeBusConfig
                     ? (int)BUS_CONFIG_SOCKET(R.BusConfig)
                     : -1;
    uint32_t Mask;
    std::memcpy(&Mask, GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) + SOCKET_PRESENT_MASK_OFFSET,
                4);
    bool Absent = Socket >= 0 && Socket < MAX_SOCKETS && ((Mask >> Socket) & 1) == 0;
    bool Warned = false;
    for (const Json &W : Item["warnings"]) {
      Warned = Warned ||
               StartsWith(W.get<std::string>(), "socket " + std::to_string(Socket) + " is absent");
    }
    EXPECT_EQ(Warned, Absent) << Where << ": the socket's presence";
    bool Refused = Item.contains("refused");
    EXPECT_EQ(Refused, !SampleDefaults && !Item["sampleValues"].empty()) << Where;
    AnyRefused = AnyRefused || Refused;
    if (!Refused) {
      E.Translate(R); // the tool's sequence: this record was translated
      EXPECT_EQ(HexOf(Item["answer"]["flatAddress"]), Own.Flat) << Where;
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
  EXPECT_TRUE(SampleDefaults || AnyRefused) << Tag << ": no record was refused";
}

TEST(RegisterExplainSampleValues, EachAnswerNamesTheSampleValuesTheEngineUses) {
  for (uint64_t Board = 0; Board < EnvNumber("EXPLAIN_BOARDS", 1) && !::testing::Test::HasFailure();
       Board++) {
    uint64_t Seed = FirstSeed() + Board;
    PreparedBoard P;
    Prepare(Seed, EnvNumber("EXPLAIN_RECORDS", 150), "samples", P);
    Generator G(~Seed * 3);
    Json Partial = P.Plan.Description;
    std::vector<LeftOut> Left = LeaveOut(G, Partial);
    std::ofstream(P.Board) << Partial.dump(1);
    const std::string Arguments = "--platform " + P.Board + " --csv " + P.Csv + " --json";
    const std::string Tag = "seed " + std::to_string(Seed);
    Json Answered = Json::parse(RunTool(Arguments + " --sample-defaults"));
    CheckRun(P.Board, P.Records, Left, Answered, true, Tag + " with --sample-defaults");
    Json Refusing = Json::parse(RunTool(Arguments, 3));
    CheckRun(P.Board, P.Records, Left, Refusing, false, Tag);
  }
}

} // namespace
