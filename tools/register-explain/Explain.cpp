// Translation of one record through the driver's routine tables, and what the engine
// did on the way: route, status, flat address and its decoding, the memory and port
// accesses the host processor model saw, and the identification answers used. Every
// decoded word comes from the engine: its inputs, its memory accesses, or its result on a
// probe (a marked copy of the address map, or a changed input under a ProbeGuard).
#include <cinttypes>
#include <cstring>
#include <functional>
#include <set>
#include <algorithm>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "Explainer.h"
#include "Probe.h"

namespace explain {

// Digits is a minimum, padded with zeros: 0x1F with 4 digits gives "0x001F", while a wider value
// is printed in full and not cut.
std::string Hex(uint64_t Value, int Digits) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}

namespace {

// The width is the encoded one, an index and not a byte count: 2 stands for 32-bit. Words come
// from user records, so a value past the last encoding is named as invalid instead of read outside
// the array.
const char *WidthName(uint32_t Width) {
  static const char *Names[] = {"8-bit", "16-bit", "32-bit", "64-bit"};
  return Width <= AccessWidthUint64 ? Names[Width] : "not a valid width";
}

ADDRESS_MAP_DATA *Map() {
  return GetAddressMap();
}

// ---- Names from the driver's own lists ---------------------------------------------------

enum class Family { Bus, BarReading, Bar, Sideband };

// One handler with its printable name and its family. The family decides how a result is
// explained: Sideband ones are probed through their port, BarReading ones through the words they
// read, and the others through marks in the address map.
struct NamedHandler {
  BOX_HANDLER Handler;
  const char *Name;
  Family Kind;
};

// Each macro turns one name of the driver's own lists into a table row, with the trailing comma
// included. A handler added to one of those lists is therefore named here without an edit, and the
// family follows from the list it stands in.
#define BUS_ENTRY(Name)         {Name, #Name, Family::Bus},
#define BAR_READING_ENTRY(Name) {Name, #Name, Family::BarReading},
#define BAR_ENTRY(Name)         {Name, #Name, Family::Bar},
#define SIDEBAND_ENTRY(Name)    {Name, #Name, Family::Sideband},
const NamedHandler kHandlers[] = {BUS_BOX_HANDLERS(BUS_ENTRY)                 //
                                  BAR_READING_BOX_HANDLERS(BAR_READING_ENTRY) //
                                  BAR_BOX_HANDLERS(BAR_ENTRY)                 //
                                  CALLED_BAR_BOX_HANDLERS(BAR_ENTRY)          //
                                  SIDEBAND_BOX_HANDLERS(SIDEBAND_ENTRY)};
#undef BUS_ENTRY
#undef BAR_READING_ENTRY
#undef BAR_ENTRY
#undef SIDEBAND_ENTRY

const char *FamilyName(Family Kind) {
  switch (Kind) {
  case Family::Bus:
    return "bus";
  case Family::BarReading:
    return "bar-reading";
  case Family::Bar:
    return "bar";
  case Family::Sideband:
    return "sideband";
  }
  return "";
}

// A null handler matches no row, so an empty table slot and a handler outside the lists both give
// nullptr. CsrRoute tells the two apart by looking at the handler itself.
const NamedHandler *FindHandler(BOX_HANDLER Handler) {
  for (const auto &H : kHandlers) {
    if (H.Handler == Handler) {
      return &H;
    }
  }
  return nullptr;
}

// Routines are held as untyped pointers because translate, read and write routines have different
// signatures; here they are compared by address and not called.
struct NamedRoutine {
  const void *Routine;
  const char *Name;
};

// The engine's routines, by the names RegisterAccess.h declares them with.
const NamedRoutine kRoutines[] = {
    {(const void *)TranslateMmcfgAddress, "TranslateMmcfgAddress"},
    {(const void *)TranslateSiliconAddress, "TranslateSiliconAddress"},
    {(const void *)TranslateConfigPortAddress, "TranslateConfigPortAddress"},
    {(const void *)TranslateBarAddress, "TranslateBarAddress"},
    {(const void *)TranslateBusConfigAddress, "TranslateBusConfigAddress"},
    {(const void *)MmioRegisterRead, "MmioRegisterRead"},
    {(const void *)MmioRegisterWrite, "MmioRegisterWrite"},
    {(const void *)PortConfigRead, "PortConfigRead"},
    {(const void *)PortConfigWrite, "PortConfigWrite"}};

// ---- Probing the handler ---------------------------------------------------------------

// Runs the handler's decision again with other inputs or identification answers, under
// a guard. For the sideband window the decision is the port (the port map never touches
// the window).
struct Probe {
  host::FirmwareModel *Fw;
  HandlerCall Call;

