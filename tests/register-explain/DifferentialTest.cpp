// The explainer against the engine on random boards. Each board (seeded) has unaligned
// segment bases, BARs near 4 GiB, BAR words of random kinds where the BAR readers look,
// index tables in any slot and a die per socket; a few thousand records of every address
// type, box and block go through build/register-explain (--json and the readable text),
// and through the engine on a board of the test's own built from the same description.
// Each decoded word is checked against what the engine does there: the memory it reads,
// the address it gives with an input changed (a base flipped, a segment base set to 0),
// the state it leaves. Nothing of the explainer's decoding is used on the checking side.
//
// EXPLAIN_BOARDS (default 2) and EXPLAIN_SEED (default 20261225) choose how many boards
// and which; EXPLAIN_RECORDS (default 1000) the records of each.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "../../tools/register-explain/Explainer.h"
#include "RunTool.h"

namespace {

using explain::Json;

uint64_t EnvNumber(const char *Name, uint64_t Default) {
  const char *Text = std::getenv(Name);
  return Text == nullptr || *Text == '\0' ? Default : std::stoull(Text, nullptr, 0);
}

uint64_t HexOf(const Json &Value) {
  return std::stoull(Value.get<std::string>(), nullptr, 16);
}

// The readable output, record by record: each label's lines.
using TextBlock = std::map<std::string, std::vector<std::string>>;

std::vector<TextBlock> ParseText(const std::string &Text) {
  std::vector<TextBlock> Blocks;
  std::istringstream In(Text);
  std::string Line, Label;
  while (std::getline(In, Line)) {
    if (Line.rfind("record ", 0) == 0) {
      Blocks.emplace_back();
      continue;
    }
    if (Line.size() < 18 || Blocks.empty()) {
      continue;
    }
    std::string Head = Line.substr(2, 16);
    Head.erase(Head.find_last_not_of(' ') + 1);
    if (!Head.empty()) {
      Label = Head;
    }
    Blocks.back()[Label].push_back(Line.substr(18));
  }
  return Blocks;
}

// ---- Random boards --------------------------------------------------------------------

struct Generator {
  std::mt19937_64 Rng;
  explicit Generator(uint64_t Seed) : Rng(Seed) {}
  uint64_t Below(uint64_t N) {
    return std::uniform_int_distribution<uint64_t>(0, N - 1)(Rng);
  }
  bool Chance(unsigned Percent) {
    return Below(100) < Percent;
  }
  uint32_t Word() {
    return (uint32_t)Rng();
  }
  template <typename T> T Of(std::initializer_list<T> Items) {
    return *(Items.begin() + Below(Items.size()));
  }
};

// A 32-bit base: aligned as a board would have it, or not, or close to 4 GiB.
uint32_t RandomBase(Generator &G) {
  switch (G.Below(5)) {
  case 0:
    return G.Word() & 0xF0000000U;
  case 1:
    return G.Word() & 0xFFF00000U;
  case 2:
    return 0xFFFFF000U - (uint32_t)G.Below(8) * 0x1000U;
  case 3:
    return G.Word() & 0xFFFFF000U;
  default:
    return G.Word();
  }
}

struct IndexTable {
  unsigned Slot;
  size_t Entries;
};

struct BoardPlan {
  Json Description;
  std::vector<IndexTable> Tables;
  std::vector<std::pair<uint32_t, uint32_t>> FilledSlots; // box, block
};

Json RandomAddressMap(Generator &G) {
  Json Map;
  Json Bus = Json::array(), Config = Json::array(), Bars = Json::array(), Segments = Json::array();
  Json SocketBase = Json::array(), Uncore = Json::array(), Windows = Json::array(),
       Cache = Json::array(), Secondary = Json::array();
  for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    Json Row = Json::array(), ConfigRow = Json::array(), BarRow = Json::array();
    for (int Slot = 0; Slot < ADDRESS_MAP_BUS_SLOTS; Slot++) {
      Row.push_back(G.Below(256));
    }
    for (int Index = 0; Index < ADDRESS_MAP_CONFIG_ADDRESSES; Index++) {
      ConfigRow.push_back(explain::Hex(RandomBase(G) & ~3U));
    }
    for (int Bar = 0; Bar < ADDRESS_MAP_BARS; Bar++) {
      BarRow.push_back(explain::Hex(RandomBase(G)));
    }
    Bus.push_back(Row);
    Config.push_back(ConfigRow);
    Bars.push_back(BarRow);
    uint32_t Alignment = G.Of<uint32_t>({0x10000000U, 0x100000U, 0x8000U, 0x1000U, 1U});
    uint64_t Segment = G.Word() & ~(Alignment - 1);
    if (G.Chance(30)) {
      Segment |= (uint64_t)G.Word() << 32; // only the low half enters an address
    }
    Segments.push_back(explain::Hex(Segment));
    SocketBase.push_back(G.Below(256));
    Uncore.push_back(G.Below(256));
    Windows.push_back(explain::Hex(RandomBase(G)));
    Cache.push_back(explain::Hex(G.Of<uint32_t>({0, 0x3FF, 0xFFFFFFFF, 0x216})));
    Secondary.push_back(G.Below(4));
  }
  Map["BusNumber"] = Bus;
  Map["DeviceConfigAddress"] = Config;
  Map["SocketBusBase"] = SocketBase;
  Map["UncoreBus"] = Uncore;
  Map["ConsecutiveDeviceCount"] = G.Below(0xB0);
  Map["MmcfgBase"] =
      explain::Hex(G.Of<uint32_t>({0x80000000U, 0xC0000000U, 0xF0000000U, 0, 0x80001000U}));
  Map["SegmentMmcfgBase"] = Segments;
  uint64_t PerUnit = 1 + G.Below(3);
  Map["SubunitsPerBar"] = 1 + G.Below(4);
  Map["BarBase"] = Bars;
  Map["SubunitsPerUnit"] = PerUnit;
  Map["SubunitsPerGroup"] = PerUnit * (1 + G.Below(4));
  Map["SidebandPortCache"] = Cache;
  Map["UpperHalfEnable"] = G.Below(2);
  Map["UpperHalfPresent"] = G.Below(2);
  Map["ExtendedUnitLayout"] = G.Below(2);
  Map["SecondaryBusMode"] = Secondary;
  Map["WindowBase"] = Windows;
  Map["PagedInstanceCount"] = G.Below(0x40);
  Map["PrimarySocket"] = G.Below(MAX_SOCKETS);
  return Map;
}

Json RandomSockets(Generator &G) {
  Json Sockets = Json::array();
  for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    Json Ids = Json::array();
    for (int Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
      Ids.push_back(G.Chance(90) ? G.Below(12) : G.Below(256));
    }
    Sockets.push_back({{"DieCategoryValid", G.Of<unsigned>({0, 1, 1, 1, 2})},
                       {"DieCategory", G.Below(4)},
                       {"DieSubcategory", G.Below(3)},
                       {"InstanceId", Ids}});
  }
  return Sockets;
}

BoardPlan RandomBoard(Generator &G) {
  BoardPlan Plan;
  for (uint32_t Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (uint32_t Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      if (mBoxHandlerTable[Box][Block] != nullptr) {
        Plan.FilledSlots.push_back({Box, Block});
      }
    }
  }
  Json &D = Plan.Description;
  D["AddressMap"] = RandomAddressMap(G);
  D["Processor"] = {{"Cpuid1Eax", explain::Hex(G.Of<uint32_t>({0x806F5, 0x806F4, 0x806F8, 0x806F3,
                                                               0xA06D0, 0xA06F0, 0xB0660, 0xC06F1,
                                                               0xC06F2, 0xA06E0, 0x906A0}))},
                    {"PlatformIdMsr", explain::Hex(G.Below(8) << 50)},
                    {"Msr128", explain::Hex(G.Rng())}};
  D["Sockets"] = RandomSockets(G);
  D["SocketPresentMask"] = G.Below(16);
  D["PcdToken22"] = explain::Hex(G.Chance(50) ? 0xE0000000ULL : G.Word());
  // Index tables in slots anywhere up to the last one a reference can name.
  Json Tables = Json::array();
  std::set<unsigned> Used;
  for (int Table = 0; Table < 6; Table++) {
    unsigned Slot = Table == 0 ? 393 : (unsigned)G.Below(394);
    if (!Used.insert(Slot).second) {
      continue;
    }
    Json Entries = Json::array();
    size_t Count = 1 + G.Below(8);
    for (size_t Entry = 0; Entry < Count; Entry++) {
      auto [Box, Block] = Plan.FilledSlots[G.Below(Plan.FilledSlots.size())];
      Entries.push_back(explain::Hex((Box << 24) | (Block << 20) | ((uint32_t)G.Below(4) << 16) |
                                     (G.Chance(10) ? CSR_INDEXED : 0) |
                                     (uint32_t)G.Below(0x10000)));
    }
    Tables.push_back({{"Box", Slot / 6}, {"Block", Slot % 6}, {"Entries", Entries}});
    Plan.Tables.push_back({Slot, Count});
  }
  D["RegisterIndex"] = Tables;
  return Plan;
}

