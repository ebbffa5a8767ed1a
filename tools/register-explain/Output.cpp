// The readable text and the JSON of records and answers. Every number in the JSON is a
// hexadecimal string with as many digits as its field is wide; the text says the same.
#include <cinttypes>
#include <cstdio>

#include "Internal.h"

namespace explain {

// Digits is a minimum width and does not count the "0x": Hex(0x1F, 4) gives "0x001F", while
// Hex(0x12345, 4) keeps all five digits. The buffer has room to spare for the 16 digits of a full
// 64-bit value.
std::string Hex(uint64_t Value, int Digits) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}

// Reads the type out of Attributes first, because the type decides how the rest of the record is
// read: the same Address word W is an MMCFG offset, a packed CSR reference, a port address or a
// plain offset.
std::string DescribeRecord(const REGISTER_ADDRESS &R) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
  uint32_t W = R.Address;
  switch (AddressTypeOf(Type)) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    // The type number is printed because both MMCFG types share this text and nothing else in it
    // tells them apart.
    return "type " + std::to_string(Type) + " MMCFG offset " + Hex(W, 8) + ", segment " +
           std::to_string(R.Segment);
  case AddressTypeCsr:
    // Box, block, offset and width are all unpacked from the one word W, while socket, instance
    // and mode come from the record's Csr fields.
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
  case AddressTypeMaximum:
    break;
  }
  // Reached by a type that none of the returns above handles, so such a record still gets a text,
  // with its number alone.
  return "type " + std::to_string(Type);
}

// Dumps the record as it lies in memory, lowest address first, so on a little-endian machine a
// 32-bit field 0x12345678 reads "78 56 34 12". Differences compares records through this text.
std::string BytesText(const REGISTER_ADDRESS &R) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&R);
  std::string Text;
  for (size_t Index = 0; Index < sizeof(R); Index++) {
    // Hex puts "0x" in front, and substr(2) cuts it off again: byte 0x0A becomes "0x0A" and then
    // "0A".
    Text += (Index == 0 ? "" : " ") + Hex(Bytes[Index], 2).substr(2);
  }
  return Text;
}

Json RecordJson(const REGISTER_ADDRESS &R) {
  Json J = {{"bytes", BytesText(R)},
            {"type", Hex(REGISTER_ATTRIBUTES_TYPE(R.Attributes), 2)},
            {"text", DescribeRecord(R)}};
  return J;
}

namespace {

// Builds "label value field note" and leaves out each empty piece with its space: label "socket",
// decimal value 2 and nothing else give "socket 2".
std::string PartText(const AddressPart &P) {
  std::string Text = P.Label.empty() ? "" : P.Label + " ";
  Text += P.Decimal ? std::to_string(P.Value) : Hex(P.Value, P.Digits);
  if (!P.Field.empty()) {
    Text += " " + P.Field;
  }
  if (!P.Note.empty()) {
    Text += " " + P.Note;
  }
  return Text;
}

// The structured form of what CompositionText writes as one line. Decimal has no effect here: a
// part shown as "2" in the text is still a hexadecimal string in the JSON.
Json PartsJson(const std::vector<AddressPart> &Parts) {
  Json J = Json::array();
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    const AddressPart &P = Parts[Index];
    Json Item = {{"part", P.Role}, {"value", Hex(P.Value, P.Digits)}};
    if (!P.Field.empty()) {
      Item["field"] = P.Field;
    }
    if (!P.Note.empty()) {
      Item["note"] = P.Note;
    }
    // "combined" tells how a part joins the ones before it, so the first part has none.
    if (Index > 0) {
      Item["combined"] = P.Added ? "add" : "or";
    }
    J.push_back(Item);
  }
  return J;
}

// Sorts the aliases into two lists, since a shared flat address does not always mean the same
// register, and writes a clause for each list that is not empty. With no aliases the result is
// empty, and AnswerText then leaves the row out.
std::string AliasesText(const Answer &A) {
  std::string Same, Window;
  for (const Answer::Alias &Alias : A.Aliases) {
    std::string &To = Alias.SameRegister ? Same : Window;
    To += (To.empty() ? "" : ", ") + std::to_string(Alias.Record);
  }
  auto Records = [](const std::string &List) {
    // A comma appears only between two numbers, so it decides the plural: "3" gives "record 3" and
    // "3, 5" gives "records 3, 5".
    return (List.find(',') == std::string::npos ? "record " : "records ") + List;
  };
  std::string Text;
  if (!Same.empty()) {
    Text = "the same flat address as " + Records(Same);
  }
  if (!Window.empty()) {
    Text += (Text.empty() ? "" : "; ") + std::string("the same window address as ") +
            Records(Window) + ", routed there to another port (another register)";
  }
  return Text;
}

