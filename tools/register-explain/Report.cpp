// The output of the run modes beside translating records: the sweep from an address back
// to its records, as text and as JSON.
#include <algorithm>
#include <cstdio>

#include "Internal.h"

namespace explain {

namespace {

// "0x0094", "0x0094 with any of bits 12 to 15", "0x0000 to 0x0FFF", "0x10, 0x14 (2 offsets)".
std::string OffsetsText(const std::vector<uint32_t> &Offsets, int Digits) {
  // Offsets must hold at least one entry, in ascending order and without repeats: front() and
  // back() are taken as the lowest and highest, and both pattern tests below compare the count of
  // entries with the count of possible values.
  if (Offsets.size() == 1) {
    return Hex(Offsets.front(), Digits);
  }
  // Varying collects the bits in which some offset differs from the first. Distinct offsets that
  // differ only in n bits number at most 2 to the n, so reaching that count means every
  // combination occurs. For 0x0094, 0x1094 and so on to 0xF094, Varying is 0xF000, four bits, and
  // 16 offsets match 1 << 4.
  uint32_t Varying = 0;
  for (uint32_t Offset : Offsets) {
    Varying |= Offset ^ Offsets.front();
  }
  if (Offsets.size() == (size_t)1 << __builtin_popcount(Varying)) {
    return Hex(Offsets.front() & ~Varying, Digits) + " with any of " + BitsText(Varying);
  }
  // Ascending distinct values fill the whole span exactly when last - first + 1 equals their
  // count: 0x10, 0x11, 0x12 gives 2 + 1 = 3.
  if (Offsets.back() - Offsets.front() + 1 == Offsets.size()) {
    return Hex(Offsets.front(), Digits) + " to " + Hex(Offsets.back(), Digits);
  }
  // Scattered offsets are listed up to the eighth. The total in parentheses counts all of them, so
  // ten offsets print eight, then ", ..." and "(10 offsets)".
  std::string Text;
  for (size_t Index = 0; Index < Offsets.size() && Index < 8; Index++) {
    Text += (Index == 0 ? "" : ", ") + Hex(Offsets[Index], Digits);
  }
  return Text + (Offsets.size() > 8 ? ", ..." : "") + " (" + std::to_string(Offsets.size()) +
         " offsets)";
}

// The other hits that give the address too (numbered from 1), through the sideband window
// (Window) or not.
std::vector<size_t> OtherHits(const AddressSweep &S, size_t Own, bool Window) {
  // The result stays empty when Own itself reaches only the page, because the loop condition tests
  // its Exact flag before the first step. Numbers are Index + 1, the same numbering PrintSweep
  // prints for its hits.
  std::vector<size_t> Others;
  for (size_t Index = 0; Index < S.Hits.size() && S.Hits[Own].Exact; Index++) {
    if (Index != Own && S.Hits[Index].Exact && S.Hits[Index].Window == Window) {
      Others.push_back(Index + 1);
    }
  }
  return Others;
}

std::string HitList(const std::vector<size_t> &Hits) {
  std::string Text;
  for (size_t Hit : Hits) {
    Text += (Text.empty() ? "" : ", ") + std::to_string(Hit);
  }
  return (Hits.size() == 1 ? "hit " : "hits ") + Text;
}

// A direct hit lists only the other direct hits, as further ways to the same register. A window
// hit lists only the other window hits, and as different registers, because the routed port
// decides what the window shows. The two kinds are not mentioned to each other in this text.
std::string GivesText(const AddressSweep &S, size_t Index) {
  const AddressHit &H = S.Hits[Index];
  if (!H.Exact) {
    return "only the address's page: no offset gives the address itself";
  }
  std::string Text = H.Window ? "the address itself, through the sideband window routed to "
                                "this record's port"
                              : "the address itself";
  std::vector<size_t> Same = OtherHits(S, Index, false);
  if (!H.Window && !Same.empty()) {
    Text += "; " + HitList(Same) + " give it too";
  }
  std::vector<size_t> Window = OtherHits(S, Index, true);
  if (H.Window && !Window.empty()) {
    Text += "; " + HitList(Window) + " are other registers there, through other ports";
  }
  return Text;
}

// Hits fall into two groups by Exact, so the two counts add up to S.Hits.size(). The page bounds
// come from clearing and setting the low 12 bits: address 0x12345678 lies on page 0x12345000 to
// 0x12345FFF. A negative Socket stands for a sweep over all sockets.
std::string SummaryLine(const AddressSweep &S) {
  size_t Exact = 0;
  for (const AddressHit &H : S.Hits) {
    Exact += H.Exact;
  }
  return "address " + Hex(S.Address, 16) + " (page " + Hex(S.Address & ~0xFFFULL) + " to " +
         Hex(S.Address | 0xFFF) + "), " +
         (S.Socket < 0 ? std::string("every socket") : "socket " + std::to_string(S.Socket)) +
         ": " + std::to_string(Exact) + " sets of records give it, " +
         std::to_string(S.Hits.size() - Exact) + " land on its page only";
}

} // namespace

// Folds values into runs of consecutive numbers, sorting its own copy first: 5, 0, 2, 1 becomes 0
// to 2 and 5 to 5. A repeated value is not one more than the one before it, so it starts a new
// run. An empty input gives an empty array.
Json RangesJson(std::vector<uint64_t> Values, int Digits) {
  std::sort(Values.begin(), Values.end());
  Json J = Json::array();
  for (size_t Index = 0; Index < Values.size();) {
    size_t Last = Index;
    while (Last + 1 < Values.size() && Values[Last + 1] == Values[Last] + 1) {
      Last++;
    }
    J.push_back({{"first", Hex(Values[Index], Digits)}, {"last", Hex(Values[Last], Digits)}});
    Index = Last + 1;
  }
  return J;
}

// Prints one sweep to standard output in one of two forms. The JSON branch returns early, so no
// readable text can follow the object.
void PrintSweep(const Board &B, const AddressSweep &S, bool AsJson, bool SampleDefaults) {
  if (AsJson) {
    Json Out;
    Out["board"] = BoardJson(B, SampleDefaults);
    Out["sampleDefaults"] = B.Defaults;
    Json Hits = Json::array();
    for (size_t Index = 0; Index < S.Hits.size(); Index++) {
      const AddressHit &H = S.Hits[Index];
      Json Item = {{"hit", Hex(Index + 1)},
                   {"kind", H.Kind},
                   {"gives", H.Exact ? "address" : "page"},
                   {"window", H.Window},
                   {"record", RecordJson(H.Representative.Bytes)},
                   {"offsets", RangesJson({H.Offsets.begin(), H.Offsets.end()}, H.OffsetDigits)},
                   {"family", H.Family},
                   {"familyText", H.FamilyText}};
      // Starting from an explicit array makes a hit without companions print as [] and not as
      // null. For a window hit the list holds the other window hits, so it has to be read together
      // with the "window" value.
      Json Same = Json::array();
      for (size_t Other : OtherHits(S, Index, H.Window)) {
        Same.push_back(Hex(Other));
      }
      Item["alsoGiveIt"] = Same;
      if (!H.Note.empty()) {
        Item["note"] = H.Note;
      }
      // This has to come before the push_back, which stores a copy: anything added to Item later
      // would not reach the output.
      PhaseJson(H.Answer, Item);
      Hits.push_back(Item);
    }
    Out["sweep"] = {{"address", Hex(S.Address, 16)},
                    {"page", Hex(S.Address & ~0xFFFULL, 16)},
                    {"socket", S.Socket < 0 ? Json(nullptr) : Json(Hex((unsigned)S.Socket, 2))},
                    {"text", SummaryLine(S)},
                    {"notes", S.Notes},
                    {"hits", Hits}};
    std::printf("%s\n", Out.dump(2).c_str());
    return;
  }
  std::printf("%s\n%s\n", BoardLine(B, SampleDefaults).c_str(), SummaryLine(S).c_str());
  for (const std::string &Note : S.Notes) {
    std::printf("note: %s\n", Note.c_str());
  }
  for (size_t Index = 0; Index < S.Hits.size(); Index++) {
    const AddressHit &H = S.Hits[Index];
    std::printf("\nhit %zu: %s\n", Index + 1, DescribeRecord(H.Representative.Bytes).c_str());
    std::string Text = LabelLines("bytes", {BytesText(H.Representative.Bytes)}, "");
    Text += LabelLines("gives", {GivesText(S, Index)}, "");
    Text += LabelLines("offsets", {OffsetsText(H.Offsets, H.OffsetDigits)}, "");
    if (!H.FamilyText.empty()) {
      Text += LabelLines("family", {H.FamilyText}, "");
    }
    if (!H.Note.empty()) {
      Text += LabelLines("note", {H.Note}, "");
    }
    // The text goes out through fputs, not as a printf format, so a percent sign in a description
    // or note is printed as it is.
    std::fputs((Text + PhaseText(H.Answer)).c_str(), stdout);
  }
}

// Prints the comparison of two boards, as one JSON object or as text. Both forms follow the order
// of D.Changed and D.Differing, and the text form numbers records by R.Number, not by their
// position in the list.
void PrintDiff(const BoardDiff &D, bool AsJson) {
  if (AsJson) {
    Json Out;
    Out["boards"] = {
        {"a", {{"file", D.FileA}, {"text", D.TextA}, {"sampleDefaults", D.DefaultsA}}},
        {"b", {{"file", D.FileB}, {"text", D.TextB}, {"sampleDefaults", D.DefaultsB}}}};
    Out["records"] = Hex(D.Records.size());
    // Set to an array before the loop so that two boards without differences print [] here and not
    // null; "differing" and "differences" are prepared the same way.
    Out["changed"] = Json::array();
    for (const ChangedValue &C : D.Changed) {
      Out["changed"].push_back({{"field", C.Field}, {"a", C.InA}, {"b", C.InB}});
    }
    Out["differing"] = Json::array();
    for (const DiffRecord &R : D.Differing) {
      Json Item = {
          {"number", Hex(R.Number)}, {"record", RecordJson(R.R.Bytes)}, {"fields", R.Fields}};
      Item["differences"] = Json::array();
      for (const Difference &Diff : R.Differences) {
        // Difference has members called Boot and After; in a board comparison Boot carries the
        // side of board A and After the side of board B.
        Item["differences"].push_back({{"field", Diff.Field}, {"a", Diff.Boot}, {"b", Diff.After}});
      }
      Out["differing"].push_back(Item);
    }
    std::printf("%s\n", Out.dump(2).c_str());
    return;
  }
  // The first seven characters of each text are cut off because this line puts its own heading in
  // front. substr throws std::out_of_range for a text shorter than that, so both texts must keep a
  // prefix of that length.
  std::printf("board A: %s\nboard B: %s\n", D.TextA.substr(7).c_str(), D.TextB.substr(7).c_str());
  std::printf("every socket's --all: %zu records, %zu answered differently; %zu description "
              "%s%s\n",
              D.Records.size(), D.Differing.size(), D.Changed.size(),
              D.Changed.size() == 1 ? "value differs" : "values differ",
              D.Changed.empty() ? "" : ":");
  for (const ChangedValue &C : D.Changed) {
    std::printf("  %s: %s in A, %s in B\n", C.Field.c_str(), C.InA.c_str(), C.InB.c_str());
  }
  for (const DiffRecord &R : D.Differing) {
    std::printf("\nrecord %zu: %s\n", R.Number, DescribeRecord(R.R.Bytes).c_str());
    std::string Fields;
    for (const std::string &F : R.Fields) {
      Fields += (Fields.empty() ? "" : ", ") + F;
    }
    // A record can differ without any differing description value having been tied to it; the text
    // then says "none found", where the JSON has an empty "fields" list.
    std::string Text = LabelLines("bytes", {BytesText(R.R.Bytes)}, "") +
                       LabelLines("values", {Fields.empty() ? "none found" : Fields}, "");
    for (const Difference &Diff : R.Differences) {
      Text += LabelLines(Diff.Field.c_str(), {Diff.Boot + " in A", Diff.After + " in B"}, "");
    }
    std::fputs(Text.c_str(), stdout);
  }
}

} // namespace explain
