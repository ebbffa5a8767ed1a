// x64 implementation of the processor instructions and device-memory accesses, for the
// image. Each memory access is one volatile load or store of exactly the given width.
#include "Processor.h"

extern "C" {

// Turns each processor or device operation into inline assembly or a volatile access. The
// functions keep no state and do not check ports, MSR indexes or addresses, so callers must pass
// valid ones.
UINT32 ReadCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // ECX is 0, so a leaf with subleaves reports subleaf 0. CPUID overwrites all four registers,
  // hence four outputs even when the caller wants one.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  if (Eax != nullptr) {
    *Eax = A;
  }
  if (Ebx != nullptr) {
    *Ebx = B;
  }
  if (Ecx != nullptr) {
    *Ecx = C;
  }
  if (Edx != nullptr) {
    *Edx = D;
  }
  return Leaf;
}

VOID InterruptsEnable(VOID) {
  __asm__ __volatile__("sti" ::: "memory");
}

VOID InterruptsDisable(VOID) {
  // The memory clobber keeps the compiler from moving memory accesses across this point.
  __asm__ __volatile__("cli" ::: "memory");
}

// To restore the interrupt state later, read EFLAGS_IF here before InterruptsDisable, which does
// not return it.
UINT64 ReadFlagsRegister(VOID) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags)::"memory");
  return Flags;
}

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // Widened before the shift, as shifting 32 bits by 32 is undefined: High 1 and Low 2 give
  // 0x100000002.
  return ((UINT64)High << 32) | Low;
}

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  // A constant port up to 255 may be encoded in the instruction; others go through DX.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" ::"a"(Value), "Nd"(Port));
}

VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" ::"a"(Value), "Nd"(Port));
}

VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" ::"a"(Value), "Nd"(Port));
}

UINT8 MmioRead8(UINT64 Address) {
  return *(volatile UINT8 *)Address;
}

UINT16 MmioRead16(UINT64 Address) {
  return *(volatile UINT16 *)Address;
}

UINT32 MmioRead32(UINT64 Address) {
  return *(volatile UINT32 *)Address;
}

UINT64 MmioRead64(UINT64 Address) {
  return *(volatile UINT64 *)Address;
}

VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
}

VOID MmioWrite16(UINT64 Address, UINT16 Value) {
  *(volatile UINT16 *)Address = Value;
}

VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}

// The compiler may still move ordinary, non-volatile accesses across this store.
VOID MmioWrite64(UINT64 Address, UINT64 Value) {
  *(volatile UINT64 *)Address = Value;
}

} // extern "C"