Json AliasesJson(const Answer &A) {
  // Starting from an array makes an answer without aliases print [] instead of null.
  Json J = Json::array();
  for (const Answer::Alias &Alias : A.Aliases) {
    // The record number is hexadecimal here, though AliasesText writes it in decimal.
    J.push_back({{"record", Hex(Alias.Record)}, {"sameRegister", Alias.SameRegister}});
  }
  return J;
}

} // namespace

// Writes one line for each item, with the label on the first line only. Empty stands in for the
// items when there are none, so callers that know they have an item pass "". The result ends with
// a newline in both cases.
std::string LabelLines(const char *Label, const std::vector<std::string> &Items,
                       const char *Empty) {
  char Head[32];
  // Two spaces and a label padded to 16 make 18 columns, the same 18 blanks that start the
  // following lines. A label longer than 16 characters would push its first item out of line with
  // the rest.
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

std::string CompositionText(const std::vector<AddressPart> &Parts) {
  std::string Text;
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    // The operator before a part comes from that part's own Added flag, and the first part's flag
    // is ignored: A, then B with Added set, then C without it give "A + B | C".
    Text += (Index == 0 ? "" : Parts[Index].Added ? " + " : " | ") + PartText(Parts[Index]);
  }
  return Text;
}

// "reference" and "composition" are missing when there is nothing to put in them, so a reader must
// test for them. The other keys are present in each answer, as empty lists where nothing was
// found.
Json AnswerJson(const Answer &A) {
  Json J;
  J["route"] = A.Route;
  if (!A.Reference.empty()) {
    J["reference"] = A.Reference;
  }
  J["status"] = StatusName(A.Status);
  J["statusValue"] = Hex(A.Status);
  J["flatAddress"] = Hex(A.Flat, 16);
  // Success alone is not enough: an answer that succeeds with flat address 0 is reported as no
  // register.
  J["register"] = A.Status == EFI_SUCCESS && A.Flat != 0;
  J["decoded"] = A.Decoded;
  J["decodedText"] = A.DecodedText;
  if (!A.Parts.empty()) {
    J["composition"] = {{"text", CompositionText(A.Parts)}, {"parts", PartsJson(A.Parts)}};
  }
  J["inputBits"] = A.InputBits;
  J["aliases"] = AliasesJson(A);
  J["accesses"] = A.AccessesJson;
  J["identification"] = A.Identification;
  return J;
}

// Follows the order of AnswerJson for the reader at a terminal. Empty optional rows are dropped,
// but accesses and identification stay and say "none" or "none used", so that their absence is
// stated.
std::string AnswerText(const Answer &A) {
  std::string Text;
  Text += LabelLines("route", {A.RouteText}, "");
  if (!A.Reference.empty()) {
    Text += LabelLines("reference", {A.Reference}, "");
  }
  // The row depends on the route having a "width" entry, and the number is taken from the record
  // as the translation left it, not from the record given.
  if (A.Route.contains("width")) {
    uint32_t Width = REGISTER_ATTRIBUTES_WIDTH(A.After.Attributes);
    Text += LabelLines(
        "access width",
        {std::to_string(Width) + " (" + WidthName(Width) + "), written into Attributes"}, "");
  }
  Text += LabelLines("status", {StatusName(A.Status)}, "");
  Text += LabelLines("flat address", {Hex(A.Flat, 16)}, "");
  Text += LabelLines("decoded", {A.DecodedText}, "");
  if (!A.Parts.empty()) {
    Text += LabelLines("composition", {CompositionText(A.Parts)}, "");
  }
  if (!A.InputBits.empty()) {
    Text += LabelLines("input bits", A.InputBits, "");
  }
  if (!A.Aliases.empty()) {
    Text += LabelLines("aliases", {AliasesText(A)}, "");
  }
  Text += LabelLines("accesses", A.Accesses, "none");
  Text += LabelLines("identification", A.Identification, "none used");
  return Text;
}

