// From an address back, against a brute-force sweep of the engine on random boards: for
// addresses that records of the board give (a configuration register, a BAR register, a
// sideband register), every record that a sweep of every filled slot, every instance,
// several modes and offsets, and of types 0, 1, 3 and 5 finds giving the address (or
// landing on its page) is among those --address lists, and every record listed gives it.
//
// EXPLAIN_BOARDS (default 1 here) and EXPLAIN_SEED choose the boards.
#include <gtest/gtest.h>

#include "../../register_access/CpuIdentification.h"
#include "RandomBoards.h"
#include "RunTool.h"

namespace {

using namespace explain_test;

// Slots' handlers at any inputs, on a copy of the board's map routed for the sideband
// window, the engine's state put back when the runs are done.
class SlotRuns {
public:
  explicit SlotRuns(EngineBoard &E) : Guard(E), Copy(*E.Map) {}
  uint64_t operator()(uint32_t Box, uint32_t Block, uint8_t Socket, uint8_t Instance, uint8_t Mode,
                      uint32_t Offset) {
    BOX_HANDLER Handler = mBoxHandlerTable[Box][Block];
    uint32_t Word = (Box << 24) | (Block << 20) | ((uint32_t)AccessWidthUint32 << 16) | Offset;
    if (Handler == TranslateSidebandWindow) {
      Copy.SidebandPortCache[Socket] = GetSidebandPortId(Socket, Instance, Word);
    }
    return Handler(Socket, Instance, Word, &Copy, Mode);
  }

private:
  EngineStateGuard Guard;
  ADDRESS_MAP_DATA Copy;
};

std::vector<unsigned> Expand(const Json &Ranges) {
  std::vector<unsigned> Values;
  for (const Json &R : Ranges) {
    for (uint64_t Value = HexOf(R["first"]); Value <= HexOf(R["last"]); Value++) {
      Values.push_back((unsigned)Value);
    }
  }
  return Values;
}

// The records of one hit: (instance, mode) pairs of a CSR hit, selectors of type 5,
// segments of types 0 and 1.
std::set<std::pair<unsigned, unsigned>> Members(const Json &Hit) {
  std::set<std::pair<unsigned, unsigned>> Found;
  for (const Json &F : Hit["family"]) {
    const char *First = F.contains("instances")      ? "instances"
                        : F.contains("busSelectors") ? "busSelectors"
                                                     : "segments";
    std::vector<unsigned> Seconds =
        F.contains("modes") ? Expand(F["modes"]) : std::vector<unsigned>{0};
    for (unsigned A : Expand(F[First])) {
      for (unsigned B : Seconds) {
        Found.insert({A, B});
      }
    }
  }
  return Found;
}

// The first record of each kind the board answers with a register: a configuration
// register a bus-based handler composes, a BAR register, a sideband register and a type-5
// record, with their sockets.
std::vector<std::pair<uint64_t, uint8_t>> Targets(EngineBoard &E,
                                                  const std::vector<REGISTER_ADDRESS> &Records) {
  std::vector<std::pair<uint64_t, uint8_t>> Found;
  std::set<int> Kinds;
  for (const REGISTER_ADDRESS &R : Records) {
    uint32_t Box = CSR_BOX_TYPE(R.Address), Block = CSR_FUNCTION_BLOCK(R.Address);
    if (REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeBusConfig &&
        BUS_CONFIG_SOCKET(R.BusConfig) < MAX_SOCKETS) {
      uint64_t Flat = E.Translate(R);
      if (Flat != 0 && Kinds.insert(3).second) {
        Found.push_back({Flat, (uint8_t)BUS_CONFIG_SOCKET(R.BusConfig)});
      }
    }
    if (REGISTER_ATTRIBUTES_TYPE(R.Attributes) != AddressTypeCsr ||
        (R.Address & CSR_INDEXED) != 0 || Box >= BOX_TYPE_COUNT || Block >= FUNCTION_BLOCK_COUNT ||
        R.Csr.Socket >= MAX_SOCKETS || mBoxHandlerTable[Box][Block] == nullptr) {
      continue;
    }
    BOX_HANDLER H = mBoxHandlerTable[Box][Block];
    int Kind = H == TranslateSidebandWindow ? 2 : -1;
#define KIND(Name, Of) Kind = H == Name ? Of : Kind;
#define BUS(Name)      KIND(Name, 0)
#define BAR(Name)      KIND(Name, 1)
    BUS_BOX_HANDLERS(BUS)
    BAR_BOX_HANDLERS(BAR)
#undef BUS
#undef BAR
#undef KIND
    uint64_t Flat = HandlerRun{E, R}.Flat(R.Csr.Instance, R.Csr.Mode);
    if (Kind >= 0 && Flat != 0 && Kinds.insert(Kind).second) {
      Found.push_back({Flat, R.Csr.Socket});
    }
  }
  return Found;
}

void CheckAddress(EngineBoard &E, uint64_t Address, uint8_t Socket, const Json &Sweep,
                  const std::string &Where) {
  const Json &Hits = Sweep["sweep"]["hits"];
  // Every record listed gives the address, or for a page-only hit lands on its page.
  std::map<std::tuple<uint32_t, uint32_t, unsigned, unsigned>, std::pair<bool, std::set<uint32_t>>>
      Listed;
  std::set<std::tuple<uint32_t, uint32_t, unsigned>> Typed; // type, high dword, segment or selector
  for (const Json &Hit : Hits) {
    REGISTER_ADDRESS R = {};
    std::string Bytes = Hit["record"]["bytes"].get<std::string>();
    for (size_t Index = 0; Index < sizeof(R); Index++) {
      reinterpret_cast<uint8_t *>(&R)[Index] =
          (uint8_t)std::stoul(Bytes.substr(3 * Index, 2), nullptr, 16);
    }
    bool Exact = Hit["gives"] == "address";
    std::vector<unsigned> Offsets = Expand(Hit["offsets"]);
    const std::string Kind = Hit["kind"].get<std::string>();
    const std::string At = Where + " hit " + Hit["record"]["text"].get<std::string>();
    if (Kind == "csr") {
      SlotRuns Runs(E);
      uint32_t Box = CSR_BOX_TYPE(R.Address), Block = CSR_FUNCTION_BLOCK(R.Address);
      auto Run = [&](uint8_t Instance, uint8_t Mode, uint32_t Offset) {
        return Runs(Box, Block, R.Csr.Socket, Instance, Mode, Offset);
      };
      EXPECT_EQ(R.Csr.Socket, Socket) << At;
      auto Lands = [&](uint64_t Flat) {
        return Exact ? Flat == Address : Flat != Address && (Flat >> 12) == (Address >> 12);
      };
      for (unsigned Offset : Offsets) {
        EXPECT_TRUE(Lands(Run(R.Csr.Instance, R.Csr.Mode, Offset)))
            << At << " at offset " << Offset;
      }
      for (const auto &[Instance, Mode] : Members(Hit)) {
        EXPECT_TRUE(Lands(Run((uint8_t)Instance, (uint8_t)Mode, Offsets.front())))
            << At << ": instance " << Instance << " mode " << Mode;
        auto &Entry = Listed[{Box, Block, Instance, Mode}];
        Entry.first = Exact;
        Entry.second.insert(Offsets.begin(), Offsets.end());
      }
    } else {
      // Each record of the hit gives the address: its segments, bus selectors or itself.
      uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
      uint32_t High = Type == AddressTypeBusConfig ? R.BusConfig >> 31 : 0;
      auto Each = Members(Hit);
      if (Each.empty()) {
        Each.insert({0, 0});
      }
      for (const auto &Member : Each) {
        REGISTER_ADDRESS Copy = R;
        if (Type == AddressTypeBusConfig) {
          Copy.BusConfig = (R.BusConfig & ~(0xFFU << 7)) | (Member.first << 7);
        } else if (Type == AddressTypeMmcfg || Type == AddressTypeMmcfgAlias) {
          Copy.Segment = Member.first;
        }
        for (unsigned Offset : Offsets) {
          Copy.Address = Offset;
          uint64_t Flat = E.Translate(Copy);
          EXPECT_TRUE(Exact ? Flat == Address : Flat != Address && (Flat >> 12) == (Address >> 12))
              << At << ": " << RecordBytes(Copy) << " gives " << explain::Hex(Flat);
        }
        if (Exact) {
          Typed.insert({Type, High, Type == AddressTypeBar ? 0 : Member.first});
        }
      }
    }
  }
  // The brute-force sweep: every filled slot, every instance, modes 0 to 4 and a few
  // above, the offsets with the address's low 12 bits under every high nibble and others.
  Generator G(Address);
  std::vector<uint32_t> Offsets;
  for (uint32_t High = 0; High < 16; High++) {
    Offsets.push_back((High << 12) | (uint32_t)(Address & 0xFFF));
  }
  for (int Extra = 0; Extra < 16; Extra++) {
    Offsets.push_back((uint32_t)G.Below(0x10000));
  }
  const unsigned Modes[] = {0, 1, 2, 3, 4, 200, 255};
  SlotRuns Run(E);
  for (uint32_t Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (uint32_t Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      if (mBoxHandlerTable[Box][Block] == nullptr) {
        continue;
      }
      for (unsigned Instance = 0; Instance < 256; Instance++) {
        for (unsigned Mode : Modes) {
          for (uint32_t Offset : Offsets) {
            uint64_t Flat = Run(Box, Block, Socket, (uint8_t)Instance, (uint8_t)Mode, Offset);
            bool OnPage = Flat != 0 && (Flat >> 12) == (Address >> 12);
            if (!OnPage) {
              continue;
            }
            auto It = Listed.find({Box, Block, Instance, Mode});
            ASSERT_TRUE(It != Listed.end())
                << Where << ": box " << Box << " block " << Block << " instance " << Instance
                << " mode " << Mode << " offset " << Offset << " lands on the page, not listed";
            if (Flat == Address) {
              EXPECT_TRUE(It->second.first && It->second.second.count(Offset) != 0)
                  << Where << ": box " << Box << " block " << Block << " instance " << Instance
                  << " mode " << Mode << " offset " << Offset << " gives it, not listed";
            }
          }
        }
      }
    }
  }
  // Types 0 and 1 for every segment, type 3, and type 5 for every bus selector: each that
  // gives the address is listed.
  for (uint32_t Type : {AddressTypeMmcfg, AddressTypeMmcfgAlias}) {
    for (uint32_t Segment = 0; Segment < 16; Segment++) {
      REGISTER_ADDRESS R{};
      R.Attributes = Type;
      R.Segment = Segment;
      uint64_t Base = E.Translate(R);
      R.Address = (uint32_t)(Address - Base);
      if (Address >= Base && Address - Base < 0x10000000ULL && E.Translate(R) == Address) {
        EXPECT_EQ(Typed.count({Type, 0, Segment}), 1U)
            << Where << ": type " << Type << " segment " << Segment;
      }
    }
  }
  EXPECT_EQ(Typed.count({AddressTypeConfigPort, 0, 0}), Address <= 0xFFFFFFFFULL ? 1U : 0U)
      << Where;
  for (uint32_t High : {0U, 1U}) {
    uint64_t Target = Address - 4 * High;
    for (unsigned Selector = 0; Selector < 256; Selector++) {
      REGISTER_ADDRESS R{};
      R.Attributes = AddressTypeBusConfig;
      R.BusConfig = BUS_CONFIG(Socket, Selector, (Target >> 15) & 0x1F, (Target >> 12) & 7) |
                    (High != 0 ? BUS_CONFIG_HIGH_DWORD : 0);
      R.Address = (uint32_t)(Target & 0xFFF);
      if (E.Translate(R) == Address) {
        EXPECT_EQ(Typed.count({AddressTypeBusConfig, High, Selector}), 1U)
            << Where << ": type 5 bus selector " << Selector << (High ? " high dword" : "");
      }
    }
  }
}

TEST(RegisterExplainAddress, EveryRecordOfTheAddressIsListedAndEveryListedOneGivesIt) {
  for (uint64_t Board = 0;
       Board < EnvNumber("EXPLAIN_BOARDS", 1) && !::testing::Test::HasFatalFailure(); Board++) {
    uint64_t Seed = FirstSeed() + Board;
    PreparedBoard P;
    Prepare(Seed, 400, "address", P);
    EngineBoard E(P.Board, P.Described);
    // The identification record made once, as the first question makes it: the runs below
    // put the engine's state back, and each would make one of its own.
    IsCpuTypeAndRevision(0, CPU_REVISION_ANY);
    auto Found = Targets(E, P.Records);
    ASSERT_EQ(Found.size(), 4U) << "seed " << Seed << ": no register of each kind";
    for (const auto &[Address, Socket] : Found) {
      const std::string Where =
          "seed " + std::to_string(Seed) + " address " + explain::Hex(Address);
      Json Sweep =
          Json::parse(RunTool("--platform " + P.Board + " --address " + explain::Hex(Address) +
                              " --socket " + std::to_string(Socket) + " --json"));
      CheckAddress(E, Address, Socket, Sweep, Where);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
}

} // namespace
