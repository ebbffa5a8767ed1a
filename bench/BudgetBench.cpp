// Budgets of the driver on the host model's sample board: what a register translation
// costs against an inline composition of the same flat address from the map, and what
// DriverEntryPoint runs.
//
//   prdxe_bench [benchmark flags]   Google Benchmark: times
//   prdxe_bench --count             each measured loop once between callgrind client
//                                   requests, one dump per loop (tools/bench.sh runs it
//                                   under callgrind and prints the budget table)
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/RuntimePool.h"
#include "host/FirmwareModel.h"
#include "register_access/BoxHandlers.h"

using host::FirmwareModel;
using host::LoadedDriver;

extern "C" {
// Bounds of the driver's code in the host build (host/DriverSections.h).
extern char __start_prdxe_text[];
extern char __stop_prdxe_text[];
}

namespace {

constexpr unsigned kRecordCount = 8;
// Translations per counted loop; the per-record figures are the loop's count over this.
constexpr unsigned kCountedTranslations = 4096;

typedef UINT64 (*COMPOSE)(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record);

// ---- Inline compositions: the flat address straight from the map ------------------------

inline UINT64 ComposeMmcfg(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record) {
  return (UINT64)(Record.Address & 0x0FFFFFFFU) + (UINT32)(Map->MmcfgBase + (Record.Segment << 28));
}

inline UINT64 ComposeConfigPort(const ADDRESS_MAP_DATA *, const REGISTER_ADDRESS &Record) {
  return Record.Address;
}

inline UINT64 ComposeBar(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record) {
  UINT32 Address = Map->BarBase[Record.Bar.Socket][Record.Bar.BarIndex] + Record.Address;
  return (UINT64)Address + ((Record.Bar.Flags & 1U) != 0 ? 4 : 0);
}

// Bus selectors 0 to 13: a bus of the socket's bus table.
inline UINT64 ComposeBusConfig(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record) {
  UINT32 Field = Record.BusConfig;
  UINT32 Socket = Field & 0x7FU;
  UINT32 Bus = Map->BusNumber[Socket][(Field >> 7) & 0xFFU];
  UINT32 Address = (UINT32)Map->SegmentMmcfgBase[Socket] | (Bus << 20) |
                   (((Field >> 15) & 0xFFU) << 15) | (((Field >> 23) & 0xFFU) << 12) |
                   Record.Address;
  return (UINT64)Address + ((Field & 0x80000000U) != 0 ? 4 : 0);
}

// Box 17 block 2: bus BusNumber[Socket][Instance], device/function 0x02.
inline UINT64 ComposeBox17Block2(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record) {
  UINT32 Socket = Record.Csr.Socket;
  return (UINT64)((UINT32)Map->SegmentMmcfgBase[Socket] |
                  ((UINT32)Map->BusNumber[Socket][Record.Csr.Instance] << 20) | (0x02U << 12) |
                  (Record.Address & 0xFFFU));
}

// Box 32 block 0: a handler that answers 0 at once.
inline UINT64 ComposeNothing(const ADDRESS_MAP_DATA *, const REGISTER_ADDRESS &) {
  return 0;
}

// The socket's sideband window, already routed to the box's port.
inline UINT64 ComposeSideband(const ADDRESS_MAP_DATA *Map, const REGISTER_ADDRESS &Record) {
  return (UINT64)(Map->BarBase[Record.Csr.Socket][ADDRESS_MAP_SIDEBAND_BAR] |
                  (Record.Address & 0xFFFFU));
}

// ---- The measured loops ------------------------------------------------------------------
// Both walk the same eight records and leave each flat address in the same array, so the
// frame around a translation is the same on both sides.

template <COMPOSE Compose>
__attribute__((noinline)) void ComposeLoop(const ADDRESS_MAP_DATA *Map,
                                           const REGISTER_ADDRESS *Records, UINT64 *Flat,
                                           unsigned Count) {
  for (unsigned Index = 0; Index < Count; Index++) {
    Flat[Index % kRecordCount] = Compose(Map, Records[Index % kRecordCount]);
  }
}

__attribute__((noinline)) void EngineLoop(ADDRESS_TRANSLATE_ROUTINE Translate,
                                          REGISTER_ADDRESS *Records, UINT64 *Flat, unsigned Count) {
  for (unsigned Index = 0; Index < Count; Index++) {
    Translate(&Records[Index % kRecordCount], &Flat[Index % kRecordCount]);
  }
}

// The frame alone: the same walk, with the address word as the result.
__attribute__((noinline)) void FrameLoop(const REGISTER_ADDRESS *Records, UINT64 *Flat,
                                         unsigned Count) {
  ComposeLoop<ComposeConfigPort>(nullptr, Records, Flat, Count);
}

// ---- Cases -------------------------------------------------------------------------------

constexpr UINT32 CsrWord(UINT32 Box, UINT32 Block, UINT32 Offset) {
  return (Box << 24) | (Block << 20) | (AccessWidthUint32 << 16) | Offset;
}

REGISTER_ADDRESS CsrRecord(UINT32 Box, UINT32 Block, UINT8 Socket, UINT8 Instance, UINT32 Offset) {
  REGISTER_ADDRESS Record{};
  Record.Address = CsrWord(Box, Block, Offset);
  Record.Csr.Socket = Socket;
  Record.Csr.Instance = Instance;
  Record.Attributes = AddressTypeCsr;
  return Record;
}

struct TRANSLATION_CASE {
  std::string Name; // figure key: "type-0", "box-17/2", "sideband-25/4", ...
  UINT32 Type;      // index into mAddressTranslateTable
  COMPOSE Compose;  // for the record check
  void (*Reference)(const ADDRESS_MAP_DATA *, const REGISTER_ADDRESS *, UINT64 *, unsigned);
  std::vector<REGISTER_ADDRESS> Records;
};

std::vector<REGISTER_ADDRESS> MmcfgRecords(UINT32 Type) {
  std::vector<REGISTER_ADDRESS> Records;
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    REGISTER_ADDRESS Record{};
    Record.Address = (0x10U + Index) << 20 | (Index << 15) | (Index & 7) << 12 | 0x40U * Index;
    Record.Segment = Index & 1;
    Record.Attributes = Type;
    Records.push_back(Record);
  }
  return Records;
}