std::string SampleValueList(const SampleCheck &C) {
  std::string Text;
  for (const SampleUse &U : C.Used) {
    Text += (Text.empty() ? "" : ", ") + U.Field + " " + U.Value;
  }
  return Text;
}

namespace {

// Why a record was not answered, and what the answer would have used.
std::string RefusalText(const SampleCheck &C) {
  return "its answer needs values the description does not give; the built-in sample board's "
         "are " +
         SampleValueList(C) + " (give them, or --sample-defaults answers from these)";
}

// Puts the line about sample values ahead of the check's own warnings. A refused record gets no
// such line, because RefusalText already lists the same values and no answer was made from them.
std::vector<std::string> WarningLines(const RecordAnswer &R) {
  std::vector<std::string> Lines;
  if (!R.Refused && !R.Check.Used.empty()) {
    Lines.push_back("sample values, not the description's: " + SampleValueList(R.Check));
  }
  Lines.insert(Lines.end(), R.Check.Warnings.begin(), R.Check.Warnings.end());
  return Lines;
}

// Filled for refused records too, where it holds the values the answer would have needed.
Json SamplesJson(const SampleCheck &C) {
  Json J = Json::array();
  for (const SampleUse &U : C.Used) {
    J.push_back({{"field", U.Field}, {"value", U.Value}});
  }
  return J;
}

} // namespace

// The record's phase as JSON: its warnings and sample values, then the record as the
// translation left it and the answer, or the refusal.
void PhaseJson(const RecordAnswer &R, Json &Into) {
  Into["warnings"] = WarningLines(R);
  Into["sampleValues"] = SamplesJson(R.Check);
  // A refused record ends here, without "recordAfter" or "answer". PrintJson relies on this when
  // it looks for "answer" to tell whether there is something to lift.
  if (R.Refused) {
    Into["refused"] = RefusalText(R.Check);
    return;
  }
  Into["recordAfter"] = RecordJson(R.A.After);
  Into["answer"] = AnswerJson(R.A);
}

std::string PhaseText(const RecordAnswer &R) {
  std::string Text;
  std::vector<std::string> Warnings = WarningLines(R);
  if (!Warnings.empty()) {
    Text += LabelLines("warning", Warnings, "");
  }
  return Text + (R.Refused ? LabelLines("refused", {RefusalText(R.Check)}, "") : AnswerText(R.A));
}

// The remark on missing values is added only when the board is not wholly the sample one and some
// values did fall back to it. Its wording depends on whether such records are answered or refused.
std::string BoardLine(const Board &B, bool SampleDefaults) {
  std::string Text = "board: " + B.Text;
  if (!B.WholeSample && !B.Defaults.empty()) {
    Text += SampleDefaults ? "; values it does not give are the built-in sample board's, and "
                             "each answer that uses one says so (--sample-defaults)"
                           : "; a record whose answer needs a value it does not give is not "
                             "answered (--sample-defaults answers from the built-in sample "
                             "board's)";
  }
  return Text;
}

Json BoardJson(const Board &B, bool SampleDefaults) {
  return {{"text", BoardLine(B, SampleDefaults)},
          {"sampleBoard", B.WholeSample},
          {"sampleDefaults", SampleDefaults}};
}

