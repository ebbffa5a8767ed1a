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

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "../../tools/register-explain/Explainer.h"
#include "ProvenanceCheck.h"
#include "RandomBoards.h"
#include "RunTool.h"

namespace {

using namespace explain_test;

// ---- The checking side ---------------------------------------------------------------

// What the checks saw, so that the run can tell that every family was met.
struct Coverage {
  int UnalignedSegments = 0, SeveralBarsPerSocket = 0, Type4Wraps = 0, BarReadWraps = 0,
      IndexedReferences = 0, WordsFromDescription = 0, ComposedConfig = 0, BarEntries = 0,
      Dependencies = 0, Refusals = 0, Differences = 0, Aliases = 0;
};

// Packs the claimed parts as a memory-mapped configuration address: bus from bit 20, device from
// bit 15, function from bit 12, offset below. Bus 3, device 2, function 1, offset 0x10 give
// 0x311010. The shifts are done in 64 bits, so a claimed part that is too large shows up as a
// mismatch instead of being cut off.
uint64_t ClaimedParts(const Json &D) {
  return ((uint64_t)HexOf(D["bus"]) << 20) | ((uint64_t)HexOf(D["device"]) << 15) |
         ((uint64_t)HexOf(D["function"]) << 12) | HexOf(D["offset"]);
}

// Takes the address apart into segment base and composed parts, and tests the two separately. The
// base is compared with the live address map; the parts are compared with what the engine gives
// when that base is zero. The final address is then read back as a bus, device, function and
// offset of its own.
void CheckComposed(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                   uint64_t Flat, const Json &D, const std::string &Where, Coverage &C) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  // For a CSR the socket comes from the record as the call left it; for type 5 it comes from the
  // bus configuration of the record as given.
  unsigned Socket = Type == AddressTypeCsr ? After.Csr.Socket : BUS_CONFIG_SOCKET(Given.BusConfig);
  // The socket indexes the map on the next line, so a value outside it must end this function
  // here.
  ASSERT_LT(Socket, (unsigned)MAX_SOCKETS) << Where;
  uint32_t Segment = (uint32_t)E.Map->SegmentMmcfgBase[Socket];
  EXPECT_EQ(HexOf(D["base"]), Segment) << Where << ": the segment base";
  EXPECT_EQ(HexOf(D["baseOverlap"]), Segment & 0x0FFFFFFFU) << Where << ": the overlap";
  // The comparison adds 1 or 0, so the counter tells how many composed addresses had a base with
  // bits inside the 256 MiB window.
  C.UnalignedSegments += (Segment & 0x0FFFFFFFU) != 0;
  C.ComposedConfig++;
  // With the segment base at 0 the engine's answer holds nothing but the composed parts. Without
  // this, a wrong bus bit could hide under a base bit that is set at the same place.
  uint64_t Alone = WithSegmentZero(E, Socket, [&] { return E.Translate(Given); });
  if (Type == AddressTypeCsr) {
    EXPECT_EQ(Alone, ClaimedParts(D)) << Where << ": bus, device, function, offset";
    // The base is ORed in, not added. A base of 0x80100000 with parts of 0x00100000 gives
    // 0x80100000, where a sum would give 0x80200000; an unaligned base tells the two apart.
    EXPECT_EQ(Flat, Segment | Alone) << Where;
    ExpectBaseField(E, Given, Flat, "SegmentMmcfgBase[" + std::to_string(Socket) + "]", Where);
  } else {
    // Type 5: the claimed bus with the record's own device, function and offset.
    uint64_t High = D["highDword"].get<bool>() ? 4 : 0;
    // Device, function and the record's address are ORed in 32 bits before the bus joins them. The
    // result is cut to 32 bits below and the 4 of a high dword added after the cut, so parts of
    // 0xFFFFFFFC with the high dword give 0x100000000, not 0.
    uint64_t Parts = ((uint64_t)HexOf(D["bus"]) << 20) |
                     ((uint32_t)(HexOf(D["device"]) << 15) |
                      (uint32_t)(HexOf(D["function"]) << 12) | Given.Address);
    EXPECT_EQ(Alone, (uint64_t)(uint32_t)Parts + High) << Where << ": bus";
  }
  // Where the address itself is: its own bus, device, function and offset.
  const Json &Lands = D["lands"];
  // The low 28 bits of the final address are decoded afresh. With a base of 0x80100000 and a
  // claimed bus of 2 the address is 0x80300000: window 0x80000000, bus 3. So the place where an
  // access lands can differ from the bus that was composed.
  EXPECT_EQ(HexOf(Lands["window"]), Flat & ~0x0FFFFFFFULL) << Where;
  EXPECT_EQ((HexOf(Lands["bus"]) << 20) | (HexOf(Lands["device"]) << 15) |
                (HexOf(Lands["function"]) << 12) | HexOf(Lands["offset"]),
            Flat & 0x0FFFFFFFULL)
      << Where << ": where the address lands";
}

