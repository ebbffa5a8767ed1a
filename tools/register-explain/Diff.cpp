// Two boards side by side: every socket's --all answered on each, record by record, and
// the description values that differ between them. A record whose answer differs names
// the differing values it rests on: those of the address map, die data, PCD token and
// MSRs whose value from the other board, set on this one, changes its translation; the
// processor when its answer depends on the processor's identification; a device word
// when either answer reads or writes it; the index tables for an indexed reference.
#include <algorithm>
#include <cstring>

#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "Internal.h"

namespace explain {

namespace {

using Place = SampleValue::Place;

// A value of a board: one the engine reads, the identification record as described, the
// index tables, or a device word the description gives.
struct BoardValue {
  SampleValue Where; // for the values the engine reads; Field alone for the others
  enum class Kind { Read, Record, Index, Word } What = Kind::Read;
  uint64_t Address = 0; // a device word's
  std::vector<uint8_t> Bytes;
  std::string Text;
};

std::vector<uint8_t> BytesAt(const void *At, size_t Size) {
  const auto *Begin = static_cast<const uint8_t *>(At);
  return {Begin, Begin + Size};
}

std::vector<uint8_t> ValueBytes(Board &B, const SampleValue &S) {
  host::FirmwareModel &Fw = *B.Model;
  switch (S.Where) {
  case Place::Map:
    return BytesAt(reinterpret_cast<uint8_t *>(GetAddressMap()) + S.Offset, S.Size);
  case Place::Region2:
    return BytesAt(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) + S.Offset, S.Size);
  case Place::Token:
    return BytesAt(&Fw.Pcd64[PCD_TOKEN_MMCFG_BASE], 8);
  case Place::Processor:
    return BytesAt(&Fw.Cpu().Cpuid1Eax, 4);
  case Place::Msr: {
    uint64_t Value =
        Fw.Cpu().Msrs.count((uint32_t)S.Offset) ? Fw.Cpu().Msrs[(uint32_t)S.Offset] : 0;
    return BytesAt(&Value, 8);
  }
  case Place::Index:
    break;
  }
  return {};
}

// Everything of a board that the description can set, as it is when the board is built.
std::vector<BoardValue> Snapshot(Board &B) {
  std::vector<BoardValue> Values;
  for (const SampleValue &S : EveryBoardValue()) {
    Values.push_back({S, BoardValue::Kind::Read, 0, ValueBytes(B, S), SampleValueText(B, S)});
  }
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  BoardValue Described{{"Processor.Record"}, BoardValue::Kind::Record, 0, {}, ""};
  if (IsCpuIdRecordValid(Record)) {
    Described.Bytes = BytesAt(Record, sizeof(*Record));
    Described.Text = "type code " + std::to_string(Record->TypeCode) + ", revision code " +
                     Hex(Record->RevisionCode) + ", stepping " + std::to_string(Record->Stepping);
  } else {
    Described.Text = "none (made from CPUID)";
  }
  Values.push_back(Described);
  BoardValue Index{{"RegisterIndex"}, BoardValue::Kind::Index, 0, {}, ""};
  Index.Bytes = BytesAt(B.Model->RegisterIndexInterface, RegisterIndexInterfaceSize());
  Index.Text = "tables";
  Values.push_back(Index);
  const std::string Prefix = "from the platform description, ";
  for (const auto &[Address, Source] : B.WordSource) {
    if (Source.rfind(Prefix, 0) == 0) {
      uint32_t Value = B.Model->Cpu().Peek32(Address);
      BoardValue Word{{"word " + Hex(Address)},
                      BoardValue::Kind::Word,
                      Address,
                      BytesAt(&Value, 4),
                      Hex(Value, 8) + " (" + Source.substr(Prefix.size()) + ")"};
      Values.push_back(Word);
    }
  }
  return Values;
}

// Sets a value of board A to board B's for a probe (the map is kept whole by the trial).
void SetValue(Board &A, ProbeGuard &Guard, const BoardValue &V, const std::vector<uint8_t> &To) {
  host::FirmwareModel &Fw = *A.Model;
  const SampleValue &S = V.Where;
  switch (S.Where) {
  case Place::Map:
    std::memcpy(reinterpret_cast<uint8_t *>(GetAddressMap()) + S.Offset, To.data(), S.Size);
    break;
  case Place::Region2: {
    uint8_t *At = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) + S.Offset;
    Guard.Keep(At, S.Size);
    std::memcpy(At, To.data(), S.Size);
    break;
  }
  case Place::Token: {
    uint64_t Token;
    std::memcpy(&Token, To.data(), 8);
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = Token;
    mEngine.MmcfgBaseToken = Token;
    break;
  }
  case Place::Processor:
    Guard.Keep(&Fw.Cpu().Cpuid1Eax, 4);
    std::memcpy(&Fw.Cpu().Cpuid1Eax, To.data(), 4);
    break;
  case Place::Msr: {
    uint64_t &Value = Fw.Cpu().Msrs[(uint32_t)S.Offset];
    Guard.Keep(&Value, 8);
    std::memcpy(&Value, To.data(), 8);
    break;
  }
  case Place::Index:
    break;
  }
}

