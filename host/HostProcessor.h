// The host model's processor: CPUID signature, MSRs, port I/O with a log, the interrupt
// flag, and device memory (configuration space, BARs) reached by the driver's MMIO
// accesses. The driver's processor functions land here in the host build.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace host {

struct PortAccess {
  bool Write;
  uint16_t Port;
  unsigned Bytes;
  uint32_t Value;
  bool InterruptsEnabled; // the interrupt flag at the time of the access
};

struct MmioAccess {
  bool Write;
  uint64_t Address;
  unsigned Bytes;
  uint64_t Value;
};

class HostProcessor {
public:
  // CPUID: leaf 1 EAX is the signature; other leaves answer from this table or zero.
  uint32_t Cpuid1Eax = 0x000806F5;
  std::map<uint32_t, std::array<uint32_t, 4>> CpuidLeaves;
  uint64_t CpuidCount = 0;

  std::map<uint32_t, uint64_t> Msrs;
  std::vector<uint32_t> MsrReads;

  bool InterruptFlag = true;
  std::vector<PortAccess> PortLog;
  // Answers port reads; by default 0xFFFFFFFF (nothing there).
  std::function<uint32_t(uint16_t Port, unsigned Bytes)> PortReader;

  // Device memory: sparse 4 KiB pages at physical addresses. An access that hits no
  // device page and no host memory that the model vouches for is recorded as a fault;
  // reads of it give all ones and writes are dropped.
  void MapDevice(uint64_t Address, uint64_t Length);
  bool IsDevice(uint64_t Address, unsigned Bytes) const;
  void Poke32(uint64_t Address, uint32_t Value);
  uint32_t Peek32(uint64_t Address) const;
  void Poke8(uint64_t Address, uint8_t Value);
  uint8_t Peek8(uint64_t Address) const;
  std::vector<MmioAccess> MmioLog;
  std::vector<uint64_t> MmioFaults;
  // Whether host memory at an address may be touched directly (set by the model).
  std::function<bool(uint64_t Address, unsigned Bytes)> HostMemoryCheck;

  uint64_t MmioRead(uint64_t Address, unsigned Bytes);
  void MmioWrite(uint64_t Address, unsigned Bytes, uint64_t Value);

private:
  uint8_t *DeviceByte(uint64_t Address) const;
  std::map<uint64_t, std::unique_ptr<std::array<uint8_t, 4096>>> DevicePages;
};

// The processor the driver's host build talks to. Every test gets a fresh one from the
// firmware model; tests of pure engine code may reset it themselves.
HostProcessor &Processor();
void ResetProcessor();

} // namespace host