REGISTER_ADDRESS RandomCsr(Generator &G, const BoardPlan &Plan) {
  REGISTER_ADDRESS R{};
  R.Attributes = AddressTypeCsr | (G.Chance(20) ? (uint32_t)G.Below(0x1000000) << 8 : 0);
  R.Csr.Socket = (uint8_t)(G.Chance(95) ? G.Below(MAX_SOCKETS) : G.Below(256));
  R.Csr.Instance = (uint8_t)(G.Chance(50)   ? G.Below(16)
                             : G.Chance(40) ? 0xA0 + G.Below(0x20)
                                            : G.Below(256));
  R.Csr.Mode = (uint8_t)(G.Chance(70) ? 0 : G.Below(4));
  if (G.Chance(10)) {
    // A BAR reader, in the instances and mode it translates.
    auto [Box, Block] =
        G.Of<std::pair<uint32_t, uint32_t>>({{30, 1}, {14, 2}, {35, 1}, {35, 3}, {35, 4}});
    R.Address =
        (Box << 24) | (Block << 20) | ((uint32_t)G.Below(4) << 16) | (uint32_t)G.Below(0x10000);
    R.Csr.Instance = (uint8_t)G.Below(9);
    R.Csr.Mode = 0;
  } else if (G.Chance(10) && !Plan.Tables.empty()) {
    const IndexTable &T = Plan.Tables[G.Below(Plan.Tables.size())];
    uint32_t Box = T.Slot / 6 > 63 ? 63 : T.Slot / 6;
    uint32_t Block = T.Slot - 6 * Box;
    R.Address = (Box << 24) | (Block << 20) | CSR_INDEXED | (uint32_t)G.Below(T.Entries);
  } else if (G.Chance(3)) {
    R.Address = G.Word() & ~CSR_INDEXED;
  } else {
    auto [Box, Block] = Plan.FilledSlots[G.Below(Plan.FilledSlots.size())];
    R.Address =
        (Box << 24) | (Block << 20) | ((uint32_t)G.Below(4) << 16) | (uint32_t)G.Below(0x10000);
  }
  return R;
}

REGISTER_ADDRESS RandomRecord(Generator &G, const BoardPlan &Plan) {
  if (G.Chance(60)) {
    return RandomCsr(G, Plan);
  }
  REGISTER_ADDRESS R{};
  uint32_t Type = G.Of<uint32_t>({0, 1, 3, 4, 4, 5, 5});
  R.Attributes = Type;
  switch (Type) {
  case AddressTypeBar:
    R.Address = G.Chance(50) ? (uint32_t)G.Below(0x10000) : G.Word();
    R.Bar.Socket = (uint8_t)(G.Chance(95) ? G.Below(MAX_SOCKETS) : G.Below(256));
    R.Bar.BarIndex = (uint8_t)(G.Chance(95) ? G.Below(ADDRESS_MAP_BARS) : G.Below(256));
    R.Bar.Flags = (uint8_t)G.Below(2);
    break;
  case AddressTypeBusConfig: {
    uint32_t Socket = G.Chance(95) ? (uint32_t)G.Below(MAX_SOCKETS) : (uint32_t)G.Below(128);
    uint32_t Selector = G.Of<uint32_t>({(uint32_t)G.Below(14), 30, 31, (uint32_t)G.Below(256)});
    uint32_t Device = G.Chance(90) ? (uint32_t)G.Below(32) : (uint32_t)G.Below(256);
    uint32_t Function = G.Chance(90) ? (uint32_t)G.Below(8) : (uint32_t)G.Below(256);
    R.BusConfig =
        Socket | (Selector << 7) | (Device << 15) | (Function << 23) | ((uint32_t)G.Below(2) << 31);
    R.Address = G.Chance(90) ? (uint32_t)G.Below(0x400) * 4 : G.Word();
    break;
  }
  default:
    R.Address = G.Word();
    R.Segment = (uint32_t)G.Below(24);
    break;
  }
  return R;
}

bool IsBarReader(const REGISTER_ADDRESS &R) {
  uint32_t Box = CSR_BOX_TYPE(R.Address), Block = CSR_FUNCTION_BLOCK(R.Address);
  if (REGISTER_ATTRIBUTES_TYPE(R.Attributes) != AddressTypeCsr || Box >= BOX_TYPE_COUNT ||
      Block >= FUNCTION_BLOCK_COUNT) {
    return false;
  }
  BOX_HANDLER H = mBoxHandlerTable[Box][Block];
#define IS_HANDLER(Name) H == Name ||
  return BAR_READING_BOX_HANDLERS(IS_HANDLER) false;
#undef IS_HANDLER
}

// BAR words of every kind where the engine reads them on this board: a board without
// them is built, the BAR-reading records translated, and each word it reads from no
// device is given a value in the description's Memory.
void PlaceBarWords(Generator &G, BoardPlan &Plan, const std::vector<REGISTER_ADDRESS> &Records,
                   const std::string &File) {
  std::vector<std::vector<uint64_t>> Reads; // of each translation: the low word, the high word
  {
    std::ofstream(File) << Plan.Description.dump();
    explain::Board B = explain::BuildBoard({File, ""});
    auto &Cpu = B.Model->Cpu();
    for (const auto &R : Records) {
      if (!IsBarReader(R)) {
        continue;
      }
      REGISTER_ADDRESS Copy = R;
      uint64_t Flat = 0;
      size_t Faults = Cpu.MmioFaults.size();
      mAddressTranslateTable[AddressTypeCsr](&Copy, &Flat);
      Reads.emplace_back(Cpu.MmioFaults.begin() + (long)Faults, Cpu.MmioFaults.end());
    }
  }
  Json Memory = Json::array();
  std::set<uint64_t> Placed;
  for (const auto &Words : Reads) {
    for (size_t Index = 0; Index < Words.size(); Index++) {
      uint64_t Address = Words[Index];
      if (Address % 4 != 0 || !Placed.insert(Address).second || G.Chance(10)) {
        continue; // unaligned or given already, or left to the fill
      }
      bool Low = Index + 1 < Words.size();
      uint32_t Value = Low ? G.Of<uint32_t>({(G.Word() & 0xFFFFFFF0U) | 4, 0xFFFFFFF0U, 0xFFFFFF00U,
                                             0xFFFF0000U | (G.Word() & 0xFFF0U),
                                             G.Word() & 0xFFFFFFF0U, 0, 0xFFFFFFFFU, G.Word()})
                           : G.Of<uint32_t>({0, 0, 1, 0xFFFFFFFFU, G.Word()});
      Memory.push_back({{"Address", explain::Hex(Address)}, {"Value", explain::Hex(Value)}});
    }
  }
  Plan.Description["Memory"] = Memory;
}

std::string RecordBytes(const REGISTER_ADDRESS &R) {
  return explain::BytesText(R);
}

// ---- The checking side ---------------------------------------------------------------

// What the checks saw, so that the run can tell that every family was met.
struct Coverage {
  int UnalignedSegments = 0, SeveralBarsPerSocket = 0, Type4Wraps = 0, BarReadWraps = 0,
      IndexedReferences = 0, WordsFromDescription = 0, ComposedConfig = 0, BarEntries = 0,
      Dependencies = 0, Refusals = 0, Differences = 0;
};

class EngineBoard {
public:
  EngineBoard(const std::string &File, const std::map<uint64_t, size_t> &Memory)
      : B(explain::BuildBoard({File, ""})), Map(GetAddressMap()), Described(Memory) {}