bool Mentions(const RecordAnswer &R, const char *Text) {
  if (R.Refused) {
    return false;
  }
  for (const std::string &Line : R.A.Identification) {
    if (Line.find(Text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool Touches(const RecordAnswer &R, uint64_t Word) {
  if (R.Refused) {
    return false;
  }
  for (const Json &Access : R.A.AccessesJson) {
    if (Access.value("space", "") == "memory" &&
        (std::stoull(Access["address"].get<std::string>(), nullptr, 16) & ~3ULL) == Word) {
      return true;
    }
  }
  return false;
}

// Whether the answer names the field: as the source of a part of its address, of where a
// BAR reader read its words, or as an identification answer the result depends on (the
// die data of a socket).
bool Names(const RecordAnswer &R, const std::string &Field) {
  if (R.Refused) {
    return false;
  }
  for (const AddressPart &P : R.A.Parts) {
    if (P.Field == Field) {
      return true;
    }
  }
  for (const char *Member : {"field", "busField", "functionField"}) {
    if (R.A.Decoded.value(Member, "") == Field) {
      return true;
    }
  }
  // "Sockets[1].DieCategory" for "die category 3 of socket 1", "Sockets[1].InstanceId[3]"
  // for "logical instance 3 of socket 1 is ...", the present mask for a die subcategory.
  for (const std::string &Line : R.A.Identification) {
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      const std::string Of = " of socket " + std::to_string(Socket);
      const std::string Die = "Sockets[" + std::to_string(Socket) + "].";
      if ((Line.rfind("die category ", 0) == 0 && Line.find(Of) != std::string::npos &&
           (Field == Die + "DieCategory" || Field == Die + "DieCategoryValid")) ||
          (Line.rfind("die subcategory ", 0) == 0 && Line.find(Of) != std::string::npos &&
           (Field == Die + "DieSubcategory" || Field == "SocketPresentMask"))) {
        return true;
      }
      for (unsigned Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
        if (Line.rfind("logical instance " + std::to_string(Index) + Of + " ", 0) == 0 &&
            Field == Die + "InstanceId[" + std::to_string(Index) + "]") {
          return true;
        }
      }
    }
  }
  return false;
}

// What differs between the answers of one record on the two boards.
std::vector<Difference> AnswerDifferences(const RecordAnswer &A, const RecordAnswer &B) {
  if (A.Refused || B.Refused) {
    auto Said = [](const RecordAnswer &R) {
      return R.Refused ? "refused: " + SampleValueList(R.Check)
                       : "flat address " + Hex(R.A.Flat, 16) + ", " + R.A.DecodedText;
    };
    return Said(A) == Said(B) ? std::vector<Difference>{}
                              : std::vector<Difference>{{"answer", Said(A), Said(B)}};
  }
  return Differences(A.A, B.A);
}

} // namespace

BoardDiff DiffBoards(const std::string &FileA, const std::string &FileB, uint8_t Instance,
                     uint8_t Mode, bool SampleDefaults) {
  BoardDiff D;
  for (uint8_t Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    for (const Record &R : AllSlotRecords(Socket, Instance, Mode)) {
      D.Records.push_back(R);
    }
  }
  // Board B first, whole: one model holds the driver at a time.
  std::vector<RecordAnswer> AnswersB;
  std::vector<BoardValue> ValuesB;
  {
    Board B = BuildBoard({FileB, ""});
    D.TextB = BoardLine(B, SampleDefaults);
    D.DefaultsB = B.Defaults;
    ValuesB = Snapshot(B);
    for (const Record &R : D.Records) {
      AnswersB.push_back(AnswerRecord(B, R, SampleDefaults));
    }
  }
  Board A = BuildBoard({FileA, ""});
  D.TextA = BoardLine(A, SampleDefaults);
  D.DefaultsA = A.Defaults;
  std::vector<BoardValue> ValuesA = Snapshot(A);
  // The values that differ; device words by address, either board's.
  std::vector<std::pair<const BoardValue *, const BoardValue *>> Changed;
  auto Find = [](const std::vector<BoardValue> &In, const BoardValue &Like) -> const BoardValue * {
    for (const BoardValue &V : In) {
      if (V.Where.Field == Like.Where.Field) {
        return &V;
      }
    }
    return nullptr;
  };
  for (const BoardValue &V : ValuesA) {
    const BoardValue *InB = Find(ValuesB, V);
    if (InB == nullptr || InB->Bytes != V.Bytes) {
      Changed.push_back({&V, InB});
    }
  }
  for (const BoardValue &V : ValuesB) {
    if (Find(ValuesA, V) == nullptr) {
      Changed.push_back({nullptr, &V});
    }
  }
  for (const auto &[InA, InB] : Changed) {
    D.Changed.push_back({(InA != nullptr ? InA : InB)->Where.Field, InA ? InA->Text : "not given",
                         InB ? InB->Text : "not given"});
  }
  for (size_t Index = 0; Index < D.Records.size(); Index++) {
    const REGISTER_ADDRESS &R = D.Records[Index].Bytes;
    // The values that move this record on A, probed before it is translated there.
    std::vector<std::string> Moving;
    Outcome Own = TrialWith(A, R, [](ProbeGuard &) {});
    for (const auto &Pair : Changed) {
      const BoardValue *InA = Pair.first, *InB = Pair.second;
      if (InA != nullptr && InB != nullptr && InA->What == BoardValue::Kind::Read &&
          InA->Where.Where != Place::Index &&
          !SameOutcome(TrialWith(A, R, [&](ProbeGuard &G) { SetValue(A, G, *InA, InB->Bytes); }),
                       Own)) {
        Moving.push_back(InA->Where.Field);
      }
    }
    RecordAnswer OnA = AnswerRecord(A, D.Records[Index], SampleDefaults);
    const RecordAnswer &OnB = AnswersB[Index];
    std::vector<Difference> Diffs = AnswerDifferences(OnA, OnB);
    if (Diffs.empty()) {
      continue;
    }
    for (const auto &[InA, InB] : Changed) {
      const BoardValue &V = InA != nullptr ? *InA : *InB;
      bool Processor =
          V.Where.Field.rfind("Processor.", 0) == 0 &&
          (Mentions(OnA, "processor") || Mentions(OnB, "processor") || Mentions(OnA, "CPUID") ||
           Mentions(OnB, "CPUID") || Mentions(OnA, "RDMSR") || Mentions(OnB, "RDMSR"));
      bool Word =
          V.What == BoardValue::Kind::Word && (Touches(OnA, V.Address) || Touches(OnB, V.Address));
      bool Index = V.What == BoardValue::Kind::Index && (R.Address & CSR_INDEXED) != 0;
      bool Named = Names(OnA, V.Where.Field) || Names(OnB, V.Where.Field);
      if ((Processor || Word || Index || Named) &&
          std::find(Moving.begin(), Moving.end(), V.Where.Field) == Moving.end()) {
        Moving.push_back(V.Where.Field);
      }
    }
    D.Differing.push_back({Index + 1, D.Records[Index], OnA, OnB, Diffs, Moving});
  }
  return D;
}

} // namespace explain
