// The parts of an answer's address and the bits of its record against the engine (see
// ProvenanceCheck.h). Every expectation comes from translations on the test's own board
// with one input changed, never from the explainer's decoding.
#include "ProvenanceCheck.h"

#include <cstddef>

namespace explain_test {

namespace {

// The byte of a bus field of the map by the name the explainer gives it, or -1.
long BusFieldOffset(const std::string &Name) {
  auto Index = [&](size_t At) { return (size_t)std::stoul(Name.substr(At)); };
  size_t Open = Name.find('[');
  if (Open == std::string::npos) {
    return -1;
  }
  std::string Kind = Name.substr(0, Open);
  size_t Socket = Index(Open + 1);
  if (Socket >= MAX_SOCKETS) {
    return -1;
  }
  if (Kind == "BusNumber") {
    size_t Slot = Index(Name.find('[', Open + 1) + 1);
    return Slot < ADDRESS_MAP_BUS_SLOTS ? (long)(offsetof(ADDRESS_MAP_DATA, BusNumber) +
                                                 Socket * ADDRESS_MAP_BUS_SLOTS + Slot)
                                        : -1;
  }
  if (Kind == "UncoreBus") {
    return (long)(offsetof(ADDRESS_MAP_DATA, UncoreBus) + Socket);
  }
  if (Kind == "SocketBusBase") {
    return (long)(offsetof(ADDRESS_MAP_DATA, SocketBusBase) + Socket);
  }
  return -1;
}

std::vector<long> AllBusFields() {
  std::vector<long> All;
  for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    for (int Slot = 0; Slot < ADDRESS_MAP_BUS_SLOTS; Slot++) {
      All.push_back(BusFieldOffset("BusNumber[" + std::to_string(Socket) + "][" +
                                   std::to_string(Slot) + "]"));
    }
    All.push_back(BusFieldOffset("UncoreBus[" + std::to_string(Socket) + "]"));
    All.push_back(BusFieldOffset("SocketBusBase[" + std::to_string(Socket) + "]"));
  }
  return All;
}

// Flips bits of some bytes of the map for one run and puts them back.
uint64_t WithBytesFlipped(EngineBoard &E, const std::vector<long> &Offsets, uint8_t Bits,
                          const std::function<uint64_t()> &Run) {
  auto *Bytes = reinterpret_cast<uint8_t *>(E.Map);
  for (long At : Offsets) {
    Bytes[At] ^= Bits;
  }
  uint64_t Result = Run();
  for (long At : Offsets) {
    Bytes[At] ^= Bits;
  }
  return Result;
}

unsigned SocketOf(const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After) {
  return REGISTER_ATTRIBUTES_TYPE(Given.Attributes) == AddressTypeCsr
             ? After.Csr.Socket
             : BUS_CONFIG_SOCKET(Given.BusConfig);
}

// A bus field named: the bus part is its value plus the part's note; flipping its top bit
// moves the address by the bus's top bit (the bus is the field plus a constant, modulo
// 256, so that bit moves alone), unless the record's own offset has that bit already; and
// flipping every other bus field of the map moves nothing. With the segment base 0, so
// that only the bus and what is ORed beside it are left.
void ExpectBusField(EngineBoard &E, const REGISTER_ADDRESS &Given, unsigned Socket,
                    const Json &Part, const std::string &Where) {
  std::string Name = Part["field"].get<std::string>();
  long At = BusFieldOffset(Name);
  ASSERT_GE(At, 0) << Where << ": no bus field " << Name;
  unsigned Added =
      Part.contains("note") ? (unsigned)std::stoul(Part["note"].get<std::string>().substr(2)) : 0;
  EXPECT_EQ(HexOf(Part["value"]), (reinterpret_cast<uint8_t *>(E.Map)[At] + Added) & 0xFFU)
      << Where << ": the bus is not " << Name << " " << Part.value("note", "");
  auto Alone = [&] { return WithSegmentZero(E, Socket, [&] { return E.Translate(Given); }); };
  uint64_t Base = Alone(), Top = 1ULL << 27;
  uint64_t Moved = WithBytesFlipped(E, {At}, 0x80, Alone);
  bool Covered = REGISTER_ATTRIBUTES_TYPE(Given.Attributes) == AddressTypeBusConfig &&
                 (Given.Address & Top) != 0;
  EXPECT_TRUE(Moved == (Base ^ Top) || (Covered && Moved == Base))
      << Where << ": the address does not follow " << Name;
  std::vector<long> Others = AllBusFields();
  std::erase(Others, At);
  EXPECT_EQ(WithBytesFlipped(E, Others, 0xFF, Alone), Base)
      << Where << ": the address follows another bus field than " << Name;
}

// The segment base of a type-5 answer: its top bits not ORed in by the record's own
// fields move the address by themselves (the high dword's 4 is added after the OR).
void ExpectType5Segment(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat,
                        const std::string &Name, const std::string &Where) {
  uint8_t *Field = E.Field(Name);
  ASSERT_NE(Field, nullptr) << Where << ": " << Name;
  unsigned Socket = BUS_CONFIG_SOCKET(Given.BusConfig);
  uint64_t High = (Given.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0 ? 4 : 0;
  uint64_t Rest = WithSegmentZero(E, Socket, [&] { return E.Translate(Given); }) - High;
  for (uint32_t Bit = kTopBit; Bit >= 0x10000000U; Bit >>= 1) {
    if ((Rest & Bit) == 0) {
      uint64_t Other = WithFlipped({Field}, Bit, [&] { return E.Translate(Given); });
      EXPECT_EQ(Other - High, (Flat - High) ^ Bit)
          << Where << ": the address does not follow " << Name;
      break;
    }
  }
  EXPECT_EQ(WithFlipped(E.OtherBases(Field), kTopBit, [&] { return E.Translate(Given); }), Flat)
      << Where << ": the address follows another base than " << Name;
}

void ExpectMmcfgSource(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat,
                       const std::string &Name, const std::string &Where) {
  auto FlipToken = [&](const std::function<uint64_t()> &Run) {
    uint64_t Token = E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE], Copy = mEngine.MmcfgBaseToken;
    E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE] = Token ^ kTopBit;
    mEngine.MmcfgBaseToken = Copy ^ kTopBit;
    uint64_t Result = Run();
    E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE] = Token;
    mEngine.MmcfgBaseToken = Copy;
    return Result;
  };
  auto Translate = [&] { return E.Translate(Given); };
  if (Name == "MmcfgBase") {
    // Another usable MmcfgBase moves the base by the difference, in 32 bits.
    uint32_t Mmcfg = E.Map->MmcfgBase;
    uint32_t Other = Mmcfg ^ (Mmcfg == kTopBit ? 0x40000000U : kTopBit);
    uint64_t Offset = Given.Address & 0x0FFFFFFFU;
    E.Map->MmcfgBase = Other;
    uint64_t Moved = Translate();
    E.Map->MmcfgBase = Mmcfg;
    EXPECT_EQ(Moved, (uint32_t)(Flat - Offset + Other - Mmcfg) + Offset)
        << Where << ": the address does not follow MmcfgBase";
    EXPECT_EQ(FlipToken(Translate), Flat) << Where << ": the address follows PCD token 22";
  } else {
    EXPECT_NE(FlipToken(Translate), Flat) << Where << ": the address does not follow " << Name;
  }
  EXPECT_EQ(WithFlipped(E.OtherBases(nullptr), kTopBit, Translate), Flat)
      << Where << ": the address follows a base of the map";
  EXPECT_EQ(WithBytesFlipped(E, AllBusFields(), 0xFF, Translate), Flat)
      << Where << ": the address follows a bus field of the map";
}