  uint64_t Translate(const REGISTER_ADDRESS &Given, REGISTER_ADDRESS *After = nullptr,
                     EFI_STATUS *Status = nullptr) {
    REGISTER_ADDRESS Copy = Given;
    uint64_t Flat = 0;
    EFI_STATUS S = mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(Given.Attributes)](&Copy, &Flat);
    if (After != nullptr) {
      *After = Copy;
    }
    if (Status != nullptr) {
      *Status = S;
    }
    return Flat;
  }
  // The memory reads of a translation.
  std::vector<host::MmioAccess> ReadsOf(const REGISTER_ADDRESS &Given) {
    size_t Start = Cpu().MmioLog.size();
    Translate(Given);
    return Reads(Start);
  }
  std::vector<host::MmioAccess> Reads(size_t Start) {
    std::vector<host::MmioAccess> Found;
    for (size_t Index = Start; Index < Cpu().MmioLog.size(); Index++) {
      if (!Cpu().MmioLog[Index].Write) {
        Found.push_back(Cpu().MmioLog[Index]);
      }
    }
    return Found;
  }
  host::HostProcessor &Cpu() {
    return B.Model->Cpu();
  }
  // A 32-bit base field of the map by the name the explainer gives it (the map is
  // packed: fields are reached by their bytes).
  uint8_t *Field(const std::string &Name) {
    unsigned Socket = 0, Index = 0;
    auto Number = [&](size_t At) { return (unsigned)std::stoul(Name.substr(At)); };
    size_t Open = Name.find('[');
    if (Open == std::string::npos) {
      return nullptr;
    }
    Socket = Number(Open + 1);
    size_t Second = Name.find('[', Open + 1);
    if (Second != std::string::npos) {
      Index = Number(Second + 1);
    }
    if (Socket >= MAX_SOCKETS) {
      return nullptr;
    }
    std::string Kind = Name.substr(0, Open);
    auto *Bytes = reinterpret_cast<uint8_t *>(Map);
    if (Kind == "SegmentMmcfgBase") {
      return Bytes + offsetof(ADDRESS_MAP_DATA, SegmentMmcfgBase) + 8 * Socket;
    }
    if (Kind == "WindowBase") {
      return Bytes + offsetof(ADDRESS_MAP_DATA, WindowBase) + 4 * Socket;
    }
    if (Kind == "DeviceConfigAddress" && Index < ADDRESS_MAP_CONFIG_ADDRESSES) {
      return Bytes + offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress) +
             4 * (Socket * ADDRESS_MAP_CONFIG_ADDRESSES + Index);
    }
    if (Kind == "BarBase" && Index < ADDRESS_MAP_BARS) {
      return Bytes + offsetof(ADDRESS_MAP_DATA, BarBase) + 4 * (Socket * ADDRESS_MAP_BARS + Index);
    }
    return nullptr;
  }
  // Every base entry of the map but one.
  std::vector<uint8_t *> OtherBases(const uint8_t *Except) {
    std::vector<uint8_t *> Bases;
    for (const char *Kind : {"SegmentMmcfgBase", "WindowBase", "DeviceConfigAddress", "BarBase"}) {
      for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
        for (int Index = 0; Index < ADDRESS_MAP_CONFIG_ADDRESSES; Index++) {
          uint8_t *At = Field(std::string(Kind) + "[" + std::to_string(Socket) + "][" +
                              std::to_string(Index) + "]");
          if (At != nullptr && At != Except &&
              std::find(Bases.begin(), Bases.end(), At) == Bases.end()) {
            Bases.push_back(At);
          }
        }
      }
    }
    return Bases;
  }

  explain::Board B;
  ADDRESS_MAP_DATA *Map;
  std::map<uint64_t, size_t> Described; // Memory word address -> its entry
  std::set<uint64_t> Written;           // words the engine wrote to a device
};

uint32_t Get32(const uint8_t *At) {
  uint32_t Value;
  std::memcpy(&Value, At, 4);
  return Value;
}

void Flip32(uint8_t *At, uint32_t Bit) {
  uint32_t Value = Get32(At) ^ Bit;
  std::memcpy(At, &Value, 4);
}

// Flips a bit of some fields for one translation and puts them back.
template <typename F> uint64_t WithFlipped(std::vector<uint8_t *> Fields, uint32_t Bit, F &&Run) {
  for (uint8_t *Field : Fields) {
    Flip32(Field, Bit);
  }
  uint64_t Result = Run();
  for (uint8_t *Field : Fields) {
    Flip32(Field, Bit);
  }
  return Result;
}

constexpr uint32_t kTopBit = 0x80000000U;

// A claim that a base field of the map is where the address lies: flipping its top bit
// moves the address by the same bit, flipping every other base moves nothing.
void ExpectBaseField(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat,
                     const std::string &Name, const std::string &Where) {
  uint8_t *Field = E.Field(Name);
  ASSERT_NE(Field, nullptr) << Where << ": no base field " << Name;
  EXPECT_EQ(WithFlipped({Field}, kTopBit, [&] { return E.Translate(Given); }), Flat ^ kTopBit)
      << Where << ": the address does not follow " << Name;
  EXPECT_EQ(WithFlipped(E.OtherBases(Field), kTopBit, [&] { return E.Translate(Given); }), Flat)
      << Where << ": the address follows another base than " << Name;
}

// A composed configuration address: with the socket's segment base 0 the engine gives
// exactly the bus, device, function and offset claimed.
uint64_t WithSegmentZero(EngineBoard &E, unsigned Socket, const std::function<uint64_t()> &Run) {
  uint64_t Saved = E.Map->SegmentMmcfgBase[Socket];
  E.Map->SegmentMmcfgBase[Socket] = 0;
  uint64_t Result = Run();
  E.Map->SegmentMmcfgBase[Socket] = Saved;
  return Result;
}

uint64_t ClaimedParts(const Json &D) {
  return ((uint64_t)D["bus"].get<unsigned>() << 20) |
         ((uint64_t)D["device"].get<unsigned>() << 15) |
         ((uint64_t)D["function"].get<unsigned>() << 12) | HexOf(D["offset"]);
}

void CheckComposed(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                   uint64_t Flat, const Json &D, const std::string &Where, Coverage &C) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  unsigned Socket = Type == AddressTypeCsr ? After.Csr.Socket : BUS_CONFIG_SOCKET(Given.BusConfig);
  ASSERT_LT(Socket, (unsigned)MAX_SOCKETS) << Where;
  uint32_t Segment = (uint32_t)E.Map->SegmentMmcfgBase[Socket];
  EXPECT_EQ(HexOf(D["base"]), Segment) << Where << ": the segment base";
  EXPECT_EQ(HexOf(D["baseOverlap"]), Segment & 0x0FFFFFFFU) << Where << ": the overlap";
  C.UnalignedSegments += (Segment & 0x0FFFFFFFU) != 0;
  C.ComposedConfig++;
  uint64_t Alone = WithSegmentZero(E, Socket, [&] { return E.Translate(Given); });
  if (Type == AddressTypeCsr) {
    EXPECT_EQ(Alone, ClaimedParts(D)) << Where << ": bus, device, function, offset";
    EXPECT_EQ(Flat, Segment | Alone) << Where;
    ExpectBaseField(E, Given, Flat, "SegmentMmcfgBase[" + std::to_string(Socket) + "]", Where);
  } else {
    // Type 5: the claimed bus with the record's own device, function and offset.
    uint64_t High = D["highDword"].get<bool>() ? 4 : 0;
    uint64_t Parts = ((uint64_t)D["bus"].get<unsigned>() << 20) |
                     ((uint32_t)(D["device"].get<unsigned>() << 15) |
                      (uint32_t)(D["function"].get<unsigned>() << 12) | Given.Address);
    EXPECT_EQ(Alone, (uint64_t)(uint32_t)Parts + High) << Where << ": bus";
  }
}

void CheckPlaced(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat, const Json &D,
                 const std::string &Where, Coverage &C) {
  std::string Name = D["field"].get<std::string>();
  uint8_t *Field = E.Field(Name);
  ASSERT_NE(Field, nullptr) << Where << ": " << Name;
  EXPECT_EQ(HexOf(D["fieldValue"]), Get32(Field)) << Where << ": " << Name;
  uint64_t Base = HexOf(D["base"]), Part = HexOf(D["offset"]);
  EXPECT_EQ(Base & ~(uint64_t)Get32(Field), 0U) << Where << ": the base has bits the field has not";
  EXPECT_EQ(Flat, Base | Part) << Where << ": base and offset do not give the address";
  if (D["combined"] == "add") {
    EXPECT_EQ(Base & Part, 0U) << Where << ": said added, but they share bits";
  }
  ExpectBaseField(E, Given, Flat, Name, Where);
  C.BarEntries += Name.rfind("BarBase", 0) == 0;
  if (D["kind"] == "sideband") {
    unsigned Socket = (unsigned)D["socket"].get<unsigned>();
    uint32_t Routed = E.Map->SidebandPortCache[Socket];
    EXPECT_EQ(HexOf(D["portValue"]), Routed) << Where << ": the port the window was left routed to";
  }
}