// Checks an address made of a base held in a field of the address map and an offset. It serves CSR
// results in a BAR, the sideband window, the other window and the 64K block alike, since the
// answer names the field itself.
void CheckPlaced(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat, const Json &D,
                 const std::string &Where, Coverage &C) {
  std::string Name = D["field"].get<std::string>();
  uint8_t *Field = E.Field(Name);
  ASSERT_NE(Field, nullptr) << Where << ": " << Name;
  EXPECT_EQ(HexOf(D["fieldValue"]), Get32(Field)) << Where << ": " << Name;
  uint64_t Base = HexOf(D["base"]), Part = HexOf(D["offset"]);
  // The engine may mask bits out of the field, but the base may not hold a bit the field lacks.
  // For a field of 0xFED01008, a base of 0xFED00000 passes and 0xFED02000 fails. Widening before
  // the complement also rejects base bits above bit 31.
  EXPECT_EQ(Base & ~(uint64_t)Get32(Field), 0U) << Where << ": the base has bits the field has not";
  EXPECT_EQ(Flat, Base | Part) << Where << ": base and offset do not give the address";
  // The line above accepts an OR. Where the answer says "add", the two must share no bits, because
  // only then do OR and sum agree.
  if (D["combined"] == "add") {
    EXPECT_EQ(Base & Part, 0U) << Where << ": said added, but they share bits";
  }
  ExpectBaseField(E, Given, Flat, Name, Where);
  // An rfind from position 0 is a test for a prefix: it counts fields whose name starts with
  // BarBase.
  C.BarEntries += Name.rfind("BarBase", 0) == 0;
  if (D["kind"] == "sideband") {
    // The port is compared with the engine's own per-socket cache of what the window is routed to,
    // not worked out again from box and block.
    unsigned Socket = (unsigned)HexOf(D["socket"]);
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
  // A handler may read other memory before the BAR, so more than two reads are fine; the last two
  // are taken as the low word and then the high word.
  ASSERT_GE(Reads.size(), 2U) << Where;
  for (size_t Index = 0; Index < 2; Index++) {
    const host::MmioAccess &R = Reads[Reads.size() - 2 + Index];
    EXPECT_EQ(HexOf(Words[Index]["address"]), R.Address) << Where << ": BAR word " << Index;
    EXPECT_EQ(HexOf(Words[Index]["value"]), R.Value) << Where << ": BAR word " << Index;
  }
  uint8_t *Field = E.Field(D["functionField"].get<std::string>());
  ASSERT_NE(Field, nullptr) << Where << ": " << D["functionField"];
  // Translates the record again and returns the address of its low BAR word. When that run reads
  // nothing the result is all ones, which counts as "moved" in the first check below and as a
  // failure in the second.
  auto LastRead = [&] {
    auto Now = E.ReadsOf(Given);
    return Now.empty() ? ~0ULL : Now[Now.size() - 2].Address;
  };
  uint64_t Low = Reads[Reads.size() - 2].Address;
  // Two probes pin down the field. Flipping bit 30 of the claimed field must move the read, and
  // flipping the same bit in the other bases must leave it where it was. Either one alone would
  // also pass for an answer that names a wrong or incomplete source.
  EXPECT_NE(WithFlipped({Field}, 0x40000000U, LastRead), Low)
      << Where << ": the BAR words do not move with " << D["functionField"];
  EXPECT_EQ(WithFlipped(E.OtherBases(Field), 0x40000000U, LastRead), Low)
      << Where << ": the BAR words move with another base";
  if (D.contains("bus")) {
    // With a segment base of 0 the read address is bus, device, function and register offset
    // alone. Dropping the low 12 bits leaves the first three: 0x311010 becomes 0x311, which is bus
    // 3, device 2, function 1.
    uint64_t Alone = WithSegmentZero(E, After.Csr.Socket, LastRead);
    uint64_t Function = ((uint64_t)HexOf(D["bus"]) << 8) | ((uint64_t)HexOf(D["device"]) << 3) |
                        HexOf(D["function"]);
    EXPECT_EQ(Alone >> 12, Function) << Where << ": bus, device, function";
  }
  uint64_t Base = HexOf(D["base"]), Offset = HexOf(D["offset"]);
  EXPECT_EQ(Offset, CSR_OFFSET(After.Address)) << Where;
  bool Wraps = D["wraps"].get<bool>();
  // A wrapping handler keeps 32 bits of the sum: base 0xFFFE0000 with offset 0x20004 gives 0x4,
  // not 0x100000004. The next check requires "wraps" to be said exactly when the plain sum is not
  // the address.
  EXPECT_EQ(Flat, Wraps ? (uint64_t)(uint32_t)(Base + Offset) : Base + Offset) << Where;
  EXPECT_EQ(Wraps, Base + Offset != Flat) << Where;
  uint64_t LowWord = HexOf(Words[0]["value"]), HighWord = HexOf(Words[1]["value"]);
  // The three ways a base may be formed from the words: 64 bits with the low 4 bits masked, the
  // low word alone, and 64 bits with the low 17 bits masked. Low 0xFEB3000C and high 1 give
  // 0x1FEB30000, 0xFEB30000 and 0x1FEB20000. Forms that coincide collapse in the set, so the count
  // is 0 or 1.
  std::set<uint64_t> Forms = {(HighWord << 32) | (LowWord & 0xFFFFFFF0U), LowWord & 0xFFFFFFF0U,
                              (HighWord << 32) + (LowWord & 0xFFFE0000U)};
  EXPECT_EQ(Forms.count(Base), 1U)
      << Where << ": base " << explain::Hex(Base) << " is no BAR form of the words";
  C.BarReadWraps += Wraps;
}

// The base of a type 4 record is looked up by the socket and BAR index the record names.
// CheckDecoded calls this only after EFI_SUCCESS, so refused records do not reach the lookup.
void CheckTypeBar(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat, const Json &D,
                  const std::string &Where, Coverage &C) {
  uint32_t Base = E.Map->BarBase[Given.Bar.Socket][Given.Bar.BarIndex];
  EXPECT_EQ(HexOf(D["base"]), Base) << Where;
  EXPECT_EQ(HexOf(D["offset"]), Given.Address) << Where;
  // Widened to 64 bits to see the carry. A base of 0xFFFFF000 with an address of 0x2000 sums to
  // 0x100001000, so it wraps to 0x1000; the 4 of a high dword is added after that cut.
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
  // A base that is set and aligned to 256 MiB is moved by the low four bits of the segment, 256
  // MiB for each: 0x80000000 with segment 1 gives 0x90000000. A zero or unaligned base is replaced
  // by the PCD value, and then the segment plays no part.
  uint32_t Base = (Mmcfg != 0 && (Mmcfg & 0x0FFFFFFFU) == 0)
                      ? Mmcfg + ((Given.Segment & 0xF) << 28)
                      : (uint32_t)E.B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE];
  EXPECT_EQ(HexOf(D["base"]), Base) << Where;
  // Here the parts are added to the base in 64 bits, unlike the OR of the composed addresses in
  // CheckComposed.
  EXPECT_EQ(Flat, (uint64_t)Base + ClaimedParts(D)) << Where;
}

