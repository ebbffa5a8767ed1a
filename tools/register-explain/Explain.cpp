// Translation of one record through the driver's routine tables, and what the engine
// did on the way: route, status, flat address and its decoding; the accesses and the
// identification reads are Accesses.cpp's. Every decoded word comes from the engine: its
// inputs, its memory accesses, or its result on a probe (Probe.cpp: a marked copy of the
// address map, or a changed input under a ProbeGuard).
#include <cstring>

#include "../../register_access/BoxHandlersInternal.h"
#include "Internal.h"

namespace explain {

namespace {

// The address map in place, which the engine's own routines read. A probe that writes through this
// pointer changes the board itself until a guard puts the bytes back, unlike the marked copies
// DecodeCsr works on.
ADDRESS_MAP_DATA *Map() {
  return GetAddressMap();
}

// ---- The bits of a record -----------------------------------------------------------------

// The bits of a record's bytes [Byte, Byte + Size) that move its translation (status or
// flat address): each set bit of Value is flipped in a copy of the record, which is
// translated again under guards that put back all it changes.
uint64_t BitsThatMove(Board &B, const REGISTER_ADDRESS &R, size_t Byte, unsigned Size,
                      uint64_t Value, uint64_t Flat, EFI_STATUS Status) {
  uint64_t Moving = 0;
  for (unsigned Bit = 0; Bit < 8 * Size; Bit++) {
    if (((Value >> Bit) & 1) == 0) {
      continue;
    }
    REGISTER_ADDRESS Copy = R;
    // Bit numbers count from the lowest bit of the first byte, matching the little-endian load of
    // Value: with Byte 4, bit 10 is bit 2 of byte 5, a flip by 0x04.
    reinterpret_cast<uint8_t *>(&Copy)[Byte + Bit / 8] ^= (uint8_t)(1U << (Bit % 8));
    uint64_t Other = 0;
    EFI_STATUS OtherStatus;
    {
      // The block ends with each bit, so every flip starts from the same state. The port cache is
      // part of the map in place and is kept by name, so a port stored for a flipped record cannot
      // serve a later translation.
      ProbeGuard Guard(*B.Model);
      Guard.Keep(Map()->SidebandPortCache, sizeof(Map()->SidebandPortCache));
      DeviceGuard Devices(B);
      // The routine is chosen by the type of R, not of Copy, so the flipped record runs through
      // the same routine as the original.
      OtherStatus = mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(R.Attributes)](&Copy, &Other);
    }
    // The condition takes in both comparisons before the "?". A changed status counts by itself,
    // since a refused flip may leave the same flat address.
    Moving |= Other != Flat || OtherStatus != Status ? 1ULL << Bit : 0;
  }
  return Moving;
}

// The set bits of a field of the record (among Mask) that do not move the address, said
// as a line.
void UnusedBits(Board &B, const REGISTER_ADDRESS &R, const Answer &A, const std::string &Name,
                size_t Byte, unsigned Size, std::vector<std::string> &Lines,
                const std::string &Why = "", uint64_t Mask = ~0ULL) {
  // Cleared first because Size may be 1: the bytes not copied must read as 0. Bits outside Mask
  // are then dropped, so they are neither flipped nor reported.
  uint64_t Value = 0;
  std::memcpy(&Value, reinterpret_cast<const uint8_t *>(&R) + Byte, Size);
  Value &= Mask;
  // For an offset word of 0x80100000, bit 20 moves the address and bit 31 does not, so 0x80000000
  // remains and is reported. A field of 0 has no bits to try and gives no line.
  uint64_t Unused = Value & ~BitsThatMove(B, R, Byte, Size, Value, A.Flat, A.Status);
  if (Unused != 0) {
    Lines.push_back(Name + " " + BitsText(Unused) + " (" + Hex(Unused) + ") not used" +
                    (Why.empty() ? "" : ": " + Why));
  }
}

// ---- The address types -----------------------------------------------------------------

// Where the base of types 0 and 1 came from: MmcfgBase and the segment, or PCD token 22
// (or the engine's copy of it) when the address follows two other token values.
struct MmcfgSource {
  // When set, ExplainMmcfg shows the base as one part and leaves the segment out of the sum. Field
  // names the source in the decoded fields and parts, Text says it in the route.
  bool UsesToken;
  std::string Field, Text;
};

// Finds the base's source by experiment: the record is translated again with other token values,
// and the token is the source if either run gives another flat address. Otherwise the base is told
// as MmcfgBase plus the segment.
MmcfgSource MmcfgBaseSource(host::FirmwareModel &Fw, const REGISTER_ADDRESS &Rec,
                            ADDRESS_TRANSLATE_ROUTINE Routine, uint64_t Flat) {
  bool UsesToken = false;
  // Two values are needed because one may be the token the board already has. With a token of
  // 0x40000000 the first run gives the same address, and only 0x50000000 shows the dependence.
  for (uint64_t Other : {0x40000000ULL, 0x50000000ULL}) {
    ProbeGuard Guard(Fw);
    // Both the PCD value and the engine's copy are set, so the answer is the same whichever of
    // them the routine reads, before or after ExitBootServices.
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = Other;
    mEngine.MmcfgBaseToken = Other;
    // A routine takes a writable record and may rewrite it, so each run gets a fresh copy and Rec
    // stays as given.
    REGISTER_ADDRESS Copy = Rec;
    uint64_t OtherFlat = 0;
    Routine(&Copy, &OtherFlat);
    UsesToken = UsesToken || OtherFlat != Flat;
  }
  uint32_t MmcfgBase = Map()->MmcfgBase;
  unsigned Segment = REGISTER_MMCFG_SEGMENT(Rec.Segment);
  const std::string Unusable = " (MmcfgBase " + Hex(MmcfgBase, 8) + " is not usable)";
  if (UsesToken) {
    return mEngine.BootServicesEnded
               ? MmcfgSource{true, "PcdToken22 (its copy kept at ExitBootServices)",
                             "the copy of PCD token 22 kept at ExitBootServices" + Unusable}
               : MmcfgSource{true, "PcdToken22", "PCD token 22" + Unusable};
  }
  std::string Source = "MmcfgBase + segment " + std::to_string(Segment) + " x 256 MiB";
  // Added in 64 bits so that the carry can be seen: MmcfgBase 0xF0000000 with segment 1 gives
  // 0x100000000, which is past 32 bits and is reported as wrapping.
  if ((uint64_t)MmcfgBase + ((uint64_t)Segment << REGISTER_MMCFG_SEGMENT_SHIFT) > 0xFFFFFFFFULL) {
    Source += ", the sum wrapping at 4 GiB";
  }
  return {false, "MmcfgBase", Source};
}

// Types 0 and 1: the offset word is added to the base (the engine's result for the same
// record at offset 0).
void ExplainMmcfg(Board &B, const Record &R, ADDRESS_TRANSLATE_ROUTINE Routine, Answer &A) {
  host::FirmwareModel &Fw = *B.Model;
  const REGISTER_ADDRESS &Rec = R.Bytes;
  MmcfgSource Source = MmcfgBaseSource(Fw, Rec, Routine, A.Flat);
  uint64_t Base = 0;
  {
    ProbeGuard Guard(Fw);
    REGISTER_ADDRESS Copy = Rec;
    // With the offset word 0 the routine returns the base alone, whether it came from the token or
    // from MmcfgBase and the segment, so no rule for forming it is repeated here.
    Copy.Address = 0;
    Routine(&Copy, &Base);
  }
  A.Route["base"] = Source.Text;
  A.RouteText += ", base from " + Source.Text;
  uint32_t Offset = Rec.Address & REGISTER_MMCFG_OFFSET_MASK;
  unsigned Segment = REGISTER_MMCFG_SEGMENT(Rec.Segment);
  ConfigParts Parts = PartsOf(Offset);
  Decoding D;
  D.Text = "configuration space of " +
           (!Source.UsesToken ? "segment " + std::to_string(Segment)
                              : std::string("the segment at the PCD token-22 base")) +
           " (base " + Hex((uint32_t)Base, 8) + "): " + ConfigText(Parts);
  // Parts come from the offset word, not from the flat address, and the two disagree when low base
  // bits are added in. Base 0xE0100000 plus offset 0x00100000 (bus 1) is 0xE0200000, whose own bus
  // bits say 2.
  if ((Base & REGISTER_MMCFG_OFFSET_MASK) != 0) {
    D.Text += "; the base is not 256 MiB-aligned and the offset is added to it: the flat address "
              "is base + " +
              Hex(Offset, 7);
  }
  D.Fields = {{"kind", "configuration"},        {"field", Source.Field},
              {"base", Hex((uint32_t)Base, 8)}, {"bus", Hex(Parts.Bus, 2)},
              {"device", Hex(Parts.Device, 2)}, {"function", Hex(Parts.Function, 1)},
              {"offset", Hex(Parts.Offset, 3)}, {"combined", "add"}};
  if (Source.UsesToken) {
    D.Parts = {ValuePart("base", "", (uint32_t)Base, 8, Source.Field)};
  } else {
    // MmcfgBase and the segment are separate parts here, and their 32-bit sum is Base. Segment 0
    // adds nothing and gets no part.
    D.Parts = {ValuePart("base", "", Map()->MmcfgBase, 8, "MmcfgBase")};
    if (Segment != 0) {
      D.Parts.push_back(
          ValuePart("segment", "", (uint64_t)Segment << REGISTER_MMCFG_SEGMENT_SHIFT, 8, "", true));
      D.Parts.back().Note = "segment " + std::to_string(Segment) + " x 256 MiB";
    }
  }
  AddressPart Bus = ValuePart("bus", "bus", Parts.Bus, 2, "", true);
  D.Parts.insert(D.Parts.end(), {Bus, DecimalPart("device", "dev", Parts.Device, 2),
                                 DecimalPart("function", "fn", Parts.Function, 1),
                                 ValuePart("offset", "", Parts.Offset, 3)});
  SetDecoding(A, D);
  // Probed on the record as given, against the flat address and status of the real translation.
  UnusedBits(B, Rec, A, "offset word", 0, 4, A.InputBits,
             "the engine adds bits 0 to 27 of it to the base");
  // Only set bits are tried: segment 0x12 reports bit 4, while bit 1 moves the address. On the
  // token base every set segment bit is reported, and segment 0 gives no line.
  UnusedBits(B, Rec, A, "segment", 4, 4, A.InputBits,
             Source.UsesToken ? "the PCD token-22 base takes no segment, it is not added"
                              : "MmcfgBase takes segment bits 0 to 3");
}

// Takes the record's word apart without a probe or the address map. For example 0x8001FA00 is
// enable 1, bus 1, device 31, function 2, with register and byte 0. Rec is A.After itself, so
// A.After must not be written while Rec is being read.
void ExplainConfigPort(const REGISTER_ADDRESS &Rec, Answer &A) {
  uint32_t W = Rec.Address;
  unsigned Enable = (W & REGISTER_CONFIG_PORT_ENABLE) != 0 ? 1 : 0;
  unsigned Bus = REGISTER_CONFIG_PORT_BUS(W), Device = REGISTER_CONFIG_PORT_DEVICE(W);
  unsigned Function = REGISTER_CONFIG_PORT_FUNCTION(W), Register = REGISTER_CONFIG_PORT_REGISTER(W);
  unsigned Byte = REGISTER_CONFIG_PORT_BYTE(W);
  A.Decoded = {{"kind", "config-port"},        {"enable", Hex(Enable, 1)},
               {"bus", Hex(Bus, 2)},           {"device", Hex(Device, 2)},
               {"function", Hex(Function, 1)}, {"register", Hex(Register, 2)},
               {"byte", Hex(Byte, 1)}};
  A.DecodedText = "configuration port address: enable " + std::to_string(Enable) + ", bus " +
                  Hex(Bus, 2) + ", device " + std::to_string(Device) + ", function " +
                  std::to_string(Function) + ", register " + Hex(Register, 2) + ", byte " +
                  std::to_string(Byte) + " (read and written through ports 0xCF8/0xCFC)";
  A.Parts = {
      DecimalPart("enable", "enable", Enable, 1),     ValuePart("bus", "bus", Bus, 2),
      DecimalPart("device", "dev", Device, 2),        DecimalPart("function", "fn", Function, 1),
      ValuePart("register", "register", Register, 2), DecimalPart("byte", "byte", Byte, 1)};
  if ((W & REGISTER_CONFIG_PORT_RESERVED) != 0) {
    // Placed second so that the parts run from the high bits to the low ones. The value keeps its
    // position in the word: bits 24 and 26 show as 0x05000000.
    A.Parts.insert(A.Parts.begin() + 1, ValuePart("reserved", "bits 24 to 30",
                                                  W & REGISTER_CONFIG_PORT_RESERVED, 8, "", false));
  }
}

// Type 4: the BAR entry the record names plus its offset, the sum in 32 bits.
void ExplainBar(Board &B, const REGISTER_ADDRESS &Rec, Answer &A) {
  unsigned Socket = Rec.Bar.Socket, Bar = Rec.Bar.BarIndex;
  // Must come before BarBase is read: the socket and BAR index are the record's own bytes, and
  // only the routine's success shows that they name an entry.
  if (A.Status != EFI_SUCCESS) {
    NoRegister(A, BarRecordRefusal(Socket, Bar));
    return;
  }
  uint32_t Base = Map()->BarBase[Socket][Bar];
  bool High = (Rec.Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0;
  // Base 0xFFF00000 with offset 0x00200000 gives 0x100100000, so the sum wraps to 0x00100000. The
  // 4 for the high dword is not in this test, as it is added after the 32-bit sum.
  bool Wraps = (uint64_t)Base + Rec.Address > 0xFFFFFFFFULL;
  const std::string Field = "BarBase[" + std::to_string(Socket) + "][" + std::to_string(Bar) + "]";
  std::string Head = "BAR " + std::to_string(Bar) + " of socket " + std::to_string(Socket) +
                     " (base " + Hex(Base, 8) + ") + ";
  // Without a wrap the 4 is folded into the shown offset, 0x10 becoming 0x14. With a wrap it is
  // told apart, after the wrapped sum. The offset field below holds the record's own value in both
  // cases.
  if (!Wraps) {
    A.DecodedText = Head + Hex((uint64_t)Rec.Address + (High ? 4 : 0));
  } else {
    A.DecodedText =
        Head + Hex(Rec.Address) + ": the sum is taken in 32 bits and wraps at 4 GiB to " +
        Hex((uint32_t)(Base + Rec.Address), 8) + (High ? ", then + 4 for the high dword" : "");
  }
  A.Decoded = {{"kind", "bar"},        {"socket", Hex(Socket, 2)},
               {"bar", Hex(Bar, 2)},   {"field", Field},
               {"base", Hex(Base, 8)}, {"offset", Hex(Rec.Address, 8)},
               {"highDword", High},    {"wraps", Wraps}};
  A.Parts = {ValuePart("base", "", Base, 8, Field),
             ValuePart("offset", "", Rec.Address, 8, "", true)};
  if (High) {
    A.Parts.push_back(ValuePart("high dword", "", 4, 1, "", true));
    A.Parts.back().Note = "for the high dword";
  }
  UnusedBits(B, Rec, A, "byte 6", 6, 1, A.InputBits, "only bit 0 (the high dword) is");
  UnusedBits(B, Rec, A, "byte 7", 7, 1, A.InputBits);
}

// The first bit and the number of bits of a field's mask, which is one run of bits.
struct BitRun {
  unsigned First, Count;
};
// Mask must not be 0, for which the count of trailing zeros is undefined, and must have no gaps,
// or Count would not be the length of the run. 0x000F8000 gives First 15, Count 5.
constexpr BitRun RunOf(uint32_t Mask) {
  return {(unsigned)__builtin_ctz(Mask), (unsigned)__builtin_popcount(Mask)};
}

// Where each set bit of a type-5 field lands in the address, where that is not the field's
// own place: bit Bit of Name goes to the part of the configuration layout it is ORed into.
// Base: the record with the high dword cleared (the +4 would carry), translated. Field:
// the field's bits in the word at Byte; Own: its place in a configuration address.
void Type5Landings(Board &B, const REGISTER_ADDRESS &Base, uint64_t Flat, const char *Name,
                   size_t Byte, uint32_t Field, uint32_t Own, std::vector<std::string> &Lines) {
  struct Target {
    const char *Name;
    BitRun Bits;
  };
  // The runs are bits 0 to 11, 12 to 14, 15 to 19, 20 to 27 and 28 to 31. They cover a 32-bit
  // address without overlap, so a landing bit matches one target.
  static const Target kTargets[] = {{"offset", RunOf(REGISTER_MMCFG_OFFSET(0, 0, 0, 0xFFF))},
                                    {"function", RunOf(REGISTER_MMCFG_OFFSET(0, 0, 7, 0))},
                                    {"device", RunOf(REGISTER_MMCFG_OFFSET(0, 0x1F, 0, 0))},
                                    {"bus", RunOf(REGISTER_MMCFG_OFFSET(0xFF, 0, 0, 0))},
                                    {"256 MiB window", RunOf(~REGISTER_MMCFG_OFFSET_MASK)}};
  const unsigned FirstBit = RunOf(Field).First, Count = RunOf(Field).Count;
  const unsigned OwnFirst = RunOf(Own).First, OwnCount = RunOf(Own).Count;
  uint64_t Value = 0;
  std::memcpy(&Value, reinterpret_cast<const uint8_t *>(&Base) + Byte, 4);
  // The 1 has to be 64 bits wide: the offset field has Count 32, and shifting a 32-bit 1 that far
  // is undefined.
  Value = (Value >> FirstBit) & ((1ULL << Count) - 1);
  std::vector<std::string> Moved;
  uint64_t Covered = 0;
  for (unsigned Bit = 0; Bit < Count; Bit++) {
    if (((Value >> Bit) & 1) == 0) {
      continue;
    }
    REGISTER_ADDRESS Copy = Base;
    uint32_t Word;
    std::memcpy(&Word, reinterpret_cast<uint8_t *>(&Copy) + Byte, 4);
    Word ^= 1U << (FirstBit + Bit);
    std::memcpy(reinterpret_cast<uint8_t *>(&Copy) + Byte, &Word, 4);
    uint64_t Other = 0;
    {
      ProbeGuard Guard(*B.Model);
      mAddressTranslateTable[AddressTypeBusConfig](&Copy, &Other);
    }
    // The fields are ORed together, so clearing a set bit clears the address bit it lands on,
    // unless another part sets that bit too. Device 0x20 lands on bit 20, which is bus bit 0: it
    // shows with bus 0x16, but with bus 0x17 nothing changes and the bit is counted as covered.
    uint64_t Changed = Other ^ Flat;
    if (Changed == 0) {
      Covered |= 1ULL << Bit;
      continue;
    }
    unsigned At = (unsigned)__builtin_ctzll(Changed);
    // A bit that lands inside its field's own place is as expected and gives no line.
    if (At >= OwnFirst && At < OwnFirst + OwnCount) {
      continue;
    }
    for (const Target &T : kTargets) {
      if (At >= T.Bits.First && At < T.Bits.First + T.Bits.Count) {
        Moved.push_back("bit " + std::to_string(Bit) + " lands on " + T.Name + " bit " +
                        std::to_string(At - T.Bits.First));
      }
    }
  }
  const std::string Head = std::string(Name) + " " + Hex(Value) + ": ";
  if (!Moved.empty()) {
    std::string Text;
    for (const auto &M : Moved) {
      Text += (Text.empty() ? "" : ", ") + M;
    }
    Lines.push_back(Head + Text + " (ORed in unmasked)");
  }
  if (Covered != 0) {
    Lines.push_back(Head + BitsText(Covered) +
                    " ORed over bits the rest of the address has already, changing nothing");
  }
}

// Type 5: the bus the engine chose (its result for the same socket and bus selector with
// the segment base, device, function and offset 0), ORed with the record's device,
// function and offset and the segment base.
void ExplainBusConfig(Board &B, const REGISTER_ADDRESS &Rec, ADDRESS_TRANSLATE_ROUTINE Routine,
                      Answer &A) {
  unsigned Socket = BUS_CONFIG_SOCKET(Rec.BusConfig);
  // Has to precede every use of SegmentMmcfgBase[Socket], since the socket comes from the record
  // and may be past the array.
  if (A.Status != EFI_SUCCESS) {
    NoRegister(A, PastSockets(Socket));
    return;
  }
  uint32_t Base = (uint32_t)Map()->SegmentMmcfgBase[Socket];
  uint64_t BusOnly = 0;
  BusSource Bus;
  {
    ProbeGuard Guard(*B.Model);
    // Kept before the write, so the guard has the real base to put back. The base is zeroed
    // because its low bits are ORed over the bus: with base 0xE0100000, bus 0x16 would read as
    // 0x17.
    Guard.Keep(&Map()->SegmentMmcfgBase[Socket], sizeof(Map()->SegmentMmcfgBase[Socket]));
    Map()->SegmentMmcfgBase[Socket] = 0;
    REGISTER_ADDRESS Copy = Rec;
    Copy.Address = 0;
    Copy.BusConfig = BUS_CONFIG(Socket, BUS_CONFIG_BUS_SELECTOR(Rec.BusConfig), 0, 0);
    // Run again for every field FindBusSource tries. The routine takes no map argument, so the
    // fields are tried on the map in place, inside the guard's block and while the segment base is
    // still 0.
    auto BusOf = [&] {
      uint64_t Flat = 0;
      REGISTER_ADDRESS Again = Copy;
      Routine(&Again, &Flat);
      return (unsigned)REGISTER_MMCFG_OFFSET_BUS(Flat);
    };
    Routine(&Copy, &BusOnly);
    Bus = FindBusSource(*Map(), BusOf);
  }
  unsigned Device = BUS_CONFIG_DEVICE(Rec.BusConfig);
  unsigned Function = BUS_CONFIG_FUNCTION(Rec.BusConfig);
  bool High = (Rec.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0;
  // Widened to 64 bits so that adding 4 to a large offset cannot wrap. Offset 0xFFC with the high
  // dword gives 0x1000 and so also counts as not well formed.
  uint64_t Offset = (uint64_t)Rec.Address + (High ? 4 : 0);
  std::string Notes;
  if (Device > 0x1F || Function > 7 || Offset > 0xFFF) {
    Notes = "; not a well-formed configuration address: device " + std::to_string(Device) +
            ", function " + std::to_string(Function) + " and offset " + Hex(Rec.Address) +
            " are ORed in unmasked" + (High ? ", then 4 added for the high dword" : "");
  }
  // Cut to the width of each field, as a configuration address holds them: device 0x25 is 5 here.
  // ComposedConfig compares these parts with those of the flat address and tells where it really
  // lands if they differ.
  ConfigParts Parts = {(unsigned)REGISTER_MMCFG_OFFSET_BUS(BusOnly), Device & 0x1F, Function & 7,
                       (unsigned)Offset & 0xFFF};
  const std::string SegmentField = "SegmentMmcfgBase[" + std::to_string(Socket) + "]";
  Decoding D =
      ComposedConfig(Base, Parts, A.Flat, "socket " + std::to_string(Socket) + "'s segment", Notes);
  D.Fields["field"] = SegmentField;
  if (!Bus.Field.empty()) {
    D.Fields["busField"] = Bus.Field;
  }
  // Replaces the cut values ComposedConfig stored with the record's own, so device 0x25 is given
  // as 0x25 and not as 5.
  D.Fields["device"] = Hex(Device, 2);
  D.Fields["function"] = Hex(Function, 2);
  D.Fields["offset"] = Hex(Offset, 3);
  D.Fields["highDword"] = High;
  D.Parts = {ValuePart("base", "", Base, 8, SegmentField), BusPart(Parts.Bus, Bus),
             DecimalPart("device", "dev", Device, 2), DecimalPart("function", "fn", Function, 2),
             ValuePart("offset", "", Rec.Address, 3)};
  if (High) {
    D.Parts.push_back(ValuePart("high dword", "", 4, 1, "", true));
    D.Parts.back().Note = "for the high dword";
  }
  SetDecoding(A, D);
  REGISTER_ADDRESS Low = Rec;
  // The flag and the 4 in the flat address have to go together. Otherwise the comparison in
  // Type5Landings would show the missing 4, or its carry, as if a field's bit had landed there.
  Low.BusConfig &= ~BUS_CONFIG_HIGH_DWORD;
  uint64_t LowFlat = A.Flat - (High ? 4 : 0);
  Type5Landings(B, Low, LowFlat, "device", 4, BUS_CONFIG(0, 0, 0xFF, 0),
                REGISTER_MMCFG_OFFSET(0, 0x1F, 0, 0), A.InputBits);
  Type5Landings(B, Low, LowFlat, "function", 4, BUS_CONFIG(0, 0, 0, 0xFF),
                REGISTER_MMCFG_OFFSET(0, 0, 7, 0), A.InputBits);
  Type5Landings(B, Low, LowFlat, "offset", 0, 0xFFFFFFFFU, REGISTER_MMCFG_OFFSET(0, 0, 0, 0xFFF),
                A.InputBits);
}

// The CSR route: the table slot and the handler in it.
const NamedHandler *CsrRoute(const REGISTER_ADDRESS &Rec, Answer &A) {
  // What entry 2 hands a CSR record to, as the list of the address types says.
  const char *Then = RoutineName(Entry2RoutineOf(AddressTypeCsr));
  A.RouteText += std::string(" > ") + Then;
  A.Route["then"] = Then;
  uint32_t Box = CSR_BOX_TYPE(Rec.Address), Block = CSR_FUNCTION_BLOCK(Rec.Address);
  A.Route["boxType"] = Hex(Box, 2);
  A.Route["functionBlock"] = Hex(Block, 1);
  A.Route["width"] = Hex(REGISTER_ATTRIBUTES_WIDTH(Rec.Attributes), 1);
  // Checked before the table is indexed, since the word can hold box types and blocks that the
  // table has no slot for.
  if (Box >= BOX_TYPE_COUNT || Block >= FUNCTION_BLOCK_COUNT) {
    A.RouteText += " > box type " + std::to_string(Box) + " block " + std::to_string(Block) +
                   " (outside the table)";
    return nullptr;
  }
  BOX_HANDLER Handler = mBoxHandlerTable[Box][Block];
  const NamedHandler *Named = FindHandler(Handler);
  // An entry missing from the list of handlers is "unknown", a null one "empty". Both return null
  // like a slot outside the table, and the caller tells them apart by status and flat address.
  const char *Name = Named ? Named->Name : Handler ? "unknown" : "empty";
  A.RouteText +=
      " > mBoxHandlerTable[" + std::to_string(Box) + "][" + std::to_string(Block) + "] " + Name;
  A.Route["handler"] = Name;
  if (Named) {
    A.Route["family"] = FamilyName(Named->Kind);
  }
  return Named;
}

// Works from two forms of the record: R.Bytes as given, for the index reference and the bit
// probes, and A.After as the engine left it, for the route and the handler's inputs. Reads are
// those of the real translation, not of a probe.
void ExplainCsr(Board &B, const Record &R, const std::vector<host::MmioAccess> &Reads, Answer &A) {
  const REGISTER_ADDRESS &Rec = A.After;
  uint32_t Given = R.Bytes.Address;
  // Tested on the given word, because the engine puts the CSR word found in the index table into
  // A.After. The text from DescribeRecord must have at least four characters, or substr throws.
  if ((Given & CSR_INDEXED) != 0) {
    A.Reference = mRegisterIndexProtocol == nullptr
                      ? "indexed reference, but REGISTER_INDEX_PROTOCOL is absent"
                      : "entry " + std::to_string(CSR_OFFSET(Given)) +
                            " of the index table of box " + std::to_string(CSR_BOX_TYPE(Given)) +
                            " block " + std::to_string(CSR_FUNCTION_BLOCK(Given)) +
                            " -> CSR word " + Hex(Rec.Address, 8) + " (" +
                            DescribeRecord(Rec).substr(4) + ")";
  }
  // Called before the status is looked at, so that a refused record still shows its slot and
  // handler.
  const NamedHandler *Named = CsrRoute(Rec, A);
  if (A.Status != EFI_SUCCESS) {
    NoRegister(A, CsrRefusal(R.Bytes, Rec));
    return;
  }
  if (Named == nullptr) {
    if (A.Flat == 0) {
      NoRegister(A, "the handler gave 0");
    } else {
      SetDecoding(A, MemoryAddress(A.Flat, "an unknown handler"));
    }
    return;
  }
  HandlerProbe P{B.Model.get(),
                 {Named->Handler, Named->Kind == Family::Sideband, Rec.Csr.Socket, Rec.Csr.Instance,
                  Rec.Csr.Mode, Rec.Address}};
  std::vector<Dependency> Dependencies;
  // Where the probe is skipped the list stays empty, and RefusingGuard below has to find its
  // reason without it.
  if (!(P.Call.Sideband && P.Call.Mode != 0) && P.Call.Socket < MAX_SOCKETS &&
      Named->Handler != TranslateNone) {
    Dependencies = IdentificationDependencies(P, P.Call.Sideband ? P.Run() : A.Flat);
  }
  for (const auto &D : Dependencies) {
    A.Identification.push_back(D.Answer);
  }
  // Success alone does not mean a register: a handler may return 0 under a good status. The
  // dependencies were found first because the reason for the 0 can rest on them.
  if (A.Flat == 0) {
    NoRegister(A, RefusingGuard(P, Named->Kind, Dependencies, Reads));
    return;
  }
  SetDecoding(A, DecodeCsr(*B.Model, P.Call, Named->Kind, A.Flat, Reads, B));
  if (Named->Kind != Family::BarReading) {
    // This assignment replaces the whole list, so it must stay ahead of the UnusedBits calls,
    // which append. BAR readers are left out because their whole offset is added to the base.
    A.InputBits = CsrOffsetBits(*B.Model, P.Call, A.Flat, Named->Name);
  }
  // Bits of the word past the box type, and byte 7.
  if ((Given & CSR_INDEXED) == 0) {
    // The bits above the box type, which no field of the word has.
    const uint32_t NoField = ~(CSR_ADDRESS_WORD(0x3F, 0xF, 0x7, 0xFFFF) | CSR_INDEXED);
    // NoField keeps this to bits outside the word's fields, so offset bits told by CsrOffsetBits
    // are not repeated. An indexed reference is skipped, its word being a place in the index
    // table.
    UnusedBits(B, R.Bytes, A, "CSR word", 0, 4, A.InputBits, "", NoField);
  }
  UnusedBits(B, R.Bytes, A, "byte 7", 7, 1, A.InputBits);
}

} // namespace

// Runs the routine once on the board as it is, records what that run did, and only then lets the
// explainer for the type probe the engine. The result, status and trace thus belong to the real
// translation.
Answer Translate(Board &B, const Record &R) {
  host::FirmwareModel &Fw = *B.Model;
  Answer A;
  // The routine gets this copy and may rewrite it, while R keeps the record as given for the
  // explainers that translate it again.
  A.After = R.Bytes;
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(A.After.Attributes);
  Trace Before = Mark(Fw);
  ADDRESS_TRANSLATE_ROUTINE Routine = mAddressTranslateTable[Type];
  A.Status = Routine(&A.After, &A.Flat);
  // Collected along with the two records below before any explainer runs, since their probes call
  // the engine again and make accesses of their own.
  std::vector<host::MmioAccess> Reads = ReadsSince(Fw, Before);
  RecordAccesses(B, Before, A);
  RecordIdentificationReads(Fw, Before, A);

  const char *RoutineText = RoutineName((const void *)Routine);
  std::string Table = "mAddressTranslateTable[" + std::to_string(Type) + "]";
  // Sets the whole object, so it has to come before the explainers, which add their own members to
  // it and append to RouteText.
  A.Route = {
      {"type", Hex(Type, 2)}, {"table", Table}, {"routine", RoutineText ? RoutineText : "unknown"}};
  A.RouteText = Table + " " + (RoutineText ? RoutineText : "unknown");
  // ExplainMmcfg and ExplainCsr take the given record because they replay it from the start. The
  // others read A.After.
  switch (AddressTypeOf(Type)) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    ExplainMmcfg(B, R, Routine, A);
    break;
  case AddressTypeConfigPort:
    ExplainConfigPort(A.After, A);
    break;
  case AddressTypeBar:
    ExplainBar(B, A.After, A);
    break;
  case AddressTypeBusConfig:
    ExplainBusConfig(B, A.After, Routine, A);
    break;
  case AddressTypeCsr:
    ExplainCsr(B, R, Reads, A);
    break;
  // No register is decoded here: the answer keeps just the route, status, flat address and what
  // was recorded of the run.
  case AddressTypeMaximum:
    break;
  }
  return A;
}

} // namespace explain
