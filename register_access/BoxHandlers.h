// The box handler signature, the box tables and every box handler, as the engine's
// files share them. CSR_ADDRESS and its fields are the public header's; what only the
// handlers' own files and the tests need is in BoxHandlersInternal.h.
#pragma once

#include "RegisterAccess.h"
#include "../include/RegisterIndexProtocol.h"

extern "C" {

// Device/function byte of a register block that has no device of its own.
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

// The box handlers by family. These lists are the one record of which functions are box
// handlers: they declare them, register-explain names them from them, and CsrCore.cpp
// stops the build unless every handler listed here holds a slot of mBoxHandlerTable and
// every filled slot holds a handler listed here. A new handler goes into its family's
// list and into the table.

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
  X(TranslateConfigAddress64K)

// Bus-based handlers that read a memory BAR out of the configuration space of the
// function they address and add the register offset to its base.
#define BAR_READING_BOX_HANDLERS(X)                                                                \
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

// The handler of the sideband window.
#define SIDEBAND_BOX_HANDLERS(X) X(TranslateSidebandWindow)

// Every handler that holds a slot of mBoxHandlerTable.
#define SLOTTED_BOX_HANDLERS(X)                                                                    \
  BUS_BOX_HANDLERS(X)                                                                              \
  BAR_READING_BOX_HANDLERS(X)                                                                      \
  BAR_BOX_HANDLERS(X)                                                                              \
  SIDEBAND_BOX_HANDLERS(X)

// BAR-based handlers that no slot holds: another handler calls them
// (TranslateBar0SubunitPageSplit the high pages). Once a slot holds one, it moves to
// BAR_BOX_HANDLERS.
#define CALLED_BAR_BOX_HANDLERS(X) X(TranslateBar0SubunitPageHigh)

#define DECLARE_BOX_HANDLER(Name)                                                                  \
  UINT64 EFIAPI Name(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,                              \
                     ADDRESS_MAP_DATA *AddressMap, UINT8 Mode);
SLOTTED_BOX_HANDLERS(DECLARE_BOX_HANDLER)
CALLED_BAR_BOX_HANDLERS(DECLARE_BOX_HANDLER)
#undef DECLARE_BOX_HANDLER

} // extern "C"