// The BAR words of a BAR reader: each is named by the description entry that gives it
// (or said to be no device), the function's bus field moves where they are read, and
// flipping a bit of the described low word moves the address.
void ExpectBarWords(EngineBoard &E, const REGISTER_ADDRESS &Given, unsigned Socket, uint64_t Flat,
                    const Json &D, const std::string &Where) {
  for (const Json &Word : D["words"]) {
    uint64_t Address = HexOf(Word["address"]);
    std::string Field = Word["field"].get<std::string>();
    if (E.Described.count(Address) != 0 && E.Written.count(Address) == 0) {
      EXPECT_EQ(Field, "Memory[" + std::to_string(E.Described.at(Address)) + "]") << Where;
    } else if (!E.Cpu().IsDevice(Address, 4)) {
      EXPECT_EQ(Field, "no device (all ones)") << Where;
    }
  }
  uint64_t Low = HexOf(D["words"][0]["address"]);
  if (E.Described.count(Low) != 0 && E.Cpu().IsDevice(Low, 4)) {
    uint32_t Value = E.Cpu().Peek32(Low);
    E.Cpu().Poke32(Low, Value ^ 0x10000000U);
    uint64_t Other = E.Translate(Given);
    E.Cpu().Poke32(Low, Value);
    EXPECT_NE(Other, Flat) << Where << ": the address does not follow the low BAR word";
  }
  if (D.contains("busField")) {
    // Where the low word is read, with the segment base 0: it moves with the bus field.
    long At = BusFieldOffset(D["busField"].get<std::string>());
    ASSERT_GE(At, 0) << Where << ": " << D["busField"];
    auto LowRead = [&] {
      return WithSegmentZero(E, Socket, [&] {
        auto Reads = E.ReadsOf(Given);
        return Reads.size() < 2 ? ~0ULL : Reads[Reads.size() - 2].Address;
      });
    };
    uint64_t Read = LowRead();
    EXPECT_NE(WithBytesFlipped(E, {At}, 0x80, LowRead), Read)
        << Where << ": the BAR words are not read where " << D["busField"] << " says";
    std::vector<long> Others = AllBusFields();
    std::erase(Others, At);
    EXPECT_EQ(WithBytesFlipped(E, Others, 0xFF, LowRead), Read)
        << Where << ": the BAR words move with another bus field";
  }
}

