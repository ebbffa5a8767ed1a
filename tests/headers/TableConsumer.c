// A C99 module that uses the driver as docs/integrators.md says: one call finds the
// routine tables, then a record is translated and its register read with the width the
// translation gave. tests/headers compiles it alone, tests/reference-tools after the base
// package's headers as a module of the reference firmware's build compiles it.
#include "PlatformRuntimeImage.h"

EFI_STATUS ReadCsrThroughTheDriver(PLATFORM_RUNTIME_BOOT_SERVICES *BootServices, UINT8 Socket,
                                   UINT8 Instance, CSR_ADDRESS Csr, UINT32 *Value) {
  PLATFORM_RUNTIME_TABLES Tables;
  REGISTER_ADDRESS Record;
  UINT64 Flat = 0;
  EFI_STATUS Status;

  Status = FindPlatformRuntimeTables(BootServices, &Tables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record.Address = Csr;
  Record.Csr.Instance = Instance;
  Record.Csr.Socket = Socket;
  Record.Csr.Mode = 0;
  Record.Csr.Unused = 0;
  Record.Attributes = REGISTER_ATTRIBUTES(AddressTypeCsr, 0);
  Status = Tables.Translate[AddressTypeCsr](&Record, &Flat);
  if (EFI_ERROR(Status) || Flat == 0) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  return Tables.Read[AddressTypeCsr](REGISTER_ATTRIBUTES_WIDTH(Record.Attributes), Flat, Value);
}
