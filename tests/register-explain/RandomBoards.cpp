// Random boards for the explainer's tests (see RandomBoards.h).
#include "RandomBoards.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"

namespace explain_test {

// Unset and empty variables both give Default. Base 0 lets the text choose its own radix: "0x10"
// is 16, "16" is 16 and "010" is octal 8. Text that does not start with a number makes stoull
// throw.
uint64_t EnvNumber(const char *Name, uint64_t Default) {
  const char *Text = std::getenv(Name);
  return Text == nullptr || *Text == '\0' ? Default : std::stoull(Text, nullptr, 0);
}

// The value must be a JSON string: a JSON number makes get throw. Base 16 accepts the digits with
// or without a leading 0x.
uint64_t HexOf(const Json &Value) {
  return std::stoull(Value.get<std::string>(), nullptr, 16);
}

// Relies on fixed columns: two of indent, sixteen of label, then the text from column 18. Lines
// before the first "record " line and lines shorter than 18 characters are dropped.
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
    // For an all-blank label find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased and Head ends up empty.
    Head.erase(Head.find_last_not_of(' ') + 1);
    if (!Head.empty()) {
      // Label lives outside the loop, so a line with a blank label column continues the last label
      // seen and is added to that label's list.
      Label = Head;
    }
    Blocks.back()[Label].push_back(Line.substr(18));
  }
  return Blocks;
}

uint32_t RandomBase(Generator &G) {
  switch (G.Below(5)) {
  case 0:
    return G.Word() & 0xF0000000U;
  case 1:
    return G.Word() & 0xFFF00000U;
  case 2:
    // One of the last eight pages below 4 GiB, 0xFFFF8000 to 0xFFFFF000. From the highest, an
    // offset of 0x1000 or more already passes the 32-bit limit.
    return 0xFFFFF000U - (uint32_t)G.Below(8) * 0x1000U;
  case 3:
    return G.Word() & 0xFFFFF000U;
  default:
    return G.Word();
  }
}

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
      // The mask keeps these on 4-byte boundaries even when RandomBase picks its unaligned case;
      // the BAR bases below are left as they come.
      ConfigRow.push_back(explain::Hex(RandomBase(G) & ~3U));
    }
    for (int Bar = 0; Bar < ADDRESS_MAP_BARS; Bar++) {
      BarRow.push_back(explain::Hex(RandomBase(G)));
    }
    Bus.push_back(Row);
    Config.push_back(ConfigRow);
    Bars.push_back(BarRow);
    uint32_t Alignment = G.Of<uint32_t>({0x10000000U, 0x100000U, 0x8000U, 0x1000U, 1U});
    // Each alignment is a power of two, so Alignment - 1 is the mask of bits to clear: 0x8000
    // clears the low 15 bits, and 1 clears none, leaving an unaligned base.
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
  // A group is a whole number of units: with PerUnit 3 and a factor of 4 it holds 12 subunits. The
  // 1 + in these counts keeps them from being zero.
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
      // Nine draws in ten stay within 0 to 11; the rest range over the whole byte, so large
      // identifiers occur too.
      Ids.push_back(G.Chance(90) ? G.Below(12) : G.Below(256));
    }
    Sockets.push_back({{"DieCategoryValid", G.Of<unsigned>({0, 1, 1, 1, 2})},
                       {"DieCategory", G.Below(4)},
                       {"DieSubcategory", G.Below(3)},
                       {"InstanceId", Ids}});
  }
  return Sockets;
}

// Filled slots are collected first because index table entries, and later the records, are drawn
// from them. At least one slot must be filled: Below(0) would wrap its upper bound to the largest
// 64-bit number.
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
    // The first table takes slot 393, which is 6 * 63 + 15: box 63 with block 15, the highest pair
    // RandomCsr builds for a reference. The others fall anywhere from 0 to 393.
    unsigned Slot = Table == 0 ? 393 : (unsigned)G.Below(394);
    // A slot drawn twice is skipped, not drawn again, so a board may have fewer than six tables
    // but has at least the one at 393.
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
    // The entry count is kept beside the slot so that RandomCsr can pick an index that lies inside
    // the table.
    Plan.Tables.push_back({Slot, Count});
  }
  D["RegisterIndex"] = Tables;
  return Plan;
}