namespace {

// Run.Boot holds one entry for each record, in the same order. Run.After is either empty, when
// there is no second phase to show, or indexed the same way. The document is built whole and
// printed once.
void PrintJson(const Board &B, const std::vector<Record> &Records, const RunResult &Run,
               bool SampleDefaults) {
  Json Out;
  Out["board"] = BoardJson(B, SampleDefaults);
  Out["sampleDefaults"] = B.Defaults;
  Out["records"] = Json::array();
  for (size_t Index = 0; Index < Records.size(); Index++) {
    Json Item;
    Item["record"] = RecordJson(Records[Index].Bytes);
    // The boot phase is written straight into the record's item, and the later phase into an
    // object of its own, so the two sets of equal keys do not collide.
    PhaseJson(Run.Boot[Index], Item);
    if (!Run.After.empty()) {
      Item["afterSwitch"] = Json::object();
      PhaseJson(Run.After[Index], Item["afterSwitch"]);
      if (Item["afterSwitch"].contains("answer")) {
        // The answer's fields are moved up into "afterSwitch" itself, while the boot answer stays
        // under "answer". The copy must come before the erase, which destroys the original.
        Json Answer = Item["afterSwitch"]["answer"];
        Item["afterSwitch"].erase("answer");
        Item["afterSwitch"].update(Answer);
      }
      // Present whenever there is a second phase. It is also empty when either phase was refused,
      // so an empty list alone does not prove equal answers.
      Item["differences"] = Json::array();
      if (!Run.Boot[Index].Refused && !Run.After[Index].Refused) {
        for (const auto &D : Differences(Run.Boot[Index].A, Run.After[Index].A)) {
          Item["differences"].push_back(
              {{"field", D.Field}, {"boot", D.Boot}, {"afterSwitch", D.After}});
        }
      }
    }
    Out["records"].push_back(Item);
  }
  std::printf("%s\n", Out.dump(2).c_str());
}

void PrintText(const Board &B, const std::vector<Record> &Records, const RunResult &Run,
               bool SampleDefaults) {
  std::printf("%s\n", BoardLine(B, SampleDefaults).c_str());
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const RecordAnswer &Boot = Run.Boot[Index];
    // Records are numbered from 1 for the reader, while the vectors are indexed from 0.
    std::printf("\nrecord %zu: %s\n", Index + 1, DescribeRecord(Records[Index].Bytes).c_str());
    std::fputs(LabelLines("bytes", {BytesText(Records[Index].Bytes)}, "").c_str(), stdout);
    std::fputs(PhaseText(Boot).c_str(), stdout);
    if (Run.After.empty()) {
      continue;
    }
    const RecordAnswer &After = Run.After[Index];
    // With one side refused there are no two answers to compare. The line then gives the refusal,
    // or, when only boot was refused, the flat address found after the switch.
    if (After.Refused || Boot.Refused) {
      std::fputs(LabelLines("after switch",
                            {After.Refused ? RefusalText(After.Check)
                                           : "answered: flat address " + Hex(After.A.Flat, 16)},
                            "")
                     .c_str(),
                 stdout);
      continue;
    }
    auto Diffs = Differences(Boot.A, After.A);
    if (Diffs.empty()) {
      std::printf("  %-16s%s\n", "after switch", "the same answer");
    }
    // Each difference takes two lines, the new value first and the boot value indented below it.
    // Only the first carries the label; the empty ones are padded to keep the column.
    for (size_t D = 0; D < Diffs.size(); D++) {
      std::printf("  %-16s%s: %s\n", D == 0 ? "after switch" : "", Diffs[D].Field.c_str(),
                  Diffs[D].After.c_str());
      std::printf("  %-16s  at boot: %s\n", "", Diffs[D].Boot.c_str());
    }
  }
}

} // namespace

void PrintRun(const Board &B, const std::vector<Record> &Records, const RunResult &Run, bool AsJson,
              bool SampleDefaults) {
  if (AsJson) {
    PrintJson(B, Records, Run, SampleDefaults);
  } else {
    PrintText(B, Records, Run, SampleDefaults);
  }
}

// Compares the answers as printed, not field by field, so a difference is reported exactly when
// the reader could see it in these texts. The result keeps the order of the calls below, and equal
// answers give an empty vector.
std::vector<Difference> Differences(const Answer &Boot, const Answer &After) {
  std::vector<Difference> Diffs;
  auto Join = [](const std::vector<std::string> &Items) {
    std::string Text;
    for (const auto &I : Items) {
      Text += (Text.empty() ? "" : "; ") + I;
    }
    // An empty list becomes "none", so a change from no accesses to some shows a readable value on
    // both sides.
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
  // Raw bytes are compared here because DescribeRecord does not show each field of the record.
  Compare("record after", BytesText(Boot.After), BytesText(After.After));
  Compare("decoded", Boot.DecodedText, After.DecodedText);
  Compare("composition", CompositionText(Boot.Parts), CompositionText(After.Parts));
  Compare("input bits", Join(Boot.InputBits), Join(After.InputBits));
  Compare("accesses", Join(Boot.Accesses), Join(After.Accesses));
  Compare("identification", Join(Boot.Identification), Join(After.Identification));
  return Diffs;
}

} // namespace explain
