// Why a translation gave no register. A record's fields the engine refuses before any
// handler runs (socket, BAR index, box type, block, empty slot, an indexed reference
// without the index protocol), in the words every answer uses; and why a handler gave
// none and which identification answers its result depends on, found by running the handler's
// decision again with other inputs and answers under a guard: every instance and mode it can be
// given, every answer the engine can have.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "Internal.h"

namespace explain {

uint64_t HandlerProbe::Run(uint8_t AtInstance, uint8_t AtMode) const {
  ProbeGuard Guard(*Fw);
  if (Call.Sideband) {
    return GetSidebandPortId(Call.Socket, AtInstance, Call.Word);
  }
  return Call.Handler(Call.Socket, AtInstance, Call.Word, GetAddressMap(), AtMode);
}

namespace {

using Change = std::function<void()>;

// The processor answers to try: every type code of the stepping directory and every
// revision code its tables hold, other than the record's own.
void ProcessorChanges(CPU_ID_RECORD *Record, std::vector<Change> &Types,
                      std::vector<Change> &Revisions) {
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
  UINT8 *Record = Region2 + (size_t)Socket * SOCKET_DIE_RECORD_SIZE;
  const std::string Of = " of socket " + std::to_string(Socket);
  std::vector<Change> Categories;
  for (UINT8 Other : {0, 1, 2, 3}) {
    Categories.push_back([=] {
      Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
      Record[SOCKET_DIE_CATEGORY_OFFSET] = Other;
    });
  }
  Categories.push_back([=] { Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0; });
  Try("die category " + SocketValue(GetSocketDieCategory(Socket)) + Of, Categories);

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

} // namespace

// Which identification answers the handler's result depends on: each answer is changed in
// turn under a guard and the decision run again.
std::vector<Dependency> IdentificationDependencies(const HandlerProbe &P, uint64_t Baseline) {
  std::vector<Dependency> Found;
  auto Try = [&](const std::string &Answer, const std::vector<Change> &Changes) {
    bool Differs = false;
    bool GivesRegister = false;
    UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
    for (const auto &C : Changes) {
      if (Differs && GivesRegister) {
        break; // nothing a further change shows would change the statement
      }
      ProbeGuard Guard(*P.Fw);
      if (Region2 != nullptr) {
        Guard.Keep(Region2, SOCKET_PRESENT_MASK_OFFSET + sizeof(UINT32));
      }
      C();
      uint64_t Result = P.Run();
      if (Result != Baseline) {
        Differs = true;
        GivesRegister = GivesRegister || P.Gives(Result);
      }
    }
    if (Differs) {
      Found.push_back({Answer, GivesRegister});
    }
  };

  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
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
  if (P.Call.Socket < MAX_SOCKETS && P.Call.Socket != 0) {
    SocketChanges(Region2, P.Call.Socket, true, Try);
  }
  SocketChanges(Region2, 0, P.Call.Socket == 0, Try);
  return Found;
}

// A sorted list of numbers as ranges: "0 to 3, 160 to 173", "5".
std::string RangesText(const std::vector<unsigned> &Values) {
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

namespace {

// Why the sideband window gave no register.
std::string SidebandRefusal(const HandlerProbe &P, const std::string &ChangedAnswers) {
  const HandlerCall &C = P.Call;
  if (C.Mode != 0) {
    return "mode " + std::to_string(C.Mode) + ": the sideband window translates in mode 0 only";
  }
  if (P.Run() == SIDEBAND_PORT_NONE) {
    std::string Text = "the sideband port map has no port for box " +
                       std::to_string(CSR_BOX_TYPE(C.Word)) + " block " +
                       std::to_string(CSR_FUNCTION_BLOCK(C.Word)) + " instance " +
                       std::to_string(C.Instance);
    return ChangedAnswers.empty() ? Text
                                  : Text + " on this processor and die: " + ChangedAnswers +
                                        " (other answers give a port)";
  }
  // Routed already, the window gives its BAR base ORed with the offset: 0 when both are.
  ADDRESS_MAP_DATA Routed = *GetAddressMap();
  Routed.SidebandPortCache[C.Socket] = P.Run();
  uint64_t Window;
  {
    ProbeGuard Guard(*P.Fw);
    Window = C.Handler(C.Socket, C.Instance, C.Word, &Routed, C.Mode);
  }
  return Window == 0 ? "the handler gave 0 for these inputs"
                     : "the window-control register could not be addressed";
}

// Why a BAR reader found no BAR in the two words it read last (the low word, then the
// high word): the handlers that take a BAR in 128 KiB units refuse one whose bits read as
// all ones, as where no device answers; every other refusal is a base of 0.
std::string BarWordsRefusal(const std::vector<host::MmioAccess> &Reads) {
  const host::MmioAccess &Low = Reads[Reads.size() - 2], &High = Reads[Reads.size() - 1];
  std::string Words = "the BAR words it read (" + Hex(Low.Value, 8) + " at " + Hex(Low.Address) +
                      ", " + Hex(High.Value, 8) + " at " + Hex(High.Address) + ")";
  if (High.Value == 0xFFFFFFFFU && (Low.Value & 0xFFFE0000U) == 0xFFFE0000U) {
    return Words + " have every base bit set (the high word and bits 17 to 31 of the low " +
           "word), as where no device answers: the handler takes that for no BAR";
  }
  return Words + " give a base of 0: no BAR is set there";
}

} // namespace

std::string RefusingGuard(const HandlerProbe &P, Family Kind,
                          const std::vector<Dependency> &Dependencies,
                          const std::vector<host::MmioAccess> &Reads) {
  const HandlerCall &C = P.Call;
  const std::string Instance = std::to_string(C.Instance);
  const std::string Mode = std::to_string(C.Mode);
  if (C.Handler == TranslateNone) {
    return "the box's handler is TranslateNone: the platform has no register there";
  }
  if (C.Socket >= MAX_SOCKETS) {
    return PastSockets(C.Socket);
  }
  std::string ChangedAnswers;
  for (const auto &D : Dependencies) {
    if (D.GivesRegister) {
      ChangedAnswers += (ChangedAnswers.empty() ? "" : ", ") + D.Answer;
    }
  }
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
  uint8_t InMode = C.Mode;
  auto Modes = [&](uint8_t AtInstance) {
    std::vector<unsigned> Found;
    for (unsigned Other = 0; Other < 256; Other++) {
      if (P.Run(AtInstance, (uint8_t)Other) != 0) {
        Found.push_back(Other);
      }
    }
    return Found;
  };
  std::vector<unsigned> OwnModes = Modes(C.Instance);
  if (!OwnModes.empty()) {
    Guards.push_back("mode " + Mode + " refused: instance " + Instance + " translates in mode" +
                     (OwnModes.size() > 1 ? "s " : " ") + RangesText(OwnModes));
  } else {
    std::vector<unsigned> ZeroModes = C.Instance == 0 ? OwnModes : Modes(0);
    if (!ZeroModes.empty() && ZeroModes[0] != C.Mode) {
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
  if (Kind == Family::BarReading && Reads.size() >= 2) {
    return BarWordsRefusal(Reads);
  }
  return "the handler gave 0 for these inputs";
}

// A record's fields refused before any handler runs.

std::string PastSockets(unsigned Socket) {
  return "socket " + std::to_string(Socket) + " is past the " + std::to_string(MAX_SOCKETS) +
         " sockets of the address map";
}

std::string BarRecordRefusal(unsigned Socket, unsigned Bar) {
  if (Socket >= MAX_SOCKETS) {
    return PastSockets(Socket);
  }
  return "BAR index " + std::to_string(Bar) + " is past the " + std::to_string(ADDRESS_MAP_BARS) +
         " BARs of a socket";
}

std::string CsrRefusal(const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &Rec) {
  uint32_t Box = CSR_BOX_TYPE(Rec.Address), Block = CSR_FUNCTION_BLOCK(Rec.Address);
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

} // namespace explain
