// From an address back to its records: every filled slot of the box table is run for every
// socket, instance and mode at offset 0; the runs whose result lies where an offset could
// move it to the address are grouped by their results at a few offsets, and one run of
// each group is taken through every offset. Each record found is translated again at the
// offsets found, so that every record listed is the engine's. Types 0, 1, 3, 4 and 5 are
// solved for the address from their fields and checked the same way.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "Internal.h"

namespace explain {

namespace {

// Where an offset can move a handler's result to: every handler ORs the offset (and what
// it selects) into bits below 24 of a base, or adds a 16-bit offset to a BAR it read, in
// 64 bits or in 32 bits that wrap.
bool Reachable(uint64_t Result, uint64_t Address) {
  if (Result == 0) {
    return false;
  }
  uint64_t Apart = Result > Address ? Result - Address : Address - Result;
  uint32_t Low = (uint32_t)Result - (uint32_t)Address,
           LowBack = (uint32_t)Address - (uint32_t)Result;
  return ((Result ^ Address) >> 24) == 0 || Apart < 0x20000 || Low < 0x20000 || LowBack < 0x20000;
}

// The offsets at which the runs of one group are compared before one of them stands for
// all: the remapped ranges of extended instances, the offset bit that chooses a page.
constexpr uint32_t kSignatureOffsets[] = {0x0000, 0x0FFF, 0x1000, 0x2400, 0x2C00,
                                          0x3FFF, 0x7FFF, 0x8000, 0x9400, 0xFFFF};

struct Slot {
  BOX_HANDLER Handler;
  bool Sideband;
  uint8_t Socket;
  uint32_t Word; // box and block, width 2, offset 0
};

// The slot's handler run on a copy of the map, routed first for the sideband window so
// that it writes nothing.
uint64_t RunSlot(const Slot &S, ADDRESS_MAP_DATA &Copy, uint8_t Instance, uint8_t Mode,
                 uint32_t Offset) {
  uint32_t Word = S.Word | Offset;
  if (S.Sideband) {
    Copy.SidebandPortCache[S.Socket] = GetSidebandPortId(S.Socket, Instance, Word);
  }
  return S.Handler(S.Socket, Instance, Word, &Copy, Mode);
}

using Pair = std::pair<uint8_t, uint8_t>; // instance, mode

// The offsets of one run that give the address, or failing that those that land on its
// page. Every handler places the low 8 bits of the offset into the low bits of its result
// unchanged (ORed, or added to a base): the results at every 256th offset show where the
// offsets between them go to within a page, so that only the offsets next to one that
// comes within a page of the address are run.
struct Landing {
  std::vector<uint32_t> Exact, Page;
};

// Within one page of the address, in 64 bits or in 32 that wrap.
bool WithinAPage(uint64_t Result, uint64_t Address) {
  uint64_t Page = Result >> 12, Own = Address >> 12;
  uint32_t Apart = (((uint32_t)Result >> 12) - ((uint32_t)Address >> 12)) & 0xFFFFF;
  return Result != 0 && ((Page + 1 >= Own && Page <= Own + 1) || Apart <= 1 || Apart == 0xFFFFF);
}

Landing Land(const Slot &S, ADDRESS_MAP_DATA &Copy, Pair P, uint64_t Address) {
  std::vector<uint32_t> Blocks;
  for (uint32_t Block = 0; Block < 0x100; Block++) {
    if (WithinAPage(RunSlot(S, Copy, P.first, P.second, Block << 8), Address)) {
      Blocks.push_back(Block);
    }
  }
  std::vector<uint32_t> Offsets;
  if (Blocks.size() > 0x40) {
    for (uint32_t Offset = 0; Offset <= 0xFFFF; Offset++) {
      Offsets.push_back(Offset);
    }
  } else {
    // The block before each, then the block itself.
    for (uint32_t Block : Blocks) {
      for (uint32_t Offset = Block == 0 ? 0 : (Block - 1) << 8; Offset < (Block + 1) << 8;
           Offset++) {
        if (Offsets.empty() || Offset > Offsets.back()) {
          Offsets.push_back(Offset);
        }
      }
    }
  }
  Landing L;
  for (uint32_t Offset : Offsets) {
    uint64_t Result = RunSlot(S, Copy, P.first, P.second, Offset);
    if (Result == Address && Result != 0) {
      L.Exact.push_back(Offset);
    } else if (Result != 0 && (Result >> 12) == (Address >> 12)) {
      L.Page.push_back(Offset);
    }
  }
  if (!L.Exact.empty()) {
    L.Page.clear();
  }
  return L;
}

// The instances of a family (its first numbers) for each set of modes that has the same
// ones: "instances 0 to 255" in "modes 4 to 255".
std::map<std::vector<unsigned>, std::vector<unsigned>>
ModesByInstances(const std::vector<Pair> &Pairs) {
  std::map<unsigned, std::vector<unsigned>> ByMode;
  for (const Pair &P : Pairs) {
    ByMode[P.second].push_back(P.first);
  }
  std::map<std::vector<unsigned>, std::vector<unsigned>> ModesOf;
  for (auto &[Mode, Instances] : ByMode) {
    std::sort(Instances.begin(), Instances.end());
    ModesOf[Instances].push_back(Mode);
  }
  return ModesOf;
}

// "instances 0 to 255 in modes 4 to 255; instance 0 in mode 1", from the pairs of a family
// (Second empty: one dimension only, "bus selectors 8, 20").
std::string FamilyText(const std::vector<Pair> &Pairs, const char *First, const char *Second) {
  std::string Text;
  auto Named = [](const char *Name, const std::vector<unsigned> &Values) {
    return std::string(Name) + (Values.size() > 1 ? "s " : " ") + RangesText(Values);
  };
  for (const auto &[Instances, Modes] : ModesByInstances(Pairs)) {
    Text += (Text.empty() ? "" : "; ") + Named(First, Instances) +
            (*Second == '\0' ? "" : " in " + Named(Second, Modes));
  }
  return Text;
}

Json FamilyJson(const std::vector<Pair> &Pairs, const char *First, const char *Second) {
  Json J = Json::array();
  for (const auto &[Instances, Modes] : ModesByInstances(Pairs)) {
    Json Item = {{First, RangesJson({Instances.begin(), Instances.end()}, 2)}};
    if (*Second != '\0') {
      Item[Second] = RangesJson({Modes.begin(), Modes.end()}, 2);
    }
    J.push_back(Item);
  }
  return J;
}

AddressHit CsrHit(const Slot &S, const std::vector<Pair> &Members, const Landing &L) {
  AddressHit H;
  const std::vector<uint32_t> &Offsets = L.Exact.empty() ? L.Page : L.Exact;
  H.Exact = !L.Exact.empty();
  H.Window = S.Sideband;
  H.Kind = "csr";
  H.Offsets = Offsets;
  H.OffsetDigits = 4;
  H.FamilyText = FamilyText(Members, "instance", "mode");
  H.Family = FamilyJson(Members, "instances", "modes");
  REGISTER_ADDRESS &R = H.Representative.Bytes;
  R.Address = S.Word | Offsets.front();
  R.Csr.Socket = S.Socket;
  R.Csr.Instance = Members.front().first;
  R.Csr.Mode = Members.front().second;
  R.Attributes = AddressTypeCsr;
  return H;
}

// What a sweep carries: the board, the address, and the sets of records left out because
// they land there only on the sample board's values.
struct Sweeper {
  Board &B;
  uint64_t Address;
  bool SampleDefaults;
  std::vector<AddressHit> Hits;
  size_t SampleOnly = 0;
};

// The runs of a family that give the same results at the offsets found when every sample
// value of the board is changed (each way): those that land here on the description's
// values alone.
std::vector<Pair> SampleFree(Board &B, const Slot &S, const std::vector<Pair> &Members,
                             const std::vector<uint32_t> &Check,
                             const std::vector<uint64_t> &Expected) {
  std::vector<bool> Moved(Members.size(), false);
  for (int Pattern : {0, 1}) {
    ADDRESS_MAP_DATA Changed = *GetAddressMap();
    ProbeGuard Guard(*B.Model);
    for (const SampleValue &V : B.Samples) {
      ChangeSample(B, Guard, V, Pattern, &Changed);
    }
    for (size_t Index = 0; Index < Members.size(); Index++) {
      for (size_t At = 0; !Moved[Index] && At < Check.size(); At++) {
        Moved[Index] = RunSlot(S, Changed, Members[Index].first, Members[Index].second,
                               Check[At]) != Expected[At];
      }
    }
  }
  std::vector<Pair> Free;
  for (size_t Index = 0; Index < Members.size(); Index++) {
    if (!Moved[Index]) {
      Free.push_back(Members[Index]);
    }
  }
  return Free;
}

// One slot and socket: every instance and mode at offset 0, those within reach grouped by
// their results at the signature offsets, each group taken through every offset by one of
// its runs and every other run checked at the offsets found.
void SweepSlot(Sweeper &W, const Slot &S) {
  const uint64_t Address = W.Address;
  ProbeGuard Guard(*W.B.Model);
  ADDRESS_MAP_DATA Copy = *GetAddressMap();
  // The runs within reach, grouped by a hash of their results at the signature offsets (two
  // that only share the hash are told apart below, where each run of a group is checked
  // against the first); the groups in the order of their first runs.
  std::unordered_map<uint64_t, size_t> GroupOf;
  std::vector<std::vector<Pair>> Groups;
  for (unsigned Mode = 0; Mode < 256; Mode++) {
    for (unsigned Instance = 0; Instance < 256; Instance++) {
      // At offset 0 a base of 0 gives 0, which is no register; other offsets then give
      // addresses beside it.
      uint64_t AtZero = RunSlot(S, Copy, (uint8_t)Instance, (uint8_t)Mode, 0);
      if (!Reachable(AtZero != 0 ? AtZero
                                 : RunSlot(S, Copy, (uint8_t)Instance, (uint8_t)Mode, 0xFFFF),
                     Address)) {
        continue;
      }
      uint64_t Hash = 0xCBF29CE484222325ULL;
      for (uint32_t Offset : kSignatureOffsets) {
        Hash =
            (Hash ^ RunSlot(S, Copy, (uint8_t)Instance, (uint8_t)Mode, Offset)) * 0x100000001B3ULL;
      }
      auto [It, New] = GroupOf.try_emplace(Hash, Groups.size());
      if (New) {
        Groups.emplace_back();
      }
      Groups[It->second].push_back({(uint8_t)Instance, (uint8_t)Mode});
    }
  }
  for (const std::vector<Pair> &Members : Groups) {
    std::vector<Pair> Pending = Members;
    while (!Pending.empty()) {
      // One run through every offset; the others of the group are taken with it where they
      // give the same results at the offsets it found (for a page only: its first and last).
      Pair First = Pending.front();
      Landing L = Land(S, Copy, First, Address);
      std::vector<uint32_t> Check = L.Exact;
      if (Check.empty() && !L.Page.empty()) {
        Check = {L.Page.front(), L.Page.back()};
      }
      std::vector<uint64_t> Expected;
      for (uint32_t Offset : Check) {
        Expected.push_back(RunSlot(S, Copy, First.first, First.second, Offset));
      }
      std::vector<Pair> Alike{First}, Others;
      for (size_t Index = 1; Index < Pending.size(); Index++) {
        const Pair &P = Pending[Index];
        bool Same = true;
        for (size_t At = 0; Same && At < Check.size(); At++) {
          Same = RunSlot(S, Copy, P.first, P.second, Check[At]) == Expected[At];
        }
        (Same ? Alike : Others).push_back(P);
      }
      if (!Check.empty() && !W.B.Samples.empty() && !W.SampleDefaults) {
        std::vector<Pair> Free = SampleFree(W.B, S, Alike, Check, Expected);
        W.SampleOnly += Alike.size() - Free.size();
        Alike = Free;
      }
      if (!Check.empty() && !Alike.empty()) {
        W.Hits.push_back(CsrHit(S, Alike, L));
      }
      Pending = Others;
    }
  }
}

// ---- The address types ------------------------------------------------------------------

uint64_t TranslateAside(host::FirmwareModel &Fw, const REGISTER_ADDRESS &R,
                        EFI_STATUS *Status = nullptr) {
  ProbeGuard Guard(Fw);
  REGISTER_ADDRESS Copy = R;
  uint64_t Flat = 0;
  EFI_STATUS S = mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(R.Attributes)](&Copy, &Flat);
  if (Status != nullptr) {
    *Status = S;
  }
  return Flat;
}

AddressHit TypedHit(const char *Kind, const REGISTER_ADDRESS &R, std::vector<uint32_t> Offsets,
                    int Digits, bool Exact) {
  AddressHit H;
  H.Kind = Kind;
  H.Exact = Exact;
  H.Representative.Bytes = R;
  H.Representative.Bytes.Address = Offsets.front();
  H.Offsets = std::move(Offsets);
  H.OffsetDigits = Digits;
  return H;
}

// The offset words (bits 0 to 31) that give what Word gives: Word itself and those that
// differ from it in bits the translation does not use.
std::vector<uint32_t> AlikeWords(host::FirmwareModel &Fw, const REGISTER_ADDRESS &R,
                                 uint64_t Flat) {
  uint32_t Unused = 0;
  for (unsigned Bit = 0; Bit < 32; Bit++) {
    REGISTER_ADDRESS Other = R;
    Other.Address ^= 1U << Bit;
    Unused |= TranslateAside(Fw, Other) == Flat ? 1U << Bit : 0;
  }
  std::vector<uint32_t> Words;
  // Every combination of the unused bits (at most 16 of them are expected; more are left
  // to the line that says which bits are free).
  std::vector<unsigned> Free;
  for (unsigned Bit = 0; Bit < 32; Bit++) {
    if ((Unused >> Bit) & 1) {
      Free.push_back(Bit);
    }
  }
  size_t Count = Free.size() <= 8 ? (size_t)1 << Free.size() : 1;
  for (size_t Combination = 0; Combination < Count; Combination++) {
    uint32_t Word = R.Address & ~Unused;
    for (size_t Index = 0; Index < Free.size() && Count > 1; Index++) {
      Word |= ((Combination >> Index) & 1) != 0 ? 1U << Free[Index] : 0;
    }
    Words.push_back(Word);
  }
  std::sort(Words.begin(), Words.end());
  return Words;
}

// Whether a record found for the address is listed: on the description's values, or with
// --sample-defaults on the sample board's too.
bool Listed(Sweeper &W, const REGISTER_ADDRESS &R) {
  if (W.SampleDefaults || W.B.Samples.empty() || CheckSamples(W.B, R).Used.empty()) {
    return true;
  }
  W.SampleOnly++;
  return false;
}

// Types 0 and 1: the segment whose base lies at most 256 MiB below the address, the offset
// word the rest; segments with the same offset are one family.
void SweepMmcfg(Sweeper &W) {
  host::FirmwareModel &Fw = *W.B.Model;
  const uint64_t Address = W.Address;
  std::vector<AddressHit> &Hits = W.Hits;
  for (uint32_t Type : {AddressTypeMmcfg, AddressTypeMmcfgAlias}) {
    std::map<uint32_t, std::vector<Pair>> BySegmentOffset;
    for (unsigned Segment = 0; Segment < 16; Segment++) {
      REGISTER_ADDRESS R{};
      R.Attributes = Type;
      R.Segment = Segment;
      uint64_t Base = TranslateAside(Fw, R);
      if (Address < Base || Address - Base > 0x0FFFFFFFULL) {
        continue;
      }
      R.Address = (uint32_t)(Address - Base);
      if (TranslateAside(Fw, R) == Address && Listed(W, R)) {
        BySegmentOffset[R.Address].push_back({(uint8_t)Segment, 0});
      }
    }
    for (const auto &[Offset, Segments] : BySegmentOffset) {
      REGISTER_ADDRESS R{};
      R.Attributes = Type;
      R.Segment = Segments.front().first;
      R.Address = Offset;
      AddressHit H = TypedHit(Type == AddressTypeMmcfg ? "type 0" : "type 1", R,
                              AlikeWords(Fw, R, Address), 8, true);
      H.FamilyText = FamilyText(Segments, "segment", "");
      H.Family = FamilyJson(Segments, "segments", "");
      Hits.push_back(H);
    }
  }
}

// Type 4: each BAR entry at or below the address, the offset the distance to it (and the
// same 4 lower with the high dword). A 32-bit offset reaches every address from every entry
// by wrapping; those are not listed.
void SweepBar(Sweeper &W, int OnlySocket, std::vector<std::string> &Notes) {
  host::FirmwareModel &Fw = *W.B.Model;
  const uint64_t Address = W.Address;
  std::vector<AddressHit> &Hits = W.Hits;
  std::vector<AddressHit> Found;
  for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    if (OnlySocket >= 0 && (unsigned)OnlySocket != Socket) {
      continue;
    }
    for (unsigned Bar = 0; Bar < ADDRESS_MAP_BARS; Bar++) {
      for (uint8_t High : {0, 1}) {
        uint64_t Base = GetAddressMap()->BarBase[Socket][Bar];
        uint64_t Target = Address - 4U * High;
        if (Address < 4U * High || Target < Base || Target - Base > 0xFFFFFFFFULL) {
          continue;
        }
        REGISTER_ADDRESS R{};
        R.Attributes = AddressTypeBar;
        R.Bar.Socket = (uint8_t)Socket;
        R.Bar.BarIndex = (uint8_t)Bar;
        R.Bar.Flags = High;
        R.Address = (uint32_t)(Target - Base);
        if (TranslateAside(Fw, R) == Address && Listed(W, R)) {
          Found.push_back(TypedHit("type 4", R, {R.Address}, 8, true));
        }
      }
    }
  }
  // The nearest entries of each socket: the address lies in their BARs if in any.
  for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    uint32_t Nearest = 0xFFFFFFFFU;
    for (const AddressHit &H : Found) {
      if (H.Representative.Bytes.Bar.Socket == Socket && H.Representative.Bytes.Bar.Flags == 0) {
        Nearest = std::min(Nearest, H.Offsets.front());
      }
    }
    for (const AddressHit &H : Found) {
      const REGISTER_ADDRESS &R = H.Representative.Bytes;
      if (R.Bar.Socket == Socket && R.Address + (R.Bar.Flags != 0 ? 4U : 0U) == Nearest) {
        Hits.push_back(H);
      }
    }
  }
  if (Address <= 0xFFFFFFFFULL + 4) {
    Notes.push_back("type 4 reaches the address from every BAR entry, its 32-bit offset "
                    "wrapping at 4 GiB; listed are only the nearest entries of each socket at "
                    "or below it");
  }
}

