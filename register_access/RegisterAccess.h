// The access routines, the translators and the three routine tables through which other
// code uses the engine. REGISTER_ADDRESS, its types and widths and the routine signatures
// are the public header's.
#pragma once

#include "AddressMap.h"
#include "../include/RegisterAddress.h"

extern "C" {

// The engine's interface; the image exports these three by name.
extern ADDRESS_TRANSLATE_ROUTINE mAddressTranslateTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterReadTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterWriteTable[AddressTypeMaximum];

EFI_STATUS EFIAPI MmioRegisterRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI MmioRegisterWrite(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigWrite(UINT32 Width, UINT64 Address, VOID *Buffer);

EFI_STATUS EFIAPI TranslateMmcfgAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateSiliconAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateConfigPortAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBarAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBusConfigAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateCsrAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);

VOID EFIAPI AccessTablesAddressNotify(EFI_EVENT Event, VOID *Context);

// Before boot services end, the engine keeps in its own data what it would otherwise
// fetch from boot-time memory: PCD token 22 here, the identification record in
// CpuIdentification.h. From then on it reads only these copies.
extern EFI_EVENT mEngineExitBootServicesEvent;
extern BOOLEAN mEngineBootServicesEnded;
extern UINT64 mEngineMmcfgBaseToken;
VOID EFIAPI EngineExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

// Low 32 bits of PCD token 22: read afresh while boot services exist, the copy after.
UINT32 GetMmcfgBaseFallback(VOID);

} // extern "C"
