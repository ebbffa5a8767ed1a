// What the explainer's own files share and the tests need not see: the handler names of
// the driver's lists, a handler call run again under a guard, the decoding of an answer,
// the refusal reasons and the parts of an address.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "../../register_access/BoxHandlersInternal.h"
#include "Explainer.h"
#include "Probe.h"

namespace explain {

// ---- The description (Board.cpp, SampleValues.cpp) ------------------------------------

// A field of ADDRESS_MAP_DATA as the description names it.
struct MapField {
  const char *Name;
  size_t Offset;
  size_t Element; // bytes of one number
  size_t Sockets; // outer dimension (1 for a scalar)
  size_t Count;   // inner dimension (1 for a scalar or a per-socket number)
  bool PerSocket;
};
// Every field the engine reads, in layout order.
std::span<const MapField> MapFields();
// The size of the register index interface a board holds (room for any reference).
size_t RegisterIndexInterfaceSize();

// The values of the board the description does not give (every one when it gives no
// AddressMap and there is no image; the sockets an array leaves out; ...), noted on B.
void NoteSampleValues(const Json *Description, bool Image, Board &B);

// Every value of a board the engine reads, by the name the description gives it (each
// element of the address map, the die data of every socket, the present mask, PCD token
// 22, the processor's CPUID signature and MSRs), and its value on the board as printed.
std::vector<SampleValue> EveryBoardValue();
std::string SampleValueText(Board &B, const SampleValue &S);

// What a translation did: to tell whether a changed value changed it.
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Flat = 0;
  REGISTER_ADDRESS After{};
  std::vector<host::MmioAccess> Accesses;
};
bool SameOutcome(const Outcome &A, const Outcome &B);
// The record translated aside after Change (made under the guard, which keeps the whole
// address map, and with the device words put back), everything put back after.
Outcome TrialWith(Board &B, const REGISTER_ADDRESS &R,
                  const std::function<void(ProbeGuard &)> &Change);

// Changes one sample value for a probe, kept by Guard (Pattern 0: every bit flipped, 1:
// the low bit of each byte): an address-map value in Map when Map is given, else where the
// engine reads it. The processor is changed through its identification record when it has
// one (another type code, another revision code), else through its CPUID signature.
void ChangeSample(Board &B, ProbeGuard &Guard, const SampleValue &S, int Pattern,
                  ADDRESS_MAP_DATA *Map);

// ---- Names from the driver's own lists (Names.cpp) ------------------------------------

enum class Family { Bus, BarReading, Bar, Sideband };

struct NamedHandler {
  BOX_HANDLER Handler;
  const char *Name;
  Family Kind;
};

const NamedHandler *FindHandler(BOX_HANDLER Handler);
const char *FamilyName(Family Kind);
const char *WidthName(uint32_t Width);

// ---- Why no register (Refusal.cpp) -----------------------------------------------------

// A record's fields the engine refused before any handler ran, in the words of the answer.
std::string PastSockets(unsigned Socket);
std::string BarRecordRefusal(unsigned Socket, unsigned Bar);
// Why the CSR core refused the word: Given as the record came, Rec after the index table.
std::string CsrRefusal(const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &Rec);

// Runs the handler's decision again with other inputs or identification answers, under
// a guard. For the sideband window the decision is the port (the port map never touches
// the window).
struct HandlerProbe {
  host::FirmwareModel *Fw;
  HandlerCall Call;

  uint64_t Run(uint8_t AtInstance, uint8_t AtMode) const;
  uint64_t Run() const {
    return Run(Call.Instance, Call.Mode);
  }
  bool Gives(uint64_t Result) const {
    return Call.Sideband ? Result != SIDEBAND_PORT_NONE : Result != 0;
  }
};

struct Dependency {
  std::string Answer; // "die category 3 of socket 0"
  bool GivesRegister; // some other answer would give a register where this gives none
};

// Which identification answers the handler's result depends on.
std::vector<Dependency> IdentificationDependencies(const HandlerProbe &P, uint64_t Baseline);
// Why a handler that returned 0 gave no register, where its inputs make it plain.
// Reads: the memory reads of the translation.
std::string RefusingGuard(const HandlerProbe &P, Family Kind,
                          const std::vector<Dependency> &Dependencies,
                          const std::vector<host::MmioAccess> &Reads);
// "0 to 3, 160 to 173", "5".
std::string RangesText(const std::vector<unsigned> &Values);

// ---- Decoding (Decode.cpp) --------------------------------------------------------------

