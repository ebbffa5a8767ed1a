// Processor exceptions during the test end the boot at once with a FAIL line, instead of
// the firmware's dump on the serial port and a hang until the runner's timeout: a
// breakpoint in the poisoned pages of an unloaded image, an invalid opcode, a general
// protection or page fault from a stale pointer.
#include "FirmwareTest.h"

extern "C" {

VOID TrapStub3(VOID);
VOID TrapStub6(VOID);
VOID TrapStub13(VOID);
VOID TrapStub14(VOID);

// Each stub leaves the vector and an error code (0 where the processor pushes none) on
// top of the interrupt frame and hands the frame to TrapReport (first argument in RCX).
__asm__(".text\n"
        "TrapStub3:\n"
        "  pushq $0\n"
        "  pushq $3\n"
        "  jmp TrapCommon\n"
        "TrapStub6:\n"
        "  pushq $0\n"
        "  pushq $6\n"
        "  jmp TrapCommon\n"
        "TrapStub13:\n"
        "  pushq $13\n"
        "  jmp TrapCommon\n"
        "TrapStub14:\n"
        "  pushq $14\n"
        "  jmp TrapCommon\n"
        "TrapCommon:\n"
        "  movq %rsp, %rcx\n"
        "  andq $-16, %rsp\n"
        "  subq $32, %rsp\n"
        "  call TrapReport\n"
        "1:\n"
        "  hlt\n"
        "  jmp 1b\n");

[[noreturn]] void TrapReport(const UINT64 *Frame) {
  static const char *const Names[] = {"",
                                      "",
                                      "",
                                      "#BP breakpoint",
                                      "",
                                      "",
                                      "#UD invalid opcode",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "#GP general protection",
                                      "#PF page fault"};
  UINT64 Vector = Frame[0];
  UINT64 Rip = Frame[2];
  UINT64 Cr2;
  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Cr2));
  // The offset in the image lets the runner name the function (qemu_watch.py).
  UINT64 Physical = InDriverImage(Rip) ? Rip : Rip - VIRTUAL_OFFSET;
  const char *Where = InDriverImage(Rip)                    ? " in the driver image's pages"
                      : InDriverImage(Rip - VIRTUAL_OFFSET) ? " in the driver's alias"
                                                            : "";
  if (InDriverImage(Physical)) {
    Check(FALSE, "trap", "no exception",
          "%s at RIP 0x%llx%s (driver RVA 0x%llx), error code 0x%llx, CR2 0x%llx, RSP 0x%llx",
          Vector < 15 ? Names[Vector] : "exception", Rip, Where, Physical - gDriver.ImageBase,
          Frame[1], Cr2, Frame[5]);
  } else {
    Check(FALSE, "trap", "no exception",
          "%s at RIP 0x%llx, error code 0x%llx, CR2 0x%llx, RSP 0x%llx",
          Vector < 15 ? Names[Vector] : "exception", Rip, Frame[1], Cr2, Frame[5]);
  }
  FinishTest();
}

typedef struct {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 TypeAttributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
} IDT_GATE;

static_assert(sizeof(IDT_GATE) == 16, "x64 interrupt gate");

#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINT64 Base;
} DESCRIPTOR_TABLE_REGISTER;
#pragma pack(pop)

static VOID SetGate(IDT_GATE *Idt, UINTN Vector, VOID (*Handler)(VOID)) {
  UINT64 Address = (UINT64)(UINTN)Handler;
  UINT16 Selector;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(Selector));
  Idt[Vector].OffsetLow = (UINT16)Address;
  Idt[Vector].Selector = Selector;
  Idt[Vector].Ist = 0;
  Idt[Vector].TypeAttributes = 0x8E; // present, ring 0, 64-bit interrupt gate
  Idt[Vector].OffsetMiddle = (UINT16)(Address >> 16);
  Idt[Vector].OffsetHigh = (UINT32)(Address >> 32);
  Idt[Vector].Reserved = 0;
}

VOID InstallTrapHandlers(VOID) {
  DESCRIPTOR_TABLE_REGISTER Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  IDT_GATE *Idt = (IDT_GATE *)(UINTN)Idtr.Base;
  if (Idtr.Limit < 15 * sizeof(IDT_GATE) - 1) {
    Print("INFO the interrupt descriptor table is too short for the app's trap handlers");
    return;
  }
  BOOLEAN Interrupts = (ReadRflags() & (1 << 9)) != 0;
  DisableInterrupts();
  UINT64 Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  __asm__ __volatile__("mov %0, %%cr0" ::"r"(Cr0 & ~(1ULL << 16)) : "memory");
  SetGate(Idt, 3, TrapStub3);
  SetGate(Idt, 6, TrapStub6);
  SetGate(Idt, 13, TrapStub13);
  SetGate(Idt, 14, TrapStub14);
  __asm__ __volatile__("mov %0, %%cr0" ::"r"(Cr0) : "memory");
  if (Interrupts) {
    EnableInterrupts();
  }
  Print("INFO breakpoint, invalid-opcode, protection and page-fault traps end the test");
}

} // extern "C"