// Type 5: the device, function and offset of the address itself, with every bus selector of
// the socket; the selectors whose bus gives the address (or only its page) are a family.
void SweepBusConfig(Sweeper &W, int OnlySocket) {
  host::FirmwareModel &Fw = *W.B.Model;
  const uint64_t Address = W.Address;
  std::vector<AddressHit> &Hits = W.Hits;
  for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    if (OnlySocket >= 0 && (unsigned)OnlySocket != Socket) {
      continue;
    }
    for (uint32_t High : {0U, 1U}) {
      if (Address < 4U * High) {
        continue;
      }
      uint64_t Target = Address - 4U * High;
      std::map<std::pair<bool, uint32_t>, std::vector<Pair>> Selectors;
      for (unsigned Selector = 0; Selector < 256; Selector++) {
        REGISTER_ADDRESS R{};
        R.Attributes = AddressTypeBusConfig;
        R.BusConfig = BUS_CONFIG(Socket, Selector, REGISTER_MMCFG_OFFSET_DEVICE(Target),
                                 REGISTER_MMCFG_OFFSET_FUNCTION(Target)) |
                      (High != 0 ? BUS_CONFIG_HIGH_DWORD : 0);
        R.Address = (uint32_t)REGISTER_MMCFG_OFFSET_REGISTER(Target);
        uint64_t Flat = TranslateAside(Fw, R);
        bool Exact = Flat == Address;
        if ((Exact || (Flat >> 12) == (Address >> 12)) && Flat != 0 && Listed(W, R)) {
          Selectors[{Exact, R.BusConfig & ~BUS_CONFIG(0, 0xFF, 0, 0)}].push_back(
              {(uint8_t)Selector, 0});
        }
      }
      for (const auto &[Key, Members] : Selectors) {
        REGISTER_ADDRESS R{};
        R.Attributes = AddressTypeBusConfig;
        R.BusConfig = Key.second | BUS_CONFIG(0, Members.front().first, 0, 0);
        R.Address = (uint32_t)REGISTER_MMCFG_OFFSET_REGISTER(Target);
        AddressHit H = TypedHit("type 5", R, {R.Address}, 3, Key.first);
        H.FamilyText = FamilyText(Members, "bus selector", "");
        H.Family = FamilyJson(Members, "busSelectors", "");
        Hits.push_back(H);
      }
    }
  }
}

} // namespace