  // The guard lasts for this one run, so what the handler changes on the way does not reach the
  // next probe or the board's later translations. AtMode has no effect on a sideband call, since
  // the port is looked up without it; SidebandRefusal therefore tests the mode separately.
  uint64_t Run(uint8_t AtInstance, uint8_t AtMode) const {
    ProbeGuard Guard(*Fw);
    if (Call.Sideband) {
      return GetSidebandPortId(Call.Socket, AtInstance, Call.Word);
    }
    return Call.Handler(Call.Socket, AtInstance, Call.Word, Map(), AtMode);
  }
  uint64_t Run() const {
    return Run(Call.Instance, Call.Mode);
  }
  // The two kinds of result have different values for nothing: SIDEBAND_PORT_NONE for a port, 0
  // for an address. A port of 0 is thus a real answer, and code that treats Run's result as an
  // address must leave sideband calls out.
  bool Gives(uint64_t Result) const {
    return Call.Sideband ? Result != SIDEBAND_PORT_NONE : Result != 0;
  }
};

struct Dependency {
  std::string Answer; // "die category 3 of socket 0"
  bool GivesRegister; // some other answer would give a register where this gives none
};

using Change = std::function<void()>;

// The processor answers to try: every type code of the stepping directory and every
// revision code its tables hold, other than the record's own.
void ProcessorChanges(CPU_ID_RECORD *Record, std::vector<Change> &Types,
                      std::vector<Change> &Revisions) {
  // A set, because several tables may hold the same revision code and each distinct one needs a
  // single trial. The changes are closures that write to Record when called; nothing is altered
  // while the lists are built.
  std::set<uint16_t> Codes;
  for (const STEPPING_TABLE &Table : mSteppingDirectory) {
    if (Table.TypeCode != Record->TypeCode) {
      uint8_t Code = Table.TypeCode;
      Types.push_back([=] { Record->TypeCode = Code; });
    }
    for (uint8_t Index = 0; Index < Table.EntryCount; Index++) {
      uint16_t Code = Table.Entries[Index].RevisionCode; // a packed field: copied out
      Codes.insert(Code);
    }
  }
  uint16_t Own = Record->RevisionCode;
  // The record's own revision would reproduce the baseline, so trying it could show nothing.
  Codes.erase(Own);
  for (uint16_t Code : Codes) {
    Revisions.push_back([=] { Record->RevisionCode = Code; });
  }
}

std::string SocketValue(UINT8 Answer) {
  return Answer == SOCKET_VALUE_NONE ? std::string("none (255)") : std::to_string(Answer);
}

// A change to each other physical number the engine can tell apart: the handlers index
// tables by it and scale it by 8 in a byte, so 0 to 63 and the same with bit 7 set, and
// 255 (no value). The runs stay cheap enough for --all.
std::vector<Change> EveryOtherByte(UINT8 Own, const std::function<void(UINT8)> &Set) {
  // With Own at 5 this makes 128 changes: 0 to 63, 128 to 191 and 255 are 129 values, less the 5
  // itself. Each closure holds its own copy of Set, so the list may outlive the argument.
  std::vector<Change> Changes;
  for (unsigned Other = 0; Other < 256; Other++) {
    if (Other != Own && ((Other & 0x7F) < 64 || Other == 255)) {
      Changes.push_back([=] { Set((UINT8)Other); });
    }
  }
  return Changes;
}

// The die answers of one socket to try: category, subcategory and, for the record's own
// socket, each logical instance's physical number.
void SocketChanges(
    UINT8 *Region2, uint8_t Socket, bool OwnSocket,
    const std::function<void(const std::string &, const std::vector<Change> &)> &Try) {
  // Socket must be below MAX_SOCKETS, since the record's place is computed from it without a test.
  // Try runs each list of changes before it returns, so the labels are read from unchanged data
  // and the pointers in the closures are still good.
  UINT8 *Record = Region2 + (size_t)Socket * SOCKET_DIE_RECORD_SIZE;
  const std::string Of = " of socket " + std::to_string(Socket);
  std::vector<Change> Categories;
  for (UINT8 Other : {0, 1, 2, 3}) {
    Categories.push_back([=] {
      Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
      Record[SOCKET_DIE_CATEGORY_OFFSET] = Other;
    });
  }
  // The fifth trial withdraws the category altogether, for handlers whose result depends on there
  // being one.
  Categories.push_back([=] { Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0; });
  Try("die category " + SocketValue(GetSocketDieCategory(Socket)) + Of, Categories);

  // The subcategory is tried together with the socket's bit in the present mask. For socket 1 and
  // a mask of 0x1, the three values are tried with mask 0x3, and the last change leaves the bit
  // clear at 0x1.
  UINT32 Mask;
  std::memcpy(&Mask, Region2 + SOCKET_PRESENT_MASK_OFFSET, sizeof(Mask));
  std::vector<Change> Subcategories;
  for (UINT8 Other : {0, 1, 2}) {
    Subcategories.push_back([=] {
      UINT32 Present = Mask | (1U << Socket);
      std::memcpy(Region2 + SOCKET_PRESENT_MASK_OFFSET, &Present, sizeof(Present));
      Record[SOCKET_DIE_SUBCATEGORY_OFFSET] = Other;
    });
  }
  Subcategories.push_back([=] {
    UINT32 Absent = Mask & ~(1U << Socket);
    std::memcpy(Region2 + SOCKET_PRESENT_MASK_OFFSET, &Absent, sizeof(Absent));
  });
  Try("die subcategory " + SocketValue(GetSocketDieSubcategory(Socket)) + Of, Subcategories);

  // The logical-to-physical numbers cost up to 129 runs for each instance, so they are tried for
  // the record's own socket alone.
  if (!OwnSocket) {
    return;
  }
  for (UINT8 Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
    UINT8 *Id =
        Record + SOCKET_DIE_INSTANCE_ID_OFFSET + (size_t)SOCKET_DIE_INSTANCE_ID_STRIDE * Index;
    UINT8 Saved = *Id;
    Try("logical instance " + std::to_string(Index) + Of + " is physical instance " +
            std::to_string(Saved),
        EveryOtherByte(Saved, [=](UINT8 Other) { *Id = Other; }));
  }
}

// Which identification answers the handler's result depends on: each answer is changed in
// turn under a guard and the decision run again.
std::vector<Dependency> IdentificationDependencies(const Probe &P, uint64_t Baseline) {
  // Baseline must be what P.Run() gives unchanged: the port for a sideband call, the flat address
  // for others. A baseline of the other kind would make each trial look like a dependency.
  std::vector<Dependency> Found;
  auto Try = [&](const std::string &Answer, const std::vector<Change> &Changes) {
    bool Differs = false;
    bool GivesRegister = false;
    UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
    for (const auto &C : Changes) {
      if (Differs && GivesRegister) {
        break; // nothing a further change shows would change the statement
      }
      // A fresh guard for each change, so trials do not pile up on one another. It wraps the guard
      // inside Run, which ends first, and the change is undone at the end of this turn of the
      // loop.
      ProbeGuard Guard(*P.Fw);
      if (Region2 != nullptr) {
        // The kept range runs from the first die record through the 32-bit present mask, which
        // covers the bytes SocketChanges writes.
        Guard.Keep(Region2, SOCKET_PRESENT_MASK_OFFSET + sizeof(UINT32));
      }
      C();
      uint64_t Result = P.Run();
      if (Result != Baseline) {
        Differs = true;
        // Noted for a result that differs from the baseline. When the baseline is already a
        // register this says little; RefusingGuard uses it in the case where the baseline gave
        // none.
        GivesRegister = GivesRegister || P.Gives(Result);
      }
    }
    if (Differs) {
      Found.push_back({Answer, GivesRegister});
    }
  };

  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  // Without a valid record there are no type and revision codes in it to vary, so the processor
  // trials are skipped and the die answers are still tried.
  if (IsCpuIdRecordValid(Record)) {
    std::vector<Change> Types, Revisions;
    ProcessorChanges(Record, Types, Revisions);
    Try("processor type code " + std::to_string(Record->TypeCode), Types);
    Try("processor revision code " + Hex(Record->RevisionCode), Revisions);
  }
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr) {
    return Found;
  }
  // The record's own socket comes first, then socket 0 for every record, as a handler may consult
  // its die answers too. When the record names socket 0 it is tried once, with its instances.
  if (P.Call.Socket < MAX_SOCKETS && P.Call.Socket != 0) {
    SocketChanges(Region2, P.Call.Socket, true, Try);
  }
  SocketChanges(Region2, 0, P.Call.Socket == 0, Try);
  return Found;
}

// A sorted list of numbers as ranges: "0 to 3, 160 to 173", "5".
std::string RangesText(const std::vector<unsigned> &Values) {
  // Expects ascending values without repeats. For 0, 1, 2, 5 the inner loop stretches the first
  // run to 2 and gives "0 to 2", then the outer loop resumes at 5, giving "0 to 2, 5". An empty
  // list gives an empty text.
  std::string Text;
  for (size_t Index = 0; Index < Values.size();) {
    size_t Last = Index;
    while (Last + 1 < Values.size() && Values[Last + 1] == Values[Last] + 1) {
      Last++;
    }
    Text += (Text.empty() ? "" : ", ") + std::to_string(Values[Index]) +
            (Last > Index ? " to " + std::to_string(Values[Last]) : "");
    Index = Last + 1;
  }
  return Text;
}

// Why the sideband window gave no register.
std::string SidebandRefusal(const Probe &P, const std::string &ChangedAnswers) {
  const HandlerCall &C = P.Call;
  // Tested first because the port lookup ignores the mode: a record in mode 1 may well have a port
  // and would otherwise be explained by the wrong cause.
  if (C.Mode != 0) {
    return "mode " + std::to_string(C.Mode) + ": the sideband window translates in mode 0 only";
  }
  if (P.Run() == SIDEBAND_PORT_NONE) {
    std::string Text = "the sideband port map has no port for box " +
                       std::to_string(CSR_BOX_TYPE(C.Word)) + " block " +
                       std::to_string(CSR_FUNCTION_BLOCK(C.Word)) + " instance " +
                       std::to_string(C.Instance);
    return ChangedAnswers.empty() ? Text : Text + " with " + ChangedAnswers;
  }
  // Routed already, the window gives its BAR base ORed with the offset: 0 when both are.
  ADDRESS_MAP_DATA Routed = *Map();
  // A private copy of the map claims that the window is already routed to this record's port,
  // which takes the routing step out of the question. C.Socket is within the array because
  // RefusingGuard has turned away larger sockets before calling here.
  Routed.SidebandPortCache[C.Socket] = P.Run();
  uint64_t Window;
  {
    ProbeGuard Guard(*P.Fw);
    Window = C.Handler(C.Socket, C.Instance, C.Word, &Routed, C.Mode);
  }
  // If the prerouted run gives an address, the window itself is fine and the 0 of the real run
  // came from the routing step. If it gives 0 as well, base and offset are both 0.
  return Window == 0 ? "the handler gave 0 for these inputs"
                     : "the window-control register could not be addressed";
}

