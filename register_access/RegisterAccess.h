// The access routines, the translators and the three routine tables through which other
// code uses the engine. REGISTER_ADDRESS, its types and widths and the routine signatures
// are the public header's.
#pragma once

#include "AddressMap.h"
#include "../include/PlatformHobs.h"
#include "../include/RegisterAddress.h"

extern "C" {

// The address types, in type order, each with the three routines of its table entries
// (translation, read, write) and the translator that entry 2 of the translation table,
// TranslateSiliconAddress, hands a record of the type to (RefuseRecordOfOtherType for a
// type it does not translate). This list is the one record of them: the routine tables
// and entry 2's dispatch are made from it, register-explain names the routines from it,
// and RegisterAccess.cpp stops the build unless it holds every REGISTER_ADDRESS_TYPE once,
// in order. A new type is a row here, its routines and its REGISTER_ADDRESS_TYPE.
// clang-format off
#define REGISTER_ADDRESS_TYPES(X)                                                                  \
  X(AddressTypeMmcfg,      TranslateMmcfgAddress,      MmioRegisterRead, MmioRegisterWrite,         \
    RefuseRecordOfOtherType)                                                                       \
  X(AddressTypeMmcfgAlias, TranslateMmcfgAddress,      MmioRegisterRead, MmioRegisterWrite,         \
    RefuseRecordOfOtherType)                                                                       \
  X(AddressTypeCsr,        TranslateSiliconAddress,    MmioRegisterRead, MmioRegisterWrite,         \
    TranslateCsrAddress)                                                                           \
  X(AddressTypeConfigPort, TranslateConfigPortAddress, PortConfigRead,   PortConfigWrite,           \
    RefuseRecordOfOtherType)                                                                       \
  X(AddressTypeBar,        TranslateBarAddress,        MmioRegisterRead, MmioRegisterWrite,         \
    TranslateBarAddress)                                                                           \
  X(AddressTypeBusConfig,  TranslateBusConfigAddress,  MmioRegisterRead, MmioRegisterWrite,         \
    TranslateBusConfigAddress)
// clang-format on

// The engine's interface; the image exports these three by name.
extern ADDRESS_TRANSLATE_ROUTINE mAddressTranslateTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterReadTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterWriteTable[AddressTypeMaximum];

// Access routines: one access of the width code at a flat address, as memory or through
// configuration mechanism #1 (ports 0xCF8 and 0xCFC); EFI_SUCCESS always.
EFI_STATUS EFIAPI MmioRegisterRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI MmioRegisterWrite(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigWrite(UINT32 Width, UINT64 Address, VOID *Buffer);

// Translators, by address type: the record into a flat address (0 when the register does
// not exist), with the status the record type answers.
EFI_STATUS EFIAPI TranslateMmcfgAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateSiliconAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateConfigPortAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBarAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBusConfigAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateCsrAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);

// The translators' refusals, reached by tail calls: FlatAddress 0 and EFI_UNSUPPORTED
// (the record cannot be translated here) or EFI_INVALID_PARAMETER (a socket or BAR past
// the address map's arrays); and entry 2's for a record of a type it does not translate,
// EFI_UNSUPPORTED with FlatAddress not written. RegisterAccess.cpp says why they are out
// of line.
EFI_STATUS EFIAPI RefuseUnsupportedRecord(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI RefuseRecordOutsideAddressMap(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI RefuseRecordOfOtherType(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);

// Converts every entry of the three routine tables at the virtual-address change.
VOID EFIAPI AccessTablesAddressNotify(EFI_EVENT Event, VOID *Context);

// The engine's own state, zero at load. Before boot services end, the engine keeps in it
// what it would otherwise fetch from boot-time memory: PCD_TOKEN_MMCFG_BASE and the
// identification record. From then on it reads only these copies.
typedef struct {
  // Set once EngineExitBootServicesNotify has kept the copies.
  BOOLEAN BootServicesEnded;
  // PCD_TOKEN_MMCFG_BASE as it was when boot services ended.
  UINT64 MmcfgBaseToken;
  // The copy of the identification record answered from after boot services ended;
  // CpuIdRecordKept is FALSE when there was no CPU_INFO_HOB to identify the processor for.
  CPU_ID_RECORD CpuIdRecord;
  BOOLEAN CpuIdRecordKept;
  // The record the engine allocated and put in the HOB, reused when CPUID could not fill
  // it, so that a processor without a type code costs one allocation and not one per
  // query.
  CPU_ID_RECORD *AllocatedCpuIdRecord;
} ENGINE_STATE;

extern ENGINE_STATE mEngine;

// Created at start-up with the routine tables' event; one of the driver's events.
extern EFI_EVENT mEngineExitBootServicesEvent;
VOID EFIAPI EngineExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

// Low 32 bits of PCD_TOKEN_MMCFG_BASE: read afresh while boot services exist, the copy
// after.
UINT32 GetMmcfgBaseFallback(VOID);

} // extern "C"