AddressSweep SweepAddress(Board &B, uint64_t Address, int Socket, bool SampleDefaults) {
  host::FirmwareModel &Fw = *B.Model;
  Sweeper W{B, Address, SampleDefaults, {}};
  AddressSweep Sweep;
  Sweep.Address = Address;
  Sweep.Socket = Socket;
  for (uint32_t Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (uint32_t Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      BOX_HANDLER Handler = mBoxHandlerTable[Box][Block];
      for (unsigned S = 0; S < MAX_SOCKETS && Handler != nullptr; S++) {
        if (Socket < 0 || (unsigned)Socket == S) {
          SweepSlot(W, {Handler, Handler == TranslateSidebandWindow, (uint8_t)S,
                        CSR_ADDRESS_WORD(Box, Block, AccessWidthUint32, 0)});
        }
      }
    }
  }
  SweepMmcfg(W);
  if (Address <= 0xFFFFFFFFULL) {
    REGISTER_ADDRESS R{};
    R.Attributes = AddressTypeConfigPort;
    R.Address = (uint32_t)Address;
    AddressHit H = TypedHit("type 3", R, {R.Address}, 8, true);
    H.Note = "the same number as a configuration-port address: read and written through ports "
             "0xCF8/0xCFC, not at this memory address";
    W.Hits.push_back(H);
  }
  SweepBar(W, Socket, Sweep.Notes);
  SweepBusConfig(W, Socket);
  if (W.SampleOnly != 0) {
    Sweep.Notes.push_back(std::to_string(W.SampleOnly) +
                          " more records land here only on values of the built-in sample "
                          "board that the description does not give: not listed "
                          "(--sample-defaults lists them)");
  }
  // Each representative answered as a record of its own, aside: what it would need from
  // the sample board, its route, decoding and parts.
  for (AddressHit &H : W.Hits) {
    ProbeGuard Guard(Fw);
    Guard.Keep(GetAddressMap()->SidebandPortCache, sizeof(GetAddressMap()->SidebandPortCache));
    DeviceGuard Devices(B);
    std::vector<SampleValue> Samples = B.Samples;
    H.Answer = AnswerRecord(B, H.Representative, SampleDefaults);
    B.Samples = Samples;
  }
  Sweep.Hits = std::move(W.Hits);
  return Sweep;
}

} // namespace explain
