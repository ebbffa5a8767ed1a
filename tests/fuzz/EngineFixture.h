// The engine's inputs on the sample board, each open to the fuzzer: the address map, the
// register index tables, the die data of Region2, the CPU information HOB's record, the
// processor (CPUID signature, MSRs), PCD token 22 and device memory.
#pragma once

#include <cstring>

#include "FuzzSupport.h"
#include "register_access/BoxHandlers.h"
#include "register_access/CpuIdentification.h"
#include "silicon_data/SiliconData.h"

namespace fuzz {

// Every byte an indexed reference can reach: the table offsets of box types up to 63 and
// function blocks up to 15, and entry 0xFFFF of a table at offset 0xFFFF. The producer
// decides which references exist; the engine bounds neither, so the tables are this big.
constexpr size_t kIndexSize = REGISTER_INDEX_TABLE_OFFSET_POSITION(REGISTER_INDEX_SLOT(63, 15)) +
                              2 + REGISTER_INDEX_ENTRY_POSITION(0xFFFF, 0xFFFF) + 4;

struct EngineBoard {
  explicit EngineBoard(FuzzedDataProvider &In) {
    const uint16_t Flags = In.ConsumeIntegral<uint16_t>();
    Fw.Cpu().Cpuid1Eax = In.ConsumeIntegral<uint32_t>();
    Fw.Cpu().Msrs[MSR_IA32_PLATFORM_ID] = In.ConsumeIntegral<uint64_t>();
    Fw.Cpu().Msrs[MSR_DIE_CONFIGURATION] = In.ConsumeIntegral<uint64_t>();
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = In.ConsumeIntegral<uint64_t>();
    EndBootServices = (Flags & 0x01) != 0;

    // The CPU information HOB: as the board has it (an empty record), with a record of
    // the input's bytes, with a NULL record pointer, or absent.
    const int RecordKind = (Flags >> 1) & 3;
    std::vector<uint8_t> *CpuInfo = Fw.Hobs().Find(gCpuInfoHobGuid);
    if (RecordKind == 1) {
      std::vector<uint8_t> Record = In.ConsumeBytes<uint8_t>(CPU_ID_RECORD_SIZE);
      Record.resize(CPU_ID_RECORD_SIZE, 0);
      std::memcpy(Fw.CpuIdRecordMemory, Record.data(), Record.size());
    } else if (RecordKind == 2) {
      std::memset(CpuInfo->data() + CPU_INFO_HOB_RECORD_OFFSET, 0, sizeof(CPU_ID_RECORD *));
    } else if (RecordKind == 3) {
      Fw.Hobs().Remove(gCpuInfoHobGuid);
    }
    Fw.InstallHobList();

    AttachDriver(Fw);
    if ((Flags & 0x08) == 0) {
      mPcdProtocol = Fw.PcdProtocol();
    } else if ((Flags & 0x10) != 0) {
      Fw.RemoveProtocol(gPcdProtocolGuid); // nothing to fall back on
    }
    LocateHobList();
    if ((Flags & 0x20) == 0) {
      (void)PublishSiliconData(); // a board without the region HOBs has no buffer
    }
    if (RecordKind != 3) {
      mCpuInfoHob =
          static_cast<uint8_t *>(FindFirstGuidHob(&gCpuInfoHobGuid)) + sizeof(EFI_HOB_GUID_TYPE);
    }
    if ((Flags & 0x40) == 0) {
      mAddressMapProtocol = Fw.AddressMapInterface;
    }
    if ((Flags & 0x80) == 0) {
      // The board's own tables at the start of the large interface.
      std::memcpy(IndexTables().data(), Fw.RegisterIndexInterface, kSampleIndexSize);
      mRegisterIndexProtocol = IndexTables().data();
    }

    // Patches: (offset, byte) pairs into the map, Region2 and the index tables.
    auto Patch = [&](uint8_t *Base, size_t Length) {
      const int Count = In.ConsumeIntegralInRange(0, 24);
      for (int N = 0; N < Count; N++) {
        size_t Offset = In.ConsumeIntegralInRange<size_t>(0, Length - 1);
        uint8_t Value = In.ConsumeIntegral<uint8_t>();
        if (Base != nullptr) {
          Base[Offset] = Value;
          if (Base == mRegisterIndexProtocol) {
            IndexPatches.push_back(Offset);
          }
        }
      }
    };
    Patch(mAddressMapProtocol == nullptr ? nullptr
                                         : (uint8_t *)mAddressMapProtocol + ADDRESS_MAP_DATA_OFFSET,
          sizeof(ADDRESS_MAP_DATA));
    Patch(mSiliconData == nullptr ? nullptr : mSiliconData->Region2, SILICON_REGION2_SIZE);
    Patch((uint8_t *)mRegisterIndexProtocol, 0x800); // the table offsets
    Patch((uint8_t *)mRegisterIndexProtocol, kIndexSize);

    // Device memory: a few words of configuration space (BARs, the die register).
    const int Words = In.ConsumeIntegralInRange(0, 6);
    for (int N = 0; N < Words; N++) {
      uint64_t Address = In.ConsumeIntegral<uint32_t>() & ~3ULL;
      Fw.Cpu().MapDevice(Address & ~0xFFFULL, 0x1000);
      Fw.Cpu().Poke32(Address, In.ConsumeIntegral<uint32_t>());
    }
  }

  // Ends boot services the way the driver sees it: the engine keeps its copies, then the
  // model records any later boot-service call.
  void EndBootServicesNow() {
    EngineExitBootServicesNotify(nullptr, nullptr);
    Fw.ExitBootServices();
  }

  ~EngineBoard() {
    FUZZ_CHECK(Fw.LateBootServiceCalls.empty());
    std::memset(IndexTables().data(), 0, kSampleIndexSize);
    for (size_t Offset : IndexPatches) {
      IndexTables()[Offset] = 0;
    }
  }

  // The register index interface: ordinary memory the engine reads directly, kept from
  // one input to the next and put back to zeros after each.
  static std::vector<uint8_t> &IndexTables() {
    static std::vector<uint8_t> Tables(kIndexSize, 0);
    return Tables;
  }
  static constexpr size_t kSampleIndexSize = 0x400; // the sample board's interface
  std::vector<size_t> IndexPatches;

  host::FirmwareModel Fw;
  bool EndBootServices = false;
};

} // namespace fuzz