std::vector<TRANSLATION_CASE> TranslationCases() {
  std::vector<TRANSLATION_CASE> Cases;
  for (UINT32 Type : {0U, 1U}) {
    Cases.push_back({"type-" + std::to_string(Type), Type, ComposeMmcfg, ComposeLoop<ComposeMmcfg>,
                     MmcfgRecords(Type)});
  }

  TRANSLATION_CASE Port{
      "type-3", AddressTypeConfigPort, ComposeConfigPort, ComposeLoop<ComposeConfigPort>, {}};
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    REGISTER_ADDRESS Record{};
    Record.Address = 0x80000000U | (Index << 16) | (Index << 11) | 0x40U * Index;
    Record.Attributes = AddressTypeConfigPort;
    Port.Records.push_back(Record);
  }
  Cases.push_back(Port);

  TRANSLATION_CASE Bar{"type-4", AddressTypeBar, ComposeBar, ComposeLoop<ComposeBar>, {}};
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    REGISTER_ADDRESS Record{};
    Record.Address = 0x100U * Index;
    Record.Bar.Socket = (UINT8)(Index & 1);
    Record.Bar.BarIndex = (UINT8)Index;
    Record.Bar.Flags = (UINT8)((Index >> 1) & 1);
    Record.Attributes = AddressTypeBar;
    Bar.Records.push_back(Record);
  }
  Cases.push_back(Bar);

  TRANSLATION_CASE BusConfig{
      "type-5", AddressTypeBusConfig, ComposeBusConfig, ComposeLoop<ComposeBusConfig>, {}};
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    REGISTER_ADDRESS Record{};
    Record.Address = 0x10U * Index;
    Record.BusConfig = (Index & 1) | (Index + 2) << 7 | (Index * 3) << 15 | (Index & 7) << 23 |
                       ((Index & 2) != 0 ? 0x80000000U : 0);
    Record.Attributes = AddressTypeBusConfig;
    BusConfig.Records.push_back(Record);
  }
  Cases.push_back(BusConfig);

  // The CSR path with no handler work: the call, entry 2, the core and a handler that
  // answers 0 at once. What every CSR translation costs before its handler does anything.
  TRANSLATION_CASE Core{
      "csr-core", AddressTypeCsr, ComposeNothing, ComposeLoop<ComposeNothing>, {}};
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    Core.Records.push_back(CsrRecord(32, 0, (UINT8)(Index & 1), (UINT8)Index, 0x80U + 4 * Index));
  }
  Cases.push_back(Core);

  TRANSLATION_CASE Box17{
      "box-17/2", AddressTypeCsr, ComposeBox17Block2, ComposeLoop<ComposeBox17Block2>, {}};
  for (UINT32 Index = 0; Index < kRecordCount; Index++) {
    Box17.Records.push_back(CsrRecord(17, 2, (UINT8)(Index & 1), (UINT8)Index, 0x80U + 4 * Index));
  }
  Cases.push_back(Box17);

  // Every sideband row that has a port for instance 0 of socket 0 on the sample board.
  // All eight records of a row share the port, so after the first translation the
  // window stays routed.
  static const UINT32 SidebandRows[][2] = {{2, 0},  {10, 3}, {25, 1}, {25, 4}, {25, 5}, {36, 0},
                                           {36, 1}, {36, 2}, {36, 3}, {36, 5}, {36, 6}, {42, 2},
                                           {42, 3}, {44, 0}, {44, 1}, {44, 2}};
  for (const auto &Row : SidebandRows) {
    TRANSLATION_CASE Sideband{"sideband-" + std::to_string(Row[0]) + "/" + std::to_string(Row[1]),
                              AddressTypeCsr,
                              ComposeSideband,
                              ComposeLoop<ComposeSideband>,
                              {}};
    for (UINT32 Index = 0; Index < kRecordCount; Index++) {
      Sideband.Records.push_back(CsrRecord(Row[0], Row[1], 0, 0, 0x100U * Index + 4));
    }
    Cases.push_back(Sideband);
  }
  return Cases;
}

