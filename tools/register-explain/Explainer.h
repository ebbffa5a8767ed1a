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

// The sample board of the host model with the description applied, the driver loaded.
// Defaults lists what kept the sample board's values. WordSource says, for each 32-bit
// word of device memory whose value did not come from the fill (4-aligned address),
// where it came from: the description's entry, or a write of the engine.
struct Board {
  std::unique_ptr<host::FirmwareModel> Model;
  std::vector<std::string> Defaults;
  std::map<uint64_t, std::string> WordSource;
};
Board BuildBoard(const BoardSource &Source);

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
};

Answer Translate(Board &B, const Record &R);

// Switches the board to runtime: ExitBootServices, then SetVirtualAddressMap with the
// model's runtime data moved to a non-identity virtual address.
void SwitchToRuntime(Board &B);

// ---- Output --------------------------------------------------------------------------

// The parts of an address as one bit-field line.
std::string CompositionText(const std::vector<AddressPart> &Parts);

std::string DescribeRecord(const REGISTER_ADDRESS &R);
Json RecordJson(const REGISTER_ADDRESS &R);
// The twelve bytes of a record in hexadecimal, separated by spaces.
std::string BytesText(const REGISTER_ADDRESS &R);
Json AnswerJson(const Answer &A);
std::string AnswerText(const Answer &A);
// The parts of an answer after the switch that differ from the answer at boot.
struct Difference {
  std::string Field, Boot, After;
};
std::vector<Difference> Differences(const Answer &Boot, const Answer &After);

// Name of a box handler from the driver's handler lists, nullptr if it is none of them.
const char *HandlerName(BOX_HANDLER Handler);
// Name of a routine-table entry, nullptr if it is none of the engine's routines.
const char *RoutineName(const void *Routine);

} // namespace explain
