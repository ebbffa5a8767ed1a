// Host implementation of the driver's processor functions, backed by the model.
#include "HostProcessor.h"

#include <cstring>

extern "C" {
#include "../driver/Processor.h"
}

namespace host {

// Created by the first Processor() call or by ResetProcessor(), so code that uses no firmware
// model still gets a processor.
static std::unique_ptr<HostProcessor> gProcessor;

HostProcessor &Processor() {
  if (!gProcessor) {
    gProcessor = std::make_unique<HostProcessor>();
  }
  return *gProcessor;
}

// Drops logs, MSRs, device pages and hooks together. References obtained from Processor() earlier
// dangle afterwards.
void ResetProcessor() {
  gProcessor = std::make_unique<HostProcessor>();
}

// Maps each page the range touches: 4 bytes at 0x1FFE map pages 0x1000 and 0x2000. Pages already
// present keep their contents.
void HostProcessor::MapDevice(uint64_t Address, uint64_t Length) {
  for (uint64_t Page = Address & ~0xFFFULL; Page < Address + Length; Page += 0x1000) {
    auto &Slot = DevicePages[Page];
    if (!Slot) {
      Slot = std::make_unique<std::array<uint8_t, 4096>>();
      Slot->fill(0);
    }
  }
}

// The pointer is good only up to the end of its 4 KiB page, since neighbouring pages are separate
// allocations. That is why callers look up every byte anew.
uint8_t *HostProcessor::DeviceByte(uint64_t Address) const {
  auto It = DevicePages.find(Address & ~0xFFFULL);
  if (It == DevicePages.end()) {
    return nullptr;
  }
  return It->second->data() + (Address & 0xFFF);
}

// Testing the first and last byte suffices for accesses of 1 to 8 bytes, which span at most two
// pages; a longer range could hide a gap in the middle.
bool HostProcessor::IsDevice(uint64_t Address, unsigned Bytes) const {
  return DeviceByte(Address) != nullptr && DeviceByte(Address + Bytes - 1) != nullptr;
}

// Maps the page on demand and stores the low byte first: 0x11223344 puts 0x44 at Address. Unlike
// MmioWrite, it leaves no log entry.
void HostProcessor::Poke32(uint64_t Address, uint32_t Value) {
  MapDevice(Address, 4);
  for (unsigned Index = 0; Index < 4; Index++) {
    *DeviceByte(Address + Index) = (uint8_t)(Value >> (8 * Index));
  }
}

uint32_t HostProcessor::Peek32(uint64_t Address) const {
  uint32_t Value = 0;
  // Each byte is looked up separately, so a value that runs into an unmapped page has 0xFF for
  // just the missing bytes.
  for (unsigned Index = 0; Index < 4; Index++) {
    uint8_t *Byte = DeviceByte(Address + Index);
    Value |= (uint32_t)(Byte ? *Byte : 0xFF) << (8 * Index);
  }
  return Value;
}

void HostProcessor::Poke8(uint64_t Address, uint8_t Value) {
  MapDevice(Address, 1);
  *DeviceByte(Address) = Value;
}

uint8_t HostProcessor::Peek8(uint64_t Address) const {
  uint8_t *Byte = DeviceByte(Address);
  return Byte ? *Byte : 0xFF;
}

uint64_t HostProcessor::MmioRead(uint64_t Address, unsigned Bytes) {
  uint64_t Value = 0;
  // Device pages take precedence over host memory at the same address.
  if (IsDevice(Address, Bytes)) {
    for (unsigned Index = 0; Index < Bytes; Index++) {
      Value |= (uint64_t)*DeviceByte(Address + Index) << (8 * Index);
    }
  } else if (HostMemoryCheck && HostMemoryCheck(Address, Bytes)) {
    std::memcpy(&Value, (const void *)Address, Bytes);
  } else {
    MmioFaults.push_back(Address);
    // The 8-byte case is separate because shifting a 64-bit value by 64 is undefined. A 2-byte
    // read gives 0xFFFF.
    Value = Bytes == 8 ? ~0ULL : ((1ULL << (8 * Bytes)) - 1);
  }
  MmioLog.push_back({false, Address, Bytes, Value});
  return Value;
}

// Logs before it stores, so a dropped write appears in both MmioLog and MmioFaults.
void HostProcessor::MmioWrite(uint64_t Address, unsigned Bytes, uint64_t Value) {
  MmioLog.push_back({true, Address, Bytes, Value});
  if (IsDevice(Address, Bytes)) {
    for (unsigned Index = 0; Index < Bytes; Index++) {
      *DeviceByte(Address + Index) = (uint8_t)(Value >> (8 * Index));
    }
  } else if (HostMemoryCheck && HostMemoryCheck(Address, Bytes)) {
    std::memcpy((void *)Address, &Value, Bytes);
  } else {
    MmioFaults.push_back(Address);
  }
}

} // namespace host

