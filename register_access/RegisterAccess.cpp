// REGISTER_ADDRESS dispatch: the translators of every type but the CSR type, the memory
// and configuration-port access routines, and the three routine tables other code
// uses the engine through. Nothing here allocates or calls a boot service, except the
// fallback to PCD_TOKEN_MMCFG_BASE while boot services still exist and the
// exit-boot-services notify, which keeps the token and the identification record once.
//
// Why the translators are shaped as they are: each one's common path is budgeted in
// instructions per record over the inline composition it stands for (tools/bench.sh,
// bench/BudgetBench.cpp). Rare paths (a refusal, the token's base) are out of line
// (noinline) and reached by a forced tail call ([[clang::musttail]]), so that the common
// path makes no call, needs no frame and carries no status or zero for them; a
// translator that more than one table entry reaches is out of line once rather than
// copied into each.
#include "RegisterAccess.h"
#include "CpuIdentification.h"
#include "../driver/DebugReport.h"

extern "C" {

// Indexed by REGISTER_ADDRESS_TYPE, made from REGISTER_ADDRESS_TYPES. Writable data: the
// virtual-address change converts every entry in place.
#define TRANSLATE_ROUTINE(Type, Translate, Read, Write, Entry2) Translate,
#define READ_ROUTINE(Type, Translate, Read, Write, Entry2)      Read,
#define WRITE_ROUTINE(Type, Translate, Read, Write, Entry2)     Write,
ADDRESS_TRANSLATE_ROUTINE mAddressTranslateTable[AddressTypeMaximum] = {
    REGISTER_ADDRESS_TYPES(TRANSLATE_ROUTINE)};
REGISTER_ACCESS_ROUTINE mRegisterReadTable[AddressTypeMaximum] = {
    REGISTER_ADDRESS_TYPES(READ_ROUTINE)};
REGISTER_ACCESS_ROUTINE mRegisterWriteTable[AddressTypeMaximum] = {
    REGISTER_ADDRESS_TYPES(WRITE_ROUTINE)};
#undef TRANSLATE_ROUTINE
#undef READ_ROUTINE
#undef WRITE_ROUTINE

EFI_EVENT mEngineExitBootServicesEvent;
ENGINE_STATE mEngine;

} // extern "C"

// ---- The list against the address types ------------------------------------------------
// Checked while compiling: REGISTER_ADDRESS_TYPES holds each REGISTER_ADDRESS_TYPE once,
// in order, so that every table has an entry of each type and as many as there are types.
namespace {

#define LISTED_TYPE(Type, Translate, Read, Write, Entry2) Type,
constexpr REGISTER_ADDRESS_TYPE mListedTypes[] = {REGISTER_ADDRESS_TYPES(LISTED_TYPE)};
#undef LISTED_TYPE

constexpr BOOLEAN TypesAreListedInOrder() {
  for (UINT32 Index = 0; Index < sizeof(mListedTypes) / sizeof(mListedTypes[0]); Index++) {
    if ((UINT32)mListedTypes[Index] != Index) {
      return FALSE;
    }
  }
  return TRUE;
}

static_assert(sizeof(mListedTypes) / sizeof(mListedTypes[0]) == AddressTypeMaximum,
              "REGISTER_ADDRESS_TYPES (RegisterAccess.h) must list every REGISTER_ADDRESS_TYPE");
static_assert(TypesAreListedInOrder(),
              "REGISTER_ADDRESS_TYPES (RegisterAccess.h) must list the types in their order");

} // namespace

