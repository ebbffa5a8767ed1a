// register-explain: what the register engine makes of a register on a described board.
// The options, run modes and exit statuses are in kHelp and docs/register-explain.md.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Explainer.h"

namespace {

// The help names the address types by number (--record, and the types --address sweeps).
static_assert(AddressTypeMaximum == 6, "kHelp names the address types 0 to 5: a new type's "
                                       "number goes into --record and, when --address sweeps "
                                       "its records, into --address");
// Written out unchanged by --help. The exit statuses and the allowed combinations it lists are
// carried out by main, Run and ParseArguments, so a change there needs a matching change here.
const char kHelp[] =
    "usage: register-explain [--platform FILE.json] [--address-map FILE] [--sample-defaults]\n"
    "                        [--socket N] [--instance N] [--mode N]\n"
    "                        (--csr FIELDS | --record FIELDS | --raw BYTES | --csv FILE | "
    "--all)...\n"
    "                        [--after-switch] [--json]\n"
    "       register-explain [board options] --address ADDR [--socket S] [--json]\n"
    "       register-explain --diff A.json B.json [--instance N] [--mode N] [--json]\n"
    "\n"
    "Translates register records through the driver's own routine tables on a described\n"
    "board and says what the engine did: route, status, flat address, where each part of it\n"
    "came from, the memory accesses and the identification answers used.\n"
    "\n"
    "The board:\n"
    "  --platform FILE.json   a platform description (AddressMap, Processor, Sockets,\n"
    "                         SocketPresentMask, RegisterIndex, ConfigSpace, Memory, PcdToken22)\n"
    "  --address-map FILE     a raw ADDRESS_MAP_DATA image (at least 1769 bytes), laid down\n"
    "                         before the description's AddressMap fields\n"
    "  --sample-defaults      answer from the built-in sample board's values where the\n"
    "                         description gives none, naming each one used; without it such a\n"
    "                         record is not answered. Without --platform and --address-map the\n"
    "                         whole board is the built-in sample board.\n"
    "Records (translated in the order given; options may be repeated):\n"
    "  --csr box=B,block=K[,offset=O][,width=W][,indexed=1]\n"
    "                         a CSR register (address type 2); box 0-56, block 0-7\n"
    "  --socket N, --instance N, --mode N\n"
    "                         bytes 5, 4 and 6 of the --csr or --all before them; before the\n"
    "                         first one, of every one that sets none (0 to 255, default 0)\n"
    "  --record type=T,...    a record of any type by its fields (types 0 to 5)\n"
    "  --raw \"B0 ... B11\"     the twelve bytes of a REGISTER_ADDRESS in hexadecimal\n"
    "  --csv FILE             one record per row; the first row names the columns\n"
    "  --all                  every filled slot of the box handler table, offset 0, 32-bit\n"
    "From an address back (instead of records):\n"
    "  --address ADDR         every record the engine translates that lands on ADDR or on\n"
    "                         the 4 KiB page that holds it, with its offset: every box and\n"
    "                         block for every socket, instance and mode, and the records of\n"
    "                         types 0, 1, 3, 4 and 5 whose fields reach it; --socket S sweeps\n"
    "                         socket S alone\n"
    "Two boards side by side (instead of records):\n"
    "  --diff A.json B.json   every socket's --all (at --instance and --mode) on both\n"
    "                         descriptions: the description values that differ, and each\n"
    "                         record whose answer, accesses or provenance differs, with the\n"
    "                         differing values it rests on\n"
    "Output:\n"
    "  --after-switch         translate the same records again after ExitBootServices and\n"
    "                         SetVirtualAddressMap, and show what differs\n"
    "  --json                 one JSON object instead of the readable text\n"
    "  --help, -h             this text\n"
    "\n"
    "Exit status: 0 every record answered (a record the engine refuses is an answer);\n"
    "3 some record not answered: its answer needs values the description does not give\n"
    "(see --sample-defaults); 2 bad input (one line on standard error names the file, field\n"
    "or argument and what was expected; nothing on standard output); 1 the board could not\n"
    "be built.\n"
    "\n"
    "See docs/register-explain.md.\n";

// A number argument from 0 to Max, decimal or 0x-prefixed.
uint64_t NumberArgument(const std::string &Option, const char *Text, uint64_t Max,
                        const std::string &Expected) {
  std::string Value = Text;
  size_t Used = 0;
  uint64_t Number = 0;
  try {
    // Base 0 lets the prefix choose the base. Used receives the number of characters read, so
    // "12x" stops at 2 of 3 and is rejected below. Text that is no number or does not fit 64 bits
    // throws, and Used is then set to 0.
    Number = std::stoull(Value, &Used, 0);
  } catch (const std::exception &) {
    Used = 0;
  }
  // The empty test is needed because an empty text has Used equal to its size, both 0. The sign
  // test is needed because stoull accepts a minus and wraps: "-1" would otherwise be the largest
  // 64-bit number.
  if (Value.empty() || Used != Value.size() || Value[0] == '-' || Value[0] == '+' || Number > Max) {
    throw explain::InputError(Option + ": expected " + Expected + ", got \"" + Value + "\"");
  }
  return Number;
}

// The limit of 255 is checked before the cast, so no number is cut off silently.
uint8_t ByteArgument(const std::string &Option, const char *Text) {
  return (uint8_t)NumberArgument(Option, Text, 255, "a number from 0 to 255");
}

// The limit is the largest 64-bit value, so a too large address is caught by stoull's own range
// error and not by the comparison with Max.
uint64_t AddressArgument(const std::string &Option, const char *Text) {
  return NumberArgument(Option, Text, ~0ULL, "an address from 0 to 0xFFFFFFFFFFFFFFFF");
}

// A record option; --socket, --instance and --mode after a --csr or --all set its place,
// given before the first of them they set the place of every one that sets none.
struct RecordArgument {
  // Option keeps the option as typed; SetPlace and RecordsOf decide by this text what the argument
  // is.
  std::string Option;
  std::string Value;
  // -1 means not set and cannot clash with a real number, since ByteArgument gives 0 to 255.
  // RecordsOf replaces it with the default.
  int Place[3] = {-1, -1, -1}; // socket, instance, mode
};

// What the command line asked for, before any file is read or record built. Which of Records,
// Address and Diff is filled selects the run mode, and ParseArguments ensures that exactly one is,
// unless help was asked for.
struct Options {
  explain::BoardSource Source;
  std::vector<RecordArgument> Records;
  // Socket, instance and mode in the same order as RecordArgument::Place, so that one index serves
  // both arrays.
  int Defaults[3] = {0, 0, 0};
  bool AfterSwitch = false, AsJson = false, Help = false, SampleDefaults = false;
  // Needed beside Defaults[0] because an explicit "--socket 0" and no --socket at all leave the
  // same 0 there, while a sweep treats them differently.
  bool SocketGiven = false;
  // Optional because 0 is a valid address and could not stand for "not given".
  std::optional<uint64_t> Address; // --address: the sweep from an address back
  std::vector<std::string> Diff;   // --diff A.json B.json
};

// --socket, --instance or --mode: the place of the record option before it, or the default.
void SetPlace(Options &O, const std::string &Option, const char *Text) {
  // Maps the option to its index in Place and Defaults. The caller passes only the three names, so
  // whatever is left is --mode.
  int Which = Option == "--socket" ? 0 : Option == "--instance" ? 1 : 2;
  uint8_t Number = ByteArgument(Option, Text);
  // Only the last record option counts. In "--csr X --socket 1 --csr Y --socket 2" X gets socket 1
  // and Y socket 2. When the last one is a --record, --raw or --csv, which take no place, the
  // number goes to the defaults.
  bool AfterPlaced = !O.Records.empty() &&
                     (O.Records.back().Option == "--csr" || O.Records.back().Option == "--all");
  // A second value for the same --csr or --all is an error, while a repeated default simply
  // replaces the earlier one.
  if (AfterPlaced && O.Records.back().Place[Which] >= 0) {
    throw explain::InputError(Option + ": given twice for the same " + O.Records.back().Option);
  }
  (AfterPlaced ? O.Records.back().Place[Which] : O.Defaults[Which]) = Number;
}

// Reads the arguments from left to right and then checks the combinations, which has to wait until
// all are known because options may come in any order. Errors leave as InputError, which main
// turns into exit status 2.
Options ParseArguments(int Argc, char **Argv) {
  Options O;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Option = Argv[Index];
    // Takes the next argument and moves Index past it, so the loop does not read a value as an
    // option. A value is taken as it stands, even when it begins with dashes.
    auto Value = [&]() -> const char * {
      if (Index + 1 >= Argc) {
        throw explain::InputError(Option + ": expected a value after it");
      }
      return Argv[++Index];
    };
    if (Option == "--help" || Option == "-h") {
      // Returns at once, so arguments after --help are not looked at and the checks for a missing
      // record do not apply.
      O.Help = true;
      return O;
    } else if (Option == "--platform") {
      O.Source.PlatformFile = Value();
    } else if (Option == "--address-map") {
      O.Source.AddressMapFile = Value();
    } else if (Option == "--socket" || Option == "--instance" || Option == "--mode") {
      // Set for every --socket, also one that belongs to a --csr. That does no harm, because the
      // flag is used only with --address and --diff, and neither accepts records.
      O.SocketGiven = O.SocketGiven || Option == "--socket";
      SetPlace(O, Option, Value());
    } else if (Option == "--address") {
      O.Address = AddressArgument(Option, Value());
    } else if (Option == "--diff") {
      // Elements of a braced list are evaluated from left to right, so the first file is board A
      // and the second board B.
      O.Diff = {Value(), Value()};
    } else if (Option == "--csr" || Option == "--record" || Option == "--raw" ||
               Option == "--csv") {
      O.Records.push_back({Option, Value()});
    } else if (Option == "--all") {
      O.Records.push_back({Option, ""});
    } else if (Option == "--after-switch") {
      O.AfterSwitch = true;
    } else if (Option == "--json") {
      O.AsJson = true;
    } else if (Option == "--sample-defaults") {
      O.SampleDefaults = true;
    } else {
      throw explain::InputError("unknown argument \"" + Option + "\" (see --help)");
    }
  }
  // The comparison brings its own two descriptions and covers every socket, so options that choose
  // a board, a socket or records are refused. --instance, --mode, --sample-defaults and --json
  // remain allowed.
  if (!O.Diff.empty() && (!O.Records.empty() || O.AfterSwitch || O.Address || O.SocketGiven ||
                          !O.Source.PlatformFile.empty() || !O.Source.AddressMapFile.empty())) {
    throw explain::InputError("--diff: compares every socket's --all on its two descriptions by "
                              "itself (no --platform, --address-map, --socket, records, "
                              "--address or --after-switch with it)");
  }
  // Because records are excluded here, a --socket given with --address always ends up in
  // Defaults[0], where Run looks for it.
  if (O.Address && (!O.Records.empty() || O.AfterSwitch)) {
    throw explain::InputError("--address: sweeps the board by itself (no --csr, --record, --raw, "
                              "--csv, --all or --after-switch with it)");
  }
  if (O.Records.empty() && !O.Address && O.Diff.empty()) {
    throw explain::InputError("no record given (expected --csr, --record, --raw, --csv or --all)");
  }
  return O;
}

