// A bench for engine tests that need no whole driver load: the module state the engine
// reads (address map, silicon data, CPU information HOB) set directly, a counting PCD
// protocol, a pool allocator, a recording ConvertPointer and a fresh processor model.
// Offsets of the producer's structures are typed here as the producers lay them out,
// independently of the driver's own structure definitions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/DriverState.h"
#include "host/HostProcessor.h"
#include "register_access/CpuIdentification.h"
#include "register_access/RegisterAccess.h"
#include "silicon_data/SiliconData.h"

namespace bench {

// Interface offsets of ADDRESS_MAP_PROTOCOL fields (the data starts 18 bytes in).
constexpr size_t kBusNumber = 34;         // u8[4][14]
constexpr size_t kSocketBusBase = 282;    // u8[4]
constexpr size_t kUncoreBus = 286;        // u8[4]
constexpr size_t kMmcfgBase = 319;        // u32
constexpr size_t kSegmentMmcfgBase = 323; // u64[4]
constexpr size_t kBarBase = 424;          // u32[4][11]
constexpr size_t kPrimarySocket = 1786;   // u8
constexpr size_t kAddressMapInterfaceSize = 1787;

// Region2 offsets of the per-socket die records.
constexpr size_t kDieRecordSize = 922;
constexpr size_t kInstanceId = 317; // + 44 * index
constexpr size_t kDieCategoryValid = 918;
constexpr size_t kDieCategory = 919;
constexpr size_t kDieSubcategory = 920;
constexpr size_t kSocketPresentMask = 4243;

// Calls the fakes saw.
struct FirmwareCalls {
  std::vector<UINTN> PcdGet64;
  uint64_t Token22 = 0;
  std::vector<UINTN> AllocateSizes;
  std::vector<void *> Allocations;
  std::vector<std::pair<UINTN, void **>> Conversions;
};

inline FirmwareCalls &Calls() {
  static FirmwareCalls State;
  return State;
}

// ConvertPointer moves every pointer by this much, so a converted entry is recognisable.
constexpr uintptr_t kVirtualOffset = 0x100000000000ULL;

inline UINT64 EFIAPI FakePcdGet64(UINTN Token) {
  Calls().PcdGet64.push_back(Token);
  return Token == PCD_TOKEN_MMCFG_BASE ? Calls().Token22 : 0;
}

inline EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Calls().AllocateSizes.push_back(Size);
  // Dirty memory: the caller must zero what it relies on.
  void *Memory = std::malloc(Size);
  std::memset(Memory, 0xA5, Size);
  Calls().Allocations.push_back(Memory);
  *Buffer = Memory;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI FailingAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Calls().AllocateSizes.push_back(Size);
  *Buffer = nullptr;
  return EFI_OUT_OF_RESOURCES;
}

inline EFI_STATUS EFIAPI FakeConvertPointer(UINTN Disposition, VOID **Address) {
  Calls().Conversions.push_back({Disposition, Address});
  *Address = (VOID *)((uintptr_t)*Address + kVirtualOffset);
  return EFI_SUCCESS;
}

class EngineBench : public ::testing::Test {
protected:
  void SetUp() override {
    host::ResetDriverState();
    host::ResetProcessor();
    Calls() = FirmwareCalls();
    std::memset(&Pcd, 0, sizeof(Pcd));
    Pcd.Get64 = FakePcdGet64;
    std::memset(&BootServices, 0, sizeof(BootServices));
    BootServices.AllocatePool = FakeAllocatePool;
    std::memset(&RuntimeServices, 0, sizeof(RuntimeServices));
    RuntimeServices.ConvertPointer = FakeConvertPointer;
    Map.assign(kAddressMapInterfaceSize, 0);
    Silicon = std::make_unique<SILICON_DATA_PROTOCOL>();
    std::memset(Silicon.get(), 0, sizeof(SILICON_DATA_PROTOCOL));
    Hob.assign(88, 0);

    mPcdProtocol = &Pcd;
    mBootServices = &BootServices;
    mRuntimeServices = &RuntimeServices;
    mAddressMapProtocol = Map.data();
    mSiliconData = Silicon.get();
    mCpuInfoHob = Hob.data();
  }

  void TearDown() override {
    host::ResetDriverState();
    for (void *Memory : Calls().Allocations) {
      std::free(Memory);
    }
    Calls().Allocations.clear();
  }

  void Put8(size_t Offset, uint8_t Value) {
    Map.at(Offset) = Value;
  }
  void Put32(size_t Offset, uint32_t Value) {
    ASSERT_LE(Offset + 4, Map.size());
    std::memcpy(&Map[Offset], &Value, 4);
  }
  void Put64(size_t Offset, uint64_t Value) {
    ASSERT_LE(Offset + 8, Map.size());
    std::memcpy(&Map[Offset], &Value, 8);
  }

  uint8_t *DieRecord(unsigned Socket) {
    return Silicon->Region2 + Socket * kDieRecordSize;
  }
  void SetPresentMask(uint32_t Mask) {
    std::memcpy(Silicon->Region2 + kSocketPresentMask, &Mask, 4);
  }

  CPU_ID_RECORD *HobRecord() {
    CPU_ID_RECORD *Record;
    std::memcpy(&Record, &Hob[80], sizeof(Record));
    return Record;
  }
  void SetHobRecord(void *Record) {
    std::memcpy(&Hob[80], &Record, sizeof(Record));
  }

  PCD_PROTOCOL Pcd;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  std::vector<uint8_t> Map;
  std::unique_ptr<SILICON_DATA_PROTOCOL> Silicon;
  std::vector<uint8_t> Hob;
};

} // namespace bench
