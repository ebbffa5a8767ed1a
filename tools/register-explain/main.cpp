// register-explain: what the register engine makes of a register on a described board.
//   register-explain [--platform FILE.json | --address-map FILE] RECORDS [--after-switch] [--json]
// See docs/register-explain.md.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Explainer.h"

namespace {

// Run prints this on stdout for --help only; a bad argument gets a one-line error on stderr
// instead.
const char kUsage[] = "usage: register-explain [--platform FILE.json] [--address-map FILE]\n"
                      "                        [--socket N] [--instance N] [--mode N]\n"
                      "                        (--csr box=B,block=K[,offset=O,width=W,indexed=1] | "
                      "--record type=T,... |\n"
                      "                         --raw \"12 BYTES\" | --csv FILE | --all)...\n"
                      "                        [--after-switch] [--json]\n";

// Base 0 lets the prefix choose the radix: "31" and "0x1F" both give 31, while "010" is octal and
// gives 8. Option serves only to name the culprit in the error.
uint8_t ByteArgument(const std::string &Option, const char *Text) {
  std::string Value = Text;
  size_t Used = 0;
  unsigned long Number = 0;
  try {
    Number = std::stoul(Value, &Used, 0);
  } catch (const std::exception &) {
    // Text with no leading number and numbers too big for unsigned long both land here. With Used
    // at 0 they fail the length test below, so they get the same message as other bad values.
    Used = 0;
  }
  // Used != size turns down trailing text such as "12x", where stoul stops after two characters.
  // The empty string needs its own test because Used and size are then both 0. The sign tests are
  // there because stoul accepts a sign and wraps a negative number into the unsigned range.
  if (Value.empty() || Used != Value.size() || Value[0] == '-' || Value[0] == '+' || Number > 255) {
    throw explain::InputError(Option + ": expected a number from 0 to 255, got \"" + Value + "\"");
  }
  return (uint8_t)Number;
}

// A record option; --socket, --instance and --mode after a --csr or --all set its place,
// given before the first of them they set the place of every one that sets none.
struct RecordArgument {
  std::string Option;
  std::string Value;
  // -1 means not set. The type is int so that this marker stays distinct from the whole range 0 to
  // 255, 0 being a place a user may ask for.
  int Place[3] = {-1, -1, -1}; // socket, instance, mode
};

struct Options {
  explain::BoardSource Source;
  std::vector<RecordArgument> Records;
  int Defaults[3] = {0, 0, 0};
  bool AfterSwitch = false, AsJson = false, Help = false;
};

// --socket, --instance or --mode: the place of the record option before it, or the default.
void SetPlace(Options &O, const std::string &Option, const char *Text) {
  // The order 0, 1, 2 must match Place, Defaults and the PlaceOf calls in RecordsOf. The caller
  // passes only the three place options, so the last case is --mode.
  int Which = Option == "--socket" ? 0 : Option == "--instance" ? 1 : 2;
  uint8_t Number = ByteArgument(Option, Text);
  // Only the latest record option counts. After --record, --raw or --csv the number goes to
  // Defaults, even if a --csr came earlier.
  bool AfterPlaced = !O.Records.empty() &&
                     (O.Records.back().Option == "--csr" || O.Records.back().Option == "--all");
  // A repeated place is an error for one record option, whereas a repeated default replaces the
  // earlier one.
  if (AfterPlaced && O.Records.back().Place[Which] >= 0) {
    throw explain::InputError(Option + ": given twice for the same " + O.Records.back().Option);
  }
  (AfterPlaced ? O.Records.back().Place[Which] : O.Defaults[Which]) = Number;
}

Options ParseArguments(int Argc, char **Argv) {
  Options O;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Option = Argv[Index];
    // Taking a value moves Index on, so the loop does not read it again as an option. The next
    // argument is taken whatever it looks like, even if it starts with "--".
    auto Value = [&]() -> const char * {
      if (Index + 1 >= Argc) {
        throw explain::InputError(Option + ": expected a value after it");
      }
      return Argv[++Index];
    };
    // Returns before the check for records, so --help works alone. Arguments after it are not
    // read, but an error in an earlier one is thrown first.
    if (Option == "--help" || Option == "-h") {
      O.Help = true;
      return O;
    } else if (Option == "--platform") {
      O.Source.PlatformFile = Value();
    } else if (Option == "--address-map") {
      O.Source.AddressMapFile = Value();
    } else if (Option == "--socket" || Option == "--instance" || Option == "--mode") {
      SetPlace(O, Option, Value());
    } else if (Option == "--csr" || Option == "--record" || Option == "--raw" ||
               Option == "--csv") {
      O.Records.push_back({Option, Value()});
    } else if (Option == "--all") {
      O.Records.push_back({Option, ""});
    } else if (Option == "--after-switch") {
      O.AfterSwitch = true;
    } else if (Option == "--json") {
      O.AsJson = true;
    } else {
      throw explain::InputError("unknown argument \"" + Option + "\" (see --help)");
    }
  }
  if (O.Records.empty()) {
    throw explain::InputError("no record given (expected --csr, --record, --raw, --csv or --all)");
  }
  return O;
}

