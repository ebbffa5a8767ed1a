// QEMU's firmware configuration device, I/O-port interface: the runners pass the scenario,
// the machine when it is no q35 (and the OS loader its command line) as -fw_cfg
// name=opt/prdxe/...,string=...; and the scenario table that the scenario's name is looked
// up in.
#include "FirmwareTest.h"

extern "C" {

#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT     0x511
#define FW_CFG_SIGNATURE     0x0000
#define FW_CFG_FILE_DIR      0x0019
#define FW_CFG_NAME_SIZE     56

static VOID Select(UINT16 Key) {
  __asm__ __volatile__("outw %w0, %w1" ::"a"(Key), "Nd"((UINT16)FW_CFG_SELECTOR_PORT));
}

static UINT8 ReadByte(VOID) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)FW_CFG_DATA_PORT));
  return Value;
}

// The directory and its entries are big-endian.
static UINT32 ReadBig(UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Value = (Value << 8) | ReadByte();
  }
  return Value;
}

BOOLEAN ReadFwCfgString(const char *Name, char *Buffer, UINTN Size) {
  Select(FW_CFG_SIGNATURE);
  if (ReadByte() != 'Q' || ReadByte() != 'E' || ReadByte() != 'M' || ReadByte() != 'U') {
    return FALSE;
  }
  Select(FW_CFG_FILE_DIR);
  UINT32 Count = ReadBig(4);
  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    UINT32 FileSize = ReadBig(4);
    UINT16 Key = (UINT16)ReadBig(2);
    ReadBig(2);
    char FileName[FW_CFG_NAME_SIZE];
    for (UINTN Index = 0; Index < FW_CFG_NAME_SIZE; Index++) {
      FileName[Index] = (char)ReadByte();
    }
    FileName[FW_CFG_NAME_SIZE - 1] = 0;
    if (!SameText(FileName, Name)) {
      continue;
    }
    Select(Key);
    UINTN Length = FileSize < Size - 1 ? FileSize : Size - 1;
    for (UINTN Index = 0; Index < Length; Index++) {
      Buffer[Index] = (char)ReadByte();
    }
    Buffer[Length] = 0;
    return TRUE;
  }
  return FALSE;
}

// The machine, read once.
static char mMachine[16];

const char *MachineName(VOID) {
  if (mMachine[0] == 0 && !ReadFwCfgString("opt/prdxe/machine", mMachine, sizeof(mMachine))) {
    CopyBytes(mMachine, "q35", 4);
  }
  return mMachine;
}

BOOLEAN MachineIsQ35(VOID) {
  return SameText(MachineName(), "q35");
}

// The scenario table, one row per line of tests/firmware/scenarios.txt.
#include "Scenarios.h"

const SCENARIO *FindScenario(const char *Name) {
  for (const SCENARIO &Scenario : mScenarios) {
    if (SameText(Scenario.Name, Name)) {
      return &Scenario;
    }
  }
  return nullptr;
}

} // extern "C"
