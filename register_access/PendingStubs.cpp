// TEMPORARY: weak placeholders so the tree links while the engine is being written.
// Every definition here is overridden by the real one and this file is deleted.
#include "BoxHandlers.h"
#include "CpuIdentification.h"

extern "C" {
#define W __attribute__((weak))
W ADDRESS_TRANSLATE_ROUTINE mAddressTranslateTable[AddressTypeMaximum];
W REGISTER_ACCESS_ROUTINE mRegisterReadTable[AddressTypeMaximum];
W REGISTER_ACCESS_ROUTINE mRegisterWriteTable[AddressTypeMaximum];
W VOID EFIAPI AccessTablesAddressNotify(EFI_EVENT, VOID *) {}
W EFI_STATUS EFIAPI TranslateCsrAddress(REGISTER_ADDRESS *, UINT64 *F) { *F = 0; return EFI_UNSUPPORTED; }
W BOOLEAN IsCpuTypeAndRevision(UINT8, UINT16) { return FALSE; }
W UINT8 GetSocketDieCategory(UINT8) { return 255; }
W UINT8 GetSocketDieSubcategory(UINT8) { return 255; }
W UINT8 GetSocketInstanceId(UINT8, UINT8) { return 255; }
#define STUB(Name) W UINT64 EFIAPI Name(UINT8, UINT8, UINT32, ADDRESS_MAP_DATA *, UINT8) { return 0; }
BUS_BOX_HANDLERS(STUB)
BAR_BOX_HANDLERS(STUB)
STUB(TranslateSidebandWindow)
}