// A BAR read from memory: the words are the engine's last two reads, they move with the
// field claimed, the claimed bus, device and function are where they are read with a
// segment base of 0, and the sum is the address.
void CheckBarRead(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                  uint64_t Flat, const std::vector<host::MmioAccess> &Reads, const Json &D,
                  const std::string &Where, Coverage &C) {
  const Json &Words = D["words"];
  ASSERT_EQ(Words.size(), 2U) << Where;
  ASSERT_GE(Reads.size(), 2U) << Where;
  for (size_t Index = 0; Index < 2; Index++) {
    const host::MmioAccess &R = Reads[Reads.size() - 2 + Index];
    EXPECT_EQ(HexOf(Words[Index]["address"]), R.Address) << Where << ": BAR word " << Index;
    EXPECT_EQ(HexOf(Words[Index]["value"]), R.Value) << Where << ": BAR word " << Index;
  }
  uint8_t *Field = E.Field(D["functionField"].get<std::string>());
  ASSERT_NE(Field, nullptr) << Where << ": " << D["functionField"];
  auto LastRead = [&] {
    auto Now = E.ReadsOf(Given);
    return Now.empty() ? ~0ULL : Now[Now.size() - 2].Address;
  };
  uint64_t Low = Reads[Reads.size() - 2].Address;
  EXPECT_NE(WithFlipped({Field}, 0x40000000U, LastRead), Low)
      << Where << ": the BAR words do not move with " << D["functionField"];
  EXPECT_EQ(WithFlipped(E.OtherBases(Field), 0x40000000U, LastRead), Low)
      << Where << ": the BAR words move with another base";
  if (D.contains("bus")) {
    uint64_t Alone = WithSegmentZero(E, After.Csr.Socket, LastRead);
    uint64_t Function = ((uint64_t)D["bus"].get<unsigned>() << 8) |
                        ((uint64_t)D["device"].get<unsigned>() << 3) |
                        D["function"].get<unsigned>();
    EXPECT_EQ(Alone >> 12, Function) << Where << ": bus, device, function";
  }
  uint64_t Base = HexOf(D["base"]), Offset = HexOf(D["offset"]);
  EXPECT_EQ(Offset, CSR_OFFSET(After.Address)) << Where;
  bool Wraps = D["wraps"].get<bool>();
  EXPECT_EQ(Flat, Wraps ? (uint64_t)(uint32_t)(Base + Offset) : Base + Offset) << Where;
  EXPECT_EQ(Wraps, Base + Offset != Flat) << Where;
  uint64_t LowWord = HexOf(Words[0]["value"]), HighWord = HexOf(Words[1]["value"]);
  std::set<uint64_t> Forms = {(HighWord << 32) | (LowWord & 0xFFFFFFF0U), LowWord & 0xFFFFFFF0U,
                              (HighWord << 32) + (LowWord & 0xFFFE0000U)};
  EXPECT_EQ(Forms.count(Base), 1U)
      << Where << ": base " << explain::Hex(Base) << " is no BAR form of the words";
  C.BarReadWraps += Wraps;
}

void CheckTypeBar(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat, const Json &D,
                  const std::string &Where, Coverage &C) {
  uint32_t Base = E.Map->BarBase[Given.Bar.Socket][Given.Bar.BarIndex];
  EXPECT_EQ(HexOf(D["base"]), Base) << Where;
  EXPECT_EQ(HexOf(D["offset"]), Given.Address) << Where;
  bool Wraps = (uint64_t)Base + Given.Address > 0xFFFFFFFFULL;
  EXPECT_EQ(D["wraps"].get<bool>(), Wraps) << Where;
  EXPECT_EQ(Flat, (uint64_t)(uint32_t)(Base + Given.Address) + (D["highDword"].get<bool>() ? 4 : 0))
      << Where;
  ExpectBaseField(E, Given, Flat, D["field"].get<std::string>(), Where);
  C.Type4Wraps += Wraps;
}

void CheckMmcfg(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat, const Json &D,
                const std::string &Where) {
  uint32_t Mmcfg = E.Map->MmcfgBase;
  uint32_t Base = (Mmcfg != 0 && (Mmcfg & 0x0FFFFFFFU) == 0)
                      ? Mmcfg + ((Given.Segment & 0xF) << 28)
                      : (uint32_t)E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE];
  EXPECT_EQ(HexOf(D["base"]), Base) << Where;
  EXPECT_EQ(Flat, (uint64_t)Base + ClaimedParts(D)) << Where;
}

// The accesses the explainer reports are the engine's, each read with where its value
// came from.
void CheckAccesses(EngineBoard &E, size_t Start, size_t FaultStart, const Json &Accesses,
                   const std::string &Where, Coverage &C) {
  auto &Log = E.Cpu().MmioLog;
  std::set<uint64_t> Faults(E.Cpu().MmioFaults.begin() + (long)FaultStart,
                            E.Cpu().MmioFaults.end());
  std::vector<const Json *> Memory;
  for (const auto &A : Accesses) {
    if (A["space"] == "memory") {
      Memory.push_back(&A);
    }
  }
  ASSERT_EQ(Memory.size(), Log.size() - Start) << Where << ": memory accesses";
  for (size_t Index = 0; Index < Memory.size(); Index++) {
    const host::MmioAccess &M = Log[Start + Index];
    const Json &A = *Memory[Index];
    EXPECT_EQ(A["access"] == "write", M.Write) << Where;
    EXPECT_EQ(HexOf(A["address"]), M.Address) << Where;
    EXPECT_EQ(HexOf(A["value"]), M.Value) << Where;
    uint64_t Word = M.Address & ~3ULL;
    if (M.Write) {
      if (Faults.count(M.Address) == 0) {
        E.Written.insert(Word);
      }
      continue;
    }
    std::string Source = A["source"].get<std::string>();
    if (Faults.count(M.Address) != 0) {
      EXPECT_NE(Source.find("no device there"), std::string::npos) << Where << ": " << Source;
    } else if (E.Written.count(Word) != 0) {
      EXPECT_NE(Source.find("written by the engine"), std::string::npos) << Where << ": " << Source;
    } else if (E.Described.count(Word) != 0) {
      EXPECT_NE(Source.find("Memory[" + std::to_string(E.Described.at(Word)) + "]"),
                std::string::npos)
          << Where << ": " << Source;
      C.WordsFromDescription++;
    } else {
      EXPECT_NE(Source.find("zero"), std::string::npos) << Where << ": " << Source;
    }
  }
}

// The identification reads the explainer reports are those the engine made: CPUID(1)
// and the MSRs, in order.
void CheckProcessorReads(EngineBoard &E, uint64_t Cpuid, size_t MsrStart, const Json &Lines,
                         const std::string &Where) {
  std::vector<std::string> Reads;
  for (const auto &Line : Lines) {
    std::string Text = Line.get<std::string>();
    if (Text.rfind("CPUID(1) read", 0) == 0 || Text.rfind("RDMSR ", 0) == 0) {
      Reads.push_back(Text.substr(0, Text.find(" read")));
    }
  }
  std::vector<std::string> Engine;
  if (E.Cpu().CpuidCount != Cpuid) {
    Engine.push_back("CPUID(1)");
  }
  for (size_t Index = MsrStart; Index < E.Cpu().MsrReads.size(); Index++) {
    Engine.push_back("RDMSR " + explain::Hex(E.Cpu().MsrReads[Index]));
  }
  EXPECT_EQ(Reads, Engine) << Where << ": processor reads";
}

