// Probes of the engine: the scoped guard and the runs on a marked address map.
#include "Probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"

namespace explain {

// For the logs only the lengths are noted, which is enough as long as a probe just appends to
// them. Counters and token values are copied.
ProbeGuard::ProbeGuard(host::FirmwareModel &Model) : Fw(Model) {
  auto &Cpu = Fw.Cpu();
  Mmio = Cpu.MmioLog.size();
  Port = Cpu.PortLog.size();
  Msr = Cpu.MsrReads.size();
  Faults = Cpu.MmioFaults.size();
  Calls = Fw.Calls.size();
  Cpuid = Cpu.CpuidCount;
  PcdGets = Fw.PcdGets[PCD_TOKEN_MMCFG_BASE];
  Token = Fw.Pcd64[PCD_TOKEN_MMCFG_BASE];
  TokenCopy = mEngine.MmcfgBaseToken;
  // The record and, where the HOB holds it, the HOB's pointer to it: a probe that asks
  // the first question would otherwise leave a new record in place.
  if (mCpuInfoHob != nullptr) {
    Keep((UINT8 *)mCpuInfoHob + CPU_INFO_HOB_RECORD_OFFSET, sizeof(CPU_ID_RECORD *));
  }
  // Keeping the contents besides the pointer undoes both a replaced record and one written in
  // place.
  if (CPU_ID_RECORD *Record = CpuIdRecordInPlace()) {
    Keep(Record, sizeof(*Record));
  }
}

ProbeGuard::~ProbeGuard() {
  // Goes backwards so that the oldest copy wins when the same bytes were kept twice: kept as 1 and
  // later as 2, they are written back as 2 and then as 1.
  for (size_t Index = SavedCount; Index-- > 0;) {
    std::memcpy(Saved[Index].At, Store.data() + Saved[Index].Offset, Saved[Index].Size);
  }
  auto &Cpu = Fw.Cpu();
  Cpu.MmioLog.resize(Mmio);
  Cpu.PortLog.resize(Port);
  Cpu.MsrReads.resize(Msr);
  Cpu.MmioFaults.resize(Faults);
  Fw.Calls.resize(Calls);
  Cpu.CpuidCount = Cpuid;
  Fw.PcdGets[PCD_TOKEN_MMCFG_BASE] = PcdGets;
  Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = Token;
  mEngine.MmcfgBaseToken = TokenCopy;
}

// Must be called before the bytes change, and the memory must outlive the guard, which writes to
// it at the end.
void ProbeGuard::Keep(void *At, size_t Bytes) {
  // StoreUsed never passes the store's size, so the subtraction cannot wrap: with 8000 of 8192
  // bytes used, 192 more fit and 193 abort. Going on without a copy would leave the probe's change
  // in place.
  if (SavedCount == Saved.size() || Bytes > Store.size() - StoreUsed) {
    std::fprintf(stderr, "register-explain: a probe keeps more than its guard holds\n");
    std::abort();
  }
  std::memcpy(Store.data() + StoreUsed, At, Bytes);
  Saved[SavedCount++] = {At, StoreUsed, Bytes};
  StoreUsed += Bytes;
}

std::vector<uint64_t> ProbeGuard::ReadsSince() const {
  std::vector<uint64_t> Reads;
  const auto &Log = Fw.Cpu().MmioLog;
  for (size_t Index = Mmio; Index < Log.size(); Index++) {
    if (!Log[Index].Write) {
      Reads.push_back(Log[Index].Address);
    }
  }
  return Reads;
}

DeviceGuard::DeviceGuard(Board &Owner) : B(Owner), Mmio(Owner.Model->Cpu().MmioLog.size()) {
  for (const auto &[Address, Source] : B.WordSource) {
    Words.push_back({Address, B.Model->Cpu().Peek32(Address)});
  }
}

// Works in two passes whose order matters: the written device words are zeroed first, then the
// board's words are put back. The other way round, the zeroing would wipe board words that the
// probe had written.
DeviceGuard::~DeviceGuard() {
  auto &Cpu = B.Model->Cpu();
  for (size_t Index = Mmio; Index < Cpu.MmioLog.size(); Index++) {
    const host::MmioAccess &M = Cpu.MmioLog[Index];
    // Starts at the aligned word holding the first byte, so a write that straddles words clears
    // each one it touched: 4 bytes at 0x1006 cover the words 0x1004 and 0x1008. Reads fail the
    // condition at once.
    for (uint64_t Word = M.Address & ~3ULL; M.Write && Word < M.Address + M.Bytes; Word += 4) {
      if (Cpu.IsDevice(Word, 4)) {
        Cpu.Poke32(Word, 0);
      }
    }
  }
  for (const auto &[Address, Value] : Words) {
    Cpu.Poke32(Address, Value);
  }
}

namespace {

// How each kind of base is marked: entry (s, i) holds (1 + s x PerSocket + i) << Shift.
// The marks sit above every bit a handler puts beside a base: the segment's above the
// bus (bits 28 and up), the others above the largest page or block a handler adds
// (bits 26 and up).
struct KindLayout {
  unsigned Shift;
  unsigned PerSocket;
};

KindLayout LayoutOf(BaseKind Kind) {
  switch (Kind) {
  case BaseKind::Segment:
    return {28, 1};
  case BaseKind::Window:
    return {26, 1};
  case BaseKind::DeviceConfig:
    return {26, ADDRESS_MAP_CONFIG_ADDRESSES};
  case BaseKind::Bar:
    return {26, ADDRESS_MAP_BARS};
  }
  return {26, 1};
}

// Marks run from 1 to sockets times entries, with 0 meaning unmarked. A 32-bit base has 6 bits
// from bit 26 up, for marks to 63, and 4 bits from bit 28 up, for marks to 15.
static_assert(MAX_SOCKETS * ADDRESS_MAP_CONFIG_ADDRESSES < (1U << 6) &&
                  MAX_SOCKETS * ADDRESS_MAP_BARS < (1U << 6) && MAX_SOCKETS < (1U << 4),
              "every mark fits above its shift");

// Index matters only for the kinds with several entries per socket. A segment base is cut to its
// low 32 bits.
uint32_t BaseValue(const ADDRESS_MAP_DATA &Map, BaseKind Kind, unsigned Socket, unsigned Index) {
  switch (Kind) {
  case BaseKind::Segment:
    return (uint32_t)Map.SegmentMmcfgBase[Socket];
  case BaseKind::Window:
    return Map.WindowBase[Socket];
  case BaseKind::DeviceConfig:
    return Map.DeviceConfigAddress[Socket][Index];
  case BaseKind::Bar:
    return Map.BarBase[Socket][Index];
  }
  return 0;
}

void SetBase(ADDRESS_MAP_DATA &Map, BaseKind Kind, unsigned Socket, unsigned Index,
             uint32_t Value) {
  switch (Kind) {
  case BaseKind::Segment:
    Map.SegmentMmcfgBase[Socket] = Value;
    break;
  case BaseKind::Window:
    Map.WindowBase[Socket] = Value;
    break;
  case BaseKind::DeviceConfig:
    Map.DeviceConfigAddress[Socket][Index] = Value;
    break;
  case BaseKind::Bar:
    Map.BarBase[Socket][Index] = Value;
    break;
  }
}

} // namespace

std::string BaseField(const BaseSource &S) {
  const std::string Socket = "[" + std::to_string(S.Socket) + "]";
  const std::string Index = "[" + std::to_string(S.Index) + "]";
  switch (S.Kind) {
  case BaseKind::Segment:
    return "SegmentMmcfgBase" + Socket;
  case BaseKind::Window:
    return "WindowBase" + Socket;
  case BaseKind::DeviceConfig:
    return "DeviceConfigAddress" + Socket + Index;
  case BaseKind::Bar:
    return "BarBase" + Socket + Index;
  }
  return "";
}

ADDRESS_MAP_DATA MarkedMap(std::optional<BaseKind> Marked) {
  ADDRESS_MAP_DATA Copy = *GetAddressMap();
  for (BaseKind Kind : kBaseKinds) {
    KindLayout L = LayoutOf(Kind);
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      for (unsigned Index = 0; Index < L.PerSocket; Index++) {
        // With 4 entries per socket and a shift of 26, socket 1 and index 2 get mark 1 + 4 + 2 =
        // 7, stored as 0x1C000000. An empty Marked equals no kind, so each base becomes 0.
        uint32_t Mark = (1U + Socket * L.PerSocket + Index) << L.Shift;
        SetBase(Copy, Kind, Socket, Index, Marked == Kind ? Mark : 0);
      }
    }
  }
  return Copy;
}