// The mask in "... (0x1000) ...".
uint64_t MaskIn(const std::string &Line) {
  size_t At = Line.find("(0x");
  return At == std::string::npos ? 0 : std::stoull(Line.substr(At + 1), nullptr, 16);
}

// The set bits of bytes [Byte, Byte + Size) of the record (among Mask) whose flip changes
// neither status nor flat address, by Translate.
uint64_t StillBits(
    const REGISTER_ADDRESS &R, size_t Byte, unsigned Size, uint64_t Mask,
    const std::function<std::pair<EFI_STATUS, uint64_t>(const REGISTER_ADDRESS &)> &Translate) {
  uint64_t Value = 0;
  std::memcpy(&Value, reinterpret_cast<const uint8_t *>(&R) + Byte, Size);
  Value &= Mask;
  auto Own = Translate(R);
  uint64_t Still = 0;
  for (unsigned Bit = 0; Bit < 8 * Size; Bit++) {
    if (((Value >> Bit) & 1) != 0) {
      REGISTER_ADDRESS Copy = R;
      reinterpret_cast<uint8_t *>(&Copy)[Byte + Bit / 8] ^= (uint8_t)(1U << (Bit % 8));
      Still |= Translate(Copy) == Own ? 1ULL << Bit : 0;
    }
  }
  return Still;
}

// What the lines of an answer say about one field: the mask of its "not used" line.
uint64_t SaidUnused(const std::vector<std::string> &Lines, const std::string &Head) {
  for (const auto &Line : Lines) {
    if (StartsWith(Line, Head) && Line.find(") not used") != std::string::npos) {
      return MaskIn(Line);
    }
  }
  return 0;
}

// Type 5: for each set bit of device, function and offset, where it lands: "covered" when
// it changes nothing, else the part of the configuration layout it lands on when that is
// not its own.
std::map<std::string, std::string> Type5Landings(EngineBoard &E, const REGISTER_ADDRESS &Given) {
  struct Field {
    const char *Name;
    bool InBusConfig;
    unsigned First, Count, OwnFirst, OwnCount;
  };
  static const Field kFields[] = {{"device", true, 15, 8, 15, 5},
                                  {"function", true, 23, 8, 12, 3},
                                  {"offset", false, 0, 32, 0, 12}};
  REGISTER_ADDRESS Low = Given;
  Low.BusConfig &= ~BUS_CONFIG_HIGH_DWORD;
  uint64_t Flat = E.Translate(Low);
  std::map<std::string, std::string> Found;
  for (const Field &F : kFields) {
    uint32_t Word = F.InBusConfig ? Low.BusConfig : Low.Address;
    for (unsigned Bit = 0; Bit < F.Count; Bit++) {
      if (((Word >> (F.First + Bit)) & 1) == 0) {
        continue;
      }
      REGISTER_ADDRESS Copy = Low;
      (F.InBusConfig ? Copy.BusConfig : Copy.Address) ^= 1U << (F.First + Bit);
      uint64_t Changed = E.Translate(Copy) ^ Flat;
      std::string Key = std::string(F.Name) + " bit " + std::to_string(Bit);
      if (Changed == 0) {
        Found[Key] = "covered";
        continue;
      }
      unsigned At = (unsigned)__builtin_ctzll(Changed);
      EXPECT_EQ(Changed, 1ULL << At) << Key << " moves more than one bit";
      if (At < F.OwnFirst || At >= F.OwnFirst + F.OwnCount) {
        static const std::pair<const char *, unsigned> kParts[] = {
            {"offset", 0}, {"function", 12}, {"device", 15}, {"bus", 20}, {"256 MiB window", 28}};
        for (size_t Part = 0; Part < 5; Part++) {
          unsigned End = Part + 1 < 5 ? kParts[Part + 1].second : 32;
          if (At >= kParts[Part].second && At < End) {
            Found[Key] = std::string(kParts[Part].first) + " bit " +
                         std::to_string(At - kParts[Part].second);
          }
        }
      }
    }
  }
  return Found;
}