void CheckDecoded(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                  EFI_STATUS Status, uint64_t Flat, const std::vector<host::MmioAccess> &Reads,
                  const Json &D, const std::string &Where, Coverage &C) {
  std::string Kind = D["kind"].get<std::string>();
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  if (Status != EFI_SUCCESS || (Flat == 0 && Type == AddressTypeCsr)) {
    EXPECT_EQ(Kind, "none") << Where;
    return;
  }
  if (Kind == "configuration" && (Type == AddressTypeMmcfg || Type == AddressTypeMmcfgAlias)) {
    CheckMmcfg(E, Given, Flat, D, Where);
  } else if (Kind == "configuration") {
    CheckComposed(E, Given, After, Flat, D, Where, C);
  } else if (Kind == "bar" && Type == AddressTypeBar) {
    CheckTypeBar(E, Given, Flat, D, Where, C);
  } else if (Kind == "bar" || Kind == "sideband" || Kind == "window" || Kind == "block64k") {
    CheckPlaced(E, Given, Flat, D, Where, C);
  } else if (Kind == "bar-read") {
    CheckBarRead(E, Given, After, Flat, Reads, D, Where, C);
  } else if (Kind == "config-port") {
    EXPECT_EQ(Flat, Given.Address) << Where;
  } else {
    ADD_FAILURE() << Where << ": decoded as " << Kind << ": " << D.dump();
  }
}

// ---- Identification answers and refusals, observed on the engine --------------------

// A slot's handler run again on a copy of the map with other inputs, and the state it may
// change put back: the model's logs and the identification record. For the sideband
// window the copy is already routed to the port the port map picks, so nothing is written,
// and the port is part of the result.
struct HandlerRun {
  EngineBoard &E;
  REGISTER_ADDRESS R; // the record as the translation left it

  BOX_HANDLER Handler() const {
    return mBoxHandlerTable[CSR_BOX_TYPE(R.Address)][CSR_FUNCTION_BLOCK(R.Address)];
  }
  bool Sideband() const {
    return Handler() == TranslateSidebandWindow;
  }
  std::pair<uint64_t, uint32_t> Result(uint8_t Instance, uint8_t Mode) const {
    auto &Cpu = E.Cpu();
    size_t Mmio = Cpu.MmioLog.size(), Faults = Cpu.MmioFaults.size(), Msr = Cpu.MsrReads.size();
    size_t Port = Cpu.PortLog.size();
    uint64_t Cpuid = Cpu.CpuidCount;
    // The record, and the HOB's pointer to it: a run that asks the first question may
    // create one.
    uint8_t Pointer[sizeof(CPU_ID_RECORD *)] = {};
    uint8_t *HobPointer =
        mCpuInfoHob == nullptr ? nullptr : (uint8_t *)mCpuInfoHob + CPU_INFO_HOB_RECORD_OFFSET;
    if (HobPointer != nullptr) {
      std::memcpy(Pointer, HobPointer, sizeof(Pointer));
    }
    CPU_ID_RECORD *Record = CpuIdRecordInPlace();
    CPU_ID_RECORD Saved{};
    if (Record != nullptr) {
      Saved = *Record;
    }
    ADDRESS_MAP_DATA Copy = *GetAddressMap();
    uint32_t PortId = 0;
    if (Sideband() && R.Csr.Socket < MAX_SOCKETS) {
      PortId = GetSidebandPortId(R.Csr.Socket, Instance, R.Address);
      Copy.SidebandPortCache[R.Csr.Socket] = PortId;
    }
    uint64_t Flat = Handler()(R.Csr.Socket, Instance, R.Address, &Copy, Mode);
    if (Record != nullptr) {
      *Record = Saved;
    }
    if (HobPointer != nullptr) {
      std::memcpy(HobPointer, Pointer, sizeof(Pointer));
    }
    Cpu.MmioLog.resize(Mmio);
    Cpu.MmioFaults.resize(Faults);
    Cpu.MsrReads.resize(Msr);
    Cpu.PortLog.resize(Port);
    Cpu.CpuidCount = Cpuid;
    return {Flat, Flat != 0 ? PortId : 0};
  }
  uint64_t Flat(uint8_t Instance, uint8_t Mode) const {
    return Result(Instance, Mode).first;
  }
};

std::string SocketAnswer(uint8_t Value) {
  return Value == SOCKET_VALUE_NONE ? "none (255)" : std::to_string(Value);
}

// Each identification answer the engine can give, in the explainer's words, with ways of
// giving another one.
struct AnswerChange {
  std::string Answer;
  std::vector<std::function<void()>> Changes;
};