// Why a handler that returned 0 gave no register, where its inputs make it plain.
std::string RefusingGuard(const Probe &P, Family Kind, const std::vector<Dependency> &Dependencies,
                          bool ReadMemory) {
  // The tests go from certain causes to probed ones, and the first that fits is reported. Called
  // when the engine answered success with a flat address of 0.
  const HandlerCall &C = P.Call;
  const std::string Instance = std::to_string(C.Instance);
  const std::string Mode = std::to_string(C.Mode);
  if (C.Handler == TranslateNone) {
    return "the box's handler is TranslateNone: the platform has no register there";
  }
  if (C.Socket >= MAX_SOCKETS) {
    return "socket " + std::to_string(C.Socket) + " is past the " + std::to_string(MAX_SOCKETS) +
           " sockets of the address map";
  }
  std::string ChangedAnswers;
  // Dependencies that change nothing but one refusal into another are left out; those that open a
  // register are the reason worth naming.
  for (const auto &D : Dependencies) {
    if (D.GivesRegister) {
      ChangedAnswers += (ChangedAnswers.empty() ? "" : ", ") + D.Answer;
    }
  }
  // Must come before the searches below, which take a result of 0 as a refusal; for a sideband
  // call Run returns a port, and its refusal is SIDEBAND_PORT_NONE.
  if (C.Sideband) {
    return SidebandRefusal(P, ChangedAnswers);
  }
  if (!ChangedAnswers.empty()) {
    return "refused on this processor and die: " + ChangedAnswers +
           " (other answers give a register)";
  }
  // The mode first: another mode in which the instance (or instance 0) translates; then the
  // instances that translate in that mode. Each list is every value the byte can take that
  // translates, so a statement never claims a range the handler does not have.
  std::vector<std::string> Guards;
  // The mode in which the instances are searched. It moves to a mode that works for instance 0 if
  // the record's own does not, as a search in a refused mode would find no instance at all.
  uint8_t InMode = C.Mode;
  auto Modes = [&](uint8_t AtInstance) {
    std::vector<unsigned> Found;
    // The counter is wider than the byte it stands for: a uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned Other = 0; Other < 256; Other++) {
      if (P.Run(AtInstance, (uint8_t)Other) != 0) {
        Found.push_back(Other);
      }
    }
    return Found;
  };
  std::vector<unsigned> OwnModes = Modes(C.Instance);
  // The instance is accepted in some other mode, so the mode alone is at fault. Instance 3 in mode
  // 0, with a handler that takes it in modes 1 and 2, gives "mode 0 refused: instance 3 translates
  // in modes 1 to 2".
  if (!OwnModes.empty()) {
    Guards.push_back("mode " + Mode + " refused: instance " + Instance + " translates in mode" +
                     (OwnModes.size() > 1 ? "s " : " ") + RangesText(OwnModes));
  } else {
    std::vector<unsigned> ZeroModes = C.Instance == 0 ? OwnModes : Modes(0);
    if (!ZeroModes.empty() && ZeroModes[0] != C.Mode) {
      // If instance 0 translates in the record's mode, that mode is in order and the instance
      // number alone is named below. Otherwise both reasons are given, joined by a semicolon.
      bool Listed = std::find(ZeroModes.begin(), ZeroModes.end(), C.Mode) != ZeroModes.end();
      if (!Listed) {
        Guards.push_back("mode " + Mode + " refused: instance 0 translates in mode" +
                         (ZeroModes.size() > 1 ? "s " : " ") + RangesText(ZeroModes));
        InMode = (uint8_t)ZeroModes[0];
      }
    }
    std::vector<unsigned> Instances;
    for (unsigned Other = 0; Other < 256; Other++) {
      if (P.Run((uint8_t)Other, InMode) != 0) {
        Instances.push_back(Other);
      }
    }
    // For instance 12 and a handler that takes 0 to 7, the text reads "instance 12 is not among
    // the handler's instances (0 to 7 translate)". The mode is added where the search had to leave
    // the record's own.
    if (!Instances.empty()) {
      Guards.push_back("instance " + Instance + " is not among the handler's instances (" +
                       RangesText(Instances) + " translate" +
                       (InMode != C.Mode ? " in mode " + std::to_string(InMode) + ")" : ")"));
    }
  }
  if (!Guards.empty()) {
    std::string Text;
    for (const auto &G : Guards) {
      Text += (Text.empty() ? "" : "; ") + G;
    }
    return Text;
  }
  // Reached when no instance and mode could be found that work, which for a BAR reader that did
  // read memory points to the words it read and not to its inputs.
  if (Kind == Family::BarReading && ReadMemory) {
    return "the BAR words read from configuration space give no usable base";
  }
  return "the handler gave 0 for these inputs";
}

// ---- Decoding ----------------------------------------------------------------------------

struct Decoding {
  // The same finding twice, as prose for the text output and as fields for JSON. Fields starts as
  // an object so that an unfilled one prints as {} and not as null.
  std::string Text;
  Json Fields = Json::object();
};

// What the engine ORs into a configuration address, bits 0 to 27 of it.
struct ConfigParts {
  unsigned Bus, Device, Function, Offset;
};

// Bits above 27 are masked off, so a flat address may be passed with its base still in place.
// 0x90219010 gives bus 2, device 3, function 1 and offset 0x010.
ConfigParts PartsOf(uint64_t Bits) {
  return {(unsigned)(Bits >> 20) & 0xFF, (unsigned)(Bits >> 15) & 0x1F, (unsigned)(Bits >> 12) & 7,
          (unsigned)Bits & 0xFFF};
}

// A configuration address composed by OR from a segment base: the parts as the engine
// composed them, and a note where the base has bits among theirs.
Decoding ComposedConfig(uint32_t Base, const ConfigParts &C, const std::string &Where,
                        const std::string &Notes) {
  Decoding D;
  // With a base of 0x80100000 the overlap is 0x00100000, which falls on the lowest bus bit. The
  // parts shown are those before the OR, so in such a case they can differ from what the flat
  // address decodes to by itself.
  uint32_t Overlap = Base & 0x0FFFFFFFU;
  D.Text = "configuration space of " + Where + " (base " + Hex(Base, 8) + "): bus " +
           Hex(C.Bus, 2) + ", device " + std::to_string(C.Device) + ", function " +
           std::to_string(C.Function) + ", offset " + Hex(C.Offset, 3) + Notes;
  if (Overlap != 0) {
    D.Text += "; the base is not 256 MiB-aligned: its bits " + Hex(Overlap, 8) +
              " are ORed over the bus, device, function and offset";
  }
  D.Fields = {{"kind", "configuration"},
              {"base", Hex(Base, 8)},
              {"bus", C.Bus},
              {"device", C.Device},
              {"function", C.Function},
              {"offset", Hex(C.Offset, 3)},
              {"baseOverlap", Hex(Overlap, 8)}};
  return D;
}

