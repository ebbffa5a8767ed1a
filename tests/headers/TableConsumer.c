// A C99 module that uses the driver as docs/integrators.md says: one call finds the
// routine tables, a record is built with its type's initializer, translated, and its
// register read with the width the translation gave; and the CSR words of every slot
// that has a handler, from the header's list. tests/headers compiles it alone,
// tests/reference-package after the base package's headers as a module of the reference
// firmware's build compiles it.
#include "PlatformRuntimeImage.h"

#define SLOT_WORD(BoxType, FunctionBlock, Handler)                                                 \
  CSR_ADDRESS_WORD(BoxType, FunctionBlock, AccessWidthUint32, 0),
const CSR_ADDRESS gEverySlot[] = {REGISTER_BOX_SLOTS(SLOT_WORD)};
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(gEverySlot) / sizeof(gEverySlot[0]) == 100,
                               "100 slots of the box table have a handler");

const REGISTER_ADDRESS gHostBridge =
    REGISTER_ADDRESS_MMCFG(0, REGISTER_MMCFG_OFFSET(0, 0, 0, 0), AccessWidthUint32);

EFI_STATUS ReadCsrThroughTheDriver(PLATFORM_RUNTIME_BOOT_SERVICES *BootServices, UINT8 Socket,
                                   UINT8 Instance, CSR_ADDRESS Csr, UINT32 *Value) {
  PLATFORM_RUNTIME_TABLES Tables;
  REGISTER_ADDRESS Record = REGISTER_ADDRESS_CSR(Socket, Instance, 0, Csr);
  UINT64 Flat = 0;
  EFI_STATUS Status;

  Status = FindPlatformRuntimeTables(BootServices, &Tables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Tables.Translate[AddressTypeCsr](&Record, &Flat);
  if (EFI_ERROR(Status) || Flat == 0) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  return Tables.Read[AddressTypeCsr](REGISTER_ATTRIBUTES_WIDTH(Record.Attributes), Flat, Value);
}