using host::Processor;

extern "C" {

UINT32 ReadCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  auto &Cpu = Processor();
  Cpu.CpuidCount++;
  std::array<uint32_t, 4> Regs = {0, 0, 0, 0};
  auto It = Cpu.CpuidLeaves.find(Leaf);
  if (It != Cpu.CpuidLeaves.end()) {
    Regs = It->second;
  }
  // Cpuid1Eax overrides EAX even when the table has an entry for leaf 1; the other three registers
  // still come from that entry, or are zero.
  if (Leaf == 1) {
    Regs[0] = Cpu.Cpuid1Eax;
  }
  if (Eax != nullptr) {
    *Eax = Regs[0];
  }
  if (Ebx != nullptr) {
    *Ebx = Regs[1];
  }
  if (Ecx != nullptr) {
    *Ecx = Regs[2];
  }
  if (Edx != nullptr) {
    *Edx = Regs[3];
  }
  return Leaf;
}

VOID InterruptsEnable(VOID) {
  Processor().InterruptFlag = true;
}

VOID InterruptsDisable(VOID) {
  Processor().InterruptFlag = false;
}

UINT64 ReadFlagsRegister(VOID) {
  // Bit 1 of the x86 flags register always reads as one. The interrupt flag is the only other bit
  // modelled.
  return 0x2 | (Processor().InterruptFlag ? EFLAGS_IF : 0);
}

// The read is recorded even for an MSR with no entry, which yields 0 instead of faulting.
UINT64 ReadMsr(UINT32 Index) {
  auto &Cpu = Processor();
  Cpu.MsrReads.push_back(Index);
  auto It = Cpu.Msrs.find(Index);
  return It == Cpu.Msrs.end() ? 0 : It->second;
}

static UINT32 PortIn(UINT16 Port, unsigned Bytes) {
  auto &Cpu = Processor();
  UINT32 Value = Cpu.PortReader ? Cpu.PortReader(Port, Bytes) : 0xFFFFFFFFU;
  // Trims the reader's answer to the access width before it is logged, so an empty port reads 0xFF
  // for one byte. Four bytes skip this, as a 32-bit shift by 32 is undefined.
  if (Bytes < 4) {
    Value &= (1U << (8 * Bytes)) - 1;
  }
  Cpu.PortLog.push_back({false, Port, Bytes, Value, Cpu.InterruptFlag});
  return Value;
}

// A write is only logged. It does not affect later reads, which PortReader alone answers.
static VOID PortOut(UINT16 Port, unsigned Bytes, UINT32 Value) {
  auto &Cpu = Processor();
  Cpu.PortLog.push_back({true, Port, Bytes, Value, Cpu.InterruptFlag});
}

UINT8 IoRead8(UINT16 Port) {
  return (UINT8)PortIn(Port, 1);
}
UINT16 IoRead16(UINT16 Port) {
  return (UINT16)PortIn(Port, 2);
}
UINT32 IoRead32(UINT16 Port) {
  return PortIn(Port, 4);
}
VOID IoWrite8(UINT16 Port, UINT8 Value) {
  PortOut(Port, 1, Value);
}
VOID IoWrite16(UINT16 Port, UINT16 Value) {
  PortOut(Port, 2, Value);
}
VOID IoWrite32(UINT16 Port, UINT32 Value) {
  PortOut(Port, 4, Value);
}

UINT8 MmioRead8(UINT64 Address) {
  return (UINT8)Processor().MmioRead(Address, 1);
}
UINT16 MmioRead16(UINT64 Address) {
  return (UINT16)Processor().MmioRead(Address, 2);
}
UINT32 MmioRead32(UINT64 Address) {
  return (UINT32)Processor().MmioRead(Address, 4);
}
UINT64 MmioRead64(UINT64 Address) {
  return Processor().MmioRead(Address, 8);
}
VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  Processor().MmioWrite(Address, 1, Value);
}
VOID MmioWrite16(UINT64 Address, UINT16 Value) {
  Processor().MmioWrite(Address, 2, Value);
}
VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  Processor().MmioWrite(Address, 4, Value);
}
// Stays a single 8-byte access with one log entry, not two 4-byte halves.
VOID MmioWrite64(UINT64 Address, UINT64 Value) {
  Processor().MmioWrite(Address, 8, Value);
}

} // extern "C"