struct Decoding {
  std::string Text;
  Json Fields = Json::object();
  std::vector<AddressPart> Parts;
};

// What the engine ORs into a configuration address, bits 0 to 27 of it.
struct ConfigParts {
  unsigned Bus, Device, Function, Offset;
};
ConfigParts PartsOf(uint64_t Bits);
// "bus 0x90, device 8, function 1, offset 0x094"
std::string ConfigText(const ConfigParts &C);

// A configuration address composed by OR from a segment base: the parts as the engine
// composed them, where the address itself lands when that is elsewhere, and notes.
Decoding ComposedConfig(uint32_t Base, const ConfigParts &Composed, uint64_t Flat,
                        const std::string &Where, const std::string &Notes);
Decoding MemoryAddress(uint64_t Flat, const std::string &Why);
// A CSR answer of a named handler, from marked runs of the handler.
Decoding DecodeCsr(host::FirmwareModel &Fw, const HandlerCall &C, Family Kind, uint64_t Flat,
                   const std::vector<host::MmioAccess> &Reads, const Board &B);
void NoRegister(Answer &A, const std::string &Reason);
void SetDecoding(Answer &A, const Decoding &D);

// ---- The parts of an address and the bits of the input (Provenance.cpp) --------------

// A bus number field of the address map: BusNumber[s][j], UncoreBus[s], SocketBusBase[s].
struct BusField {
  std::string Name;
  size_t Offset; // in ADDRESS_MAP_DATA
};
const std::vector<BusField> &BusFields();

// The bus field a bus came from, found by flipping each bus field of Map in turn (and
// putting it back): BusOf gives the bus the engine chooses on Map as it stands.
struct BusSource {
  std::string Field; // empty when no field moves the bus
  uint8_t FieldValue = 0;
};
BusSource FindBusSource(ADDRESS_MAP_DATA &Map, const std::function<unsigned()> &BusOf);
// The part of a bus with its source: "bus 0xC1 BusNumber[1][8] + 1".
AddressPart BusPart(unsigned Bus, const BusSource &Source);

AddressPart ValuePart(const char *Role, const char *Label, uint64_t Value, int Digits,
                      const std::string &Field = "", bool Added = false);
AddressPart DecimalPart(const char *Role, const char *Label, uint64_t Value, int Digits);

// "bit 12", "bits 12 to 15", "bits 2, 12 to 15".
std::string BitsText(uint64_t Mask);
// The offset bits whose flip moves the handler's result with every base of the map 0.
uint32_t OffsetBitsPlaced(host::FirmwareModel &Fw, const HandlerCall &C);
// The offset bits of a CSR word the handler does not use, and those ORed over a bit the
// rest of the address has already, found by flipping each set bit of the offset.
std::vector<std::string> CsrOffsetBits(host::FirmwareModel &Fw, const HandlerCall &C, uint64_t Flat,
                                       const std::string &HandlerName);

// ---- What a translation did (Accesses.cpp) -----------------------------------------------

// Where the model's logs stood before a translation.
struct Trace {
  size_t Mmio, Port, Msr, Faults;
  uint64_t Cpuid;
};
Trace Mark(host::FirmwareModel &Fw);
// The memory and port accesses since Before, each with where a value read came from;
// the engine's writes become the source of later reads of those words.
void RecordAccesses(Board &B, const Trace &Before, Answer &A);
// The CPUID and MSR reads since Before.
void RecordIdentificationReads(host::FirmwareModel &Fw, const Trace &Before, Answer &A);
// The memory reads since Before, in order.
std::vector<host::MmioAccess> ReadsSince(host::FirmwareModel &Fw, const Trace &Before);

// ---- Output shared by the run modes (Output.cpp) ---------------------------------------

// A label and its lines as the readable output indents them ("  route           ...").
std::string LabelLines(const char *Label, const std::vector<std::string> &Items, const char *Empty);
// The first line: what the board is, and what happens to values it does not give.
std::string BoardLine(const Board &B, bool SampleDefaults);
Json BoardJson(const Board &B, bool SampleDefaults);
// The sample values an answer uses, as one list ("BusNumber[2][0] 0x90, ...").
std::string SampleValueList(const SampleCheck &C);
// Numbers as ranges of consecutive ones, [{"first": "0x00", "last": "0x03"}, ...].
Json RangesJson(std::vector<uint64_t> Values, int Digits);
// One record's warnings and answer (or refusal), as text lines and as JSON members.
std::string PhaseText(const RecordAnswer &R);
void PhaseJson(const RecordAnswer &R, Json &Into);

} // namespace explain