// The same from the answer's lines: "device 0x28: bit 5 lands on bus bit 0 (ORed in
// unmasked)", "function 0x1: bit 0 ORed over bits the rest of the address has already".
std::map<std::string, std::string> SaidLandings(const std::vector<std::string> &Lines) {
  std::map<std::string, std::string> Said;
  for (const auto &Line : Lines) {
    size_t Colon = Line.find(": ");
    std::string Field = Line.substr(0, Line.find(' '));
    if (Colon == std::string::npos ||
        (Field != "device" && Field != "function" && Field != "offset") ||
        !StartsWith(Line.substr(Field.size()), " 0x")) {
      continue;
    }
    std::string Rest = Line.substr(Colon + 2);
    if (Rest.find(" ORed over bits the rest") != std::string::npos) {
      for (unsigned Bit :
           Numbers(Rest.substr(Rest.find(' ') + 1, Rest.find(" ORed over") - Rest.find(' ') - 1))) {
        Said[Field + " bit " + std::to_string(Bit)] = "covered";
      }
      continue;
    }
    Rest = Rest.substr(0, Rest.rfind(" (ORed in unmasked)"));
    for (const std::string &Landing : Split(Rest, ", ")) {
      size_t On = Landing.find(" lands on ");
      Said[Field + " " + Landing.substr(0, On)] = Landing.substr(On + 10);
    }
  }
  return Said;
}

} // namespace

void CheckComposition(const Json &Answer, const REGISTER_ADDRESS &Given, uint64_t Flat,
                      const std::string &Where) {
  const Json &D = Answer["decoded"];
  if (D["kind"] == "none") {
    EXPECT_FALSE(Answer.contains("composition")) << Where;
    return;
  }
  ASSERT_TRUE(Answer.contains("composition")) << Where;
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  auto Shift = [&](const std::string &Role) -> unsigned {
    if (Type == AddressTypeConfigPort) {
      return Role == "enable"     ? 31
             : Role == "bus"      ? 16
             : Role == "device"   ? 11
             : Role == "function" ? 8
                                  : 0;
    }
    return Role == "bus" ? 20 : Role == "device" ? 15 : Role == "function" ? 12 : 0;
  };
  // The groups between the + signs, each ORed, then added: the base and segment of types
  // 0 and 1 and the BAR and offset of type 4 are added in 32 bits.
  uint64_t Sum = 0, Group = 0;
  std::string GroupRole;
  auto Close = [&] {
    Sum += Group;
    if (GroupRole == "segment" || (Type == AddressTypeBar && GroupRole == "offset")) {
      Sum = (uint32_t)Sum;
    }
  };
  const Json &Parts = Answer["composition"]["parts"];
  ASSERT_FALSE(Parts.empty()) << Where;
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    const Json &P = Parts[Index];
    uint64_t Value = HexOf(P["value"]) << Shift(P["part"].get<std::string>());
    if (Index > 0 && P["combined"] == "add") {
      Close();
      Group = 0;
      GroupRole = P["part"].get<std::string>();
    }
    Group |= Value;
  }
  Close();
  if (D["kind"] == "bar-read" && D["wraps"].get<bool>()) {
    Sum = (uint32_t)Sum;
  }
  EXPECT_EQ(Sum, Flat) << Where << ": the composition " << Answer["composition"]["text"]
                       << " is not the address";
}

void CheckProvenance(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                     uint64_t Flat, const Json &Answer, const std::string &Where) {
  if (!Answer.contains("composition")) {
    return;
  }
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  for (const Json &P : Answer["composition"]["parts"]) {
    if (!P.contains("field")) {
      continue;
    }
    std::string Field = P["field"].get<std::string>();
    if (BusFieldOffset(Field) >= 0) {
      ExpectBusField(E, Given, SocketOf(Given, After), P, Where);
    } else if (Field == "MmcfgBase" || StartsWith(Field, "PcdToken22")) {
      ExpectMmcfgSource(E, Given, Flat, Field, Where);
    } else if (StartsWith(Field, "BAR words ")) {
      ExpectBarWords(E, Given, After.Csr.Socket, Flat, Answer["decoded"], Where);
    } else if (Type == AddressTypeBusConfig) {
      ExpectType5Segment(E, Given, Flat, Field, Where);
    } else {
      ExpectBaseField(E, Given, Flat, Field, Where);
    }
  }
}