// A base of the map and the part the handler ORed with it. The handler may drop low bits
// of the base: those of it that are not in the flat address.
struct Placement {
  // Used is the share of the map's value that survives in the flat address and Dropped the rest;
  // together they make up the value. Disjoint says that Used and Part share no bit, so that an OR
  // equals a sum.
  uint32_t Used, Dropped;
  uint64_t Part;
  bool Disjoint;
};

// For a value of 0xC0001800, a part of 0x10 and a flat address of 0xC0000010, Dropped is 0x1800
// and Used 0xC0000000, which are disjoint. With a part of 0x1010 and 0xC0001010, Dropped is 0x800,
// and bit 12 lies in both Used and Part, so the two are not disjoint.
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

// A plus sign is printed just where adding gives the same number as the handler's OR, so a reader
// can redo the sum by hand.
std::string PlacedText(const Placement &P) {
  return P.Disjoint ? " + " + Hex(P.Part) : " ORed with " + Hex(P.Part);
}

// The entry as it stands in the map goes out as fieldValue and the bits in effect as base; the two
// are equal when the handler dropped nothing. The word under "combined" follows the same test as
// PlacedText.
Json PlacementFields(const char *Kind, const BaseSource &S, const Placement &P) {
  return {{"kind", Kind},
          {"field", BaseField(S)},
          {"fieldValue", Hex(S.Value, 8)},
          {"socket", S.Socket},
          {"base", Hex(P.Used, 8)},
          {"offset", Hex(P.Part)},
          {"combined", P.Disjoint ? "add" : "or"}};
}

