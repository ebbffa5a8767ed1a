// Random boards for the explainer's tests, and the engine on a board of the test's own
// built from the same description: what the differential, reverse-lookup and two-board
// tests share. Nothing of the explainer's decoding is used here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../tools/register-explain/Explainer.h"

namespace explain_test {

using explain::Json;

uint64_t EnvNumber(const char *Name, uint64_t Default);

uint64_t HexOf(const Json &Value);

// The readable output, record by record: each label's lines.
using TextBlock = std::map<std::string, std::vector<std::string>>;

std::vector<TextBlock> ParseText(const std::string &Text);

// ---- Random boards --------------------------------------------------------------------

struct Generator {
  std::mt19937_64 Rng;
  explicit Generator(uint64_t Seed) : Rng(Seed) {}
  uint64_t Below(uint64_t N) {
    return std::uniform_int_distribution<uint64_t>(0, N - 1)(Rng);
  }
  bool Chance(unsigned Percent) {
    return Below(100) < Percent;
  }
  uint32_t Word() {
    return (uint32_t)Rng();
  }
  template <typename T> T Of(std::initializer_list<T> Items) {
    return *(Items.begin() + Below(Items.size()));
  }
};

// A 32-bit base: aligned as a board would have it, or not, or close to 4 GiB.
uint32_t RandomBase(Generator &G);

struct IndexTable {
  unsigned Slot;
  size_t Entries;
};

struct BoardPlan {
  Json Description;
  std::vector<IndexTable> Tables;
  std::vector<std::pair<uint32_t, uint32_t>> FilledSlots; // box, block
};

Json RandomAddressMap(Generator &G);

Json RandomSockets(Generator &G);

BoardPlan RandomBoard(Generator &G);

REGISTER_ADDRESS RandomCsr(Generator &G, const BoardPlan &Plan);

REGISTER_ADDRESS RandomRecord(Generator &G, const BoardPlan &Plan);

bool IsBarReader(const REGISTER_ADDRESS &R);

// BAR words of every kind where the engine reads them on this board: a board without
// them is built, the BAR-reading records translated, and each word it reads from no
// device is given a value in the description's Memory.
void PlaceBarWords(Generator &G, BoardPlan &Plan, const std::vector<REGISTER_ADDRESS> &Records,
                   const std::string &File);

std::string RecordBytes(const REGISTER_ADDRESS &R);

class EngineBoard {
public:
  EngineBoard(const std::string &File, const std::map<uint64_t, size_t> &Memory)
      : B(explain::BuildBoard({File, ""})), Map(GetAddressMap()), Described(Memory) {}

  uint64_t Translate(const REGISTER_ADDRESS &Given, REGISTER_ADDRESS *After = nullptr,
                     EFI_STATUS *Status = nullptr) {
    REGISTER_ADDRESS Copy = Given;
    uint64_t Flat = 0;
    EFI_STATUS S = mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(Given.Attributes)](&Copy, &Flat);
    if (After != nullptr) {
      *After = Copy;
    }
    if (Status != nullptr) {
      *Status = S;
    }
    return Flat;
  }
  // The memory reads of a translation.
  std::vector<host::MmioAccess> ReadsOf(const REGISTER_ADDRESS &Given) {
    size_t Start = Cpu().MmioLog.size();
    Translate(Given);
    return Reads(Start);
  }
  std::vector<host::MmioAccess> Reads(size_t Start) {
    std::vector<host::MmioAccess> Found;
    for (size_t Index = Start; Index < Cpu().MmioLog.size(); Index++) {
      if (!Cpu().MmioLog[Index].Write) {
        Found.push_back(Cpu().MmioLog[Index]);
      }
    }
    return Found;
  }
  host::HostProcessor &Cpu() {
    return B.Model->Cpu();
  }
  // A 32-bit base field of the map by the name the explainer gives it (the map is
  // packed: fields are reached by their bytes).
  uint8_t *Field(const std::string &Name) {
    unsigned Socket = 0, Index = 0;
    auto Number = [&](size_t At) { return (unsigned)std::stoul(Name.substr(At)); };
    size_t Open = Name.find('[');
    if (Open == std::string::npos) {
      return nullptr;
    }
    Socket = Number(Open + 1);
    size_t Second = Name.find('[', Open + 1);
    if (Second != std::string::npos) {
      Index = Number(Second + 1);
    }
    if (Socket >= MAX_SOCKETS) {
      return nullptr;
    }
    std::string Kind = Name.substr(0, Open);
    auto *Bytes = reinterpret_cast<uint8_t *>(Map);
    if (Kind == "SegmentMmcfgBase") {
      return Bytes + offsetof(ADDRESS_MAP_DATA, SegmentMmcfgBase) + 8 * Socket;
    }
    if (Kind == "WindowBase") {
      return Bytes + offsetof(ADDRESS_MAP_DATA, WindowBase) + 4 * Socket;
    }
    if (Kind == "DeviceConfigAddress" && Index < ADDRESS_MAP_CONFIG_ADDRESSES) {
      return Bytes + offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress) +
             4 * (Socket * ADDRESS_MAP_CONFIG_ADDRESSES + Index);
    }
    if (Kind == "BarBase" && Index < ADDRESS_MAP_BARS) {
      return Bytes + offsetof(ADDRESS_MAP_DATA, BarBase) + 4 * (Socket * ADDRESS_MAP_BARS + Index);
    }
    return nullptr;
  }
  // Every base entry of the map but one.
  std::vector<uint8_t *> OtherBases(const uint8_t *Except) {
    std::vector<uint8_t *> Bases;
    for (const char *Kind : {"SegmentMmcfgBase", "WindowBase", "DeviceConfigAddress", "BarBase"}) {
      for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
        for (int Index = 0; Index < ADDRESS_MAP_CONFIG_ADDRESSES; Index++) {
          uint8_t *At = Field(std::string(Kind) + "[" + std::to_string(Socket) + "][" +
                              std::to_string(Index) + "]");
          if (At != nullptr && At != Except &&
              std::find(Bases.begin(), Bases.end(), At) == Bases.end()) {
            Bases.push_back(At);
          }
        }
      }
    }
    return Bases;
  }

  explain::Board B;
  ADDRESS_MAP_DATA *Map;
  std::map<uint64_t, size_t> Described; // Memory word address -> its entry
  std::set<uint64_t> Written;           // words the engine wrote to a device
};

