// What the box handlers' own files define for themselves and the tests reach: the
// device table of the extended instances, the BAR family's delegation helpers and the
// sideband port map. The rest of the engine includes BoxHandlers.h only.
#pragma once

#include "BoxHandlers.h"

extern "C" {

// Device numbers of the extended instances 0xA0 to 0xAD.
extern const UINT8 mExtendedDeviceTable[14];

// BAR-family helpers.
#define NOT_DELEGATED 0xFFFFFFFFFFFFFFFFULL
typedef struct {
  UINT8 Threshold;
  UINT8 Operation;
  UINT16 Delta;
} EXTENDED_OFFSET_REMAP;
static_assert(sizeof(EXTENDED_OFFSET_REMAP) == 4, "remap entry is 4 bytes");
extern const EXTENDED_OFFSET_REMAP mExtendedOffsetRemap[9];
UINT32 GetUpperHalfBit(ADDRESS_MAP_DATA *AddressMap);
VOID DelegateExtendedInstance(BOX_HANDLER Handler, UINT8 Socket, UINT8 Instance, UINT32 *CsrAddress,
                              ADDRESS_MAP_DATA *AddressMap, UINT8 Mode, UINT64 *Result);
VOID RemapExtendedOffset(UINT32 *CsrAddress);

// Sideband port map.
#define SIDEBAND_PORT_NONE                0x3FFU
#define SIDEBAND_WINDOW_CONTROL_CSR       0x13220168U
#define SIDEBAND_WINDOW_CONTROL_KEEP_MASK 0xFF3EU
UINT32 EFIAPI GetSidebandPortId(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress);

// Port tables of the sideband map, rows by port layout.
#define SIDEBAND_PORT_LAYOUT_COUNT 6
extern const UINT16 mPortPresenceMask[SIDEBAND_PORT_LAYOUT_COUNT];
extern const UINT16 mPortsBox25Block1[SIDEBAND_PORT_LAYOUT_COUNT][12];
extern const UINT16 mPortsBox25Block4[SIDEBAND_PORT_LAYOUT_COUNT][8];
extern const UINT16 mPortsBox36Block0[4];
extern const UINT16 mPortsBox36Blocks1To3[SIDEBAND_PORT_LAYOUT_COUNT][4];
extern const UINT16 mPortsBox36Block5[SIDEBAND_PORT_LAYOUT_COUNT][8];
extern const UINT16 mPortsBox36Block6[SIDEBAND_PORT_LAYOUT_COUNT][8];
extern const UINT32 mPortsBox44Block1[SIDEBAND_PORT_LAYOUT_COUNT][8];
extern const UINT16 mPortsBox44Block2[SIDEBAND_PORT_LAYOUT_COUNT][8];
extern const UINT32 mPortsBox44Block0L0[64];
extern const UINT32 mPortsBox44Block0L12[48];
extern const UINT32 mPortsBox44Block0L35[48];
extern const UINT32 mPortsBox44Block0L4[32];
extern const UINT32 mPortsBox10Block3[5][4];
extern const UINT16 mPortsBox42[2];

} // extern "C"
