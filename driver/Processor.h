// Single processor instructions and device-memory accesses. The image uses the x64
// implementation; the host build routes them to the firmware model's processor.
#pragma once

#include "../firmware/UefiBase.h"

extern "C" {

// Executes CPUID for Leaf and stores each register whose pointer is not NULL.
UINT32 ReadCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
// STI, CLI, and the flags register (EFLAGS_IF tells whether interrupts are on).
VOID InterruptsEnable(VOID);
VOID InterruptsDisable(VOID);
UINT64 ReadFlagsRegister(VOID);
// RDMSR of a model-specific register.
UINT64 ReadMsr(UINT32 Index);

// IN and OUT of the given width on an I/O port.
UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// One access of exactly the given width at a device (or memory) address.
UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite16(UINT64 Address, UINT16 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);
VOID MmioWrite64(UINT64 Address, UINT64 Value);

#define EFLAGS_IF (1ULL << 9)

} // extern "C"