std::vector<AnswerChange> IdentificationAnswers() {
  std::vector<AnswerChange> Answers;
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  if (IsCpuIdRecordValid(Record)) {
    AnswerChange Type{"processor type code " + std::to_string(Record->TypeCode), {}};
    for (uint8_t Code = 0; Code < 16; Code++) {
      if (Code != Record->TypeCode) {
        Type.Changes.push_back([=] { Record->TypeCode = Code; });
      }
    }
    Answers.push_back(Type);
    AnswerChange Revision{"processor revision code " + explain::Hex(Record->RevisionCode), {}};
    std::set<uint16_t> Codes = {0, 0xFFFF};
    for (const STEPPING_TABLE &Table : mSteppingDirectory) {
      for (uint8_t Index = 0; Index < Table.EntryCount; Index++) {
        Codes.insert((uint16_t)Table.Entries[Index].RevisionCode);
      }
    }
    Codes.erase((uint16_t)Record->RevisionCode);
    for (uint16_t Code : Codes) {
      Revision.Changes.push_back([=] { Record->RevisionCode = Code; });
    }
    Answers.push_back(Revision);
  }
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr) {
    return Answers;
  }
  for (uint8_t Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    UINT8 *Die = Region2 + (size_t)Socket * SOCKET_DIE_RECORD_SIZE;
    const std::string Of = " of socket " + std::to_string(Socket);
    AnswerChange Category{"die category " + SocketAnswer(GetSocketDieCategory(Socket)) + Of, {}};
    for (uint8_t Value = 0; Value < 6; Value++) {
      Category.Changes.push_back([=] {
        Die[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
        Die[SOCKET_DIE_CATEGORY_OFFSET] = Value;
      });
    }
    Category.Changes.push_back([=] { Die[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0; });
    Answers.push_back(Category);
    AnswerChange Sub{"die subcategory " + SocketAnswer(GetSocketDieSubcategory(Socket)) + Of, {}};
    for (uint8_t Value = 0; Value < 4; Value++) {
      Sub.Changes.push_back([=] {
        Region2[SOCKET_PRESENT_MASK_OFFSET] |= (uint8_t)(1U << Socket);
        Die[SOCKET_DIE_SUBCATEGORY_OFFSET] = Value;
      });
    }
    Sub.Changes.push_back(
        [=] { Region2[SOCKET_PRESENT_MASK_OFFSET] &= (uint8_t) ~(1U << Socket); });
    Answers.push_back(Sub);
    for (uint8_t Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
      UINT8 *Id =
          Die + SOCKET_DIE_INSTANCE_ID_OFFSET + (size_t)SOCKET_DIE_INSTANCE_ID_STRIDE * Index;
      AnswerChange Instance{"logical instance " + std::to_string(Index) + Of +
                                " is physical instance " + std::to_string(*Id),
                            {}};
      for (uint8_t Bit : {1, 2, 4, 8, 0x80}) {
        Instance.Changes.push_back([=] { *Id = (uint8_t)(*Id ^ Bit); });
      }
      Answers.push_back(Instance);
    }
  }
  return Answers;
}

// The answers the handler's result depends on, and those under which another answer gives
// a register where this one gives none.
struct Dependencies {
  std::set<std::string> All, GiveRegister;
};

Dependencies EngineDependencies(const HandlerRun &Run) {
  Dependencies Found;
  auto Baseline = Run.Result(Run.R.Csr.Instance, Run.R.Csr.Mode);
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  std::vector<uint8_t> Die;
  if (Region2 != nullptr) {
    Die.assign(Region2, Region2 + SOCKET_PRESENT_MASK_OFFSET + 4);
  }
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  CPU_ID_RECORD Saved{};
  if (Record != nullptr) {
    Saved = *Record;
  }
  for (const AnswerChange &A : IdentificationAnswers()) {
    for (const auto &Change : A.Changes) {
      Change();
      auto Other = Run.Result(Run.R.Csr.Instance, Run.R.Csr.Mode);
      if (Region2 != nullptr) {
        std::memcpy(Region2, Die.data(), Die.size());
      }
      if (Record != nullptr) {
        *Record = Saved;
      }
      if (Other != Baseline) {
        Found.All.insert(A.Answer);
        if (Baseline.first == 0 && Other.first != 0) {
          Found.GiveRegister.insert(A.Answer);
        }
      }
    }
  }
  return Found;
}

std::vector<std::string> Split(const std::string &Text, const std::string &By) {
  std::vector<std::string> Parts;
  size_t From = 0;
  for (size_t At; (At = Text.find(By, From)) != std::string::npos; From = At + By.size()) {
    Parts.push_back(Text.substr(From, At - From));
  }
  Parts.push_back(Text.substr(From));
  return Parts;
}

// "0 to 3, 160 to 173" as the numbers it names.
std::set<unsigned> Numbers(const std::string &Ranges) {
  std::set<unsigned> Found;
  for (const std::string &Range : Split(Ranges, ", ")) {
    size_t To = Range.find(" to ");
    unsigned First = (unsigned)std::stoul(Range);
    unsigned Last = To == std::string::npos ? First : (unsigned)std::stoul(Range.substr(To + 4));
    for (unsigned Value = First; Value <= Last; Value++) {
      Found.insert(Value);
    }
  }
  return Found;
}

bool StartsWith(const std::string &Text, const std::string &Head) {
  return Text.rfind(Head, 0) == 0;
}

// The identification answers a CSR result depends on are those the explainer lists,
// no more and no fewer.
void CheckDependencies(const HandlerRun &Run, const Dependencies &D, const Json &Lines,
                       const std::string &Where) {
  std::set<std::string> Listed;
  for (const auto &Line : Lines) {
    std::string Text = Line.get<std::string>();
    if (!StartsWith(Text, "CPUID(1) read") && !StartsWith(Text, "RDMSR ")) {
      Listed.insert(Text);
    }
  }
  (void)Run;
  EXPECT_EQ(Listed, D.All) << Where
                           << ": identification answers the result depends on (the explainer's, "
                              "then the engine's)";
}

// A refusal said in words: each guard it names is what the engine does.
void CheckRefusal(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                  EFI_STATUS Status, const std::string &Reason, const Dependencies *D,
                  const std::string &Where) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  uint32_t Box = CSR_BOX_TYPE(After.Address), Block = CSR_FUNCTION_BLOCK(After.Address);
  bool InTable = Box < BOX_TYPE_COUNT && Block < FUNCTION_BLOCK_COUNT;
  BOX_HANDLER Handler = InTable ? mBoxHandlerTable[Box][Block] : nullptr;
  HandlerRun Run{E, After};
  auto Expect = [&](bool Holds, const std::string &What) {
    EXPECT_TRUE(Holds) << Where << ": \"" << Reason << "\" but " << What;
  };
  for (const std::string &Part : Split(Reason, "; ")) {
    if (StartsWith(Part, "box type ")) {
      Expect(Status != EFI_SUCCESS && Box >= BOX_TYPE_COUNT &&
                 Part == "box type " + std::to_string(Box) + " is past the table's " +
                             std::to_string(BOX_TYPE_COUNT) + " box types",
             "the box type is in the table");
    } else if (StartsWith(Part, "function block ")) {
      Expect(Status != EFI_SUCCESS && Box < BOX_TYPE_COUNT && Block >= FUNCTION_BLOCK_COUNT,
             "the block is in the table");
    } else if (Part.find("has no handler (empty slot)") != std::string::npos) {
      Expect(Status != EFI_SUCCESS && InTable && Handler == nullptr, "the slot has a handler");
    } else if (StartsWith(Part, "an indexed reference without")) {
      Expect(Status != EFI_SUCCESS && mRegisterIndexProtocol == nullptr, "there is the protocol");
    } else if (StartsWith(Part, "the box's handler is TranslateNone")) {
      Expect(Handler == TranslateNone, "the handler is another");
    } else if (StartsWith(Part, "socket ")) {
      unsigned Socket = Type == AddressTypeCsr   ? After.Csr.Socket
                        : Type == AddressTypeBar ? After.Bar.Socket
                                                 : BUS_CONFIG_SOCKET(After.BusConfig);
      Expect(Socket >= MAX_SOCKETS && Part == "socket " + std::to_string(Socket) + " is past the " +
                                                  std::to_string(MAX_SOCKETS) +
                                                  " sockets of the address map",
             "the socket is another or in the map");
    } else if (StartsWith(Part, "BAR index ")) {
      Expect(Status != EFI_SUCCESS && After.Bar.BarIndex >= ADDRESS_MAP_BARS &&
                 After.Bar.Socket < MAX_SOCKETS,
             "the BAR index is in the map");
    } else if (Part.find("the sideband window translates in mode 0 only") != std::string::npos) {
      bool Refuses = Run.Sideband() && After.Csr.Mode != 0;
      for (unsigned Mode = 1; Mode < 256 && Refuses; Mode++) {
        Refuses = Run.Flat(After.Csr.Instance, (uint8_t)Mode) == 0;
      }
      Expect(Refuses, "a mode other than 0 translates");
    } else if (StartsWith(Part, "the sideband port map has no port for box ")) {
      std::string Head = "the sideband port map has no port for box " + std::to_string(Box) +
                         " block " + std::to_string(Block) + " instance " +
                         std::to_string(After.Csr.Instance);
      Expect(Run.Sideband() &&
                 GetSidebandPortId(After.Csr.Socket, After.Csr.Instance, After.Address) ==
                     SIDEBAND_PORT_NONE &&
                 StartsWith(Part, Head),
             "the port map has a port, or the words name another register");
      if (D != nullptr && Part.size() > Head.size()) {
        for (const std::string &Answer : Split(Part.substr(Head.size() + 6), ", ")) {
          Expect(D->GiveRegister.count(Answer) != 0, "another " + Answer + " gives no port");
        }
      }
    } else if (StartsWith(Part, "the window-control register could not be addressed")) {
      Expect(Run.Sideband() && Run.Flat(After.Csr.Instance, After.Csr.Mode) != 0,
             "the window, routed, gives no register either");
    } else if (StartsWith(Part, "refused on this processor and die: ")) {
      std::string List = Part.substr(35, Part.rfind(" (other answers") - 35);
      std::vector<std::string> Named = Split(List, ", ");
      Expect(D != nullptr && std::set<std::string>(Named.begin(), Named.end()) == D->GiveRegister,
             "another set of answers gives a register");
    } else if (Part.find(" is not among the handler's instances (") != std::string::npos) {
      size_t Open = Part.find(" (") + 2, Close = Part.find(" translate", Open);
      size_t InMode = Part.find(" translate in mode ", Open);
      uint8_t Mode = InMode != std::string::npos ? (uint8_t)std::stoul(Part.substr(InMode + 19))
                                                 : After.Csr.Mode;
      std::set<unsigned> Listed = Numbers(Part.substr(Open, Close - Open)), Translating;
      for (unsigned Instance = 0; Instance < 256; Instance++) {
        if (Run.Flat((uint8_t)Instance, Mode) != 0) {
          Translating.insert(Instance);
        }
      }
      Expect(Listed == Translating && Translating.count(After.Csr.Instance) == 0 &&
                 StartsWith(Part, "instance " + std::to_string(After.Csr.Instance) + " "),
             "the instances that translate are others");
    } else if (StartsWith(Part, "mode ") && Part.find(" refused: instance ") != std::string::npos) {
      size_t Of = Part.find(" refused: instance ") + 19;
      uint8_t Instance = (uint8_t)std::stoul(Part.substr(Of));
      size_t List = Part.find(" translates in mode", Of) + 19;
      List += Part[List] == 's' ? 2 : 1;
      std::set<unsigned> Listed = Numbers(Part.substr(List)), Translating;
      for (unsigned Mode = 0; Mode < 256; Mode++) {
        if (Run.Flat(Instance, (uint8_t)Mode) != 0) {
          Translating.insert(Mode);
        }
      }
      Expect(Listed == Translating && Translating.count(After.Csr.Mode) == 0 &&
                 (Instance == 0 || Instance == After.Csr.Instance),
             "the modes that translate are others");
    } else if (Part == "the BAR words read from configuration space give no usable base") {
      bool Reader = false;
#define IS_READER(Name) Reader = Reader || Handler == Name;
      BAR_READING_BOX_HANDLERS(IS_READER)
#undef IS_READER
      Expect(Reader, "the handler reads no BAR");
    } else if (Part == "the handler gave 0 for these inputs" || Part == "the handler gave 0") {
      Expect(Status == EFI_SUCCESS, "the translation was refused");
    } else {
      ADD_FAILURE() << Where << ": a refusal the test does not know: " << Part;
    }
  }
}

