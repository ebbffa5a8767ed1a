// The engine's answers, written out in full for a comparison of two builds: on boards
// that take every path of the port map and processor identification, every record of a
// sweep of all six types (and of entry 2 with every type), through the routine tables at
// boot time and again after ExitBootServices and SetVirtualAddressMap, each with the
// record as the translation left it and every observable step the translation took:
// memory-mapped and port accesses, CPUID and MSR reads, PCD reads and other firmware
// calls. Also the identification queries and the port map, asked directly.
//
//   engine-answers FILE    (tests/engine-dump/compare.sh runs it on two revisions)
//
// Nothing here judges the answers: the host suite does. What this gives is a file that
// stays byte-identical for a change meant to alter the engine's speed only.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/FirmwareModel.h"
#include "register_access/BoxHandlersInternal.h"
#include "register_access/CpuIdentification.h"

using host::FirmwareModel;

namespace {

FILE *gOut;

// What the model saw since the last call: the steps of one translation.
struct Observed {
  size_t Mmio = 0;
  size_t Ports = 0;
  size_t Msrs = 0;
  size_t Calls = 0;
  uint64_t Cpuid = 0;
};

void WriteSteps(FirmwareModel &Fw, Observed &Seen) {
  host::HostProcessor &Cpu = Fw.Cpu();
  for (size_t Index = Seen.Mmio; Index < Cpu.MmioLog.size(); Index++) {
    const host::MmioAccess &A = Cpu.MmioLog[Index];
    std::fprintf(gOut, " %s%u@%llx=%llx", A.Write ? "W" : "R", A.Bytes,
                 (unsigned long long)A.Address, (unsigned long long)A.Value);
  }
  for (size_t Index = Seen.Ports; Index < Cpu.PortLog.size(); Index++) {
    const host::PortAccess &A = Cpu.PortLog[Index];
    std::fprintf(gOut, " %s%u:%x=%x%s", A.Write ? "OUT" : "IN", A.Bytes, A.Port, A.Value,
                 A.InterruptsEnabled ? "+if" : "");
  }
  for (size_t Index = Seen.Msrs; Index < Cpu.MsrReads.size(); Index++) {
    std::fprintf(gOut, " MSR:%x", Cpu.MsrReads[Index]);
  }
  if (Cpu.CpuidCount != Seen.Cpuid) {
    std::fprintf(gOut, " CPUID*%llu", (unsigned long long)(Cpu.CpuidCount - Seen.Cpuid));
  }
  // Service, first two arguments and status; not the addresses the model hands out.
  for (size_t Index = Seen.Calls; Index < Fw.Calls.size(); Index++) {
    const host::ServiceCall &C = Fw.Calls[Index];
    std::fprintf(gOut, " %s(%llx,%llx)=%llx", C.Service.c_str(), (unsigned long long)C.Arg0,
                 (unsigned long long)(C.Service == "AllocatePool" ? C.Arg1 : 0),
                 (unsigned long long)C.Status);
  }
  Seen = {Cpu.MmioLog.size(), Cpu.PortLog.size(), Cpu.MsrReads.size(), Fw.Calls.size(),
          Cpu.CpuidCount};
}

void WriteRecord(const REGISTER_ADDRESS &R) {
  std::fprintf(gOut, "%08x.%08x.%08x", R.Address, R.Segment, R.Attributes);
}

// One translation through the table entry, with what it left and what it did.
void Translate(FirmwareModel &Fw, Observed &Seen, UINT32 Entry, REGISTER_ADDRESS Record) {
  WriteRecord(Record);
  UINT64 Flat = 0x5A5A5A5A5A5A5A5AULL;
  EFI_STATUS Status = mAddressTranslateTable[Entry](&Record, &Flat);
  std::fprintf(gOut, " %u -> %llx %llx ", Entry, (unsigned long long)Status,
               (unsigned long long)Flat);
  WriteRecord(Record);
  WriteSteps(Fw, Seen);
  std::fputc('\n', gOut);
}

REGISTER_ADDRESS MakeRecord(UINT32 Type, UINT32 Address, UINT32 Bytes4To7, UINT32 High = 0) {
  REGISTER_ADDRESS R{};
  R.Address = Address;
  R.Segment = Bytes4To7;
  R.Attributes = Type | High;
  return R;
}

void SweepTypes(FirmwareModel &Fw, Observed &Seen) {
  for (UINT32 Entry : {0U, 1U, 3U}) {
    for (UINT32 Address : {0x0U, 0x00108010U, 0xF0108010U, 0x8000F83CU, 0xFFFFFFFFU}) {
      for (UINT32 Segment : {0x0U, 0x1U, 0x11U, 0xFU, 0xFFFFFFFFU}) {
        Translate(Fw, Seen, Entry, MakeRecord(Entry, Address, Segment, 0xABC00F00U));
      }
    }
  }
  // Types 4 and 5 through their own entries and through entry 2.
  for (UINT32 Entry : {4U, 2U}) {
    for (UINT32 Socket : {0U, 1U, 2U, 3U, 4U, 255U}) {
      for (UINT32 Bar = 0; Bar <= 12; Bar++) {
        for (UINT32 Flags : {0x0U, 0x1U, 0x2U, 0xFFU}) {
          for (UINT32 Address : {0x0U, 0x10U, 0xFFFFFFFCU}) {
            UINT32 Fields = Socket | (Bar == 12 ? 255U : Bar) << 8 | Flags << 16 | 0x5A000000U;
            Translate(Fw, Seen, Entry, MakeRecord(AddressTypeBar, Address, Fields, 0x12300000U));
          }
        }
      }
    }
  }
  for (UINT32 Entry : {5U, 2U}) {
    for (UINT32 Socket : {0U, 1U, 2U, 3U, 4U, 127U}) {
      for (UINT32 Selector = 0; Selector < 256; Selector++) {
        for (UINT32 Device : {0U, 31U, 255U}) {
          for (UINT32 Function : {0U, 7U, 255U}) {
            for (UINT32 High : {0U, 1U}) {
              UINT32 Fields = BUS_CONFIG(Socket, Selector, Device, Function) |
                              (High != 0 ? BUS_CONFIG_HIGH_DWORD : 0);
              Translate(Fw, Seen, Entry, MakeRecord(AddressTypeBusConfig, 0x40, Fields));
            }
          }
        }
      }
    }
  }
  // Entry 2 with every other type: it writes nothing.
  for (UINT32 Type : {0U, 1U, 3U, 6U, 7U, 0x82U, 0xFFU}) {
    Translate(Fw, Seen, 2, MakeRecord(Type, 0x11020040, 0));
  }
}

const UINT32 kInstances[] = {0,  1,  2,  3,  4,  5,  6,  7,    8,    9,    10,   11,   12,  13,
                             14, 15, 16, 17, 18, 19, 20, 21,   24,   31,   32,   47,   48,  56,
                             57, 58, 59, 60, 63, 64, 65, 0x9F, 0xA0, 0xA3, 0xAD, 0xAE, 0xFF};

void SweepCsr(FirmwareModel &Fw, Observed &Seen) {
  for (UINT32 Box = 0; Box < 64; Box++) {
    for (UINT32 Block = 0; Block < 16; Block++) {
      // Every slot with a handler in full; of the rest, the first block past the row.
      BOOLEAN Filled = Box < BOX_TYPE_COUNT && Block < FUNCTION_BLOCK_COUNT &&
                       mBoxHandlerTable[Box][Block] != nullptr;
      if (!Filled && Block != 8 && Block != 15 && !(Box >= 56 && Block < 8)) {
        continue;
      }
      for (UINT32 Socket = 0; Socket <= 4; Socket++) {
        for (UINT32 Mode = 0; Mode <= 1; Mode++) {
          for (UINT32 Instance : kInstances) {
            if (!Filled && Instance > 1) {
              continue;
            }
            UINT32 Width = (Instance + Socket) & 3;
            UINT32 Offset = (0x1234U * (Instance + 1) + 0x40 * Socket) & 0xFFFCU;
            UINT32 Word = (Box << 24) | (Block << 20) | (Width << 16) | Offset |
                          (Instance == 3 ? 0xC0000000U : 0);
            UINT32 Fields = Instance | Socket << 8 | Mode << 16 | 0xA5000000U;
            Translate(Fw, Seen, 2, MakeRecord(AddressTypeCsr, Word, Fields, 0x00ABCF00U));
          }
        }
      }
    }
  }
  // References through the register index: entries 0 to 3 of the tables the sample
  // board fills and of one it does not.
  for (UINT32 Box : {17U, 19U, 5U}) {
    for (UINT32 Entry = 0; Entry < 4; Entry++) {
      UINT32 Word = (Box << 24) | (1U << 19) | (3U << 16) | Entry;
      Translate(Fw, Seen, 2, MakeRecord(AddressTypeCsr, Word, 0x00000100U, 0x00000F02U));
    }
  }
}

// The queries the handlers ask, and the port map, asked directly.
void AskDirectly(FirmwareModel &Fw, Observed &Seen) {
  static const UINT16 Revisions[] = {0x1FF, 0x5F, 0x51, 0x53, 0x10, 0x1F, 0x0, 0x120, 0x12F};
  for (UINT8 Type = 0; Type <= 12; Type++) {
    for (UINT16 Revision : Revisions) {
      std::fprintf(gOut, "type %u revision %x: %d", Type, Revision,
                   IsCpuTypeAndRevision(Type, Revision));
      WriteSteps(Fw, Seen);
      std::fputc('\n', gOut);
    }
  }
  for (UINT32 Socket = 0; Socket <= 4; Socket++) {
    std::fprintf(gOut, "socket %u: category %u subcategory %u ids", Socket,
                 GetSocketDieCategory((UINT8)Socket), GetSocketDieSubcategory((UINT8)Socket));
    for (UINT32 Index = 0; Index <= 12; Index++) {
      std::fprintf(gOut, " %u", GetSocketInstanceId((UINT8)Socket, (UINT8)Index));
    }
    WriteSteps(Fw, Seen);
    std::fputc('\n', gOut);
  }
  for (UINT32 Box : {0U, 2U, 10U, 25U, 36U, 42U, 44U, 63U}) {
    for (UINT32 Block = 0; Block < 16; Block++) {
      for (UINT32 Socket = 0; Socket <= 4; Socket++) {
        std::fprintf(gOut, "port %u/%u socket %u:", Box, Block, Socket);
        for (UINT32 Instance = 0; Instance < 256; Instance++) {
          UINT32 Word = (Box << 24) | (Block << 20) | 0x2ABCDU;
          std::fprintf(gOut, " %x", GetSidebandPortId((UINT8)Socket, (UINT8)Instance, Word));
        }
        WriteSteps(Fw, Seen);
        std::fputc('\n', gOut);
      }
    }
  }
  // The sideband handler without an address map.
  std::fprintf(gOut, "sideband without a map: %llx",
               (unsigned long long)TranslateSidebandWindow(0, 0, 0x02020010, nullptr, 0));
  WriteSteps(Fw, Seen);
  std::fputc('\n', gOut);
}

// ---- Boards ---------------------------------------------------------------------------

struct DIE {
  UINT8 Valid;
  UINT8 Category;
  UINT8 Subcategory;
};

// Die records of the four sockets, the present mask and the physical id of each logical
// instance (Ids(socket, index)).
void SetDies(FirmwareModel &Fw, const DIE (&Dies)[4], UINT32 PresentMask,
             const std::function<UINT8(UINT32, UINT32)> &Ids) {
  std::vector<uint8_t> *Data = Fw.Hobs().Find(gSiliconRegion2HobGuid);
  for (UINT32 Socket = 0; Socket < 4; Socket++) {
    uint8_t *Record = Data->data() + Socket * SOCKET_DIE_RECORD_SIZE;
    Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = Dies[Socket].Valid;
    Record[SOCKET_DIE_CATEGORY_OFFSET] = Dies[Socket].Category;
    Record[SOCKET_DIE_SUBCATEGORY_OFFSET] = Dies[Socket].Subcategory;
    for (UINT32 Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
      Record[SOCKET_DIE_INSTANCE_ID_OFFSET + SOCKET_DIE_INSTANCE_ID_STRIDE * Index] =
          Ids(Socket, Index);
    }
  }
  std::memcpy(Data->data() + SOCKET_PRESENT_MASK_OFFSET, &PresentMask, sizeof(PresentMask));
}

ADDRESS_MAP_DATA *MapOf(FirmwareModel &Fw) {
  return (ADDRESS_MAP_DATA *)((UINT8 *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
}

struct BOARD {
  const char *Name;
  std::function<void(FirmwareModel &)> Prepare;
};

const UINT32 kType11 = 0x000C06F1; // type 11, stepping 1
const UINT32 kType8 = 0x000A06D0;  // type 8, stepping 0

std::vector<BOARD> Boards() {
  return {
      {"sample", [](FirmwareModel &) {}},
      {"type6-dies",
       [](FirmwareModel &Fw) {
         SetDies(Fw, {{1, 0, 0}, {1, 2, 1}, {2, 3, 0}, {1, 7, 1}}, 0xB,
                 [](UINT32 S, UINT32 I) -> UINT8 {
                   return S == 0 ? 11 - I : S == 1 ? (I + 3) % 12 : S == 2 ? 200 + I : I;
                 });
       }},
      {"type6-category-1",
       [](FirmwareModel &Fw) {
         SetDies(Fw, {{1, 1, 0}, {1, 0, 1}, {1, 1, 1}, {0, 3, 0}}, 0xF,
                 [](UINT32 S, UINT32 I) -> UINT8 { return (UINT8)((I * 7 + S) % 12); });
       }},
      {"type11-dies",
       [](FirmwareModel &Fw) {
         Fw.Cpu().Cpuid1Eax = kType11;
         SetDies(Fw, {{1, 3, 0}, {1, 3, 1}, {1, 1, 0}, {1, 0, 1}}, 0xF,
                 [](UINT32 S, UINT32 I) -> UINT8 {
                   return S == 0   ? I
                          : S == 1 ? (I * 5) % 12
                          : S == 2 ? 11 - I
                                   : ((I & 1) != 0 ? 255 : I);
                 });
       }},
      {"type11-absent-sockets",
       [](FirmwareModel &Fw) {
         Fw.Cpu().Cpuid1Eax = kType11;
         SetDies(Fw, {{1, 3, 1}, {1, 2, 1}, {0, 1, 0}, {1, 3, 1}}, 0x8,
                 [](UINT32 S, UINT32 I) -> UINT8 { return (UINT8)((I + S) % 12); });
       }},
      {"type8", [](FirmwareModel &Fw) { Fw.Cpu().Cpuid1Eax = kType8; }},
      {"unknown-processor", [](FirmwareModel &Fw) { Fw.Cpu().Cpuid1Eax = 0x00012345; }},
      {"identified-earlier",
       [](FirmwareModel &Fw) {
         // A valid record left by an earlier phase, revision already known.
         auto *Record = (CPU_ID_RECORD *)Fw.CpuIdRecordMemory;
         std::memset(Record, 0, CPU_ID_RECORD_SIZE);
         Record->Size = CPU_ID_RECORD_SIZE;
         Record->TypeCode = 11;
         Record->RevisionCode = 0x121;
         Record->Stepping = 2;
         Record->Signature = CPU_ID_RECORD_SIGNATURE;
       }},
      {"no-cpu-hob", [](FirmwareModel &Fw) { Fw.Hobs().Remove(gCpuInfoHobGuid); }},
      {"no-silicon-data", [](FirmwareModel &Fw) { Fw.Hobs().Remove(gSiliconRegion2HobGuid); }},
      {"die-probe-and-token",
       [](FirmwareModel &Fw) {
         // No usable MmcfgBase (types 0 and 1 take token 22), no die category in the
         // silicon data: the revision lookup asks the die register.
         MapOf(Fw)->MmcfgBase = 0;
         SetDies(Fw, {{0, 0, 0}, {1, 1, 1}, {0, 3, 0}, {1, 3, 1}}, 0x3,
                 [](UINT32, UINT32 I) -> UINT8 { return (UINT8)I; });
         Fw.Cpu().Msrs[MSR_DIE_CONFIGURATION] = (1ULL << 63) | 0x2311;
         Fw.Cpu().Msrs[MSR_IA32_PLATFORM_ID] = 4ULL << 50;
         Fw.Cpu().Poke32(host::sample::kPcdMmcfgBase | (0x23ULL << 20) | (30ULL << 15) |
                             (3ULL << 12) | 0x94,
                         0x80);
       }},
      {"routed-windows",
       [](FirmwareModel &Fw) {
         // Windows already routed by the producer, one of them to box 2's port, and a
         // window-control register with bits to keep.
         ADDRESS_MAP_DATA *Map = MapOf(Fw);
         Map->SidebandPortCache[0] = 0x1FB;
         Map->SidebandPortCache[1] = 0x0100022F;
         Map->SidebandPortCache[2] = 0x3FF;
         Map->SidebandPortCache[3] = 0;
         for (UINT32 Socket = 0; Socket < 4; Socket++) {
           UINT64 Control = (UINT32)Map->SegmentMmcfgBase[Socket] |
                            ((UINT32)Map->UncoreBus[Socket] << 20) | (0x02U << 12) | 0x168;
           Fw.Cpu().Poke32(Control, 0xA5A5A5A5U + Socket);
         }
       }},
  };
}

void RunBoard(const BOARD &Board) {
  FirmwareModel Fw;
  Board.Prepare(Fw);
  host::LoadedDriver Driver = Fw.LoadDriver();
  std::fprintf(gOut, "== %s: load %llx\n", Board.Name, (unsigned long long)Driver.EntryStatus);
  Observed Seen;
  Seen = {Fw.Cpu().MmioLog.size(), Fw.Cpu().PortLog.size(), Fw.Cpu().MsrReads.size(),
          Fw.Calls.size(), Fw.Cpu().CpuidCount};
  for (const char *Phase : {"boot", "runtime"}) {
    if (std::strcmp(Phase, "runtime") == 0) {
      std::fprintf(gOut, "-- ExitBootServices %llx",
                   (unsigned long long)Fw.ExitBootServices(/*UnmapBootServicesMemory=*/true));
      std::fprintf(gOut, " SetVirtualAddressMap %llx",
                   (unsigned long long)Fw.SetVirtualAddressMap());
      Seen.Calls = Fw.Calls.size(); // the switch's own conversions are not the engine's
      WriteSteps(Fw, Seen);
      std::fputc('\n', gOut);
    }
    std::fprintf(gOut, "-- %s\n", Phase);
    SweepTypes(Fw, Seen);
    SweepCsr(Fw, Seen);
    AskDirectly(Fw, Seen);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine-answers FILE\n");
    return 2;
  }
  gOut = std::fopen(argv[1], "w");
  if (gOut == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (const BOARD &Board : Boards()) {
    RunBoard(Board);
  }
  return std::fclose(gOut) == 0 ? 0 : 1;
}
