// Probing the engine without leaving a trace: a scoped guard that puts back what a probe
// may change (the model's logs, the identification record, PCD token 22 and the engine's
// copy of it, and any bytes a probe asks it to keep, such as die data), and the runs of a
// box handler on a copy of the address map whose bases carry marks.
#pragma once

#include <optional>
#include <string>
#include <array>
#include <vector>

#include "Explainer.h"

namespace explain {

// Restores, when it goes out of scope, everything a probe of the engine can change.
class ProbeGuard {
public:
  explicit ProbeGuard(host::FirmwareModel &Fw);
  ~ProbeGuard();
  ProbeGuard(const ProbeGuard &) = delete;
  ProbeGuard &operator=(const ProbeGuard &) = delete;
  // Bytes the probe is about to change, put back with the rest.
  void Keep(void *At, size_t Bytes);
  // The memory reads the probe made so far, in order.
  std::vector<uint64_t> ReadsSince() const;

private:
  host::FirmwareModel &Fw;
  size_t Mmio, Port, Msr, Faults, Calls;
  uint64_t Cpuid;
  int PcdGets;
  uint64_t Token, TokenCopy;
  // What Keep saved, in a store of the guard's own: probes run by the thousand, and a
  // guard allocates nothing.
  struct Kept {
    void *At;
    size_t Offset, Size;
  };
  std::array<Kept, 128> Saved;
  size_t SavedCount = 0, StoreUsed = 0;
  std::array<uint8_t, 8192> Store;
};

// Puts back, when it goes out of scope, the device words written since it was made (a
// probe that translates a whole record may write a window-control register): the words
// of the board, as they were, and zero elsewhere on their pages. Made after the
// ProbeGuard of the same probe, so that it reads the model's log first.
class DeviceGuard {
public:
  explicit DeviceGuard(Board &B);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard &) = delete;
  DeviceGuard &operator=(const DeviceGuard &) = delete;

private:
  Board &B;
  size_t Mmio;
  std::vector<std::pair<uint64_t, uint32_t>> Words;
};

// The 32-bit bases of the address map a handler places its registers on.
enum class BaseKind { Segment, Window, DeviceConfig, Bar };
inline constexpr BaseKind kBaseKinds[] = {BaseKind::Segment, BaseKind::Window,
                                          BaseKind::DeviceConfig, BaseKind::Bar};

// One base entry: which field, socket and index, its value on the board, and what the
// handler combined with it (its result with every base of the map 0 but this one marked).
struct BaseSource {
  BaseKind Kind;
  unsigned Socket = 0, Index = 0;
  uint32_t Value = 0;
  uint64_t Part = 0;
};

// "SegmentMmcfgBase[1]", "BarBase[0][3]".
std::string BaseField(const BaseSource &S);

// A box handler and the inputs the engine called it with.
struct HandlerCall {
  BOX_HANDLER Handler;
  bool Sideband;
  uint8_t Socket, Instance, Mode;
  uint32_t Word;
};

// The handler's result on a copy of the board's address map in which every base is 0,
// except those of Marked, which carry a mark telling entry from entry; and the memory
// reads it made. Without Marked, every base is 0. The sideband window is found routed to
// the port the handler wants, so the run writes nothing.
struct MarkedRun {
  uint64_t Result = 0;
  std::vector<uint64_t> Reads;
};
MarkedRun RunOnMarkedMap(host::FirmwareModel &Fw, const HandlerCall &C,
                         std::optional<BaseKind> Marked);
// The same run on a copy of the map given (the board's, or a marked one), routed first
// for the sideband window.
MarkedRun RunOnCopy(host::FirmwareModel &Fw, const HandlerCall &C, ADDRESS_MAP_DATA Copy);
// A copy of the board's address map with every base 0 but those of Marked, marked.
ADDRESS_MAP_DATA MarkedMap(std::optional<BaseKind> Marked);

// The base entry a value carries the mark of, when it carries one of Kind's.
std::optional<BaseSource> MarkedSource(uint64_t Value, BaseKind Kind, const ADDRESS_MAP_DATA &Map);

} // namespace explain
