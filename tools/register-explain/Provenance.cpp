// Where each part of an address came from, and which bits of the record it does not carry.
// The bus field a bus came from is the one whose flip moves it; an input bit is not used
// when flipping it changes nothing, even with every base of the map 0, and is ORed over
// another when it changes nothing on the board but does with the bases 0.
#include <cstddef>

#include "Internal.h"

namespace explain {

const std::vector<BusField> &BusFields() {
  static const std::vector<BusField> Fields = [] {
    std::vector<BusField> All;
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      const std::string Of = "[" + std::to_string(Socket) + "]";
      for (unsigned Slot = 0; Slot < ADDRESS_MAP_BUS_SLOTS; Slot++) {
        All.push_back(
            {"BusNumber" + Of + "[" + std::to_string(Slot) + "]",
             offsetof(ADDRESS_MAP_DATA, BusNumber) + Socket * ADDRESS_MAP_BUS_SLOTS + Slot});
      }
      All.push_back({"UncoreBus" + Of, offsetof(ADDRESS_MAP_DATA, UncoreBus) + Socket});
      All.push_back({"SocketBusBase" + Of, offsetof(ADDRESS_MAP_DATA, SocketBusBase) + Socket});
    }
    return All;
  }();
  return Fields;
}

BusSource FindBusSource(ADDRESS_MAP_DATA &Map, const std::function<unsigned()> &BusOf) {
  auto *Bytes = reinterpret_cast<uint8_t *>(&Map);
  unsigned Bus = BusOf();
  for (const BusField &F : BusFields()) {
    Bytes[F.Offset] ^= 0x80;
    unsigned Moved = BusOf();
    Bytes[F.Offset] ^= 0x80;
    if (Moved != Bus) {
      return {F.Name, Bytes[F.Offset]};
    }
  }
  return {};
}

AddressPart ValuePart(const char *Role, const char *Label, uint64_t Value, int Digits,
                      const std::string &Field, bool Added) {
  AddressPart P;
  P.Role = Role;
  P.Label = Label;
  P.Value = Value;
  P.Digits = Digits;
  P.Field = Field;
  P.Added = Added;
  return P;
}

AddressPart DecimalPart(const char *Role, const char *Label, uint64_t Value, int Digits) {
  AddressPart P = ValuePart(Role, Label, Value, Digits);
  P.Decimal = true;
  return P;
}

AddressPart BusPart(unsigned Bus, const BusSource &Source) {
  AddressPart P = ValuePart("bus", "bus", Bus, 2, Source.Field);
  unsigned Added = (Bus - Source.FieldValue) & 0xFF;
  if (!Source.Field.empty() && Added != 0) {
    P.Note = "+ " + std::to_string(Added);
  }
  return P;
}

// "bit 12", "bits 12 to 15", "bits 2, 12 to 15".
std::string BitsText(uint64_t Mask) {
  std::vector<unsigned> Bits;
  for (unsigned Bit = 0; Bit < 64; Bit++) {
    if ((Mask >> Bit) & 1) {
      Bits.push_back(Bit);
    }
  }
  return (Bits.size() == 1 ? "bit " : "bits ") + RangesText(Bits);
}

namespace {

uint64_t ResultWith(host::FirmwareModel &Fw, const HandlerCall &C, const ADDRESS_MAP_DATA &Map,
                    uint32_t Flip) {
  HandlerCall Other = C;
  Other.Word ^= Flip;
  return RunOnCopy(Fw, Other, Map).Result;
}

// The offset bits that move the handler's result on the zeroed map, given its result
// with the offset as it is there.
uint32_t PlacedOn(host::FirmwareModel &Fw, const HandlerCall &C, const ADDRESS_MAP_DATA &Zero,
                  uint64_t OnZero) {
  uint32_t Placed = 0;
  for (unsigned Bit = 0; Bit < 16; Bit++) {
    Placed |= ResultWith(Fw, C, Zero, 1U << Bit) != OnZero ? 1U << Bit : 0;
  }
  return Placed;
}

} // namespace

uint32_t OffsetBitsPlaced(host::FirmwareModel &Fw, const HandlerCall &C) {
  const ADDRESS_MAP_DATA Zero = MarkedMap(std::nullopt);
  return PlacedOn(Fw, C, Zero, ResultWith(Fw, C, Zero, 0));
}

std::vector<std::string> CsrOffsetBits(host::FirmwareModel &Fw, const HandlerCall &C, uint64_t Flat,
                                       const std::string &HandlerName) {
  const ADDRESS_MAP_DATA Board = *GetAddressMap();
  const ADDRESS_MAP_DATA Zero = MarkedMap(std::nullopt);
  uint64_t OnZero = ResultWith(Fw, C, Zero, 0);
  uint32_t Placed = PlacedOn(Fw, C, Zero, OnZero), NotUsed = 0, OverHandler = 0, OverBase = 0;
  for (unsigned Bit = 0; Bit < 16; Bit++) {
    uint32_t Flip = 1U << Bit;
    if ((CSR_OFFSET(C.Word) & Flip) == 0) {
      continue;
    }
    if ((Placed & Flip) == 0) {
      ((OnZero & Flip) != 0 ? OverHandler : NotUsed) |= Flip;
    } else if (ResultWith(Fw, C, Board, Flip) == Flat) {
      OverBase |= Flip;
    }
  }
  std::vector<std::string> Said;
  const std::string Uses = Placed == 0 ? HandlerName + " uses no bit of the offset"
                                       : HandlerName + " uses offset " + BitsText(Placed);
  if (NotUsed != 0) {
    Said.push_back("offset " + BitsText(NotUsed) + " (" + Hex(NotUsed) + ") not used: " + Uses);
  }
  if (OverHandler != 0) {
    Said.push_back("offset " + BitsText(OverHandler) + " (" + Hex(OverHandler) +
                   ") ORed over the same bits the handler sets, changing nothing");
  }
  if (OverBase != 0) {
    Said.push_back("offset " + BitsText(OverBase) + " (" + Hex(OverBase) +
                   ") ORed over the same bits of the base, changing nothing");
  }
  return Said;
}

} // namespace explain