// The readable text says what the JSON says.
void CheckTextMatches(const TextBlock &Text, const Json &Answer, const std::string &Where) {
  ASSERT_EQ(Text.count("decoded"), 1U) << Where;
  EXPECT_EQ(Text.at("decoded").at(0), Answer["decodedText"].get<std::string>()) << Where;
  EXPECT_EQ(Text.at("flat address").at(0), Answer["flatAddress"].get<std::string>()) << Where;
  EXPECT_EQ(Text.at("status").at(0), Answer["status"].get<std::string>()) << Where;
  const Json &Accesses = Answer["accesses"];
  const auto &Lines = Text.at("accesses");
  if (Accesses.empty()) {
    EXPECT_EQ(Lines, std::vector<std::string>{"none"}) << Where;
  } else {
    ASSERT_EQ(Lines.size(), Accesses.size()) << Where;
    for (size_t Index = 0; Index < Lines.size(); Index++) {
      const Json &A = Accesses[Index];
      std::string Place = A.contains("address") ? A["address"] : A["port"];
      EXPECT_NE(Lines[Index].find(Place), std::string::npos) << Where << ": " << Lines[Index];
      EXPECT_NE(Lines[Index].find(A["value"].get<std::string>()), std::string::npos) << Where;
      if (A.contains("source")) {
        EXPECT_NE(Lines[Index].find(A["source"].get<std::string>()), std::string::npos) << Where;
      }
    }
  }
  std::vector<std::string> Identification = Answer["identification"];
  EXPECT_EQ(Text.at("identification"),
            Identification.empty() ? std::vector<std::string>{"none used"} : Identification)
      << Where;
}

// A random board and its records, written where the explainer reads them.
struct PreparedBoard {
  BoardPlan Plan;
  std::vector<REGISTER_ADDRESS> Records;
  std::filesystem::path Dir;
  std::string Board, Csv;
  std::map<uint64_t, size_t> Described; // Memory word address -> its entry
  PreparedBoard() = default;
  PreparedBoard(const PreparedBoard &) = delete;
  ~PreparedBoard() {
    if (!Dir.empty()) {
      std::filesystem::remove_all(Dir);
    }
  }
};

void Prepare(uint64_t Seed, size_t RecordCount, const char *Tag, PreparedBoard &P) {
  Generator G(Seed);
  P.Plan = RandomBoard(G);
  for (size_t Index = 0; Index < RecordCount; Index++) {
    P.Records.push_back(RandomRecord(G, P.Plan));
  }
  P.Dir = std::filesystem::temp_directory_path() /
          ("register-explain-" + std::string(Tag) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(Seed));
  std::filesystem::create_directories(P.Dir);
  P.Board = (P.Dir / "board.json").string();
  P.Csv = (P.Dir / "records.csv").string();
  PlaceBarWords(G, P.Plan, P.Records, P.Board);
  std::ofstream(P.Board) << P.Plan.Description.dump(1);
  std::ofstream Out(P.Csv);
  Out << "raw\n";
  for (const auto &R : P.Records) {
    Out << RecordBytes(R) << "\n";
  }
  for (size_t Index = 0; Index < P.Plan.Description["Memory"].size(); Index++) {
    P.Described[HexOf(P.Plan.Description["Memory"][Index]["Address"])] = Index;
  }
}

struct EngineAnswer {
  REGISTER_ADDRESS After;
  EFI_STATUS Status;
  uint64_t Flat;
  std::vector<host::MmioAccess> Accesses;
};

// One record through the engine, and every statement of the explainer's answer for it
// (RecordAfter: its recordAfter member) against what the engine did.
EngineAnswer CheckAnswer(EngineBoard &E, const REGISTER_ADDRESS &Given, const Json &Answer,
                         const Json &RecordAfter, const std::string &Where, Coverage &C) {
  size_t Start = E.Cpu().MmioLog.size(), FaultStart = E.Cpu().MmioFaults.size();
  size_t MsrStart = E.Cpu().MsrReads.size();
  uint64_t Cpuid = E.Cpu().CpuidCount;
  EngineAnswer A;
  A.Flat = E.Translate(Given, &A.After, &A.Status);
  A.Accesses.assign(E.Cpu().MmioLog.begin() + (long)Start, E.Cpu().MmioLog.end());
  std::vector<host::MmioAccess> Reads = E.Reads(Start);
  EXPECT_EQ(RecordAfter["bytes"], RecordBytes(A.After)) << Where << ": the record after the call";
  EXPECT_EQ(Answer["status"], StatusName(A.Status)) << Where;
  EXPECT_EQ(HexOf(Answer["flatAddress"]), A.Flat) << Where;
  CheckAccesses(E, Start, FaultStart, Answer["accesses"], Where, C);
  CheckProcessorReads(E, Cpuid, MsrStart, Answer["identification"], Where);
  if (::testing::Test::HasFatalFailure()) {
    return A;
  }
  const Json &D = Answer["decoded"];
  CheckDecoded(E, Given, A.After, A.Status, A.Flat, Reads, D, Where, C);
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  uint32_t Box = CSR_BOX_TYPE(A.After.Address), Block = CSR_FUNCTION_BLOCK(A.After.Address);
  std::optional<Dependencies> Found;
  if (Type == AddressTypeCsr && A.Status == EFI_SUCCESS && Box < BOX_TYPE_COUNT &&
      Block < FUNCTION_BLOCK_COUNT && mBoxHandlerTable[Box][Block] != nullptr) {
    HandlerRun Run{E, A.After};
    Found = EngineDependencies(Run);
    CheckDependencies(Run, *Found, Answer["identification"], Where);
    C.Dependencies += !Found->All.empty();
  }
  if (D["kind"] == "none") {
    CheckRefusal(E, Given, A.After, A.Status, D["reason"].get<std::string>(),
                 Found ? &*Found : nullptr, Where);
    C.Refusals++;
  }
  return A;
}

std::string Describe(uint64_t Seed, size_t Index, const REGISTER_ADDRESS &R, const Json &Answer,
                     const char *Phase) {
  return "seed " + std::to_string(Seed) + " record " + std::to_string(Index + 1) + " " + Phase +
         " (" + RecordBytes(R) + "): " + Answer["decodedText"].get<std::string>();
}

void CheckBoard(uint64_t Seed, size_t RecordCount, Coverage &C) {
  PreparedBoard P;
  Prepare(Seed, RecordCount, "csv", P);
  const std::string Arguments = "--platform " + P.Board + " --csv " + P.Csv;
  Json Output = Json::parse(RunTool(Arguments + " --json"));
  std::vector<TextBlock> Text = ParseText(RunTool(Arguments));
  ASSERT_EQ(Output["records"].size(), P.Records.size());
  ASSERT_EQ(Text.size(), P.Records.size());

  EngineBoard E(P.Board, P.Described);
  std::vector<std::set<std::string>> BarsPerSocket(MAX_SOCKETS);
  for (size_t Index = 0; Index < P.Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const Json &Answer = Item["answer"];
    const std::string Where = Describe(Seed, Index, P.Records[Index], Answer, "at boot");
    ASSERT_EQ(Item["record"]["bytes"], RecordBytes(P.Records[Index])) << Where;
    CheckAnswer(E, P.Records[Index], Answer, Item["recordAfter"], Where, C);
    CheckTextMatches(Text[Index], Answer, Where);
    C.IndexedReferences += (P.Records[Index].Address & CSR_INDEXED) != 0 &&
                           REGISTER_ATTRIBUTES_TYPE(P.Records[Index].Attributes) == AddressTypeCsr;
    if (Answer["decoded"].contains("field") && Answer["decoded"]["kind"] == "bar") {
      BarsPerSocket[Answer["decoded"]["socket"].get<unsigned>()].insert(
          Answer["decoded"]["field"].get<std::string>());
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  for (const auto &Fields : BarsPerSocket) {
    C.SeveralBarsPerSocket += Fields.size() > 1;
  }
}

std::string Join(const std::vector<std::string> &Items) {
  std::string Text;
  for (const auto &I : Items) {
    Text += (Text.empty() ? "" : "; ") + I;
  }
  return Text.empty() ? std::string("none") : Text;
}

// The differences after the switch: each part the engine answered differently is there
// with both values, and none that it answered alike; the readable text says the same.
void CheckDifferences(const EngineAnswer &Boot, const EngineAnswer &After, const Json &Item,
                      const TextBlock &Text, const std::string &Where, Coverage &C) {
  std::map<std::string, std::pair<std::string, std::string>> Said;
  for (const auto &D : Item["differences"]) {
    Said[D["field"].get<std::string>()] = {D["boot"].get<std::string>(),
                                           D["afterSwitch"].get<std::string>()};
  }
  auto Expect = [&](const char *Field, const std::string &AtBoot, const std::string &Later) {
    if (AtBoot == Later) {
      EXPECT_EQ(Said.count(Field), 0U) << Where << ": a difference in " << Field << " said";
    } else {
      EXPECT_EQ(Said[Field], std::make_pair(AtBoot, Later)) << Where << ": " << Field;
    }
  };
  Expect("status", StatusName(Boot.Status), StatusName(After.Status));
  Expect("flat address", explain::Hex(Boot.Flat, 16), explain::Hex(After.Flat, 16));
  Expect("record after", RecordBytes(Boot.After), RecordBytes(After.After));
  Expect("decoded", Item["answer"]["decodedText"].get<std::string>(),
         Item["afterSwitch"]["decodedText"].get<std::string>());
  Expect("identification", Join(Item["answer"]["identification"].get<std::vector<std::string>>()),
         Join(Item["afterSwitch"]["identification"].get<std::vector<std::string>>()));
  auto Same = [](const std::vector<host::MmioAccess> &A, const std::vector<host::MmioAccess> &B) {
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](const auto &X, const auto &Y) {
             return X.Write == Y.Write && X.Address == Y.Address && X.Value == Y.Value &&
                    X.Bytes == Y.Bytes;
           });
  };
  if (!Same(Boot.Accesses, After.Accesses)) {
    EXPECT_EQ(Said.count("accesses"), 1U) << Where << ": the engine's accesses differ";
  }
  if (Said.count("accesses") != 0) {
    EXPECT_NE(Item["answer"]["accesses"], Item["afterSwitch"]["accesses"]) << Where;
  }
  C.Differences += !Said.empty();
  // The text: "the same answer", or each difference and its value at boot.
  ASSERT_EQ(Text.count("after switch"), 1U) << Where;
  const auto &Lines = Text.at("after switch");
  if (Item["differences"].empty()) {
    EXPECT_EQ(Lines, std::vector<std::string>{"the same answer"}) << Where;
    return;
  }
  std::vector<std::string> Expected;
  for (const auto &D : Item["differences"]) {
    Expected.push_back(D["field"].get<std::string>() + ": " + D["afterSwitch"].get<std::string>());
    Expected.push_back("  at boot: " + D["boot"].get<std::string>());
  }
  EXPECT_EQ(Lines, Expected) << Where;
}