void CheckInputBits(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                    uint64_t Flat, EFI_STATUS Status, const Json &Answer,
                    const std::string &Where) {
  std::vector<std::string> Lines = Answer["inputBits"];
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  if (Answer["decoded"]["kind"] == "none") {
    EXPECT_TRUE(Lines.empty()) << Where;
    return;
  }
  auto Pure = [&](const REGISTER_ADDRESS &R) {
    EFI_STATUS S;
    uint64_t F = E.Translate(R, nullptr, &S);
    return std::make_pair(S, F);
  };
  auto Expect =
      [&](const std::string &Head, size_t Byte, unsigned Size, uint64_t Mask,
          const std::function<std::pair<EFI_STATUS, uint64_t>(const REGISTER_ADDRESS &)> &T) {
        EXPECT_EQ(SaidUnused(Lines, Head), StillBits(Given, Byte, Size, Mask, T))
            << Where << ": the bits of " << Head << " that change nothing";
      };
  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    Expect("offset word ", 0, 4, ~0ULL, Pure);
    Expect("segment ", 4, 4, ~0ULL, Pure);
    break;
  case AddressTypeBar:
    Expect("byte 6 ", 6, 1, ~0ULL, Pure);
    Expect("byte 7 ", 7, 1, ~0ULL, Pure);
    break;
  case AddressTypeBusConfig:
    EXPECT_EQ(SaidLandings(Lines), Type5Landings(E, Given)) << Where << ": where the bits land";
    break;
  case AddressTypeCsr: {
    HandlerRun Run{E, After};
    ADDRESS_MAP_DATA Board = *E.Map, Zero = *E.Map;
    // The map packs its fields: they are cleared by their bytes.
    auto *Bytes = reinterpret_cast<uint8_t *>(&Zero);
    for (auto [Offset, Size] :
         {std::pair{offsetof(ADDRESS_MAP_DATA, SegmentMmcfgBase), sizeof(Zero.SegmentMmcfgBase)},
          {offsetof(ADDRESS_MAP_DATA, WindowBase), sizeof(Zero.WindowBase)},
          {offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress), sizeof(Zero.DeviceConfigAddress)},
          {offsetof(ADDRESS_MAP_DATA, BarBase), sizeof(Zero.BarBase)}}) {
      std::memset(Bytes + Offset, 0, Size);
    }
    uint32_t NotUsed = 0, OverHandler = 0, OverBase = 0, Offset = CSR_OFFSET(After.Address);
    uint64_t OnZero = Run.FlatOn(After.Address, Zero);
    for (unsigned Bit = 0; Bit < 16; Bit++) {
      uint32_t Flip = 1U << Bit;
      if ((Offset & Flip) == 0 || Run.FlatOn(After.Address ^ Flip, Board) != Flat) {
        continue;
      }
      if (Run.FlatOn(After.Address ^ Flip, Zero) != OnZero) {
        OverBase |= Flip;
      } else {
        ((OnZero & Flip) != 0 ? OverHandler : NotUsed) |= Flip;
      }
    }
    uint32_t SaidNotUsed = 0, SaidHandler = 0, SaidBase = 0;
    for (const auto &Line : Lines) {
      if (StartsWith(Line, "offset bit")) {
        (Line.find(") not used") != std::string::npos         ? SaidNotUsed
         : Line.find("the handler sets") != std::string::npos ? SaidHandler
                                                              : SaidBase) |= (uint32_t)MaskIn(Line);
      }
    }
    EXPECT_EQ(SaidNotUsed, NotUsed) << Where << ": offset bits not used";
    EXPECT_EQ(SaidHandler, OverHandler) << Where << ": offset bits ORed over the handler's";
    EXPECT_EQ(SaidBase, OverBase) << Where << ": offset bits ORed over the base's";
    if ((Given.Address & CSR_INDEXED) == 0) {
      Expect("CSR word ", 0, 4, 0xC0000000U, [&](const REGISTER_ADDRESS &R) {
        return std::make_pair(EFI_STATUS(EFI_SUCCESS), Run.FlatOn(R.Address, Board));
      });
    }
    if (!Run.Sideband()) {
      Expect("byte 7 ", 7, 1, ~0ULL, Pure);
    }
    break;
  }
  default:
    break;
  }
}

} // namespace explain_test