uint32_t Get32(const uint8_t *At);

void Flip32(uint8_t *At, uint32_t Bit);

// Flips a bit of some fields for one translation and puts them back.
template <typename F> uint64_t WithFlipped(std::vector<uint8_t *> Fields, uint32_t Bit, F &&Run) {
  for (uint8_t *Field : Fields) {
    Flip32(Field, Bit);
  }
  uint64_t Result = Run();
  for (uint8_t *Field : Fields) {
    Flip32(Field, Bit);
  }
  return Result;
}

constexpr uint32_t kTopBit = 0x80000000U;

// A claim that a base field of the map is where the address lies: flipping its top bit
// moves the address by the same bit, flipping every other base moves nothing.
void ExpectBaseField(EngineBoard &E, const REGISTER_ADDRESS &Given, uint64_t Flat,
                     const std::string &Name, const std::string &Where);

// A composed configuration address: with the socket's segment base 0 the engine gives
// exactly the bus, device, function and offset claimed.
uint64_t WithSegmentZero(EngineBoard &E, unsigned Socket, const std::function<uint64_t()> &Run);

std::vector<std::string> Split(const std::string &Text, const std::string &By);

// "0 to 3, 160 to 173" as the numbers it names.
std::set<unsigned> Numbers(const std::string &Ranges);

bool StartsWith(const std::string &Text, const std::string &Head);

// What a run of the engine aside from the board's sequence may change, put back when the
// guard goes: the model's logs and the identification record (and the HOB's pointer to it:
// a run that asks the first question may create one).
class EngineStateGuard {
public:
  explicit EngineStateGuard(EngineBoard &Board);
  ~EngineStateGuard();
  EngineStateGuard(const EngineStateGuard &) = delete;
  EngineStateGuard &operator=(const EngineStateGuard &) = delete;

private:
  EngineBoard &E;
  size_t Mmio, Faults, Msr, Port;
  uint64_t Cpuid;
  uint8_t *HobPointer;
  uint8_t Pointer[sizeof(CPU_ID_RECORD *)] = {};
  CPU_ID_RECORD *Record;
  CPU_ID_RECORD Saved{};
};

// A slot's handler run again on a copy of the map with other inputs, and the state it may
// change put back: the model's logs and the identification record. For the sideband
// window the copy is already routed to the port the port map picks, so nothing is written,
// and the port is part of the result.
struct HandlerRun {
  EngineBoard &E;
  REGISTER_ADDRESS R; // the record as the translation left it

  BOX_HANDLER Handler() const {
    return mBoxHandlerTable[CSR_BOX_TYPE(R.Address)][CSR_FUNCTION_BLOCK(R.Address)];
  }
  bool Sideband() const {
    return Handler() == TranslateSidebandWindow;
  }
  // With another CSR word, on a copy of the map.
  std::pair<uint64_t, uint32_t> ResultOn(uint8_t Instance, uint8_t Mode, uint32_t Word,
                                         ADDRESS_MAP_DATA Copy) const;
  std::pair<uint64_t, uint32_t> Result(uint8_t Instance, uint8_t Mode) const {
    return ResultOn(Instance, Mode, R.Address, *GetAddressMap());
  }
  uint64_t Flat(uint8_t Instance, uint8_t Mode) const {
    return Result(Instance, Mode).first;
  }
  uint64_t FlatOn(uint32_t Word, const ADDRESS_MAP_DATA &Copy) const {
    return ResultOn(R.Csr.Instance, R.Csr.Mode, Word, Copy).first;
  }
};

// A random board and its records, written where the explainer reads them.
struct PreparedBoard {
  BoardPlan Plan;
  std::vector<REGISTER_ADDRESS> Records;
  std::filesystem::path Dir;
  std::string Board, Csv;
  std::map<uint64_t, size_t> Described; // Memory word address -> its entry
  PreparedBoard() = default;
  PreparedBoard(const PreparedBoard &) = delete;
  ~PreparedBoard() {
    if (!Dir.empty()) {
      std::filesystem::remove_all(Dir);
    }
  }
};

void Prepare(uint64_t Seed, size_t RecordCount, const char *Tag, PreparedBoard &P);

// The records --all gives: every filled slot of the table in order, offset 0, 32-bit, at
// the socket, instance and mode given.
std::vector<REGISTER_ADDRESS> EverySlot(uint8_t Socket, uint8_t Instance, uint8_t Mode);

uint64_t Boards();

uint64_t FirstSeed();

uint64_t RecordsPerBoard();

} // namespace explain_test
