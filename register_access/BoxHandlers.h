// The box handler signature, the box tables and every box handler. CSR_ADDRESS and its
// fields are the public header's.
#pragma once

#include "RegisterAccess.h"
#include "../include/RegisterIndexProtocol.h"

extern "C" {

#define DEVFN_NONE 0xFF

typedef UINT64(EFIAPI *BOX_HANDLER)(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode);

extern const BOX_HANDLER mBoxHandlerTable[BOX_TYPE_COUNT][FUNCTION_BLOCK_COUNT];
extern const UINT8 mBoxDevFnTable[BOX_TYPE_COUNT][FUNCTION_BLOCK_COUNT];

// Configuration address of a register in the socket's segment: the low half of the
// segment base ORed with bus, device/function and the 4 KiB offset, zero-extended.
// Inline: the handlers compose on every translation, and a call would cost more. The
// parts are ORed from the offset up, which leaves the sum in the result register.
inline UINT64 ComposeBusAddress(ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT8 Bus, UINT8 DevFn,
                                UINT32 CsrAddress) {
  return (UINT64)((CsrAddress & 0xFFFU) | ((UINT32)DevFn << 12) | ((UINT32)Bus << 20) |
                  (UINT32)AddressMap->SegmentMmcfgBase[Socket]);
}

// Bus-based handlers.
#define BUS_BOX_HANDLERS(X)                                                                        \
  X(TranslateIndexedBus)                                                                           \
  X(TranslateIndexedBusBelow12)                                                                    \
  X(TranslateIndexedBusBelow9)                                                                     \
  X(TranslateBusSlot8)                                                                             \
  X(TranslateBusSlot8Plus)                                                                         \
  X(TranslateBusSlot8PlusChecked)                                                                  \
  X(TranslateSecondaryBusPlus1)                                                                    \
  X(TranslateSecondaryBusPlus3)                                                                    \
  X(TranslateSecondaryBusDirectPlus1)                                                              \
  X(TranslateBusSlot1Plus)                                                                         \
  X(TranslateSpreadDevice)                                                                         \
  X(TranslateUncoreDeviceSpread)                                                                   \
  X(TranslateUncoreNextBus)                                                                        \
  X(TranslateUncoreFunctionSpread)                                                                 \
  X(TranslateUncoreCountedDevice)                                                                  \
  X(TranslateUncoreQuadDevice)                                                                     \
  X(TranslateUncoreBus)                                                                            \
  X(TranslateUncoreBusAnyInstance)                                                                 \
  X(TranslateWindow8K)                                                                             \
  X(TranslateConfigAddress64K)                                                                     \
  X(TranslateBusSlot8PlusBar)                                                                      \
  X(TranslateSpreadDeviceBar)                                                                      \
  X(TranslateConfigAddressBar)

// BAR-based handlers.
#define BAR_BOX_HANDLERS(X)                                                                        \
  X(TranslateUnitBarHalf)                                                                          \
  X(TranslateUnitBarPage2)                                                                         \
  X(TranslateUnitBarInterleaved)                                                                   \
  X(TranslateUnitBarSubunitPage)                                                                   \
  X(TranslateUnitBarOddHalf)                                                                       \
  X(TranslateUnitBarSelectedPage)                                                                  \
  X(TranslateUnitBarPage9OrC)                                                                      \
  X(TranslateBar0SubunitPage)                                                                      \
  X(TranslateBar0SubunitPageHigh)                                                                  \
  X(TranslateBar0SubunitPageSplit)                                                                 \
  X(TranslateBar0UnitPage)                                                                         \
  X(TranslateBar0GroupBlock)                                                                       \
  X(TranslateBar0UnitRegion)                                                                       \
  X(TranslateBar0UnitRegionB)                                                                      \
  X(TranslateBar0UnitRegionC)                                                                      \
  X(TranslateBar0PairD8000)                                                                        \
  X(TranslateBar0InstancePage)                                                                     \
  X(TranslateBar0InstanceMap)                                                                      \
  X(TranslateBar0PageDC000)                                                                        \
  X(TranslateNone)

#define DECLARE_BOX_HANDLER(Name)                                                                  \
  UINT64 EFIAPI Name(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,                              \
                     ADDRESS_MAP_DATA *AddressMap, UINT8 Mode);
BUS_BOX_HANDLERS(DECLARE_BOX_HANDLER)
BAR_BOX_HANDLERS(DECLARE_BOX_HANDLER)
DECLARE_BOX_HANDLER(TranslateSidebandWindow)
#undef DECLARE_BOX_HANDLER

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
