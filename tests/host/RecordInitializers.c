// The record initializers of RegisterAddress.h as a C99 module uses them: in a constant
// table and from variables, for RecordInitializerTest.cpp.
#include "../../include/RegisterAddress.h"

// Builds records with the initializer macros in both settings a C module has: a file-scope table,
// where C demands constant expressions, and local records filled from arguments. The table has a
// row per address type, 0 to 5 in order, since the test uses the type as index.
const REGISTER_ADDRESS gInitializedRecords[6] = {
    REGISTER_ADDRESS_MMCFG(1, REGISTER_MMCFG_OFFSET(1, 1, 0, 0x10), AccessWidthUint32),
    REGISTER_ADDRESS_MMCFG_ALIAS(0x11, REGISTER_MMCFG_OFFSET(0xFF, 31, 7, 0xFFC), AccessWidthUint8),
    REGISTER_ADDRESS_CSR(1, 2, 3, CSR_ADDRESS_WORD(25, 1, AccessWidthUint32, 0x40)),
    REGISTER_ADDRESS_CONFIG_PORT(REGISTER_CONFIG_PORT_ADDRESS(0, 31, 0, 0x3C), AccessWidthUint8),
    REGISTER_ADDRESS_BAR(3, ADDRESS_MAP_SIDEBAND_BAR, REGISTER_BAR_HIGH_DWORD, 0x1234,
                         AccessWidthUint64),
    REGISTER_ADDRESS_BUS_CONFIG(BUS_CONFIG(2, BUS_SELECTOR_UNCORE_NEXT, 31, 7) |
                                    BUS_CONFIG_HIGH_DWORD,
                                0xFFC, AccessWidthUint16),
};

REGISTER_ADDRESS InitializedCsrRecord(UINT8 Socket, UINT8 Instance, UINT8 Mode, CSR_ADDRESS Word) {
  REGISTER_ADDRESS Record = REGISTER_ADDRESS_CSR(Socket, Instance, Mode, Word);
  return Record;
}

// The width is fixed at 32 bits here, so the test changes byte 9 of its 64-bit row before
// comparing.
REGISTER_ADDRESS InitializedBarRecord(UINT8 Socket, UINT8 BarIndex, UINT8 Flags, UINT32 Offset) {
  REGISTER_ADDRESS Record =
      REGISTER_ADDRESS_BAR(Socket, BarIndex, Flags, Offset, AccessWidthUint32);
  return Record;
}