// The accesses the explainer reports are the engine's, each read with where its value
// came from.
void CheckAccesses(EngineBoard &E, size_t Start, size_t FaultStart, const Json &Accesses,
                   const std::string &Where, Coverage &C) {
  // Start and FaultStart are the lengths of the logs before the call, and the logs are read up to
  // their present end. So this must run before anything else translates on the same board, or the
  // counts will not match.
  auto &Log = E.Cpu().MmioLog;
  std::set<uint64_t> Faults(E.Cpu().MmioFaults.begin() + (long)FaultStart,
                            E.Cpu().MmioFaults.end());
  std::vector<const Json *> Memory;
  for (const auto &A : Accesses) {
    // Port accesses have no counterpart in the memory log, so they are left out before the two
    // lists are paired by index.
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
    // Written and Described are keyed by the aligned 32-bit word, so an access to 0x1002 is looked
    // up as 0x1000.
    uint64_t Word = M.Address & ~3ULL;
    if (M.Write) {
      // A write that faulted changed nothing, so it is not remembered. The set belongs to the
      // board and outlives this call: a later record that reads the word must be told that the
      // engine wrote it.
      if (Faults.count(M.Address) == 0) {
        E.Written.insert(Word);
      }
      continue;
    }
    std::string Source = A["source"].get<std::string>();
    // The order of these cases is the precedence of the sources. A fault comes first, then a word
    // the engine wrote, which hides the described value, then the board description, and zero for
    // whatever is left.
    if (Faults.count(M.Address) != 0) {
      EXPECT_NE(Source.find("no device there"), std::string::npos) << Where << ": " << Source;
    } else if (E.Written.count(Word) != 0) {
      EXPECT_NE(Source.find("written by the engine"), std::string::npos) << Where << ": " << Source;
    } else if (E.Described.count(Word) != 0) {
      // The source must name the very entry of the description that holds the word, by its index
      // there.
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
  // The identification lines mix processor reads with the answers drawn from them. Only the reads
  // are kept here, cut before " read" so that the value read is not compared; CheckDependencies
  // takes the other lines.
  std::vector<std::string> Reads;
  for (const auto &Line : Lines) {
    std::string Text = Line.get<std::string>();
    if (Text.rfind("CPUID(1) read", 0) == 0 || Text.rfind("RDMSR ", 0) == 0) {
      Reads.push_back(Text.substr(0, Text.find(" read")));
    }
  }
  std::vector<std::string> Engine;
  // However many times CPUID ran during the call, one entry is expected, and it stands ahead of
  // the MSR reads. The MSRs are listed one by one, repeats included.
  if (E.Cpu().CpuidCount != Cpuid) {
    Engine.push_back("CPUID(1)");
  }
  for (size_t Index = MsrStart; Index < E.Cpu().MsrReads.size(); Index++) {
    Engine.push_back("RDMSR " + explain::Hex(E.Cpu().MsrReads[Index]));
  }
  EXPECT_EQ(Reads, Engine) << Where << ": processor reads";
}

// Sends a decoded answer to the check for its kind. The same kind can come from different address
// types that build the address differently, so the record's type is tested along with it.
void CheckDecoded(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                  EFI_STATUS Status, uint64_t Flat, const std::vector<host::MmioAccess> &Reads,
                  const Json &D, const std::string &Where, Coverage &C) {
  std::string Kind = D["kind"].get<std::string>();
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  // A CSR handler reports "no register" as address 0 with EFI_SUCCESS, so this counts as undecoded
  // just as a refusal does. For the other types a flat address of 0 is still decoded and checked.
  if (Status != EFI_SUCCESS || (Flat == 0 && Type == AddressTypeCsr)) {
    EXPECT_EQ(Kind, "none") << Where;
    return;
  }
  // Both MMCFG types must be caught before the general configuration case, which would look for a
  // per-socket segment base. The BAR cases below depend on their order in the same way.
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
    // The address of a configuration-port record is passed through unchanged.
    EXPECT_EQ(Flat, Given.Address) << Where;
  } else {
    // A kind the test does not know is a failure, so a new kind cannot go unchecked.
    ADD_FAILURE() << Where << ": decoded as " << Kind << ": " << D.dump();
  }
}

// ---- Identification answers and refusals, observed on the engine --------------------

std::string SocketAnswer(uint8_t Value) {
  return Value == SOCKET_VALUE_NONE ? "none (255)" : std::to_string(Value);
}

// Each identification answer the engine can give, in the explainer's words, with ways of
// giving another one.
struct AnswerChange {
  // The text must match the explainer's wording to the letter, because CheckDependencies and
  // CheckRefusal compare the answers as strings.
  std::string Answer;
  std::vector<std::function<void()>> Changes;
};

// Builds the list from the engine's present state, so the texts describe the answers before any
// change. The changes write through pointers into the engine's live data and undo nothing; whoever
// runs one must restore that data before running the next.
std::vector<AnswerChange> IdentificationAnswers() {
  std::vector<AnswerChange> Answers;
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  // Without a valid record neither a type code nor a revision code is offered as an answer.
  if (IsCpuIdRecordValid(Record)) {
    AnswerChange Type{"processor type code " + std::to_string(Record->TypeCode), {}};
    for (uint8_t Code = 0; Code < 16; Code++) {
      if (Code != Record->TypeCode) {
        // The capture is by value: the pointer and this turn's code must outlive the loop, since
        // the change runs later.
        Type.Changes.push_back([=] { Record->TypeCode = Code; });
      }
    }
    Answers.push_back(Type);
    AnswerChange Revision{"processor revision code " + explain::Hex(Record->RevisionCode), {}};
    // Beside the codes in the stepping tables, 0 and 0xFFFF are tried as further revisions. The
    // present code is taken out below, so that each remaining change really is one.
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
  // With no silicon data region there are no die answers to change, and what was gathered from the
  // CPU record is the whole list.
  if (Region2 == nullptr) {
    return Answers;
  }
  for (uint8_t Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    UINT8 *Die = Region2 + (size_t)Socket * SOCKET_DIE_RECORD_SIZE;
    const std::string Of = " of socket " + std::to_string(Socket);
    AnswerChange Category{"die category " + SocketAnswer(GetSocketDieCategory(Socket)) + Of, {}};
    for (uint8_t Value = 0; Value < 6; Value++) {
      // The valid byte is set along with the value, otherwise a socket without a valid category
      // would ignore it. One of the six values may equal the present one; that run just shows no
      // difference.
      Category.Changes.push_back([=] {
        Die[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
        Die[SOCKET_DIE_CATEGORY_OFFSET] = Value;
      });
    }
    // Clearing the valid byte covers the remaining case, a socket without a category.
    Category.Changes.push_back([=] { Die[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0; });
    Answers.push_back(Category);
    AnswerChange Sub{"die subcategory " + SocketAnswer(GetSocketDieSubcategory(Socket)) + Of, {}};
    for (uint8_t Value = 0; Value < 4; Value++) {
      // The subcategory goes with the socket's bit in the present mask, not with the valid byte of
      // the category, so that bit is set before the value can count.
      Sub.Changes.push_back([=] {
        Region2[SOCKET_PRESENT_MASK_OFFSET] |= (uint8_t)(1U << Socket);
        Die[SOCKET_DIE_SUBCATEGORY_OFFSET] = Value;
      });
    }
    // Takes the socket out of the present mask and leaves the others in: for socket 1 a mask of
    // 0x3 becomes 0x1.
    Sub.Changes.push_back(
        [=] { Region2[SOCKET_PRESENT_MASK_OFFSET] &= (uint8_t) ~(1U << Socket); });
    Answers.push_back(Sub);
    for (uint8_t Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
      UINT8 *Id =
          Die + SOCKET_DIE_INSTANCE_ID_OFFSET + (size_t)SOCKET_DIE_INSTANCE_ID_STRIDE * Index;
      AnswerChange Instance{"logical instance " + std::to_string(Index) + Of +
                                " is physical instance " + std::to_string(*Id),
                            {}};
      // The flip is applied to the id found when the change runs, so it relies on the id having
      // been restored. An id of 3 is tried as 2, 1, 7, 11 and 0x83.
      for (uint8_t Bit : {1, 2, 4, 8, 0x80}) {
        Instance.Changes.push_back([=] { *Id = (uint8_t)(*Id ^ Bit); });
      }
      // And the ends of the ranges the port tables are indexed in (ids below 8, below 12),
      // which flipping one bit of a large id does not reach.
      for (uint8_t Other : {0, 7, 11}) {
        Instance.Changes.push_back([=] { *Id = Other; });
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

// Finds dependencies by experiment: change one answer, run the handler again, restore, compare. A
// result that differs for at least one change of an answer depends on that answer. Answers are
// changed one at a time, so an effect that needs two changes together is not seen.
Dependencies EngineDependencies(const HandlerRun &Run) {
  Dependencies Found;
  auto Baseline = Run.Result(Run.R.Csr.Instance, Run.R.Csr.Mode);
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  std::vector<uint8_t> Die;
  if (Region2 != nullptr) {
    // The copy runs from the start of the region to 4 bytes past the start of the present mask. A
    // new change in IdentificationAnswers must write inside that range, or it will not be undone.
    Die.assign(Region2, Region2 + SOCKET_PRESENT_MASK_OFFSET + 4);
  }
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  CPU_ID_RECORD Saved{};
  if (Record != nullptr) {
    Saved = *Record;
  }
  // The list is built once, before the first change, so its texts and present values are those of
  // the baseline.
  for (const AnswerChange &A : IdentificationAnswers()) {
    for (const auto &Change : A.Changes) {
      Change();
      auto Other = Run.Result(Run.R.Csr.Instance, Run.R.Csr.Mode);
      // Both stores are put back right after the run and before the comparison, so no change leaks
      // into the next one or into the checks that follow.
      if (Region2 != nullptr) {
        std::memcpy(Region2, Die.data(), Die.size());
      }
      if (Record != nullptr) {
        *Record = Saved;
      }
      if (Other != Baseline) {
        Found.All.insert(A.Answer);
        // A first member of 0 means the handler gave no register. These are the answers a refusal
        // may name as the reason, a subset of those above.
        if (Baseline.first == 0 && Other.first != 0) {
          Found.GiveRegister.insert(A.Answer);
        }
      }
    }
  }
  return Found;
}

// The identification answers a CSR result depends on are those the explainer lists,
// no more and no fewer.
void CheckDependencies(const Dependencies &D, const Json &Lines, const std::string &Where) {
  // The lines for processor reads are skipped, as CheckProcessorReads has compared them. A set is
  // used because the order of the answers does not matter here.
  std::set<std::string> Listed;
  for (const auto &Line : Lines) {
    std::string Text = Line.get<std::string>();
    if (!StartsWith(Text, "CPUID(1) read") && !StartsWith(Text, "RDMSR ")) {
      Listed.insert(Text);
    }
  }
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
  // The table may be indexed only when box and block are both within it. Handler stays null
  // otherwise, and the cases below tell an empty slot from a place outside the table by InTable.
  bool InTable = Box < BOX_TYPE_COUNT && Block < FUNCTION_BLOCK_COUNT;
  BOX_HANDLER Handler = InTable ? mBoxHandlerTable[Box][Block] : nullptr;
  HandlerRun Run{E, After};
  // Failures here do not stop the loop, so the other parts of a reason are still checked; the
  // message holds the whole reason and what the engine contradicts.
  auto Expect = [&](bool Holds, const std::string &What) {
    EXPECT_TRUE(Holds) << Where << ": \"" << Reason << "\" but " << What;
  };
  // A reason may hold several statements joined by "; ". They are tested one by one, and a
  // statement that no branch knows fails at the end.
  for (const std::string &Part : Split(Reason, "; ")) {
    if (StartsWith(Part, "box type ")) {
      Expect(Status != EFI_SUCCESS && Box >= BOX_TYPE_COUNT &&
                 Part == "box type " + std::to_string(Box) + " is past the table's " +
                             std::to_string(BOX_TYPE_COUNT) + " box types",
             "the box type is in the table");
    } else if (StartsWith(Part, "function block ")) {
      // Being past the function blocks is a valid reason only when the box type is in the table;
      // otherwise the box type is what must be named.
      Expect(Status != EFI_SUCCESS && Box < BOX_TYPE_COUNT && Block >= FUNCTION_BLOCK_COUNT,
             "the block is in the table");
    } else if (Part.find("has no handler (empty slot)") != std::string::npos) {
      Expect(Status != EFI_SUCCESS && InTable && Handler == nullptr, "the slot has a handler");
    } else if (StartsWith(Part, "an indexed reference without")) {
      Expect(Status != EFI_SUCCESS && mRegisterIndexProtocol == nullptr, "there is the protocol");
    } else if (StartsWith(Part, "the box's handler is TranslateNone")) {
      Expect(Handler == TranslateNone, "the handler is another");
    } else if (StartsWith(Part, "socket ")) {
      // The socket sits in a different part of the record for each address type, so the type
      // decides which one the words must name.
      unsigned Socket = Type == AddressTypeCsr   ? After.Csr.Socket
                        : Type == AddressTypeBar ? After.Bar.Socket
                                                 : BUS_CONFIG_SOCKET(After.BusConfig);
      Expect(Socket >= MAX_SOCKETS && Part == "socket " + std::to_string(Socket) + " is past the " +
                                                  std::to_string(MAX_SOCKETS) +
                                                  " sockets of the address map",
             "the socket is another or in the map");
    } else if (StartsWith(Part, "BAR index ")) {
      // The BAR index may be blamed only if the socket is in the map; with both out of range the
      // socket is the reason to give.
      Expect(Status != EFI_SUCCESS && After.Bar.BarIndex >= ADDRESS_MAP_BARS &&
                 After.Bar.Socket < MAX_SOCKETS,
             "the BAR index is in the map");
    } else if (Part.find("the sideband window translates in mode 0 only") != std::string::npos) {
      bool Refuses = Run.Sideband() && After.Csr.Mode != 0;
      // The claim is about mode 0 only, so the other 255 modes are tried. The loop ends at the
      // first that translates, which leaves Refuses false.
      for (unsigned Mode = 1; Mode < 256 && Refuses; Mode++) {
        Refuses = Run.Flat(After.Csr.Instance, (uint8_t)Mode) == 0;
      }
      Expect(Refuses, "a mode other than 0 translates");
    } else if (StartsWith(Part, "the sideband port map has no port for box ")) {
      // The sentence must name this record's own box, block and instance. It may end there, or go
      // on with the answers that would give a port.
      std::string Head = "the sideband port map has no port for box " + std::to_string(Box) +
                         " block " + std::to_string(Block) + " instance " +
                         std::to_string(After.Csr.Instance);
      Expect(Run.Sideband() &&
                 GetSidebandPortId(After.Csr.Socket, After.Csr.Instance, After.Address) ==
                     SIDEBAND_PORT_NONE &&
                 StartsWith(Part, Head),
             "the port map has a port, or the words name another register");
      const std::string On = " on this processor and die: ", Tail = " (other answers give a port)";
      if (Part.size() > Head.size()) {
        // The longer form is Head, " on this processor and die: ", a list, and the closing words.
        // Its length is compared first, so that a part too short to hold a list is reported.
        Expect(Part.compare(Head.size(), On.size(), On) == 0 &&
                   Part.size() > Head.size() + On.size() + Tail.size() &&
                   Part.compare(Part.size() - Tail.size(), Tail.size(), Tail) == 0,
               "the answers are not said as the answers other ports need");
        std::string List = Part.substr(Head.size() + On.size(),
                                       Part.size() - Head.size() - On.size() - Tail.size());
        std::vector<std::string> Named = Split(List, ", ");
        // The named answers must be exactly those that turn "no register" into a register, not
        // everything the result depends on. D is null when no handler was probed, and then such a
        // claim cannot hold.
        Expect(D != nullptr && std::set<std::string>(Named.begin(), Named.end()) == D->GiveRegister,
               "another set of answers gives a port");
      }
    } else if (StartsWith(Part, "the window-control register could not be addressed")) {
      // The handler, run directly, must give an address. That puts the refusal on addressing the
      // window-control register and not on the window itself.
      Expect(Run.Sideband() && Run.Flat(After.Csr.Instance, After.Csr.Mode) != 0,
             "the window, routed, gives no register either");
    } else if (StartsWith(Part, "refused on this processor and die: ")) {
      // 35 is the length of "refused on this processor and die: ", so this cuts out the list
      // between those words and the closing parenthesis.
      std::string List = Part.substr(35, Part.rfind(" (other answers") - 35);
      std::vector<std::string> Named = Split(List, ", ");
      Expect(D != nullptr && std::set<std::string>(Named.begin(), Named.end()) == D->GiveRegister,
             "another set of answers gives a register");
    } else if (Part.find(" is not among the handler's instances (") != std::string::npos) {
      size_t Open = Part.find(" (") + 2, Close = Part.find(" translate", Open);
      size_t InMode = Part.find(" translate in mode ", Open);
      // If the words name a mode, the instances are probed in that one; otherwise the record's own
      // mode is meant. 19 is the length of " translate in mode ".
      uint8_t Mode = InMode != std::string::npos ? (uint8_t)std::stoul(Part.substr(InMode + 19))
                                                 : After.Csr.Mode;
      std::set<unsigned> Listed = Numbers(Part.substr(Open, Close - Open)), Translating;
      // The instance is a byte, so all 256 values are run. The list in the text must equal the set
      // found: an instance missing from it is as wrong as one too many.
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
      // Steps over "s " or " ", so that "modes 0, 1" and "mode 0" both leave the text at the first
      // number.
      List += Part[List] == 's' ? 2 : 1;
      std::set<unsigned> Listed = Numbers(Part.substr(List)), Translating;
      for (unsigned Mode = 0; Mode < 256; Mode++) {
        if (Run.Flat(Instance, (uint8_t)Mode) != 0) {
          Translating.insert(Mode);
        }
      }
      // The modes may be given for the record's own instance or for instance 0, but for no other.
      // The record's mode must not be among those that translate, or it would not explain the
      // refusal.
      Expect(Listed == Translating && Translating.count(After.Csr.Mode) == 0 &&
                 (Instance == 0 || Instance == After.Csr.Instance),
             "the modes that translate are others");
    } else if (StartsWith(Part, "the BAR words it read (")) {
      // The words are the last two the engine read; they are said to have every base bit
      // set exactly when they do, and a base of 0 otherwise.
      bool Reader = false;
// BAR_READING_BOX_HANDLERS applies this macro to each handler on its list, which becomes a chain
// of comparisons. A handler added to that list is known here without a change.
#define IS_READER(Name) Reader = Reader || Handler == Name;
      BAR_READING_BOX_HANDLERS(IS_READER)
#undef IS_READER
      std::vector<host::MmioAccess> Reads = E.ReadsOf(Given);
      Expect(Reader && Reads.size() >= 2, "the handler reads no BAR");
      if (Reads.size() >= 2) {
        // The last two reads are the low word and then the high word, the order CheckBarRead
        // relies on too.
        const host::MmioAccess &Low = Reads[Reads.size() - 2], &High = Reads.back();
        std::string Words = "the BAR words it read (" + explain::Hex(Low.Value, 8) + " at " +
                            explain::Hex(Low.Address) + ", " + explain::Hex(High.Value, 8) +
                            " at " + explain::Hex(High.Address) + ") ";
        // The low word counts as all ones by bits 17 to 31 alone, as the bits below are not base
        // bits in this form. With a high word of 0xFFFFFFFF, a low word of 0xFFFE000C qualifies
        // and 0xFFFC000C does not.
        bool AllOnes = High.Value == 0xFFFFFFFFU && (Low.Value & 0xFFFE0000U) == 0xFFFE0000U;
        Expect(StartsWith(Part, Words), "the words read are others");
        // One of the two phrases must be there and it must be the right one; with neither or both
        // of them the check fails.
        Expect(AllOnes == (Part.find("have every base bit set") != std::string::npos) &&
                   AllOnes != (Part.find("give a base of 0") != std::string::npos),
               "the words are another kind of BAR");
        // This handler uses words of all ones as a base, so for it they cannot be the reason for a
        // refusal.
        Expect(!AllOnes || Handler != TranslateBusSlot8PlusBar,
               "this handler takes words of all ones for a BAR");
      }
    } else if (Part == "the handler gave 0 for these inputs" || Part == "the handler gave 0") {
      // These words are for a call that succeeded with address 0; a call refused by status needs a
      // more exact reason.
      Expect(Status == EFI_SUCCESS, "the translation was refused");
    } else {
      ADD_FAILURE() << Where << ": a refusal the test does not know: " << Part;
    }
  }
}

// The readable text says what the JSON says.
void CheckTextMatches(const TextBlock &Text, const Json &Answer, const std::string &Where) {
  // Labels are looked up with at(), which throws when one is missing. This assertion catches a
  // block that holds no answer before that.
  ASSERT_EQ(Text.count("decoded"), 1U) << Where;
  EXPECT_EQ(Text.at("decoded").at(0), Answer["decodedText"].get<std::string>()) << Where;
  EXPECT_EQ(Text.at("flat address").at(0), Answer["flatAddress"].get<std::string>()) << Where;
  EXPECT_EQ(Text.at("status").at(0), Answer["status"].get<std::string>()) << Where;
  const Json &Accesses = Answer["accesses"];
  const auto &Lines = Text.at("accesses");
  if (Accesses.empty()) {
    // An empty list is spelled out in the text, "none" for accesses and "none used" for
    // identification, where the JSON has an empty array.
    EXPECT_EQ(Lines, std::vector<std::string>{"none"}) << Where;
  } else {
    // Lines and accesses are paired by index from here on, so a different count must end the
    // check.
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
  if (Answer.contains("composition")) {
    EXPECT_EQ(Text.at("composition"),
              std::vector<std::string>{Answer["composition"]["text"].get<std::string>()})
        << Where;
  } else {
    EXPECT_EQ(Text.count("composition"), 0U) << Where;
  }
  std::vector<std::string> InputBits = Answer["inputBits"];
  EXPECT_EQ(Text.count("input bits") ? Text.at("input bits") : std::vector<std::string>{},
            InputBits)
      << Where;
  if (Answer.contains("reference")) {
    EXPECT_EQ(Text.at("reference"),
              std::vector<std::string>{Answer["reference"].get<std::string>()})
        << Where;
  }
  // The lines compared above, and those whose words the JSON holds in another form (the
  // record's bytes, the route and its access width, the aliases, the warnings, the
  // differences after the switch, each checked against the engine on its own). A line of
  // any other label is one nothing compares with the JSON yet: give it its comparison here.
  static const std::set<std::string> Known = {
      "bytes",        "route",          "reference",   "access width", "status",
      "flat address", "decoded",        "composition", "input bits",   "aliases",
      "accesses",     "identification", "warning",     "after switch"};
  for (const auto &Line : Text) {
    EXPECT_TRUE(Known.count(Line.first) != 0)
        << Where << ": the answer has a line \"" << Line.first
        << "\" that CheckTextMatches does not compare with the JSON";
  }
}

// What the engine did for one record, kept after its check so that CheckAliases can compare the
// records of a phase and CheckDifferences the two phases. The accesses are a copy, because the log
// they come from goes on growing.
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
  // Marks the ends of the logs and the CPUID count before the call, so that the checks below see
  // this record's activity and not that of the records before it.
  size_t Start = E.Cpu().MmioLog.size(), FaultStart = E.Cpu().MmioFaults.size();
  size_t MsrStart = E.Cpu().MsrReads.size();
  uint64_t Cpuid = E.Cpu().CpuidCount;
  EngineAnswer A;
  A.Flat = E.Translate(Given, &A.After, &A.Status);
  // The accesses and reads are copied at once, before the probes below translate the record again.
  A.Accesses.assign(E.Cpu().MmioLog.begin() + (long)Start, E.Cpu().MmioLog.end());
  std::vector<host::MmioAccess> Reads = E.Reads(Start);
  EXPECT_EQ(RecordAfter["bytes"], RecordBytes(A.After)) << Where << ": the record after the call";
  EXPECT_EQ(Answer["status"], StatusName(A.Status)) << Where;
  EXPECT_EQ(HexOf(Answer["flatAddress"]), A.Flat) << Where;
  // These two checks read the logs up to their present end, so they must stay ahead of the checks
  // that run the engine again with changed inputs.
  CheckAccesses(E, Start, FaultStart, Answer["accesses"], Where, C);
  CheckProcessorReads(E, Cpuid, MsrStart, Answer["identification"], Where);
  // A fatal assertion leaves only the function it is in. Without this test the checks below would
  // go on with an answer already known to be broken.
  if (::testing::Test::HasFatalFailure()) {
    return A;
  }
  const Json &D = Answer["decoded"];
  CheckDecoded(E, Given, A.After, A.Status, A.Flat, Reads, D, Where, C);
  CheckComposition(Answer, Given, A.Flat, Where);
  CheckProvenance(E, Given, A.After, A.Flat, Answer, Where);
  CheckInputBits(E, Given, A.After, A.Flat, A.Status, Answer, Where);
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Given.Attributes);
  uint32_t Box = CSR_BOX_TYPE(A.After.Address), Block = CSR_FUNCTION_BLOCK(A.After.Address);
  std::optional<Dependencies> Found;
  // The dependencies are probed by running the handler itself, so there must be one, and the call
  // must have reached it. The range tests come before the table lookup they protect.
  if (Type == AddressTypeCsr && A.Status == EFI_SUCCESS && Box < BOX_TYPE_COUNT &&
      Block < FUNCTION_BLOCK_COUNT && mBoxHandlerTable[Box][Block] != nullptr) {
    HandlerRun Run{E, A.After};
    Found = EngineDependencies(Run);
    CheckDependencies(*Found, Answer["identification"], Where);
    C.Dependencies += !Found->All.empty();
  }
  if (D["kind"] == "none") {
    // The probe's result is reused for the words of the refusal. Null tells CheckRefusal that
    // there was nothing to probe.
    CheckRefusal(E, Given, A.After, A.Status, D["reason"].get<std::string>(),
                 Found ? &*Found : nullptr, Where);
    C.Refusals++;
  }
  return A;
}

// The aliases each answer names are the other records of the same phase whose engine
// answers give the same flat address, the same register unless the sideband window is
// routed there to another port.
void CheckAliases(const std::vector<EngineAnswer> &Engine, const std::vector<const Json *> &Answers,
                  const std::string &Phase, Coverage &C) {
  // The sideband port a record's address is routed to, or -1 for a record outside the window. Two
  // records outside it compare equal and so share the register; two in the window share it only if
  // their ports are equal.
  auto Port = [&](size_t Index) -> int64_t {
    const REGISTER_ADDRESS &R = Engine[Index].After;
    uint32_t Box = CSR_BOX_TYPE(R.Address), Block = CSR_FUNCTION_BLOCK(R.Address);
    bool Sideband = REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeCsr &&
                    Box < BOX_TYPE_COUNT && Block < FUNCTION_BLOCK_COUNT &&
                    mBoxHandlerTable[Box][Block] == TranslateSidebandWindow;
    return Sideband ? GetSidebandPortId(R.Csr.Socket, R.Csr.Instance, R.Address) : -1;
  };
  for (size_t Own = 0; Own < Engine.size(); Own++) {
    std::map<uint64_t, bool> Expected, Said;
    // An address of 0 is no register, so records without one have no aliases and an empty list is
    // expected.
    for (size_t Other = 0; Other < Engine.size() && Engine[Own].Flat != 0; Other++) {
      if (Other != Own && Engine[Other].Flat == Engine[Own].Flat &&
          Engine[Own].Status == EFI_SUCCESS && Engine[Other].Status == EFI_SUCCESS) {
        // Records are numbered from 1 in the answers. The mapped value tells whether the equal
        // address is also the same register.
        Expected[Other + 1] = Port(Own) == Port(Other);
      }
    }
    for (const Json &A : (*Answers[Own])["aliases"]) {
      Said[HexOf(A["record"])] = A["sameRegister"].get<bool>();
    }
    EXPECT_EQ(Said, Expected) << Phase << " record " << Own + 1
                              << ": the records of the same address";
    C.Aliases += !Said.empty();
  }
}

// Puts the seed and record number ahead of each failure, so that the board can be built again with
// EXPLAIN_SEED. The number counts from 1, as in the aliases.
std::string Describe(uint64_t Seed, size_t Index, const REGISTER_ADDRESS &R, const Json &Answer,
                     const char *Phase) {
  return "seed " + std::to_string(Seed) + " record " + std::to_string(Index + 1) + " " + Phase +
         " (" + RecordBytes(R) + "): " + Answer["decodedText"].get<std::string>();
}

void CheckBoard(uint64_t Seed, size_t RecordCount, Coverage &C) {
  PreparedBoard P;
  Prepare(Seed, RecordCount, "csv", P);
  const std::string Arguments = "--platform " + P.Board + " --csv " + P.Csv;
  // The tool runs twice on the same input, once for each output form, and the two are matched
  // record by record below.
  Json Output = Json::parse(RunTool(Arguments + " --json"));
  std::vector<TextBlock> Text = ParseText(RunTool(Arguments));
  ASSERT_EQ(Output["records"].size(), P.Records.size());
  ASSERT_EQ(Text.size(), P.Records.size());

  // One engine board takes all records in order. What one record writes can be read by a later
  // one, so reordering or skipping records would change the expected sources.
  EngineBoard E(P.Board, P.Described);
  std::vector<std::set<std::string>> BarsPerSocket(MAX_SOCKETS);
  std::vector<EngineAnswer> Engine;
  // These point into Output, which therefore has to live, unchanged, until CheckAliases has run.
  std::vector<const Json *> Answers;
  for (size_t Index = 0; Index < P.Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const Json &Answer = Item["answer"];
    const std::string Where = Describe(Seed, Index, P.Records[Index], Answer, "at boot");
    ASSERT_EQ(Item["record"]["bytes"], RecordBytes(P.Records[Index])) << Where;
    Engine.push_back(CheckAnswer(E, P.Records[Index], Answer, Item["recordAfter"], Where, C));
    Answers.push_back(&Answer);
    CheckTextMatches(Text[Index], Answer, Where);
    C.IndexedReferences += (P.Records[Index].Address & CSR_INDEXED) != 0 &&
                           REGISTER_ATTRIBUTES_TYPE(P.Records[Index].Attributes) == AddressTypeCsr;
    // Collects the BAR fields met for each socket. BAR answers without a field, if any, are passed
    // over.
    if (Answer["decoded"].contains("field") && Answer["decoded"]["kind"] == "bar") {
      BarsPerSocket[HexOf(Answer["decoded"]["socket"])].insert(
          Answer["decoded"]["field"].get<std::string>());
    }
    // Leaves before the alias check, which needs the engine's answer for every record.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  for (const auto &Fields : BarsPerSocket) {
    C.SeveralBarsPerSocket += Fields.size() > 1;
  }
  CheckAliases(Engine, Answers, "seed " + std::to_string(Seed) + " at boot", C);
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
  // Keyed by the name of the field, with the value at boot first and the one after the switch
  // second.
  std::map<std::string, std::pair<std::string, std::string>> Said;
  for (const auto &D : Item["differences"]) {
    Said[D["field"].get<std::string>()] = {D["boot"].get<std::string>(),
                                           D["afterSwitch"].get<std::string>()};
  }
  // Works both ways: equal values must not be reported, and different ones must be, with both
  // texts. A field that was not said comes out of the map as two empty strings and fails the
  // comparison.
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
    // The sizes are compared first, because std::equal is given no end for B and would read as far
    // as A goes.
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](const auto &X, const auto &Y) {
             return X.Write == Y.Write && X.Address == Y.Address && X.Value == Y.Value &&
                    X.Bytes == Y.Bytes;
           });
  };
  if (!Same(Boot.Accesses, After.Accesses)) {
    EXPECT_EQ(Said.count("accesses"), 1U) << Where << ": the engine's accesses differ";
  }
  // This direction is looser than the one above. An access in the JSON also carries its source,
  // which can differ while the engine's address, value and size stay the same, so the JSON lists
  // are compared instead.
  if (Said.count("accesses") != 0) {
    EXPECT_NE(Item["answer"]["accesses"], Item["afterSwitch"]["accesses"]) << Where;
  }
  C.Differences += !Said.empty();
  // The text: "the same answer", or each difference and its value at boot.
  ASSERT_EQ(Text.count("after switch"), 1U) << Where;
  // The text has one line if nothing changed, and otherwise two for each difference in the JSON's
  // order: the later value, then an indented "at boot" line.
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
  std::vector<EngineAnswer> Boot, Laters;
  std::vector<const Json *> BootAnswers, LaterAnswers;
  // All boot answers are gathered before the switch, since the board goes on from there in its
  // runtime state. The tool's answers are checked against the same order.
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const std::string Where = Describe(Seed, Index, Records[Index], Item["answer"], "at boot");
    ASSERT_EQ(Item["record"]["bytes"], RecordBytes(Records[Index])) << Where;
    Boot.push_back(CheckAnswer(E, Records[Index], Item["answer"], Item["recordAfter"], Where, C));
    BootAnswers.push_back(&Item["answer"]);
    CheckTextMatches(Text[Index], Item["answer"], Where);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  CheckAliases(Boot, BootAnswers, "seed " + std::to_string(Seed) + " at boot", C);
  // The UEFI order: boot services end first, then the virtual address map is set.
  ASSERT_EQ(E.B.Model->ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(E.B.Model->SetVirtualAddressMap(), EFI_SUCCESS);
  // E.Map was taken before the switch. It is fetched again so that the checks after it compare
  // with the map the engine uses now.
  E.Map = GetAddressMap();
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const Json &Item = Output["records"][Index];
    const Json &Later = Item["afterSwitch"];
    const std::string Where = Describe(Seed, Index, Records[Index], Later, "after the switch");
    ASSERT_TRUE(Later.contains("recordAfter")) << Where;
    // The same board is used on, so words written at boot are still known as written when the
    // second phase reads them.
    EngineAnswer After = CheckAnswer(E, Records[Index], Later, Later["recordAfter"], Where, C);
    CheckDifferences(Boot[Index], After, Item, Text[Index], Where, C);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    LaterAnswers.push_back(&Later);
    Laters.push_back(After);
  }
  CheckAliases(Laters, LaterAnswers, "seed " + std::to_string(Seed) + " after the switch", C);
}

TEST(RegisterExplainDifferential, EveryDecodedWordIsWhatTheEngineDid) {
  Coverage C;
  // Boards use consecutive seeds, and the loop ends after the first fatal failure, as later boards
  // would only bury its message.
  for (uint64_t Board = 0; Board < Boards() && !::testing::Test::HasFatalFailure(); Board++) {
    CheckBoard(FirstSeed() + Board, RecordsPerBoard(), C);
  }
  // The boards met every family of words the explainer once got wrong.
  EXPECT_GT(C.UnalignedSegments, 0);
  // A count of 0 means that the family was not met and its check proved nothing. With very few
  // records per board these can fail although no answer was wrong.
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
    // The records go to the tool through the CSV file and to the engine from memory; the
    // comparison of bytes in CheckBothPhases ties the two together.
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
    // No records are drawn here: the board alone is wanted, and the records are the slots that
    // --all walks through.
    Prepare(Seed, 0, "all", P);
    // Seeded with the complement of the board's seed, so the places are repeatable and do not
    // follow the numbers that built the board.
    Generator G(~Seed);
    int Places = (int)EnvNumber("EXPLAIN_ALL_PLACES", 1);
    for (int Place = 0; Place < Places && !::testing::Test::HasFatalFailure(); Place++) {
      // The first place is socket 0 in mode 0. Further ones, when EXPLAIN_ALL_PLACES asks for
      // them, may draw a socket one past the last, which brings up the refusals for it.
      uint8_t Socket = (uint8_t)(Place == 0 ? 0 : G.Below(MAX_SOCKETS + 1));
      // A braced list is evaluated from left to right, so the draws come in a fixed order and a
      // seed gives the same places again.
      uint8_t Instance = (uint8_t)G.Of<uint64_t>({0, G.Below(4), G.Below(16), 0xA0 + G.Below(8)});
      // Mode 0 is listed twice to be drawn more often than 1 or 2.
      uint8_t Mode = (uint8_t)(Place == 0 ? 0 : G.Of<uint64_t>({0, 0, 1, 2}));
      std::string Arguments = "--platform " + P.Board + " --all --socket " +
                              std::to_string(Socket) + " --instance " + std::to_string(Instance) +
                              " --mode " + std::to_string(Mode);
      // EverySlot must list the records in the order of the tool's --all and for the same socket,
      // instance and mode; the comparison of bytes stops the check at the first that differs.
      CheckBothPhases(Seed, P, EverySlot(Socket, Instance, Mode), Arguments, C);
    }
  }
  EXPECT_GT(C.Refusals, 0);
  EXPECT_GT(C.Dependencies, 0);
  EXPECT_GT(C.Aliases, 0);
}

} // namespace