// Both phases of a run with --after-switch: the boot answers, then the engine switched to
// runtime as firmware does it and every answer after it.
void CheckBothPhases(uint64_t Seed, const PreparedBoard &P,
                     const std::vector<REGISTER_ADDRESS> &Records, const std::string &Arguments,
                     Coverage &C) {
  Json Output = Json::parse(RunTool(Arguments + " --after-switch --json"));
  std::vector<TextBlock> Text = ParseText(RunTool(Arguments + " --after-switch"));
  ASSERT_EQ(Output["records"].size(), Records.size());
  ASSERT_EQ(Text.size(), Records.size());
  EngineBoard E(P.Board, P.Described);
  std::vector<EngineAnswer> Boot;
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const std::string Where = Describe(Seed, Index, Records[Index], Item["answer"], "at boot");
    ASSERT_EQ(Item["record"]["bytes"], RecordBytes(Records[Index])) << Where;
    Boot.push_back(CheckAnswer(E, Records[Index], Item["answer"], Item["recordAfter"], Where, C));
    CheckTextMatches(Text[Index], Item["answer"], Where);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  ASSERT_EQ(E.B.Model->ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(E.B.Model->SetVirtualAddressMap(), EFI_SUCCESS);
  E.Map = GetAddressMap();
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const Json &Later = Item["afterSwitch"];
    const std::string Where = Describe(Seed, Index, Records[Index], Later, "after the switch");
    ASSERT_TRUE(Later.contains("recordAfter")) << Where;
    EngineAnswer After = CheckAnswer(E, Records[Index], Later, Later["recordAfter"], Where, C);
    CheckDifferences(Boot[Index], After, Item, Text[Index], Where, C);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// The records --all gives: every filled slot of the table in order, offset 0, 32-bit, at
// the socket, instance and mode given.
std::vector<REGISTER_ADDRESS> EverySlot(uint8_t Socket, uint8_t Instance, uint8_t Mode) {
  std::vector<REGISTER_ADDRESS> Records;
  for (uint32_t Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (uint32_t Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      if (mBoxHandlerTable[Box][Block] != nullptr) {
        REGISTER_ADDRESS R{};
        R.Attributes = AddressTypeCsr;
        R.Address = (Box << 24) | (Block << 20) | ((uint32_t)AccessWidthUint32 << 16);
        R.Csr.Socket = Socket;
        R.Csr.Instance = Instance;
        R.Csr.Mode = Mode;
        Records.push_back(R);
      }
    }
  }
  return Records;
}

uint64_t Boards() {
  return EnvNumber("EXPLAIN_BOARDS", 2);
}
uint64_t FirstSeed() {
  return EnvNumber("EXPLAIN_SEED", 20261225);
}
uint64_t RecordsPerBoard() {
  return EnvNumber("EXPLAIN_RECORDS", 1000);
}

TEST(RegisterExplainDifferential, EveryDecodedWordIsWhatTheEngineDid) {
  Coverage C;
  for (uint64_t Board = 0; Board < Boards() && !::testing::Test::HasFatalFailure(); Board++) {
    CheckBoard(FirstSeed() + Board, RecordsPerBoard(), C);
  }
  // The boards met every family of words the explainer once got wrong.
  EXPECT_GT(C.UnalignedSegments, 0);
  EXPECT_GT(C.SeveralBarsPerSocket, 0);
  EXPECT_GT(C.Type4Wraps, 0);
  EXPECT_GT(C.BarReadWraps, 0);
  EXPECT_GT(C.IndexedReferences, 0);
  EXPECT_GT(C.WordsFromDescription, 0);
  EXPECT_GT(C.ComposedConfig, 0);
  EXPECT_GT(C.BarEntries, 0);
  EXPECT_GT(C.Dependencies, 0);
  EXPECT_GT(C.Refusals, 0);
}

TEST(RegisterExplainDifferential, AfterTheSwitchEveryWordIsWhatTheEngineDid) {
  Coverage C;
  // Both phases cost twice the probes: fewer records unless EXPLAIN_RECORDS says.
  uint64_t Records = EnvNumber("EXPLAIN_RECORDS", 250);
  for (uint64_t Board = 0; Board < Boards() && !::testing::Test::HasFatalFailure(); Board++) {
    PreparedBoard P;
    Prepare(FirstSeed() + Board, Records, "switch", P);
    CheckBothPhases(FirstSeed() + Board, P, P.Records, "--platform " + P.Board + " --csv " + P.Csv,
                    C);
  }
  // The switch changed some answers (the routed window, the kept copies).
  EXPECT_GT(C.Differences, 0);
  EXPECT_GT(C.Dependencies, 0);
}

TEST(RegisterExplainDifferential, EverySlotOfTheTableWithAllIsWhatTheEngineDid) {
  Coverage C;
  for (uint64_t Board = 0;
       Board < EnvNumber("EXPLAIN_BOARDS", 1) && !::testing::Test::HasFatalFailure(); Board++) {
    PreparedBoard P;
    uint64_t Seed = FirstSeed() + Board;
    Prepare(Seed, 0, "all", P);
    Generator G(~Seed);
    int Places = (int)EnvNumber("EXPLAIN_ALL_PLACES", 1);
    for (int Place = 0; Place < Places && !::testing::Test::HasFatalFailure(); Place++) {
      uint8_t Socket = (uint8_t)(Place == 0 ? 0 : G.Below(MAX_SOCKETS + 1));
      uint8_t Instance = (uint8_t)G.Of<uint64_t>({0, G.Below(4), G.Below(16), 0xA0 + G.Below(8)});
      uint8_t Mode = (uint8_t)(Place == 0 ? 0 : G.Of<uint64_t>({0, 0, 1, 2}));
      std::string Arguments = "--platform " + P.Board + " --all --socket " +
                              std::to_string(Socket) + " --instance " + std::to_string(Instance) +
                              " --mode " + std::to_string(Mode);
      CheckBothPhases(Seed, P, EverySlot(Socket, Instance, Mode), Arguments, C);
    }
  }
  EXPECT_GT(C.Refusals, 0);
  EXPECT_GT(C.Dependencies, 0);
}

} // namespace