MarkedRun RunOnMarkedMap(host::FirmwareModel &Fw, const HandlerCall &C,
                         std::optional<BaseKind> Marked) {
  return RunOnCopy(Fw, C, MarkedMap(Marked));
}

// The guard comes first so that it also covers the port lookup. Copy is taken by value, so
// changing its port cache leaves the caller's map alone.
MarkedRun RunOnCopy(host::FirmwareModel &Fw, const HandlerCall &C, ADDRESS_MAP_DATA Copy) {
  ProbeGuard Guard(Fw);
  if (C.Sideband && C.Socket < MAX_SOCKETS) {
    Copy.SidebandPortCache[C.Socket] = GetSidebandPortId(C.Socket, C.Instance, C.Word);
  }
  MarkedRun Run;
  Run.Result = C.Handler(C.Socket, C.Instance, C.Word, &Copy, C.Mode);
  // Collected while the guard still lives, since its destructor cuts the log back.
  Run.Reads = Guard.ReadsSince();
  return Run;
}

// Reverses MarkedMap. Only the range of the upper bits is tested, so Value should come from a run
// with this Kind marked; an unrelated number could match by chance. Map supplies the reported base
// value and so should be the unmarked map.
std::optional<BaseSource> MarkedSource(uint64_t Value, BaseKind Kind, const ADDRESS_MAP_DATA &Map) {
  KindLayout L = LayoutOf(Kind);
  if (Value > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  uint32_t Mark = (uint32_t)Value >> L.Shift;
  if (Mark == 0 || Mark > MAX_SOCKETS * L.PerSocket) {
    return std::nullopt;
  }
  BaseSource S{Kind};
  // With 4 entries per socket, 0x1C003010 shifted by 26 gives mark 7, so socket 6 / 4 = 1 and
  // index 6 % 4 = 2. The bits below the shift, 0x3010, become Part.
  S.Socket = (Mark - 1) / L.PerSocket;
  S.Index = (Mark - 1) % L.PerSocket;
  S.Value = BaseValue(Map, Kind, S.Socket, S.Index);
  S.Part = Value & ((1ULL << L.Shift) - 1);
  return S;
}

} // namespace explain