extern "C" {

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT    0xCFC

// ---- Access routines ------------------------------------------------------------------

EFI_STATUS EFIAPI MmioRegisterRead(UINT32 Width, UINT64 Address, VOID *Buffer) {
  switch (Width) {
  case AccessWidthUint8: {
    UINT8 Value = MmioRead8(Address);
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
    break;
  }
  case AccessWidthUint16: {
    UINT16 Value = MmioRead16(Address);
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
    break;
  }
  case AccessWidthUint32: {
    UINT32 Value = MmioRead32(Address);
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
    break;
  }
  default: {
    UINT64 Value = MmioRead64(Address);
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
    break;
  }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmioRegisterWrite(UINT32 Width, UINT64 Address, VOID *Buffer) {
  switch (Width) {
  case AccessWidthUint8: {
    UINT8 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    MmioWrite8(Address, Value);
    break;
  }
  case AccessWidthUint16: {
    UINT16 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    MmioWrite16(Address, Value);
    break;
  }
  case AccessWidthUint32: {
    UINT32 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    MmioWrite32(Address, Value);
    break;
  }
  default: {
    UINT64 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    MmioWrite64(Address, Value);
    break;
  }
  }
  return EFI_SUCCESS;
}

// Configuration mechanism #1. Interrupts stay off from the address write until the
// data-port access is done, so no handler can move 0xCF8 in between; the caller's
// interrupt state is restored afterwards. Widths other than 8 and 16 bits move 32 bits.
EFI_STATUS EFIAPI PortConfigRead(UINT32 Width, UINT64 Address, VOID *Buffer) {
  UINT32 ConfigAddress = (UINT32)Address;
  BOOLEAN InterruptsWereEnabled = (ReadFlagsRegister() & EFLAGS_IF) != 0;
  InterruptsDisable();
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, ConfigAddress & ~3U);
  if (Width == AccessWidthUint8) {
    UINT8 Value = IoRead8((UINT16)(PCI_CONFIG_DATA_PORT + (ConfigAddress & 3U)));
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
  } else if (Width == AccessWidthUint16) {
    UINT16 Value = IoRead16((UINT16)(PCI_CONFIG_DATA_PORT + (ConfigAddress & 2U)));
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
  } else {
    UINT32 Value = IoRead32(PCI_CONFIG_DATA_PORT);
    __builtin_memcpy(Buffer, &Value, sizeof(Value));
  }
  if (InterruptsWereEnabled) {
    InterruptsEnable();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PortConfigWrite(UINT32 Width, UINT64 Address, VOID *Buffer) {
  UINT32 ConfigAddress = (UINT32)Address;
  BOOLEAN InterruptsWereEnabled = (ReadFlagsRegister() & EFLAGS_IF) != 0;
  InterruptsDisable();
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, ConfigAddress & ~3U);
  if (Width == AccessWidthUint8) {
    UINT8 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    IoWrite8((UINT16)(PCI_CONFIG_DATA_PORT + (ConfigAddress & 3U)), Value);
  } else if (Width == AccessWidthUint16) {
    UINT16 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    IoWrite16((UINT16)(PCI_CONFIG_DATA_PORT + (ConfigAddress & 2U)), Value);
  } else {
    UINT32 Value;
    __builtin_memcpy(&Value, Buffer, sizeof(Value));
    IoWrite32(PCI_CONFIG_DATA_PORT, Value);
  }
  if (InterruptsWereEnabled) {
    InterruptsEnable();
  }
  return EFI_SUCCESS;
}

// ---- Refusals ------------------------------------------------------------------------
// The two refusals of types 2, 4 and 5, with no address. EFI_UNSUPPORTED: the record
// cannot be translated on this platform (no address map; for type 2 also a box type or
// function block out of range, an empty handler slot, or a reference without the register
// index). EFI_INVALID_PARAMETER: the record names a socket (types 4 and 5) or BAR
// (type 4) the address map has no room for.

__attribute__((noinline)) EFI_STATUS EFIAPI RefuseUnsupportedRecord(REGISTER_ADDRESS *Record,
                                                                    UINT64 *FlatAddress) {
  *FlatAddress = 0;
  return EFI_UNSUPPORTED;
}

__attribute__((noinline)) EFI_STATUS EFIAPI RefuseRecordOutsideAddressMap(REGISTER_ADDRESS *Record,
                                                                          UINT64 *FlatAddress) {
  *FlatAddress = 0;
  return EFI_INVALID_PARAMETER;
}

__attribute__((noinline)) EFI_STATUS EFIAPI RefuseRecordOfOtherType(REGISTER_ADDRESS *Record,
                                                                    UINT64 *FlatAddress) {
  return EFI_UNSUPPORTED;
}

// ---- Translators ----------------------------------------------------------------------

UINT32 GetMmcfgBaseFallback(VOID) {
  if (mEngine.BootServicesEnded) {
    return (UINT32)mEngine.MmcfgBaseToken;
  }
  // Without the PCD protocol there is no token: it reads as 0, as a missing token does.
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? 0 : (UINT32)Pcd->Get64(PCD_TOKEN_MMCFG_BASE);
}

// A usable MmcfgBase is a nonzero multiple of 256 MiB other than all ones. A multiple
// of 256 MiB never is all ones, so two tests say it.
static inline BOOLEAN IsMmcfgBaseUsable(UINT32 MmcfgBase) {
  return (MmcfgBase & REGISTER_MMCFG_OFFSET_MASK) == 0 && MmcfgBase != 0;
}

// Types 0 and 1 without a usable MmcfgBase: the base of PCD_TOKEN_MMCFG_BASE, with no
// segment added.
static __attribute__((noinline)) EFI_STATUS EFIAPI
TranslateMmcfgWithTokenBase(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  UINT32 Base = GetMmcfgBaseFallback();
  *FlatAddress = (UINT64)(Record->Address & REGISTER_MMCFG_OFFSET_MASK) + (UINT64)Base;
  return EFI_SUCCESS;
}

// Types 0 and 1. Without the address map the token's base still serves.
EFI_STATUS EFIAPI TranslateMmcfgAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  VOID *Interface = mAddressMapProtocol;
  if (Interface == nullptr || !IsMmcfgBaseUsable(AddressMapOf(Interface)->MmcfgBase)) {
    [[clang::musttail]] return TranslateMmcfgWithTokenBase(Record, FlatAddress);
  }
  // Each segment adds 256 MiB; the sum wraps at 4 GiB.
  UINT32 Base =
      AddressMapOf(Interface)->MmcfgBase + (Record->Segment << REGISTER_MMCFG_SEGMENT_SHIFT);
  *FlatAddress = (UINT64)(Record->Address & REGISTER_MMCFG_OFFSET_MASK) + (UINT64)Base;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TranslateConfigPortAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  *FlatAddress = (UINT64)Record->Address;
  return EFI_SUCCESS;
}

// Types 4 and 5 are out of line: entry 2 reaches them by a jump as well.
__attribute__((noinline)) EFI_STATUS EFIAPI TranslateBarAddress(REGISTER_ADDRESS *Record,
                                                                UINT64 *FlatAddress) {
  VOID *Interface = mAddressMapProtocol;
  if (Interface == nullptr) {
    [[clang::musttail]] return RefuseUnsupportedRecord(Record, FlatAddress);
  }
  UINT8 Socket = Record->Bar.Socket;
  UINT8 BarIndex = Record->Bar.BarIndex;
  if (Socket >= MAX_SOCKETS || BarIndex >= ADDRESS_MAP_BARS) {
    [[clang::musttail]] return RefuseRecordOutsideAddressMap(Record, FlatAddress);
  }
  // The base and the offset wrap at 4 GiB; the high-dword step does not.
  UINT32 Address = AddressMapOf(Interface)->BarBase[Socket][BarIndex] + Record->Address;
  UINT64 Flat = (UINT64)Address;
  if ((Record->Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0) {
    Flat += 4;
  }
  *FlatAddress = Flat;
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS EFIAPI TranslateBusConfigAddress(REGISTER_ADDRESS *Record,
                                                                      UINT64 *FlatAddress) {
  // The two refusals of the stubs above, written in place: here a jump to a stub makes
  // the common path save and restore a register (one instruction more per record).
  VOID *Interface = mAddressMapProtocol;
  if (Interface == nullptr) {
    *FlatAddress = 0;
    return EFI_UNSUPPORTED;
  }
  ADDRESS_MAP_DATA *AddressMap = AddressMapOf(Interface);
  UINT32 Field = Record->BusConfig;
  UINT32 Socket = BUS_CONFIG_SOCKET(Field);
  UINT32 BusSelector = BUS_CONFIG_BUS_SELECTOR(Field);
  if (Socket >= MAX_SOCKETS) {
    *FlatAddress = 0;
    return EFI_INVALID_PARAMETER;
  }
  // The bus slots first: they are what most records name.
  UINT8 Bus;
  if (BusSelector < ADDRESS_MAP_BUS_SLOTS) {
    Bus = AddressMap->BusNumber[Socket][BusSelector];
  } else if (BusSelector == BUS_SELECTOR_UNCORE) {
    Bus = AddressMap->UncoreBus[Socket];
  } else if (BusSelector == BUS_SELECTOR_UNCORE_NEXT) {
    Bus = (UINT8)(AddressMap->UncoreBus[Socket] + 1);
  } else {
    Bus = (UINT8)(AddressMap->SocketBusBase[Socket] + BusSelector);
  }
  // Combined by OR, unmasked: the caller keeps device and function in range. The high
  // dword adds 4 (bit 31 of the field, moved to bit 2).
  UINT32 Address = (UINT32)AddressMap->SegmentMmcfgBase[Socket] | ((UINT32)Bus << 20) |
                   (BUS_CONFIG_DEVICE(Field) << 15) | (BUS_CONFIG_FUNCTION(Field) << 12) |
                   Record->Address;
  static_assert(BUS_CONFIG_HIGH_DWORD == 1U << 31, "the high dword is bit 31");
  *FlatAddress = (UINT64)Address + ((UINT64)(Field >> 31) << 2);
  return EFI_SUCCESS;
}

// The record types other than CSR at entry 2 of the translation table, each handed by a
// jump to the translator REGISTER_ADDRESS_TYPES names for it; a type byte past the list
// is refused as the list refuses a type entry 2 does not translate.
static __attribute__((noinline)) EFI_STATUS EFIAPI
TranslateOtherSiliconAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
#define ENTRY2_CASE(Type, Translate, Read, Write, Entry2)                                          \
  case Type:                                                                                       \
    [[clang::musttail]] return Entry2(Record, FlatAddress);
  switch (REGISTER_ATTRIBUTES_TYPE(Record->Attributes)) {
    REGISTER_ADDRESS_TYPES(ENTRY2_CASE)
  default:
    [[clang::musttail]] return RefuseRecordOfOtherType(Record, FlatAddress);
  }
#undef ENTRY2_CASE
}

// Entry 2 of the translation table; it goes by the record's own type. The CSR type, the
// one the table sends here, is tested first and handed over by a jump.
EFI_STATUS EFIAPI TranslateSiliconAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  if (REGISTER_ATTRIBUTES_TYPE(Record->Attributes) != AddressTypeCsr) {
    [[clang::musttail]] return TranslateOtherSiliconAddress(Record, FlatAddress);
  }
  [[clang::musttail]] return TranslateCsrAddress(Record, FlatAddress);
}

// ---- Transitions ----------------------------------------------------------------------

static VOID ConvertRoutineTable(VOID **Table) {
  for (UINTN Index = 0; Index < AddressTypeMaximum; Index++) {
    ConvertModulePointer(&Table[Index]);
  }
}

VOID EFIAPI AccessTablesAddressNotify(EFI_EVENT Event, VOID *Context) {
  ConvertRoutineTable((VOID **)mAddressTranslateTable);
  ConvertRoutineTable((VOID **)mRegisterReadTable);
  ConvertRoutineTable((VOID **)mRegisterWriteTable);
}

// Runs inside ExitBootServices, while the PCD protocol and the HOB still answer. It
// allocates nothing (the memory map must not change now) and runs its work once.
VOID EFIAPI EngineExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {
  DEBUG_REPORT_STOP();
  if (mEngine.BootServicesEnded) {
    return;
  }
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  if (Pcd != nullptr) {
    mEngine.MmcfgBaseToken = Pcd->Get64(PCD_TOKEN_MMCFG_BASE);
  }
  KeepCpuIdRecordForRuntime();
  mEngine.BootServicesEnded = TRUE;
}

} // extern "C"