// S tells which map entry the handler used and which part it joined to it; Flat is the real
// result, needed to see which base bits were kept. A segment is handled first because its part is
// split into bus, device, function and offset instead of being shown as one number.
Decoding FromBase(const BaseSource &S, uint64_t Flat, const HandlerCall &C) {
  if (S.Kind == BaseKind::Segment) {
    return ComposedConfig(S.Value, PartsOf(S.Part),
                          "socket " + std::to_string(S.Socket) + "'s segment", "");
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
    D.Fields["index"] = S.Index;
    break;
  case BaseKind::Bar:
    if (C.Sideband) {
      // The port value packs two things: the low 10 bits are the port and the top byte the route.
      // 0x0100002A is shown as port 0x02A and route byte 0x01. The whole value is also given, as
      // portValue.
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
    D.Fields["bar"] = S.Index;
    break;
  case BaseKind::Segment:
    break;
  }
  return D;
}

Decoding MemoryAddress(uint64_t Flat, const std::string &Why) {
  return {"memory address " + Hex(Flat) + " (" + Why + ")",
          {{"kind", "memory"}, {"address", Hex(Flat)}}};
}

// Where a BAR reader read its BAR words: the reads that move with the marks of one kind of
// base, and the entry their address carries the mark of.
struct BarWords {
  std::optional<BaseSource> From;
  // Counting from the end lets the words be found again in the real run even if that run made a
  // different number of reads before them.
  std::vector<size_t> FromEnd; // positions of the words among the reads, from the last
};

// Runs the handler on an unmarked map and then once for each kind of base with that kind marked. A
// read whose address moved was addressed through that kind. If of three reads the last two move,
// FromEnd holds 1 and 0.
BarWords FindBarWords(host::FirmwareModel &Fw, const HandlerCall &C) {
  MarkedRun Zero = RunOnMarkedMap(Fw, C, std::nullopt);
  for (BaseKind Kind : kBaseKinds) {
    MarkedRun Marked = RunOnMarkedMap(Fw, C, Kind);
    // With a different number of reads the two runs cannot be compared position by position, so
    // this kind is passed over.
    if (Marked.Reads.size() != Zero.Reads.size()) {
      continue;
    }
    BarWords Words;
    for (size_t Index = 0; Index < Marked.Reads.size(); Index++) {
      if (Marked.Reads[Index] == Zero.Reads[Index]) {
        continue;
      }
      // The first read that moved supplies the source for all of them. If its mark cannot be
      // resolved, the next moved read is tried.
      if (!Words.From) {
        Words.From = MarkedSource(Marked.Reads[Index], Kind, *Map());
      }
      Words.FromEnd.push_back(Marked.Reads.size() - 1 - Index);
    }
    if (Words.From) {
      return Words;
    }
  }
  return {};
}

std::string FunctionText(const BaseSource &S) {
  if (S.Kind == BaseKind::Segment) {
    ConfigParts P = PartsOf(S.Part);
    return "bus " + Hex(P.Bus, 2) + ", device " + std::to_string(P.Device) + ", function " +
           std::to_string(P.Function) + " in socket " + std::to_string(S.Socket) +
           "'s segment (base " + Hex(S.Value, 8) + ")";
  }
  return BaseField(S) + " " + Hex(S.Value, 8);
}

// A memory BAR read from configuration space: the words the engine read, the base it
// formed from them (its result for the same register at offset 0) and the sum.
Decoding FromBarWords(host::FirmwareModel &Fw, const HandlerCall &C, uint64_t Flat,
                      const std::vector<host::MmioAccess> &Reads) {
  BarWords Words = FindBarWords(Fw, C);
  if (!Words.From) {
    return MemoryAddress(Flat, "the BAR words could not be placed");
  }
  uint64_t Base;
  {
    ProbeGuard Guard(Fw);
    // Clearing the low 16 bits of the word sets the register offset to 0, so the handler's own
    // result is the base it formed from the BAR words.
    Base = C.Handler(C.Socket, C.Instance, C.Word & ~0xFFFFU, Map(), C.Mode);
  }
  uint64_t Offset = CSR_OFFSET(C.Word);
  // The sum here is taken in 64 bits, so it differs from the engine's once that passes 4 GiB: base
  // 0xFFFFF000 with offset 0x2000 makes 0x100001000 here and 0x1000 there.
  bool Wraps = Flat != Base + Offset;
  Decoding D;
  std::string WordsText;
  Json WordsJson = Json::array();
  for (size_t Back : Words.FromEnd) {
    // The positions come from the probe run. One beyond the real run's reads is skipped, as the
    // subtraction below would wrap around.
    if (Back >= Reads.size()) {
      continue;
    }
    const host::MmioAccess &R = Reads[Reads.size() - 1 - Back];
    WordsText += (WordsText.empty() ? "" : ", ") + Hex(R.Value, 8) + " at " + Hex(R.Address);
    WordsJson.push_back({{"address", Hex(R.Address)}, {"value", Hex(R.Value, 8)}});
  }
  D.Text = "memory BAR at " + Hex(Base) + " (from the BAR words " + WordsText + " of " +
           FunctionText(*Words.From) + ") + " + Hex(Offset);
  if (Wraps) {
    D.Text += ": the sum is taken in 32 bits and wraps at 4 GiB to " + Hex(Flat, 8);
  }
  D.Fields = {{"kind", "bar-read"},
              {"base", Hex(Base)},
              {"offset", Hex(Offset)},
              {"wraps", Wraps},
              {"words", WordsJson},
              {"readFrom", FunctionText(*Words.From)},
              {"functionField", BaseField(*Words.From)}};
  if (Words.From->Kind == BaseKind::Segment) {
    ConfigParts P = PartsOf(Words.From->Part);
    D.Fields["bus"] = P.Bus;
    D.Fields["device"] = P.Device;
    D.Fields["function"] = P.Function;
  }
  return D;
}

Decoding DecodeCsr(host::FirmwareModel &Fw, const HandlerCall &C, Family Kind, uint64_t Flat,
                   const std::vector<host::MmioAccess> &Reads) {
  // A BAR reader's result is made of words from device memory, so marks in the address map would
  // not show in it; its reads are examined instead.
  if (Kind == Family::BarReading) {
    return FromBarWords(Fw, C, Flat, Reads);
  }
  // The first kind whose mark turns up in the result names the source. The marked run finds the
  // entry and no more; the decoding is made with the real flat address.
  for (BaseKind Marked : kBaseKinds) {
    if (auto Source = MarkedSource(RunOnMarkedMap(Fw, C, Marked).Result, Marked, *Map())) {
      return FromBase(*Source, Flat, C);
    }
  }
  return MemoryAddress(Flat, "on no base of the address map");
}

// ---- Accesses ------------------------------------------------------------------------------

struct Trace {
  // Lengths of the model's logs at one moment. The logs grow at the end, so entries from these
  // positions on belong to the translation that followed the mark.
  size_t Mmio, Port, Msr, Faults;
  uint64_t Cpuid;
};

Trace Mark(host::FirmwareModel &Fw) {
  auto &Cpu = Fw.Cpu();
  return {Cpu.MmioLog.size(), Cpu.PortLog.size(), Cpu.MsrReads.size(), Cpu.MmioFaults.size(),
          Cpu.CpuidCount};
}

// Where the value of a read came from: the description's word, an earlier write of the
// engine, or the fill of memory the description does not give.
std::string ReadSource(const Board &B, const host::MmioAccess &M, bool NoDevice) {
  if (NoDevice) {
    return "no device there: all ones, the fill for memory the description does not give";
  }
  std::set<std::string> Sources;
  bool Unknown = false;
  // Walks the aligned words the access touches: 8 bytes at 0x1000 cover 0x1000 and 0x1004, while 2
  // bytes at 0x1002 fall in the word at 0x1000.
  for (uint64_t Word = M.Address & ~3ULL; Word < M.Address + M.Bytes; Word += 4) {
    auto It = B.WordSource.find(Word);
    if (It == B.WordSource.end()) {
      Unknown = true;
    } else {
      Sources.insert(It->second);
    }
  }
  if (Sources.empty()) {
    return "not in the description: the fill of a device page it gives, zero";
  }
  std::string Text;
  for (const auto &S : Sources) {
    Text += (Text.empty() ? "" : "; ") + S;
  }
  return Unknown ? Text + "; partly the zero fill of its device page" : Text;
}

void RecordAccesses(Board &B, const Trace &Before, Answer &A) {
  auto &Cpu = B.Model->Cpu();
  // Faults are taken from this translation alone and matched to accesses by address.
  std::set<uint64_t> Faults(Cpu.MmioFaults.begin() + (long)Before.Faults, Cpu.MmioFaults.end());
  for (size_t Index = Before.Mmio; Index < Cpu.MmioLog.size(); Index++) {
    const host::MmioAccess &M = Cpu.MmioLog[Index];
    bool NoDevice = Faults.count(M.Address) != 0;
    std::string Note;
    if (M.Write) {
      Note = NoDevice ? "no device there: dropped" : "";
      if (!NoDevice) {
        // Each word the write touches changes its source, so a later read of it names the engine
        // and not the description. As the log is followed in order, a read logged before the write
        // still shows where its value came from.
        for (uint64_t Word = M.Address & ~3ULL; Word < M.Address + M.Bytes; Word += 4) {
          B.WordSource[Word] = "written by the engine in an earlier translation";
        }
      }
    } else {
      Note = ReadSource(B, M, NoDevice);
    }
    A.Accesses.push_back(std::string(M.Write ? "write" : "read") + std::to_string(8 * M.Bytes) +
                         " " + Hex(M.Address) + (M.Write ? " <- " : " -> ") +
                         Hex(M.Value, 2 * (int)M.Bytes) + (Note.empty() ? "" : " (" + Note + ")"));
    Json J = {{"access", M.Write ? "write" : "read"},
              {"space", "memory"},
              {"bits", 8 * M.Bytes},
              {"address", Hex(M.Address)},
              {"value", Hex(M.Value, 2 * (int)M.Bytes)},
              {"device", !NoDevice}};
    if (!M.Write) {
      J["source"] = Note;
    }
    A.AccessesJson.push_back(J);
  }
  // Port accesses are listed after the memory accesses, so the output keeps the order within each
  // log but not between the two.
  for (size_t Index = Before.Port; Index < Cpu.PortLog.size(); Index++) {
    const host::PortAccess &P = Cpu.PortLog[Index];
    A.Accesses.push_back(std::string(P.Write ? "out" : "in") + std::to_string(8 * P.Bytes) +
                         " port " + Hex(P.Port, 4) + (P.Write ? " <- " : " -> ") +
                         Hex(P.Value, 2 * (int)P.Bytes));
    A.AccessesJson.push_back({{"access", P.Write ? "write" : "read"},
                              {"space", "port"},
                              {"bits", 8 * P.Bytes},
                              {"port", Hex(P.Port, 4)},
                              {"value", Hex(P.Value, 2 * (int)P.Bytes)}});
  }
}

void RecordIdentificationReads(host::FirmwareModel &Fw, const Trace &Before, Answer &A) {
  auto &Cpu = Fw.Cpu();
  // One line stands for however many CPUID reads there were, while each MSR read below gets its
  // own. An MSR the model holds no value for is shown as 0.
  if (Cpu.CpuidCount != Before.Cpuid) {
    A.Identification.push_back("CPUID(1) read: " + Hex(Cpu.Cpuid1Eax, 8));
  }
  for (size_t Index = Before.Msr; Index < Cpu.MsrReads.size(); Index++) {
    uint32_t Msr = Cpu.MsrReads[Index];
    auto It = Cpu.Msrs.find(Msr);
    A.Identification.push_back("RDMSR " + Hex(Msr) +
                               " read: " + Hex(It == Cpu.Msrs.end() ? 0 : It->second));
  }
}

// Keeps the order of the log, on which the positions in BarWords depend.
std::vector<host::MmioAccess> ReadsSince(host::FirmwareModel &Fw, const Trace &Before) {
  std::vector<host::MmioAccess> Reads;
  const auto &Log = Fw.Cpu().MmioLog;
  for (size_t Index = Before.Mmio; Index < Log.size(); Index++) {
    if (!Log[Index].Write) {
      Reads.push_back(Log[Index]);
    }
  }
  return Reads;
}

// ---- The address types -----------------------------------------------------------------

void NoRegister(Answer &A, const std::string &Reason) {
  A.DecodedText = "no register: " + Reason;
  A.Decoded = {{"kind", "none"}, {"reason", Reason}};
}

void SetDecoding(Answer &A, const Decoding &D) {
  A.Decoded = D.Fields;
  A.DecodedText = D.Text;
}

// Where the base of types 0 and 1 came from: MmcfgBase and the segment, or PCD token 22
// (or the engine's copy of it) when the address follows two other token values.
std::string MmcfgBaseSource(host::FirmwareModel &Fw, const REGISTER_ADDRESS &Rec,
                            ADDRESS_TRANSLATE_ROUTINE Routine, uint64_t Flat) {
  bool UsesToken = false;
  // Two values, because one of them may equal the token already in force and would then change
  // nothing. If either run moves the address, the token is the base's source.
  for (uint64_t Other : {0x40000000ULL, 0x50000000ULL}) {
    ProbeGuard Guard(Fw);
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = Other;
    // Both the PCD and the engine's copy are changed, since which one is read depends on whether
    // boot services have ended.
    mEngine.MmcfgBaseToken = Other;
    // The routine may write into the record it is given, so each run gets a copy and Rec stays as
    // it was.
    REGISTER_ADDRESS Copy = Rec;
    uint64_t OtherFlat = 0;
    Routine(&Copy, &OtherFlat);
    UsesToken = UsesToken || OtherFlat != Flat;
  }
  uint32_t MmcfgBase = Map()->MmcfgBase;
  unsigned Segment = Rec.Segment & 0xF;
  const std::string Unusable = " (MmcfgBase " + Hex(MmcfgBase, 8) + " is not usable)";
  if (UsesToken) {
    return mEngine.BootServicesEnded
               ? "the copy of PCD token 22 kept at ExitBootServices" + Unusable
               : "PCD token 22" + Unusable;
  }
  std::string Source = "MmcfgBase + segment " + std::to_string(Segment) + " x 256 MiB";
  // For example, MmcfgBase 0xE0000000 with segment 3 adds up to 0x110000000, which the engine's 32
  // bits hold as 0x10000000.
  if ((uint64_t)MmcfgBase + ((uint64_t)Segment << 28) > 0xFFFFFFFFULL) {
    Source += ", the sum wrapping at 4 GiB";
  }
  return Source;
}

// Types 0 and 1: the offset word is added to the base (the engine's result for the same
// record at offset 0).
void ExplainMmcfg(Board &B, const Record &R, ADDRESS_TRANSLATE_ROUTINE Routine, Answer &A) {
  host::FirmwareModel &Fw = *B.Model;
  const REGISTER_ADDRESS &Rec = R.Bytes;
  std::string Source = MmcfgBaseSource(Fw, Rec, Routine, A.Flat);
  // Relies on the wording of MmcfgBaseSource: its segment text starts with "MmcfgBase", while the
  // token texts mention that name further on. A reworded source would change the decoding below.
  bool FromSegment = Source.rfind("MmcfgBase", 0) == 0;
  uint64_t Base = 0;
  {
    ProbeGuard Guard(Fw);
    REGISTER_ADDRESS Copy = Rec;
    Copy.Address = 0;
    Routine(&Copy, &Base);
  }
  A.Route["base"] = Source;
  A.RouteText += ", base from " + Source;
  uint32_t Offset = Rec.Address & 0x0FFFFFFFU;
  ConfigParts Parts = PartsOf(Offset);
  Decoding D;
  D.Text = "configuration space of " +
           (FromSegment ? "segment " + std::to_string(Rec.Segment & 0xF)
                        : std::string("the segment at the PCD token-22 base")) +
           " (base " + Hex((uint32_t)Base, 8) + "): bus " + Hex(Parts.Bus, 2) + ", device " +
           std::to_string(Parts.Device) + ", function " + std::to_string(Parts.Function) +
           ", offset " + Hex(Parts.Offset, 3);
  // Here the offset is added and not ORed, so low base bits can carry into the bus, device or
  // function. The parts above are those of the record's offset; the note tells the reader how to
  // get from them to the flat address.
  if ((Base & 0x0FFFFFFFU) != 0) {
    D.Text += "; the base is not 256 MiB-aligned and the offset is added to it: the flat address "
              "is base + " +
              Hex(Offset, 7);
  }
  D.Fields = {{"kind", "configuration"},    {"base", Hex((uint32_t)Base, 8)},
              {"bus", Parts.Bus},           {"device", Parts.Device},
              {"function", Parts.Function}, {"offset", Hex(Parts.Offset, 3)},
              {"combined", "add"}};
  SetDecoding(A, D);
}

void ExplainConfigPort(const REGISTER_ADDRESS &Rec, Answer &A) {
  // Splits the word as the PCI configuration address port defines it. 0x80021904 gives enable 1,
  // bus 2, device 3, function 1, register 0x04 and byte 0.
  uint32_t W = Rec.Address;
  A.Decoded = {{"kind", "config-port"},
               {"enable", W >> 31},
               {"bus", (W >> 16) & 0xFF},
               {"device", (W >> 11) & 0x1F},
               {"function", (W >> 8) & 7},
               {"register", Hex(W & 0xFC, 2)},
               {"byte", W & 3}};
  A.DecodedText = "configuration port address: enable " + std::to_string(W >> 31) + ", bus " +
                  Hex((W >> 16) & 0xFF, 2) + ", device " + std::to_string((W >> 11) & 0x1F) +
                  ", function " + std::to_string((W >> 8) & 7) + ", register " + Hex(W & 0xFC, 2) +
                  ", byte " + std::to_string(W & 3) +
                  " (read and written through ports 0xCF8/0xCFC)";
}

std::string PastSockets(unsigned Socket) {
  return "socket " + std::to_string(Socket) + " is past the " + std::to_string(MAX_SOCKETS) +
         " sockets of the address map";
}

// Type 4: the BAR entry the record names plus its offset, the sum in 32 bits.
void ExplainBar(const REGISTER_ADDRESS &Rec, Answer &A) {
  unsigned Socket = Rec.Bar.Socket, Bar = Rec.Bar.BarIndex;
  // A failed status has two possible causes here. The socket is tested first, so a record with
  // both numbers out of range is explained by its socket.
  if (A.Status != EFI_SUCCESS) {
    NoRegister(A, Socket >= MAX_SOCKETS
                      ? PastSockets(Socket)
                      : "BAR index " + std::to_string(Bar) + " is past the " +
                            std::to_string(ADDRESS_MAP_BARS) + " BARs of a socket");
    return;
  }
  uint32_t Base = Map()->BarBase[Socket][Bar];
  bool High = (Rec.Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0;
  // Base 0xFFFFFFF0 with offset 0x20 wraps to 0x10. The 4 for the high dword is added after the
  // wrap, which is why the two texts below mention it in different places.
  bool Wraps = (uint64_t)Base + Rec.Address > 0xFFFFFFFFULL;
  std::string Head = "BAR " + std::to_string(Bar) + " of socket " + std::to_string(Socket) +
                     " (base " + Hex(Base, 8) + ") + ";
  if (!Wraps) {
    A.DecodedText = Head + Hex((uint64_t)Rec.Address + (High ? 4 : 0));
  } else {
    A.DecodedText =
        Head + Hex(Rec.Address) + ": the sum is taken in 32 bits and wraps at 4 GiB to " +
        Hex((uint32_t)(Base + Rec.Address), 8) + (High ? ", then + 4 for the high dword" : "");
  }
  A.Decoded = {{"kind", "bar"},
               {"socket", Socket},
               {"bar", Bar},
               {"field", "BarBase[" + std::to_string(Socket) + "][" + std::to_string(Bar) + "]"},
               {"base", Hex(Base, 8)},
               {"offset", Hex(Rec.Address)},
               {"highDword", High},
               {"wraps", Wraps}};
}

// Type 5: the bus the engine chose (its result for the same socket and bus selector with
// the segment base, device, function and offset 0), ORed with the record's device,
// function and offset and the segment base.
void ExplainBusConfig(Board &B, const REGISTER_ADDRESS &Rec, ADDRESS_TRANSLATE_ROUTINE Routine,
                      Answer &A) {
  unsigned Socket = BUS_CONFIG_SOCKET(Rec.BusConfig);
  if (A.Status != EFI_SUCCESS) {
    NoRegister(A, PastSockets(Socket));
    return;
  }
  uint32_t Base = (uint32_t)Map()->SegmentMmcfgBase[Socket];
  uint64_t BusOnly = 0;
  {
    ProbeGuard Guard(*B.Model);
    // The live map is changed here, not a copy, so the entry must be registered with the guard
    // before it is zeroed; otherwise later translations would run with a segment base of 0.
    Guard.Keep(&Map()->SegmentMmcfgBase[Socket], sizeof(Map()->SegmentMmcfgBase[Socket]));
    Map()->SegmentMmcfgBase[Socket] = 0;
    REGISTER_ADDRESS Copy = Rec;
    Copy.Address = 0;
    // Keeps the socket and the bus selector and clears the rest. With the segment base at 0 too,
    // the result consists of the chosen bus in bits 20 to 27.
    Copy.BusConfig = Socket | (BUS_CONFIG_BUS_SELECTOR(Rec.BusConfig) << 7);
    Routine(&Copy, &BusOnly);
  }
  unsigned Device = BUS_CONFIG_DEVICE(Rec.BusConfig);
  unsigned Function = BUS_CONFIG_FUNCTION(Rec.BusConfig);
  bool High = (Rec.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0;
  uint64_t Offset = (uint64_t)Rec.Address + (High ? 4 : 0);
  std::string Notes;
  if (Device > 0x1F || Function > 7 || Offset > 0xFFF) {
    Notes = "; not a well-formed configuration address: device " + std::to_string(Device) +
            ", function " + std::to_string(Function) + " and offset " + Hex(Rec.Address) +
            " are ORed in unmasked" + (High ? ", then 4 added for the high dword" : "");
  }
  ConfigParts Parts = {(unsigned)(BusOnly >> 20) & 0xFF, Device & 0x1F, Function & 7,
                       (unsigned)Offset & 0xFFF};
  Decoding D =
      ComposedConfig(Base, Parts, "socket " + std::to_string(Socket) + "'s segment", Notes);
  // The JSON carries the record's own device and function, the text the masked ones. Device 33
  // appears as 33 here and as 1 in the text, where the note explains that it was ORed in unmasked.
  D.Fields["device"] = Device;
  D.Fields["function"] = Function;
  D.Fields["offset"] = Hex(Offset, 3);
  D.Fields["highDword"] = High;
  SetDecoding(A, D);
}

// The CSR route: the table slot and the handler in it.
const NamedHandler *CsrRoute(const REGISTER_ADDRESS &Rec, Answer &A) {
  // Rec is the record after translation, so an indexed reference has already been replaced by the
  // word it names and the width is the one in Attributes.
  A.RouteText += " > TranslateCsrAddress";
  A.Route["then"] = "TranslateCsrAddress";
  uint32_t Box = CSR_BOX_TYPE(Rec.Address), Block = CSR_FUNCTION_BLOCK(Rec.Address);
  A.Route["boxType"] = Box;
  A.Route["functionBlock"] = Block;
  A.Route["width"] = REGISTER_ATTRIBUTES_WIDTH(Rec.Attributes);
  // The table must not be indexed with such a word, and the early return also leaves the route
  // without a handler or family.
  if (Box >= BOX_TYPE_COUNT || Block >= FUNCTION_BLOCK_COUNT) {
    A.RouteText += " > box type " + std::to_string(Box) + " block " + std::to_string(Block) +
                   " (outside the table)";
    return nullptr;
  }
  BOX_HANDLER Handler = mBoxHandlerTable[Box][Block];
  const NamedHandler *Named = FindHandler(Handler);
  // A slot without a handler is "empty", one with a handler outside the driver's lists is
  // "unknown"; both return nullptr.
  const char *Name = Named ? Named->Name : Handler ? "unknown" : "empty";
  A.RouteText +=
      " > mBoxHandlerTable[" + std::to_string(Box) + "][" + std::to_string(Block) + "] " + Name;
  A.Route["handler"] = Name;
  if (Named) {
    A.Route["family"] = FamilyName(Named->Kind);
  }
  return Named;
}

// Why the core refused the word.
std::string CsrRefusal(const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &Rec) {
  uint32_t Box = CSR_BOX_TYPE(Rec.Address), Block = CSR_FUNCTION_BLOCK(Rec.Address);
  // The indexed bit is looked for in the record as given, as the translated one may hold the word
  // from the index table. The remaining tests use the translated word, and what is left after them
  // is a missing address map.
  if ((Given.Address & CSR_INDEXED) != 0 && mRegisterIndexProtocol == nullptr) {
    return "an indexed reference without REGISTER_INDEX_PROTOCOL";
  }
  if (Box >= BOX_TYPE_COUNT) {
    return "box type " + std::to_string(Box) + " is past the table's " +
           std::to_string(BOX_TYPE_COUNT) + " box types";
  }
  if (Block >= FUNCTION_BLOCK_COUNT) {
    return "function block " + std::to_string(Block) + " is past the table's " +
           std::to_string(FUNCTION_BLOCK_COUNT) + " blocks";
  }
  if (mBoxHandlerTable[Box][Block] == nullptr) {
    return "box " + std::to_string(Box) + " block " + std::to_string(Block) +
           " has no handler (empty slot)";
  }
  return "the engine has no address map";
}

void ExplainCsr(Board &B, const Record &R, const std::vector<host::MmioAccess> &Reads, Answer &A) {
  const REGISTER_ADDRESS &Rec = A.After;
  uint32_t Given = R.Bytes.Address;
  if ((Given & CSR_INDEXED) != 0) {
    // The substr(4) takes the leading "CSR " off DescribeRecord's text, which would repeat what
    // the line already says; the count has to follow if that prefix changes.
    A.Reference = mRegisterIndexProtocol == nullptr
                      ? "indexed reference, but REGISTER_INDEX_PROTOCOL is absent"
                      : "entry " + std::to_string(CSR_OFFSET(Given)) +
                            " of the index table of box " + std::to_string(CSR_BOX_TYPE(Given)) +
                            " block " + std::to_string(CSR_FUNCTION_BLOCK(Given)) +
                            " -> CSR word " + Hex(Rec.Address, 8) + " (" +
                            DescribeRecord(Rec).substr(4) + ")";
  }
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
  Probe P{B.Model.get(),
          {Named->Handler, Named->Kind == Family::Sideband, Rec.Csr.Socket, Rec.Csr.Instance,
           Rec.Csr.Mode, Rec.Address}};
  std::vector<Dependency> Dependencies;
  // Probing is left out where no identification answer could matter or be tried: a sideband call
  // outside mode 0, a socket without a die record, and TranslateNone.
  if (!(P.Call.Sideband && P.Call.Mode != 0) && P.Call.Socket < MAX_SOCKETS &&
      Named->Handler != TranslateNone) {
    // The baseline is of the kind Run returns: for a sideband call the port is compared, not the
    // window address.
    Dependencies = IdentificationDependencies(P, P.Call.Sideband ? P.Run() : A.Flat);
  }
  // These lines follow the CPUID and MSR reads that Translate has already recorded, so direct
  // reads come first and dependencies found by probing after them.
  for (const auto &D : Dependencies) {
    A.Identification.push_back(D.Answer);
  }
  if (A.Flat == 0) {
    NoRegister(A, RefusingGuard(P, Named->Kind, Dependencies, !Reads.empty()));
  } else {
    SetDecoding(A, DecodeCsr(*B.Model, P.Call, Named->Kind, A.Flat, Reads));
  }
}

} // namespace

// Returns nullptr for a handler that is not in the driver's lists.
const char *HandlerName(BOX_HANDLER Handler) {
  const NamedHandler *H = FindHandler(Handler);
  return H == nullptr ? nullptr : H->Name;
}

const char *RoutineName(const void *Routine) {
  for (const auto &R : kRoutines) {
    if (R.Routine == Routine) {
      return R.Name;
    }
  }
  return nullptr;
}

Answer Translate(Board &B, const Record &R) {
  host::FirmwareModel &Fw = *B.Model;
  Answer A;
  // The routine works on this copy, so R keeps the record as given and A.After shows what the
  // engine made of it.
  A.After = R.Bytes;
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(A.After.Attributes);
  Trace Before = Mark(Fw);
  ADDRESS_TRANSLATE_ROUTINE Routine = mAddressTranslateTable[Type];
  A.Status = Routine(&A.After, &A.Flat);
  // Reads and log entries are collected before the explaining starts, because the probes below run
  // the same routines and handlers again and their accesses are not part of the answer.
  std::vector<host::MmioAccess> Reads = ReadsSince(Fw, Before);
  RecordAccesses(B, Before, A);
  RecordIdentificationReads(Fw, Before, A);

  const char *RoutineText = RoutineName((const void *)Routine);
  std::string Table = "mAddressTranslateTable[" + std::to_string(Type) + "]";
  A.Route = {{"type", Type}, {"table", Table}, {"routine", RoutineText ? RoutineText : "unknown"}};
  A.RouteText = Table + " " + (RoutineText ? RoutineText : "unknown");
  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    ExplainMmcfg(B, R, Routine, A);
    break;
  case AddressTypeConfigPort:
    ExplainConfigPort(A.After, A);
    break;
  case AddressTypeBar:
    ExplainBar(A.After, A);
    break;
  case AddressTypeBusConfig:
    ExplainBusConfig(B, A.After, Routine, A);
    break;
  case AddressTypeCsr:
    ExplainCsr(B, R, Reads, A);
    break;
  default:
    break;
  }
  return A;
}

// ---- Output --------------------------------------------------------------------------------

std::string DescribeRecord(const REGISTER_ADDRESS &R) {
  // The type decides which of the record's fields mean something, so each case prints its own set
  // and an unlisted type gives just its number.
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
  uint32_t W = R.Address;
  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    return "type " + std::to_string(Type) + " MMCFG offset " + Hex(W, 8) + ", segment " +
           std::to_string(R.Segment);
  case AddressTypeCsr:
    return "CSR box " + std::to_string(CSR_BOX_TYPE(W)) + " block " +
           std::to_string(CSR_FUNCTION_BLOCK(W)) + " offset " + Hex(CSR_OFFSET(W), 4) + " width " +
           std::to_string(CSR_WIDTH(W)) + " (" + WidthName(CSR_WIDTH(W)) + ")" +
           ((W & CSR_INDEXED) != 0 ? ", indexed reference" : "") + ", socket " +
           std::to_string(R.Csr.Socket) + ", instance " + std::to_string(R.Csr.Instance) +
           ", mode " + std::to_string(R.Csr.Mode);
  case AddressTypeConfigPort:
    return "type 3 configuration port address " + Hex(W, 8);
  case AddressTypeBar:
    return "type 4 BAR " + std::to_string(R.Bar.BarIndex) + " of socket " +
           std::to_string(R.Bar.Socket) + ", offset " + Hex(W) +
           ((R.Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0 ? ", high dword" : "");
  case AddressTypeBusConfig:
    return "type 5 socket " + std::to_string(BUS_CONFIG_SOCKET(R.BusConfig)) + ", bus selector " +
           std::to_string(BUS_CONFIG_BUS_SELECTOR(R.BusConfig)) + ", device " +
           std::to_string(BUS_CONFIG_DEVICE(R.BusConfig)) + ", function " +
           std::to_string(BUS_CONFIG_FUNCTION(R.BusConfig)) + ", offset " + Hex(W) +
           ((R.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0 ? ", high dword" : "");
  default:
    return "type " + std::to_string(Type);
  }
}

// Two digits for each byte in memory order with one space between, so byte n starts at character 3
// x n; the tests parse the text by that rule.
std::string BytesText(const REGISTER_ADDRESS &R) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&R);
  std::string Text;
  for (size_t Index = 0; Index < sizeof(R); Index++) {
    Text += (Index == 0 ? "" : " ") + Hex(Bytes[Index], 2).substr(2);
  }
  return Text;
}

