// A bench for engine tests that need no whole driver load: the shared engine fixture
// (EngineFixture.h) with all of its inputs attached and zeroed, a counting PCD protocol,
// a pool allocator, a recording ConvertPointer, and fakes that fail a test which touches
// a boot-time service after ExitBootServices. The address map is written here byte by
// byte at interface offsets typed as the producer lays them out, independently of the
// driver's structure definition, so that the tests check that definition too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "EngineFixture.h"
#include "register_access/RegisterAccess.h"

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

// Stand-ins for the boot-time services once boot services have ended: any call fails the
// test.
inline UINT64 EFIAPI ForbiddenPcdGet64(UINTN Token) {
  ADD_FAILURE() << "PCD token " << Token << " read after ExitBootServices";
  return 0;
}

inline EFI_STATUS EFIAPI ForbiddenAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  ADD_FAILURE() << "pool allocation after ExitBootServices";
  *Buffer = nullptr;
  return EFI_OUT_OF_RESOURCES;
}

class EngineBench : public engine::EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Calls() = FirmwareCalls();
    std::memset(&Pcd, 0, sizeof(Pcd));
    Pcd.Get64 = FakePcdGet64;
    std::memset(&BootServices, 0, sizeof(BootServices));
    BootServices.AllocatePool = FakeAllocatePool;
    std::memset(&RuntimeServices, 0, sizeof(RuntimeServices));
    RuntimeServices.ConvertPointer = FakeConvertPointer;
    AttachAddressMap(0);
    AttachSiliconData();
    AttachCpuInfoHob();

    mPcdProtocol = &Pcd;
    mBootServices = &BootServices;
    mRuntimeServices = &RuntimeServices;
  }

  void TearDown() override {
    EngineFixture::TearDown();
    FreeAllocations();
  }

  void FreeAllocations() {
    for (void *Memory : Calls().Allocations) {
      std::free(Memory);
    }
    Calls().Allocations.clear();
  }

  // Ends boot services as the engine sees it: its notify takes its copies, then every
  // boot-time service the bench serves fails the test when called.
  void EndBootServices() {
    EngineExitBootServicesNotify(nullptr, nullptr);
    Pcd.Get64 = ForbiddenPcdGet64;
    BootServices.AllocatePool = ForbiddenAllocatePool;
  }

  void Put8(size_t Offset, uint8_t Value) {
    MapInterface.at(Offset) = Value;
  }
  void Put32(size_t Offset, uint32_t Value) {
    ASSERT_LE(Offset + 4, MapInterface.size());
    std::memcpy(&MapInterface[Offset], &Value, 4);
  }
  void Put64(size_t Offset, uint64_t Value) {
    ASSERT_LE(Offset + 8, MapInterface.size());
    std::memcpy(&MapInterface[Offset], &Value, 8);
  }

  PCD_PROTOCOL Pcd;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
};

} // namespace bench