// Runs once parsing is complete, so a default applies to each --csr and --all that lacks its own
// place, wherever it stood. With "--csr A --raw B --socket 1", A gets socket 1. The result keeps
// command-line order, and one --csv or --all may add several records.
std::vector<explain::Record> RecordsOf(const Options &O) {
  std::vector<explain::Record> Records;
  for (const auto &A : O.Records) {
    auto PlaceOf = [&](int Which) {
      // The cast loses nothing, since both sources were filled from ByteArgument and the -1 marker
      // is replaced by the default.
      return (uint8_t)(A.Place[Which] >= 0 ? A.Place[Which] : O.Defaults[Which]);
    };
    uint8_t Socket = PlaceOf(0), Instance = PlaceOf(1), Mode = PlaceOf(2);
    if (A.Option == "--csr") {
      Records.push_back(explain::CsrRecord(A.Value, Socket, Instance, Mode, "--csr"));
    } else if (A.Option == "--record") {
      Records.push_back(explain::FieldRecord(A.Value, "--record"));
    } else if (A.Option == "--raw") {
      Records.push_back(explain::RawRecord(A.Value, "--raw"));
    } else if (A.Option == "--csv") {
      auto Rows = explain::CsvRecords(A.Value);
      Records.insert(Records.end(), Rows.begin(), Rows.end());
    } else {
      // ParseArguments stores only five option names, so what is left here is --all.
      auto Rows = explain::AllSlotRecords(Socket, Instance, Mode);
      Records.insert(Records.end(), Rows.begin(), Rows.end());
    }
  }
  return Records;
}

// Boot must hold one answer per record in the same order. After is either empty, which leaves out
// the switch keys, or just as long.
void PrintJson(const explain::Board &Board, const std::vector<explain::Record> &Records,
               const std::vector<explain::Answer> &Boot,
               const std::vector<explain::Answer> &After) {
  explain::Json Out;
  Out["sampleDefaults"] = Board.Defaults;
  Out["records"] = explain::Json::array();
  for (size_t Index = 0; Index < Records.size(); Index++) {
    explain::Json Item;
    Item["record"] = explain::RecordJson(Records[Index].Bytes);
    Item["recordAfter"] = explain::RecordJson(Boot[Index].After);
    Item["answer"] = explain::AnswerJson(Boot[Index]);
    if (!After.empty()) {
      Item["afterSwitch"] = {{"recordAfter", explain::RecordJson(After[Index].After)}};
      Item["afterSwitch"].update(explain::AnswerJson(After[Index]));
      Item["differences"] = explain::Json::array();
      for (const auto &D : explain::Differences(Boot[Index], After[Index])) {
        Item["differences"].push_back(
            {{"field", D.Field}, {"boot", D.Boot}, {"afterSwitch", D.After}});
      }
    }
    Out["records"].push_back(Item);
  }
  std::printf("%s\n", Out.dump(2).c_str());
}

// Uses the same index pairing as PrintJson, but after the switch it prints only the fields that
// differ, each with its boot value beneath.
void PrintText(const std::vector<explain::Record> &Records,
               const std::vector<explain::Answer> &Boot,
               const std::vector<explain::Answer> &After) {
  for (size_t Index = 0; Index < Records.size(); Index++) {
    std::printf("%srecord %zu: %s\n", Index == 0 ? "" : "\n", Index + 1,
                explain::DescribeRecord(Records[Index].Bytes).c_str());
    std::printf("  %-16s%s\n", "bytes", explain::BytesText(Records[Index].Bytes).c_str());
    std::fputs(explain::AnswerText(Boot[Index]).c_str(), stdout);
    if (After.empty()) {
      continue;
    }
    auto Diffs = explain::Differences(Boot[Index], After[Index]);
    if (Diffs.empty()) {
      std::printf("  %-16s%s\n", "after switch", "the same answer");
    }
    for (size_t D = 0; D < Diffs.size(); D++) {
      // The label stands on the first difference only; later rows pad the same 16 columns with
      // blanks to stay aligned.
      std::printf("  %-16s%s: %s\n", D == 0 ? "after switch" : "", Diffs[D].Field.c_str(),
                  Diffs[D].After.c_str());
      std::printf("  %-16s  at boot: %s\n", "", Diffs[D].Boot.c_str());
    }
  }
}

int Run(int Argc, char **Argv) {
  Options O = ParseArguments(Argc, Argv);
  if (O.Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Records are built before the board, so a malformed record is reported before BuildBoard is
  // called.
  std::vector<explain::Record> Records = RecordsOf(O);
  explain::Board Board = explain::BuildBoard(O.Source);
  if (!Board.Defaults.empty()) {
    std::string Note;
    for (const auto &D : Board.Defaults) {
      Note += (Note.empty() ? "" : ", ") + D;
    }
    // Goes to stderr so that stdout holds nothing but the JSON document under --json.
    std::fprintf(stderr, "register-explain: note: sample board values for %s\n", Note.c_str());
  }
  std::vector<explain::Answer> Boot, After;
  for (const auto &R : Records) {
    Boot.push_back(explain::Translate(Board, R));
  }
  if (O.AfterSwitch) {
    // The switch acts on the same Board object, so the boot answers have to be complete before
    // this call. Translating afterwards would leave nothing to compare against.
    explain::SwitchToRuntime(Board);
    for (const auto &R : Records) {
      After.push_back(explain::Translate(Board, R));
    }
  }
  if (O.AsJson) {
    PrintJson(Board, Records, Boot, After);
  } else {
    PrintText(Records, Boot, After);
  }
  return 0;
}

} // namespace

// Exit status is 0 for success or --help, 2 for bad input and 1 for any other standard exception.
int main(int Argc, char **Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const explain::InputError &Error) {
    // Pushes out text still buffered on stdout, so that it comes ahead of the error when both
    // streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "register-explain: %s\n", Error.what());
    return 2;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "register-explain: internal error: %s\n", Error.what());
    return 1;
  }
}
