// A CSR answer in terms of the board, from what the engine did: the handler run again on
// marked copies of the address map names the entry it read and what it put beside it;
// the bus a configuration address is on is tied to the bus field whose flip moves it;
// a BAR reader's words are the reads that move with the marks. The parts of the address
// (its composition) come with every decoding.
#include <algorithm>
#include <cstring>

#include "../../register_access/BoxHandlersInternal.h"
#include "Internal.h"

namespace explain {

ConfigParts PartsOf(uint64_t Bits) {
  return {(unsigned)REGISTER_MMCFG_OFFSET_BUS(Bits), (unsigned)REGISTER_MMCFG_OFFSET_DEVICE(Bits),
          (unsigned)REGISTER_MMCFG_OFFSET_FUNCTION(Bits),
          (unsigned)REGISTER_MMCFG_OFFSET_REGISTER(Bits)};
}

std::string ConfigText(const ConfigParts &C) {
  return "bus " + Hex(C.Bus, 2) + ", device " + std::to_string(C.Device) + ", function " +
         std::to_string(C.Function) + ", offset " + Hex(C.Offset, 3);
}

namespace {

bool SameParts(const ConfigParts &A, const ConfigParts &B) {
  return A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function && A.Offset == B.Offset;
}

} // namespace

Decoding ComposedConfig(uint32_t Base, const ConfigParts &C, uint64_t Flat,
                        const std::string &Where, const std::string &Notes) {
  Decoding D;
  uint32_t Overlap = Base & REGISTER_MMCFG_OFFSET_MASK;
  D.Text =
      "configuration space of " + Where + " (base " + Hex(Base, 8) + "): " + ConfigText(C) + Notes;
  if (Overlap != 0) {
    D.Text += "; the base is not 256 MiB-aligned: its bits " + Hex(Overlap, 8) +
              " are ORed over the bus, device, function and offset";
  }
  // Where the address itself is: its own bus, device, function and offset in the 256 MiB
  // window that holds it.
  ConfigParts Lands = PartsOf(Flat);
  uint64_t Window = Flat & ~(uint64_t)REGISTER_MMCFG_OFFSET_MASK;
  if (!SameParts(Lands, C) || Window != (Base & ~REGISTER_MMCFG_OFFSET_MASK)) {
    D.Text += "; the address itself is on " + ConfigText(Lands) + " of the 256 MiB window at " +
              Hex(Window, 8);
  }
  D.Fields = {{"kind", "configuration"},
              {"base", Hex(Base, 8)},
              {"bus", Hex(C.Bus, 2)},
              {"device", Hex(C.Device, 2)},
              {"function", Hex(C.Function, 1)},
              {"offset", Hex(C.Offset, 3)},
              {"baseOverlap", Hex(Overlap, 8)},
              {"lands",
               {{"window", Hex(Window, 8)},
                {"bus", Hex(Lands.Bus, 2)},
                {"device", Hex(Lands.Device, 2)},
                {"function", Hex(Lands.Function, 1)},
                {"offset", Hex(Lands.Offset, 3)}}}};
  return D;
}

Decoding MemoryAddress(uint64_t Flat, const std::string &Why) {
  return {"memory address " + Hex(Flat) + " (" + Why + ")",
          {{"kind", "memory"}, {"address", Hex(Flat)}},
          {ValuePart("address", "", Flat, 16)}};
}

void NoRegister(Answer &A, const std::string &Reason) {
  A.DecodedText = "no register: " + Reason;
  A.Decoded = {{"kind", "none"}, {"reason", Reason}};
}

void SetDecoding(Answer &A, const Decoding &D) {
  A.Decoded = D.Fields;
  A.DecodedText = D.Text;
  A.Parts = D.Parts;
}

namespace {

// The bus the handler composes, tied to its field: the handler runs on a copy of the map
// with every base 0, so that the bus bits of its result are the bus alone.
BusSource CsrBusSource(host::FirmwareModel &Fw, const HandlerCall &C) {
  ADDRESS_MAP_DATA Zero = MarkedMap(std::nullopt);
  return FindBusSource(
      Zero, [&] { return (unsigned)REGISTER_MMCFG_OFFSET_BUS(RunOnCopy(Fw, C, Zero).Result); });
}

// The parts of a configuration address: segment base, bus, device, function, offset.
std::vector<AddressPart> ConfigComposition(uint32_t Base, const std::string &BaseField,
                                           const ConfigParts &C, const BusSource &Bus) {
  return {ValuePart("base", "", Base, 8, BaseField), BusPart(C.Bus, Bus),
          DecimalPart("device", "dev", C.Device, 2), DecimalPart("function", "fn", C.Function, 1),
          ValuePart("offset", "", C.Offset, 3)};
}

// A base of the map and the part the handler ORed with it. The handler may drop low bits
// of the base: those of it that are not in the flat address.
struct Placement {
  uint32_t Used, Dropped;
  uint64_t Part;
  bool Disjoint;
};

Placement PlacementOf(const BaseSource &S, uint64_t Flat) {
  uint32_t Dropped = S.Value & ~(uint32_t)Flat;
  uint32_t Used = S.Value & ~Dropped;
  return {Used, Dropped, S.Part, (Used & S.Part) == 0};
}

std::string BaseText(const BaseSource &S, const Placement &P) {
  std::string Text = "base " + Hex(P.Used, 8);
  if (P.Dropped != 0) {
    Text += ", of " + BaseField(S) + " " + Hex(S.Value, 8) + " without bits " + Hex(P.Dropped);
  }
  return Text;
}

std::string PlacedText(const Placement &P) {
  return P.Disjoint ? " + " + Hex(P.Part) : " ORed with " + Hex(P.Part);
}

Json PlacementFields(const char *Kind, const BaseSource &S, const Placement &P) {
  return {{"kind", Kind},
          {"field", BaseField(S)},
          {"fieldValue", Hex(S.Value, 8)},
          {"socket", Hex(S.Socket, 2)},
          {"base", Hex(P.Used, 8)},
          {"offset", Hex(P.Part)},
          {"combined", P.Disjoint ? "add" : "or"}};
}

int DigitsOf(uint64_t Value) {
  int Digits = 1;
  while (Value >> (4 * Digits) != 0) {
    Digits++;
  }
  return Digits;
}

// What a handler put beside a base: its own bits (its part at offset 0) and the offset
// bits it places, where they land unchanged as the low bits of the part; else one part.
std::vector<AddressPart> PlacedParts(host::FirmwareModel &Fw, const HandlerCall &C,
                                     const BaseSource &S) {
  HandlerCall AtZero = C;
  AtZero.Word &= ~0xFFFFU;
  auto Source = MarkedSource(RunOnMarkedMap(Fw, AtZero, S.Kind).Result, S.Kind, *GetAddressMap());
  uint32_t Placed = OffsetBitsPlaced(Fw, C);
  bool LowBits = Placed != 0 && (Placed & (Placed + 1)) == 0;
  uint32_t Offset = CSR_OFFSET(C.Word) & Placed;
  if (Source && BaseField(*Source) == BaseField(S) && LowBits &&
      S.Part == (Source->Part | Offset)) {
    std::vector<AddressPart> Parts;
    if (Source->Part != 0) {
      Parts.push_back(ValuePart("handler", "", Source->Part, DigitsOf(Source->Part)));
    }
    Parts.push_back(ValuePart("offset", "", Offset, DigitsOf(Placed)));
    return Parts;
  }
  return {ValuePart("placed", "", S.Part, DigitsOf(S.Part))};
}

Decoding FromBase(host::FirmwareModel &Fw, const BaseSource &S, uint64_t Flat,
                  const HandlerCall &C) {
  if (S.Kind == BaseKind::Segment) {
    ConfigParts Parts = PartsOf(S.Part);
    Decoding D = ComposedConfig(S.Value, Parts, Flat,
                                "socket " + std::to_string(S.Socket) + "'s segment", "");
    D.Fields["field"] = BaseField(S);
    BusSource Bus = CsrBusSource(Fw, C);
    if (!Bus.Field.empty()) {
      D.Fields["busField"] = Bus.Field;
    }
    D.Parts = ConfigComposition(S.Value, BaseField(S), Parts, Bus);
    return D;
  }
  Placement P = PlacementOf(S, Flat);
  const std::string Socket = std::to_string(S.Socket);
  Decoding D;
  switch (S.Kind) {
  case BaseKind::Window:
    D.Text = "8 KiB window of socket " + Socket + " (WindowBase " + Hex(P.Used, 8) +
             (P.Dropped != 0 ? ", of " + Hex(S.Value, 8) + " without bits " + Hex(P.Dropped) : "") +
             ")" + PlacedText(P);
    D.Fields = PlacementFields("window", S, P);
    break;
  case BaseKind::DeviceConfig:
    D.Text = "64 KiB block of DeviceConfigAddress[" + Socket + "][" + std::to_string(S.Index) +
             "] " + Hex(S.Value, 8) + " (base " + Hex(P.Used, 8) + ")" + PlacedText(P);
    D.Fields = PlacementFields("block64k", S, P);
    D.Fields["index"] = Hex(S.Index, 2);
    break;
  case BaseKind::Bar:
    if (C.Sideband) {
      UINT32 Port = GetSidebandPortId(C.Socket, C.Instance, C.Word);
      D.Text = "sideband window of socket " + Socket + " (BAR " + std::to_string(S.Index) + ", " +
               BaseText(S, P) + ")" + PlacedText(P) + ", routed to port " + Hex(Port & 0x3FF, 3) +
               " route byte " + Hex(Port >> 24, 2);
      D.Fields = PlacementFields("sideband", S, P);
      D.Fields["port"] = Hex(Port & 0x3FF, 3);
      D.Fields["route"] = Hex(Port >> 24, 2);
      D.Fields["portValue"] = Hex(Port, 8);
    } else {
      D.Text = "BAR " + std::to_string(S.Index) + " of socket " + Socket + " (" + BaseText(S, P) +
               ")" + PlacedText(P);
      D.Fields = PlacementFields("bar", S, P);
    }
    D.Fields["bar"] = Hex(S.Index, 2);
    break;
  case BaseKind::Segment:
    break;
  }
  D.Parts = {ValuePart("base", "", P.Used, 8, BaseField(S))};
  for (const AddressPart &Part : PlacedParts(Fw, C, S)) {
    D.Parts.push_back(Part);
  }
  return D;
}

// Where a BAR reader read its BAR words: the reads that move with the marks of one kind of
// base, and the entry their address carries the mark of.
struct BarWords {
  std::optional<BaseSource> From;
  std::vector<size_t> FromEnd; // positions of the words among the reads, from the last
};

BarWords FindBarWords(host::FirmwareModel &Fw, const HandlerCall &C) {
  MarkedRun Zero = RunOnMarkedMap(Fw, C, std::nullopt);
  for (BaseKind Kind : kBaseKinds) {
    MarkedRun Marked = RunOnMarkedMap(Fw, C, Kind);
    if (Marked.Reads.size() != Zero.Reads.size()) {
      continue;
    }
    BarWords Words;
    for (size_t Index = 0; Index < Marked.Reads.size(); Index++) {
      if (Marked.Reads[Index] == Zero.Reads[Index]) {
        continue;
      }
      if (!Words.From) {
        Words.From = MarkedSource(Marked.Reads[Index], Kind, *GetAddressMap());
      }
      Words.FromEnd.push_back(Marked.Reads.size() - 1 - Index);
    }
    if (Words.From) {
      return Words;
    }
  }
  return {};
}

// Where the words were read: a function of configuration space, with the bus field it is
// on, or a base of the map and the first word's place from the base bits the handler used
// (First: that word's address).
std::string FunctionText(const BaseSource &S, const BusSource &Bus, uint64_t First) {
  if (S.Kind == BaseKind::Segment) {
    ConfigParts P = PartsOf(S.Part);
    return "bus " + Hex(P.Bus, 2) + (Bus.Field.empty() ? "" : " (" + Bus.Field + ")") +
           ", device " + std::to_string(P.Device) + ", function " + std::to_string(P.Function) +
           " in socket " + std::to_string(S.Socket) + "'s segment (base " + Hex(S.Value, 8) + ")";
  }
  uint64_t Used = First - S.Part;
  return BaseField(S) + " " + Hex(S.Value, 8) +
         (Used == S.Value ? "" : ", of which the handler takes " + Hex(Used, 8)) + ", at + " +
         Hex(S.Part);
}

// The rule by which the handler formed its base from the words, said where it agrees
// with the base the engine formed.
std::string BarForm(BOX_HANDLER Handler, uint32_t Low, uint32_t High, uint64_t Base) {
  if (Handler == TranslateBusSlot8PlusBar) {
    if ((Low & 6) == 4 && Base == (((uint64_t)High << 32) | (Low & 0xFFFFFFF0U))) {
      return "a 64-bit memory BAR: bits 1 to 2 of the low word are 2";
    }
    if (Base == (Low & 0xFFFFFFF0U)) {
      return std::string("a 32-bit memory BAR: bits 1 to 2 of the low word are not 2, the high "
                         "word is not used") +
             (Low == 0xFFFFFFFFU ? "; the low word reads as all ones, as where no device "
                                   "answers, and the handler takes it as a BAR all the same"
                                 : "");
    }
  } else if (Base == ((uint64_t)High << 32) + (Low & 0xFFFE0000U)) {
    return "a 64-bit BAR in 128 KiB units: bits 0 to 16 of the low word are dropped";
  }
  return "";
}

// A read source as a description field: "ConfigSpace[1]", or what the word was instead.
std::string WordField(const Board &B, uint64_t Address) {
  auto It = B.WordSource.find(Address & ~3ULL);
  if (It == B.WordSource.end()) {
    return B.Model->Cpu().IsDevice(Address, 4) ? "the zero fill of a described page"
                                               : "no device (all ones)";
  }
  const std::string Prefix = "from the platform description, ";
  return It->second.rfind(Prefix, 0) == 0 ? It->second.substr(Prefix.size())
                                          : "a word the engine wrote";
}

// A memory BAR read from configuration space: the words the engine read, the base it
// formed from them (its result for the same register at offset 0) and the sum.
Decoding FromBarWords(host::FirmwareModel &Fw, const HandlerCall &C, uint64_t Flat,
                      const std::vector<host::MmioAccess> &Reads, const Board &B) {
  BarWords Words = FindBarWords(Fw, C);
  if (!Words.From) {
    return MemoryAddress(Flat, "the BAR words could not be placed");
  }
  uint64_t Base;
  {
    ProbeGuard Guard(Fw);
    Base = C.Handler(C.Socket, C.Instance, C.Word & ~0xFFFFU, GetAddressMap(), C.Mode);
  }
  BusSource Bus;
  if (Words.From->Kind == BaseKind::Segment) {
    // The bus of the function read: the field whose flip moves the first word's address.
    ADDRESS_MAP_DATA Zero = MarkedMap(std::nullopt);
    size_t Back = Words.FromEnd.front();
    Bus = FindBusSource(Zero, [&] {
      MarkedRun Run = RunOnCopy(Fw, C, Zero);
      return Back < Run.Reads.size()
                 ? (unsigned)REGISTER_MMCFG_OFFSET_BUS(Run.Reads[Run.Reads.size() - 1 - Back])
                 : 0x100U;
    });
  }
  uint64_t Offset = CSR_OFFSET(C.Word);
  bool Wraps = Flat != Base + Offset;
  Decoding D;
  std::string WordsText, Fields;
  std::vector<std::string> Named;
  Json WordsJson = Json::array();
  std::vector<uint32_t> Values;
  for (size_t Back : Words.FromEnd) {
    if (Back >= Reads.size()) {
      continue;
    }
    const host::MmioAccess &R = Reads[Reads.size() - 1 - Back];
    WordsText += (WordsText.empty() ? "" : ", ") + Hex(R.Value, 8) + " at " + Hex(R.Address);
    const std::string Field = WordField(B, R.Address);
    if (std::find(Named.begin(), Named.end(), Field) == Named.end()) {
      Named.push_back(Field);
      Fields += (Fields.empty() ? "" : ", ") + Field;
    }
    WordsJson.push_back(
        {{"address", Hex(R.Address)}, {"value", Hex(R.Value, 8)}, {"field", Field}});
    Values.push_back((uint32_t)R.Value);
  }
  std::string Form =
      Values.size() == 2 ? BarForm(C.Handler, Values[0], Values[1], Base) : std::string();
  size_t FirstBack = Words.FromEnd.front();
  uint64_t First = FirstBack < Reads.size() ? Reads[Reads.size() - 1 - FirstBack].Address : 0;
  const std::string ReadFrom = FunctionText(*Words.From, Bus, First);
  D.Text = "memory BAR at " + Hex(Base) + " (from the BAR words " + WordsText + " of " + ReadFrom +
           (Form.empty() ? "" : "; " + Form) + ") + " + Hex(Offset);
  if (Wraps) {
    D.Text += ": the sum is taken in 32 bits and wraps at 4 GiB to " + Hex(Flat, 8);
  }
  D.Fields = {{"kind", "bar-read"},
              {"base", Hex(Base, 16)},
              {"offset", Hex(Offset, 4)},
              {"wraps", Wraps},
              {"words", WordsJson},
              {"readFrom", ReadFrom},
              {"functionField", BaseField(*Words.From)}};
  if (!Form.empty()) {
    D.Fields["form"] = Form;
  }
  if (Words.From->Kind == BaseKind::Segment) {
    ConfigParts P = PartsOf(Words.From->Part);
    D.Fields["bus"] = Hex(P.Bus, 2);
    D.Fields["device"] = Hex(P.Device, 2);
    D.Fields["function"] = Hex(P.Function, 1);
    if (!Bus.Field.empty()) {
      D.Fields["busField"] = Bus.Field;
    }
  }
  D.Parts = {ValuePart("base", "", Base, 16, "BAR words " + Fields),
             ValuePart("offset", "", Offset, 4, "", true)};
  return D;
}

} // namespace

Decoding DecodeCsr(host::FirmwareModel &Fw, const HandlerCall &C, Family Kind, uint64_t Flat,
                   const std::vector<host::MmioAccess> &Reads, const Board &B) {
  if (Kind == Family::BarReading) {
    return FromBarWords(Fw, C, Flat, Reads, B);
  }
  for (BaseKind Marked : kBaseKinds) {
    if (auto Source =
            MarkedSource(RunOnMarkedMap(Fw, C, Marked).Result, Marked, *GetAddressMap())) {
      return FromBase(Fw, *Source, Flat, C);
    }
  }
  return MemoryAddress(Flat, "on no base of the address map");
}

} // namespace explain
