// The register explainer: a model board built from a platform description, the
// driver loaded on it, and records translated through the driver's exported routine
// tables, with what the engine did on the way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../host/FirmwareModel.h"
#include "../../firmware/StatusName.h"
#include "../../register_access/BoxHandlers.h"

namespace explain {

using Json = nlohmann::ordered_json;

// A number in hexadecimal, 0x-prefixed, upper case, at least Digits digits. The one
// formatter of the tool.
std::string Hex(uint64_t Value, int Digits = 0);

// Bad input: the message names the file, field or argument and what was expected.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- The board -----------------------------------------------------------------------

struct BoardSource {
  std::string PlatformFile;   // --platform, JSON description
  std::string AddressMapFile; // --address-map, raw ADDRESS_MAP_DATA image
};

// A value of the board that the description does not give: the built-in sample board's,
// by the name the description would give it ("SegmentMmcfgBase[2]", "BusNumber[2][0]",
// "Sockets[3].DieCategory", "SocketPresentMask", "PcdToken22", "Processor.Cpuid1Eax") and
// where the engine finds it.
struct SampleValue {
  enum class Place { Map, Region2, Token, Processor, Msr, Index };
  std::string Field;
  Place Where = Place::Map;
  size_t Offset = 0, Size = 0; // bytes of the address map or of Region2; the MSR number
  uint64_t Original = 0;       // its value when the board was built (map values)
};

// The sample board of the host model with the description applied, the driver loaded.
// Defaults lists what kept the sample board's values (by section and field), Samples each
// such value the engine reads; WholeSample: no description at all, the sample board as it
// is. WordSource says, for each 32-bit word of device memory whose value did not come from
// the fill (4-aligned address), where it came from: the description's entry, or a write
// of the engine.
struct Board {
  std::unique_ptr<host::FirmwareModel> Model;
  std::vector<std::string> Defaults;
  std::vector<SampleValue> Samples;
  bool WholeSample = false;
  std::string Text; // what the board was built from, for the first line of the output
  std::map<uint64_t, std::string> WordSource;
};
Board BuildBoard(const BoardSource &Source);

// The sample values one record's translation would depend on, each with its value, and
// what to warn of (a socket the board does not have present): the record is translated
// under guards that put back all it changes, then again with each sample value changed.
struct SampleUse {
  std::string Field, Value;
};
struct SampleCheck {
  std::vector<SampleUse> Used;
  std::vector<std::string> Warnings;
};
SampleCheck CheckSamples(Board &B, const REGISTER_ADDRESS &R);
// A record's translation leaves the sample values it writes (the sideband window's port)
// no longer the sample board's: they are dropped from B.Samples.
void ForgetWrittenSamples(Board &B);

// ---- Records -------------------------------------------------------------------------

struct Record {
  REGISTER_ADDRESS Bytes{};
};

// Record forms; Where names the argument or file position for messages.
Record CsrRecord(const std::string &Fields, uint8_t Socket, uint8_t Instance, uint8_t Mode,
                 const std::string &Where);
Record FieldRecord(const std::string &Fields, const std::string &Where);
Record RawRecord(const std::string &Bytes, const std::string &Where);
std::vector<Record> CsvRecords(const std::string &File);
// Every filled slot of the box handler table, offset 0, 32-bit.
std::vector<Record> AllSlotRecords(uint8_t Socket, uint8_t Instance, uint8_t Mode);

// ---- Answers -------------------------------------------------------------------------

// One part of a flat address and where it came from. The parts of an answer, joined by
// OR (or +, where the engine adds), give its flat address: "0x70000000 SegmentMmcfgBase[1]
// | bus 0xC0 BusNumber[1][8] | dev 2 | fn 0 | 0x094".
struct AddressPart {
  std::string Role;  // base, bus, device, function, offset, segment, handler, ...
  std::string Label; // before the value in the picture ("bus", "dev"), or empty
  uint64_t Value = 0;
  int Digits = 1;       // hexadecimal digits of the part's width
  bool Decimal = false; // said in decimal in the text (device and function numbers)
  std::string Field;    // the description field (or record field) it came from
  std::string Note;     // how it follows from the field: "+ 1"
  bool Added = false;   // added to the parts before it rather than ORed
};

struct Answer {
  REGISTER_ADDRESS After{}; // the record as the translation left it
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Flat = 0;
  Json Route;            // routine, and for CSR box, block and handler
  std::string RouteText; //
  Json Decoded;          // the address decoded, or why there is no register
  std::string DecodedText;
  std::vector<std::string> Accesses; // memory and port accesses, in order
  Json AccessesJson = Json::array();
  std::vector<std::string> Identification; // identification answers used
  std::string Reference;                   // indexed reference resolved, or empty
  std::vector<AddressPart> Parts;          // the composition of the flat address
  std::vector<std::string> InputBits;      // bits of the record the address does not carry
  // Other records of the run that give the same flat address (numbered from 1); through
  // the sideband window with another port the same address is another register.
  struct Alias {
    size_t Record;
    bool SameRegister;
  };
  std::vector<Alias> Aliases;
};

Answer Translate(Board &B, const Record &R);

// Switches the board to runtime: ExitBootServices, then SetVirtualAddressMap with the
// model's runtime data moved to a non-identity virtual address.
void SwitchToRuntime(Board &B);

// ---- Runs ------------------------------------------------------------------------------

// A record of a run: the sample values its translation would need and the warnings it
// brings, and its answer unless it was refused for the sample values (without
// --sample-defaults a record is not translated when its answer needs one).
struct RecordAnswer {
  SampleCheck Check;
  bool Refused = false;
  Answer A;
};
RecordAnswer AnswerRecord(Board &B, const Record &R, bool SampleDefaults);
// Each answer's aliases among the answers of one phase of a run.
void MarkAliases(std::vector<RecordAnswer> &Answers);

struct RunResult {
  std::vector<RecordAnswer> Boot, After; // After: with --after-switch
  bool Refused() const;
};
RunResult RunRecords(Board &B, const std::vector<Record> &Records, bool AfterSwitch,
                     bool SampleDefaults);
// A run printed: the board's line first, then each record's answer, as text or JSON.
void PrintRun(const Board &B, const std::vector<Record> &Records, const RunResult &Run, bool AsJson,
              bool SampleDefaults);

// ---- From an address back ------------------------------------------------------------

// Records the sweep found that land on an address, or only on the 4 KiB page that holds
// it: one box and block (or one address type) and socket, and the inputs that behave
// alike there (instances and modes, segments, bus selectors), with the offsets that give
// the address (or land on its page). Representative: the first of them, at the first
// offset. Window: through the sideband window, where each is the register of the port the
// window is routed to.
struct AddressHit {
  Record Representative;
  std::string Kind; // "csr", "type 0", ...
  bool Exact = false, Window = false;
  std::string FamilyText;
  Json Family = Json::array();
  std::vector<uint32_t> Offsets;
  int OffsetDigits = 4;
  std::string Note;
  RecordAnswer Answer; // the representative translated aside
};
struct AddressSweep {
  uint64_t Address = 0;
  int Socket = -1; // -1: every socket
  std::vector<AddressHit> Hits;
  std::vector<std::string> Notes;
};
// Every record the engine translates that lands on Address or its page: every filled slot
// of the box table for every socket (or Socket), instance and mode, and the records of
// types 0, 1, 3, 4 and 5 whose fields reach it.
AddressSweep SweepAddress(Board &B, uint64_t Address, int Socket, bool SampleDefaults);
void PrintSweep(const Board &B, const AddressSweep &S, bool AsJson, bool SampleDefaults);

// ---- Two boards side by side ----------------------------------------------------------

// The parts of two answers of one record that differ (after the switch against boot, or
// on two boards).
struct Difference {
  std::string Field, Boot, After;
};

// Every socket's --all answered on two descriptions: the description values that differ,
// and each record whose answer differs, with what differs and the differing values it
// rests on.
struct ChangedValue {
  std::string Field, InA, InB;
};
struct DiffRecord {
  size_t Number; // in the order of the records, from 1
  Record R;
  RecordAnswer A, B;
  std::vector<Difference> Differences; // Boot: on A, After: on B
  std::vector<std::string> Fields;
};
struct BoardDiff {
  std::string FileA, FileB, TextA, TextB;
  std::vector<std::string> DefaultsA, DefaultsB;
  std::vector<ChangedValue> Changed;
  std::vector<Record> Records;
  std::vector<DiffRecord> Differing;
};
BoardDiff DiffBoards(const std::string &FileA, const std::string &FileB, uint8_t Instance,
                     uint8_t Mode, bool SampleDefaults);
void PrintDiff(const BoardDiff &D, bool AsJson);

// ---- Output --------------------------------------------------------------------------

// The parts of an address as one bit-field line.
std::string CompositionText(const std::vector<AddressPart> &Parts);

std::string DescribeRecord(const REGISTER_ADDRESS &R);
Json RecordJson(const REGISTER_ADDRESS &R);
// The twelve bytes of a record in hexadecimal, separated by spaces.
std::string BytesText(const REGISTER_ADDRESS &R);
Json AnswerJson(const Answer &A);
std::string AnswerText(const Answer &A);
std::vector<Difference> Differences(const Answer &Boot, const Answer &After);

// Name of a box handler from the driver's handler lists, nullptr if it is none of them.
const char *HandlerName(BOX_HANDLER Handler);
// A record's address type as the enumeration, for a switch that names every type and has
// no default, so that the compiler stops a new type without its case; AddressTypeMaximum
// for a type byte past the types.
inline REGISTER_ADDRESS_TYPE AddressTypeOf(uint32_t Type) {
  return Type < AddressTypeMaximum ? (REGISTER_ADDRESS_TYPE)Type : AddressTypeMaximum;
}

// Name of a routine-table entry, nullptr if it is none of the engine's routines.
const char *RoutineName(const void *Routine);
// The routine entry 2 of the translation table hands a record of the type to, as
// REGISTER_ADDRESS_TYPES gives it; nullptr for a type past the list.
const void *Entry2RoutineOf(uint32_t Type);

} // namespace explain