Json RecordJson(const REGISTER_ADDRESS &R) {
  Json J = {{"bytes", BytesText(R)},
            {"type", REGISTER_ATTRIBUTES_TYPE(R.Attributes)},
            {"text", DescribeRecord(R)}};
  return J;
}

Json AnswerJson(const Answer &A) {
  Json J;
  J["route"] = A.Route;
  if (!A.Reference.empty()) {
    J["reference"] = A.Reference;
  }
  J["status"] = StatusName(A.Status);
  J["statusValue"] = Hex(A.Status);
  J["flatAddress"] = Hex(A.Flat, 16);
  // A success with flat address 0 also counts as no register, since handlers refuse by returning 0
  // without an error status.
  J["register"] = A.Status == EFI_SUCCESS && A.Flat != 0;
  J["decoded"] = A.Decoded;
  J["decodedText"] = A.DecodedText;
  J["accesses"] = A.AccessesJson;
  J["identification"] = A.Identification;
  return J;
}

static std::string Lines(const char *Label, const std::vector<std::string> &Items,
                         const char *Empty) {
  char Head[32];
  // Two spaces and a 16-character label make an 18-character column, which continuation lines
  // match with 18 spaces. A longer label would push out the first line alone.
  std::snprintf(Head, sizeof(Head), "  %-16s", Label);
  if (Items.empty()) {
    return Head + std::string(Empty) + "\n";
  }
  std::string Text;
  for (size_t Index = 0; Index < Items.size(); Index++) {
    Text += (Index == 0 ? std::string(Head) : std::string(18, ' ')) + Items[Index] + "\n";
  }
  return Text;
}