ADDRESS_MAP_DATA *SampleMap(FirmwareModel &Fw) {
  return (ADDRESS_MAP_DATA *)((UINT8 *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
}

// Translates every record once through the engine and checks it against the inline
// composition: a benchmark of a wrong answer measures nothing. The first translation of
// a sideband row also routes the window.
bool CheckCase(FirmwareModel &Fw, TRANSLATION_CASE &Case) {
  for (auto &Record : Case.Records) {
    UINT64 Flat = 0;
    EFI_STATUS Status = mAddressTranslateTable[Case.Type](&Record, &Flat);
    UINT64 Expected = Case.Compose(SampleMap(Fw), Record);
    if (Status != EFI_SUCCESS || Flat != Expected ||
        (Flat == 0 && Case.Compose != ComposeNothing)) {
      std::fprintf(stderr, "%s: engine gives 0x%llx (status 0x%llx), composition 0x%llx\n",
                   Case.Name.c_str(), (unsigned long long)Flat, (unsigned long long)Status,
                   (unsigned long long)Expected);
      return false;
    }
  }
  return true;
}

// ---- Times (Google Benchmark) -------------------------------------------------------------

void BenchEngine(benchmark::State &State, TRANSLATION_CASE Case) {
  FirmwareModel Fw;
  Fw.LoadDriver();
  if (!CheckCase(Fw, Case)) {
    State.SkipWithError("engine and composition disagree");
    return;
  }
  UINT64 Flat[kRecordCount];
  for (auto _ : State) {
    EngineLoop(mAddressTranslateTable[Case.Type], Case.Records.data(), Flat, kRecordCount);
    benchmark::DoNotOptimize(Flat);
  }
  State.SetItemsProcessed(State.iterations() * kRecordCount);
}

void BenchCompose(benchmark::State &State, TRANSLATION_CASE Case) {
  FirmwareModel Fw;
  Fw.LoadDriver();
  UINT64 Flat[kRecordCount];
  for (auto _ : State) {
    Case.Reference(SampleMap(Fw), Case.Records.data(), Flat, kRecordCount);
    benchmark::DoNotOptimize(Flat);
  }
  State.SetItemsProcessed(State.iterations() * kRecordCount);
}

void BenchDriverEntryPoint(benchmark::State &State) {
  for (auto _ : State) {
    State.PauseTiming();
    {
      FirmwareModel Fw;
      State.ResumeTiming();
      LoadedDriver Driver = Fw.LoadDriver();
      State.PauseTiming();
      if (Driver.EntryStatus != EFI_SUCCESS) {
        State.SkipWithError("the load failed");
      }
    }
    State.ResumeTiming();
  }
}

void BenchPoolFill(benchmark::State &State) {
  std::vector<UINT64> Block(RUNTIME_POOL_SIZE / 8);
  for (auto _ : State) {
    MemoryFill(Block.data(), RUNTIME_POOL_SIZE, 0xFF);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * RUNTIME_POOL_SIZE);
}

// ---- Counts (under callgrind) --------------------------------------------------------------
// Collection is off at start (--collect-atstart=no); each measured stretch is collected
// alone and dumped under the name "<kind> <figure> <operations>".

template <typename FUNCTION>
void Counted(const std::string &Name, unsigned Operations, FUNCTION Run) {
  CALLGRIND_TOGGLE_COLLECT;
  Run();
  CALLGRIND_TOGGLE_COLLECT;
  std::string Dump = Name + " " + std::to_string(Operations);
  CALLGRIND_DUMP_STATS_AT(Dump.c_str());
}

// Every engine path on the loaded board, through the routine tables: translation, read
// and write of each type, and the bus-based and sideband CSR rows above.
void RunEveryEnginePath(std::vector<TRANSLATION_CASE> &Cases) {
  for (auto &Case : Cases) {
    for (auto &Record : Case.Records) {
      UINT64 Flat = 0;
      UINT32 Type = REGISTER_ATTRIBUTES_TYPE(Record.Attributes);
      mAddressTranslateTable[Type](&Record, &Flat);
      UINT32 Width = Type == AddressTypeCsr ? REGISTER_ATTRIBUTES_WIDTH(Record.Attributes)
                                            : (UINT32)AccessWidthUint32;
      UINT64 Value = 0;
      mRegisterReadTable[Type](Width, Flat, &Value);
      mRegisterWriteTable[Type](Width, Flat, &Value);
    }
  }
}

int Count() {
  std::printf("text %p %p\n", (void *)__start_prdxe_text, (void *)__stop_prdxe_text);

  {
    FirmwareModel Fw;
    LoadedDriver Driver{};
    Counted("entry DriverEntryPoint", 1, [&] { Driver = Fw.LoadDriver(); });
    if (Driver.EntryStatus != EFI_SUCCESS) {
      std::fprintf(stderr, "the load failed: 0x%llx\n", (unsigned long long)Driver.EntryStatus);
      return 1;
    }
    // The pool fill on its own, into the pool the load made.
    Counted("fill MemoryFill", 1, [&] { MemoryFill(mRuntimePool, RUNTIME_POOL_SIZE, 0xFF); });
  }

  FirmwareModel Fw;
  Fw.LoadDriver();
  std::vector<TRANSLATION_CASE> Cases = TranslationCases();
  for (auto &Case : Cases) {
    if (!CheckCase(Fw, Case)) {
      return 1;
    }
  }
  UINT64 Flat[kRecordCount];
  Counted("frame loop", kCountedTranslations,
          [&] { FrameLoop(Cases[0].Records.data(), Flat, kCountedTranslations); });
  for (auto &Case : Cases) {
    ADDRESS_TRANSLATE_ROUTINE Translate = mAddressTranslateTable[Case.Type];
    Counted("engine " + Case.Name, kCountedTranslations,
            [&] { EngineLoop(Translate, Case.Records.data(), Flat, kCountedTranslations); });
    Counted("compose " + Case.Name, kCountedTranslations, [&] {
      Case.Reference(SampleMap(Fw), Case.Records.data(), Flat, kCountedTranslations);
    });
  }

  // Firmware calls of the engine paths, once the processor is identified (the first
  // query may create the identification record, as it is meant to).
  RunEveryEnginePath(Cases);
  Fw.Calls.clear();
  RunEveryEnginePath(Cases);
  int Allocations = 0;
  for (const auto &Call : Fw.Calls) {
    Allocations += Call.Service.find("Allocate") != std::string::npos ? 1 : 0;
  }
  std::printf("engine-calls %zu %d\n", Fw.Calls.size(), Allocations);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--count") == 0) {
    return Count();
  }
  for (auto &Case : TranslationCases()) {
    benchmark::RegisterBenchmark(("translate/" + Case.Name).c_str(), BenchEngine, Case);
    benchmark::RegisterBenchmark(("compose/" + Case.Name).c_str(), BenchCompose, Case);
  }
  benchmark::RegisterBenchmark("DriverEntryPoint", BenchDriverEntryPoint);
  benchmark::RegisterBenchmark("MemoryFill/614400", BenchPoolFill);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