REGISTER_ADDRESS RandomCsr(Generator &G, const BoardPlan &Plan) {
  REGISTER_ADDRESS R{};
  // One record in five gets random bits in 8 to 31 of the attributes, above the byte that holds
  // the type.
  R.Attributes = AddressTypeCsr | (G.Chance(20) ? (uint32_t)G.Below(0x1000000) << 8 : 0);
  R.Csr.Socket = (uint8_t)(G.Chance(95) ? G.Below(MAX_SOCKETS) : G.Below(256));
  // Half the instances are 0 to 15, a fifth are 0xA0 to 0xBF (40 percent of the other half), and
  // the remaining 30 percent are any byte.
  R.Csr.Instance = (uint8_t)(G.Chance(50)   ? G.Below(16)
                             : G.Chance(40) ? 0xA0 + G.Below(0x20)
                                            : G.Below(256));
  R.Csr.Mode = (uint8_t)(G.Chance(70) ? 0 : G.Below(4));
  // The chances are taken in turn, so the later ones apply to what is left: 10 percent BAR
  // readers, 9 percent index references, about 2.4 percent arbitrary words and some 79 percent
  // plain filled slots. With no tables the second share passes on to the others.
  if (G.Chance(10)) {
    // A BAR reader, in the instances and mode it translates.
    auto [Box, Block] =
        G.Of<std::pair<uint32_t, uint32_t>>({{30, 1}, {14, 2}, {35, 1}, {35, 3}, {35, 4}});
    R.Address =
        (Box << 24) | (Block << 20) | ((uint32_t)G.Below(4) << 16) | (uint32_t)G.Below(0x10000);
    // Replaces the instance and mode drawn above, which could lie outside what these handlers
    // translate.
    R.Csr.Instance = (uint8_t)G.Below(9);
    R.Csr.Mode = 0;
  } else if (G.Chance(10) && !Plan.Tables.empty()) {
    const IndexTable &T = Plan.Tables[G.Below(Plan.Tables.size())];
    // Turns a slot back into a box and block. Slot 100 gives box 16, block 4. Slot 393 would give
    // box 65, so the box is held at 63 and the block takes the remainder, 393 - 378 = 15.
    uint32_t Box = T.Slot / 6 > 63 ? 63 : T.Slot / 6;
    uint32_t Block = T.Slot - 6 * Box;
    R.Address = (Box << 24) | (Block << 20) | CSR_INDEXED | (uint32_t)G.Below(T.Entries);
  } else if (G.Chance(3)) {
    // May name a box or block beyond the handler table or an empty slot. The index bit is cleared
    // so that the word is not taken for a table reference.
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
  // 4 and 5 are listed twice, so each comes up two times in seven and the others once.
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
    // The fields sit side by side: socket in bits 0 to 6, selector 7 to 14, device 15 to 22,
    // function 23 to 30, and a flag in 31. The draws above stay within these widths, so no field
    // spills into the next. Socket 1, selector 2, device 3, function 4 and flag 0 give 0x02018101.
    R.BusConfig =
        Socket | (Selector << 7) | (Device << 15) | (Function << 23) | ((uint32_t)G.Below(2) << 31);
    // Usually a 4-byte aligned offset from 0 to 0xFFC, within one function's 4 KiB of
    // configuration space; one in ten is any word.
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
  // The bounds are checked before the table is indexed, because random records can name boxes and
  // blocks outside it.
  if (REGISTER_ATTRIBUTES_TYPE(R.Attributes) != AddressTypeCsr || Box >= BOX_TYPE_COUNT ||
      Block >= FUNCTION_BLOCK_COUNT) {
    return false;
  }
  BOX_HANDLER H = mBoxHandlerTable[Box][Block];
#define IS_HANDLER(Name) H == Name ||
  // The list macro expands to H == First || H == Second || and so on, and the closing false
  // completes the last ||.
  return BAR_READING_BOX_HANDLERS(IS_HANDLER) false;
#undef IS_HANDLER
}

void PlaceBarWords(Generator &G, BoardPlan &Plan, const std::vector<REGISTER_ADDRESS> &Records,
                   const std::string &File) {
  std::vector<std::vector<uint64_t>> Reads; // of each translation: the low word, the high word
  {
    // The stream is a temporary, closed at the end of this statement, so the description is fully
    // on disk before BuildBoard reads it.
    std::ofstream(File) << Plan.Description.dump();
    explain::Board B = explain::BuildBoard({File, ""});
    auto &Cpu = B.Model->Cpu();
    for (const auto &R : Records) {
      if (!IsBarReader(R)) {
        continue;
      }
      // The translation gets a pointer and may change the record, so it works on a copy and the
      // caller's records stay as drawn.
      REGISTER_ADDRESS Copy = R;
      uint64_t Flat = 0;
      size_t Faults = Cpu.MmioFaults.size();
      mAddressTranslateTable[AddressTypeCsr](&Copy, &Flat);
      // Only the faults added since Faults was taken belong to this translation, in the order they
      // were read.
      Reads.emplace_back(Cpu.MmioFaults.begin() + (long)Faults, Cpu.MmioFaults.end());
    }
  }
  Json Memory = Json::array();
  std::set<uint64_t> Placed;
  for (const auto &Words : Reads) {
    for (size_t Index = 0; Index < Words.size(); Index++) {
      uint64_t Address = Words[Index];
      // The address is marked as placed before the one-in-ten draw, so a word left to the fill
      // stays so even if a later translation reads it again.
      if (Address % 4 != 0 || !Placed.insert(Address).second || G.Chance(10)) {
        continue; // unaligned or given already, or left to the fill
      }
      // The last word of a translation counts as the high half and those before it as low halves,
      // so a translation that read a single word gets a value from the high list.
      bool Low = Index + 1 < Words.size();
      // In a PCI memory BAR the low four bits are attributes, and 4 marks it as 64 bits wide. The
      // bases near 4 GiB let an added offset carry into the upper half, while 0 and all ones stand
      // at the extremes.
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

uint32_t Get32(const uint8_t *At) {
  uint32_t Value;
  // Copied by bytes because the fields of the packed map need not be aligned for a 32-bit access.
  std::memcpy(&Value, At, 4);
  return Value;
}

// XOR undoes itself, so a second call with the same bit restores the field. WithFlipped depends on
// this.
void Flip32(uint8_t *At, uint32_t Bit) {
  uint32_t Value = Get32(At) ^ Bit;
  std::memcpy(At, &Value, 4);
}

void ExpectBaseField(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat,
                     const std::string &Name, const std::string &Where) {
  uint8_t *Field = E.Field(Name);
  // A failed ASSERT leaves only this function; the caller carries on with its next check.
  ASSERT_NE(Field, nullptr) << Where << ": no base field " << Name;
  // In a 32-bit sum, flipping bit 31 of one term flips just bit 31 of the result: 0xC0000000 +
  // 0x100 is 0xC0000100, and with the base at 0x40000000 it is 0x40000100.
  EXPECT_EQ(WithFlipped({Field}, kTopBit, [&] { return E.Translate(Given); }), Flat ^ kTopBit)
      << Where << ": the address does not follow " << Name;
  // All the other bases are flipped together in one translation, so a failure tells that one of
  // them matters but not which.
  EXPECT_EQ(WithFlipped(E.OtherBases(Field), kTopBit, [&] { return E.Translate(Given); }), Flat)
      << Where << ": the address follows another base than " << Name;
}

// Saves and restores the full 64-bit entry, upper half included. Socket must be below MAX_SOCKETS,
// as it is used directly as an index.
uint64_t WithSegmentZero(EngineBoard &E, unsigned Socket, const std::function<uint64_t()> &Run) {
  uint64_t Saved = E.Map->SegmentMmcfgBase[Socket];
  E.Map->SegmentMmcfgBase[Socket] = 0;
  uint64_t Result = Run();
  E.Map->SegmentMmcfgBase[Socket] = Saved;
  return Result;
}

// Returns one part more than there are separators, empty ones included, so empty text gives a
// single empty part. By must not be empty: find would then match at From each time and the loop
// would not advance.
std::vector<std::string> Split(const std::string &Text, const std::string &By) {
  std::vector<std::string> Parts;
  size_t From = 0;
  for (size_t At; (At = Text.find(By, From)) != std::string::npos; From = At + By.size()) {
    Parts.push_back(Text.substr(From, At - From));
  }
  Parts.push_back(Text.substr(From));
  return Parts;
}

std::set<unsigned> Numbers(const std::string &Ranges) {
  std::set<unsigned> Found;
  for (const std::string &Range : Split(Ranges, ", ")) {
    size_t To = Range.find(" to ");
    // stoul stops at the first character that is not a digit, so "160 to 173" reads as 160 here;
    // the text 4 past the separator gives 173. Both ends are included. Empty text makes stoul
    // throw.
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

// Records are drawn before the BAR words, since those words are placed where these records make
// the engine read. Inserting a draw anywhere shifts all later ones and so changes what a seed
// stands for.
void Prepare(uint64_t Seed, size_t RecordCount, const char *Tag, PreparedBoard &P) {
  Generator G(Seed);
  P.Plan = RandomBoard(G);
  for (size_t Index = 0; Index < RecordCount; Index++) {
    P.Records.push_back(RandomRecord(G, P.Plan));
  }
  // The tag, process id and seed keep the directories of tests running side by side apart.
  P.Dir = std::filesystem::temp_directory_path() /
          ("register-explain-" + std::string(Tag) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(Seed));
  std::filesystem::create_directories(P.Dir);
  P.Board = (P.Dir / "board.json").string();
  P.Csv = (P.Dir / "records.csv").string();
  // Uses the board file for its trial board without Memory; the next line overwrites it with the
  // finished description.
  PlaceBarWords(G, P.Plan, P.Records, P.Board);
  std::ofstream(P.Board) << P.Plan.Description.dump(1);
  std::ofstream Out(P.Csv);
  Out << "raw\n";
  for (const auto &R : P.Records) {
    Out << RecordBytes(R) << "\n";
  }
  for (size_t Index = 0; Index < P.Plan.Description["Memory"].size(); Index++) {
    // Maps each word's address to its position in the Memory array, so the order of that array
    // must not change afterwards.
    P.Described[HexOf(P.Plan.Description["Memory"][Index]["Address"])] = Index;
  }
}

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

// Keeps only the lengths of the logs but full copies of the record and of the HOB's pointer. This
// suffices as long as a run appends to the logs and leaves earlier entries alone. The board must
// outlive the guard, which holds a reference to it.
EngineStateGuard::EngineStateGuard(EngineBoard &Board) : E(Board) {
  auto &Cpu = E.Cpu();
  Mmio = Cpu.MmioLog.size();
  Faults = Cpu.MmioFaults.size();
  Msr = Cpu.MsrReads.size();
  Port = Cpu.PortLog.size();
  Cpuid = Cpu.CpuidCount;
  HobPointer =
      mCpuInfoHob == nullptr ? nullptr : (uint8_t *)mCpuInfoHob + CPU_INFO_HOB_RECORD_OFFSET;
  if (HobPointer != nullptr) {
    std::memcpy(Pointer, HobPointer, sizeof(Pointer));
  }
  // Null when no record exists yet. There is then no content to restore, and putting the HOB's
  // pointer back detaches a record created meanwhile.
  Record = CpuIdRecordInPlace();
  if (Record != nullptr) {
    Saved = *Record;
  }
}

EngineStateGuard::~EngineStateGuard() {
  if (Record != nullptr) {
    *Record = Saved;
  }
  if (HobPointer != nullptr) {
    std::memcpy(HobPointer, Pointer, sizeof(Pointer));
  }
  auto &Cpu = E.Cpu();
  Cpu.MmioLog.resize(Mmio);
  Cpu.MmioFaults.resize(Faults);
  Cpu.MsrReads.resize(Msr);
  Cpu.PortLog.resize(Port);
  Cpu.CpuidCount = Cpuid;
}

std::pair<uint64_t, uint32_t> HandlerRun::ResultOn(uint8_t Instance, uint8_t Mode, uint32_t Word,
                                                   ADDRESS_MAP_DATA Copy) const {
  // Must come before the port lookup and the handler call so that the effects of both are undone.
  // The result is computed before the guard's destructor runs.
  EngineStateGuard Guard(E);
  uint32_t PortId = 0;
  // The socket indexes the port cache, so one out of range skips the routing and goes to the
  // handler as it is.
  if (Sideband() && R.Csr.Socket < MAX_SOCKETS) {
    PortId = GetSidebandPortId(R.Csr.Socket, Instance, Word);
    Copy.SidebandPortCache[R.Csr.Socket] = PortId;
  }
  // The handler is chosen from R.Address, not from Word, so a changed word still runs the handler
  // of the record's own slot.
  uint64_t Flat = Handler()(R.Csr.Socket, Instance, Word, &Copy, Mode);
  // A zero address reports port 0 as well, so two runs that give no address compare equal whatever
  // port each had picked.
  return {Flat, Flat != 0 ? PortId : 0};
}

} // namespace explain_test