std::string AnswerText(const Answer &A) {
  std::string Text;
  Text += Lines("route", {A.RouteText}, "");
  if (!A.Reference.empty()) {
    Text += Lines("reference", {A.Reference}, "");
  }
  // The width is in the route just for CSR records, where CsrRoute puts it, so other types print
  // no such line.
  if (A.Route.contains("width")) {
    uint32_t Width = A.Route["width"].get<uint32_t>();
    Text +=
        Lines("access width",
              {std::to_string(Width) + " (" + WidthName(Width) + "), written into Attributes"}, "");
  }
  Text += Lines("status", {StatusName(A.Status)}, "");
  Text += Lines("flat address", {Hex(A.Flat, 16)}, "");
  Text += Lines("decoded", {A.DecodedText}, "");
  Text += Lines("accesses", A.Accesses, "none");
  Text += Lines("identification", A.Identification, "none used");
  return Text;
}

// Compares the printed forms and not the raw values, so a difference is reported exactly where the
// two outputs would read differently. Equal answers give an empty list, and the order of the
// fields is fixed.
std::vector<Difference> Differences(const Answer &Boot, const Answer &After) {
  std::vector<Difference> Diffs;
  auto Join = [](const std::vector<std::string> &Items) {
    std::string Text;
    for (const auto &I : Items) {
      Text += (Text.empty() ? "" : "; ") + I;
    }
    // An empty list becomes "none", so that a difference against it has something to show.
    return Text.empty() ? std::string("none") : Text;
  };
  auto Compare = [&](const char *Field, const std::string &B, const std::string &A) {
    if (B != A) {
      Diffs.push_back({Field, B, A});
    }
  };
  Compare("route", Boot.RouteText, After.RouteText);
  Compare("status", StatusName(Boot.Status), StatusName(After.Status));
  Compare("flat address", Hex(Boot.Flat, 16), Hex(After.Flat, 16));
  Compare("record after", BytesText(Boot.After), BytesText(After.After));
  Compare("decoded", Boot.DecodedText, After.DecodedText);
  Compare("accesses", Join(Boot.Accesses), Join(After.Accesses));
  Compare("identification", Join(Boot.Identification), Join(After.Identification));
  return Diffs;
}

} // namespace explain