// Builds the records in command line order, which is also the order of translation. One argument
// can give many records: --csv and --all append all of theirs at this point in the list.
std::vector<explain::Record> RecordsOf(const Options &O) {
  std::vector<explain::Record> Records;
  for (const auto &A : O.Records) {
    // The default is looked up only now, after the whole command line was read, so it is the final
    // one. The cast loses nothing, since both sources hold numbers from 0 to 255.
    auto PlaceOf = [&](int Which) {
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
      // What remains is --all, the only other option ParseArguments stores as a record.
      auto Rows = explain::AllSlotRecords(Socket, Instance, Mode);
      Records.insert(Records.end(), Rows.begin(), Rows.end());
    }
  }
  return Records;
}

// Does the work in an order that reports bad input early: arguments and record files are read
// before a board is built or a result printed. The return value is the exit status.
int Run(int Argc, char **Argv) {
  Options O = ParseArguments(Argc, Argv);
  if (O.Help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<explain::Record> Records = RecordsOf(O);
  // The limit holds for a sweep only; for records any byte is accepted as a socket, so that the
  // engine's answer to it can be shown.
  if (O.Address && O.SocketGiven && O.Defaults[0] >= MAX_SOCKETS) {
    throw explain::InputError("--socket: expected a socket from 0 to 3 with --address, got " +
                              std::to_string(O.Defaults[0]));
  }
  // Handled before BuildBoard, because DiffBoards takes the two descriptions itself and O.Source
  // is empty in this mode. The file names are filled in here for PrintDiff.
  if (!O.Diff.empty()) {
    explain::BoardDiff D = explain::DiffBoards(O.Diff[0], O.Diff[1], (uint8_t)O.Defaults[1],
                                               (uint8_t)O.Defaults[2], O.SampleDefaults);
    D.FileA = O.Diff[0];
    D.FileB = O.Diff[1];
    explain::PrintDiff(D, O.AsJson);
    return 0;
  }
  explain::Board Board = explain::BuildBoard(O.Source);
  if (!Board.Defaults.empty()) {
    std::string Note;
    for (const auto &D : Board.Defaults) {
      Note += (Note.empty() ? "" : ", ") + D;
    }
    // The note goes to standard error so that standard output holds nothing but the result, which
    // matters when it is read as JSON.
    std::fprintf(stderr, "register-explain: note: sample board values for %s\n", Note.c_str());
  }
  if (O.Address) {
    // -1 asks for every socket, which SummaryLine and the JSON output recognise by its sign.
    explain::AddressSweep Sweep = explain::SweepAddress(
        Board, *O.Address, O.SocketGiven ? O.Defaults[0] : -1, O.SampleDefaults);
    explain::PrintSweep(Board, Sweep, O.AsJson, O.SampleDefaults);
    return 0;
  }
  explain::RunResult Result = explain::RunRecords(Board, Records, O.AfterSwitch, O.SampleDefaults);
  explain::PrintRun(Board, Records, Result, O.AsJson, O.SampleDefaults);
  // The answers are printed first in either case, so status 3 comes with complete output. One
  // refused record, at boot or after the switch, is enough for it.
  return Result.Refused() ? 3 : 0;
}

} // namespace

// Turns exceptions into exit statuses: InputError into 2, any other standard exception into 1.
// Handlers are tried in order, so the special one has to stand before the general one.
int main(int Argc, char **Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const explain::InputError &Error) {
    // Pushes out buffered output first, so that anything already printed appears before the error
    // line when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "register-explain: %s\n", Error.what());
    return 2;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "register-explain: internal error: %s\n", Error.what());
    return 1;
  }
}
