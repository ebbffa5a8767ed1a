// Box handlers that reach their registers through memory-mapped configuration space:
// a bus of the socket, a device/function of the box, and the socket's segment base.
// Three of them read a memory BAR out of a device's configuration space instead.
#include "BoxHandlersInternal.h"
#include "CpuIdentification.h"

extern "C" {

// Devices of the extended instances 0xA0 to 0xAD.
const UINT8 mExtendedDeviceTable[14] = {9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};

#define EXTENDED_INSTANCE_FIRST 0xA0
#define EXTENDED_INSTANCE_END   0xAE

// Fixed CSR words of the BAR registers the BAR readers locate through other handlers:
// box 30 block 0 and box 35 block 2, 32-bit, offsets 0x10 and 0x14.
#define BUS_SLOT8_BAR_LOW_CSR  0x1E020010U
#define BUS_SLOT8_BAR_HIGH_CSR 0x1E020014U
#define SPREAD_DEVICE_BAR_CSR  0x23220010U

#define BAR_OFFSET_LOW   0x10U
#define BAR_OFFSET_HIGH  0x14U
#define BAR_MEMORY_TYPE  0x6U
#define BAR_MEMORY_64BIT 0x4U
#define BAR_BASE_MASK    0xFFFFFFF0U
#define BAR_128K_MASK    0xFFFE0000U

// The frame most handlers here share: a socket the address map has room for, an
// instance below Count, and instance-counting mode 0.
static inline BOOLEAN InFrame(UINT8 Socket, UINT8 Instance, UINT32 Count, UINT8 Mode) {
  return Socket < MAX_SOCKETS && Instance < Count && Mode == 0;
}

// The die and processor questions are asked out of line, in the firmware calling
// convention: the common path of a handler then makes no call at all, and does not pay
// for saving the registers that a call into code of another convention would clobber.

// On a socket of die subcategory 1 in a system whose socket 0 has die category 3, the
// upper instances of some boxes do not exist.
static __attribute__((noinline)) BOOLEAN EFIAPI IsDieLimited(UINT8 Socket) {
  return GetSocketDieSubcategory(Socket) == 1 && GetSocketDieCategory(0) == 3;
}

static inline BOOLEAN WithinDieLimit(UINT8 Socket, UINT8 Instance, UINT8 Limit) {
  return Instance <= Limit || !IsDieLimited(Socket);
}

static __attribute__((noinline)) BOOLEAN EFIAPI IsTypeCode11(VOID) {
  return IsCpuTypeAndRevision(11, CPU_REVISION_ANY);
}

static inline UINT8 DevFnOf(UINT32 CsrAddress) {
  return mBoxDevFnTable[CSR_BOX_TYPE(CsrAddress)][CSR_FUNCTION_BLOCK(CsrAddress)];
}

static inline UINT32 DeviceOf(UINT8 DevFn) {
  return DevFn >> 3;
}

static inline UINT32 FunctionOf(UINT8 DevFn) {
  return DevFn & 7U;
}

// The register at the box's own device and function on Bus.
static inline UINT64 ComposeBox(ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT32 Bus,
                                UINT32 CsrAddress) {
  return ComposeBusAddress(AddressMap, Socket, (UINT8)Bus, DevFnOf(CsrAddress), CsrAddress);
}

// The register at a device and function worked out from the instance; both wrap.
static inline UINT64 ComposeDevice(ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT32 Bus,
                                   UINT32 Device, UINT32 Function, UINT32 CsrAddress) {
  return ComposeBusAddress(AddressMap, Socket, (UINT8)Bus,
                           (UINT8)(((Device & 0x1FU) << 3) | (Function & 7U)), CsrAddress);
}

static inline UINT32 BusSlot(ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT32 Slot) {
  return AddressMap->BusNumber[Socket][Slot];
}

static inline UINT32 UncoreBus(ADDRESS_MAP_DATA *AddressMap, UINT8 Socket) {
  return AddressMap->UncoreBus[Socket];
}

// A 64-bit BAR in 128 KiB units; 0 when it reads as zero or as an absent device.
static UINT64 Bar128KAddress(UINT32 Low, UINT32 High, UINT32 CsrAddress) {
  UINT64 Base = ((UINT64)High << 32) + (Low & BAR_128K_MASK);
  if (Base == 0 || (High == 0xFFFFFFFFU && (Low & BAR_128K_MASK) == BAR_128K_MASK)) {
    return 0;
  }
  return Base + CSR_OFFSET(CsrAddress);
}

// ---- Handlers on a bus slot of the socket ----------------------------------------------

UINT64 EFIAPI TranslateIndexedBus(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                  ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 14, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, Instance), CsrAddress);
}

UINT64 EFIAPI TranslateIndexedBusBelow12(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                         ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 12, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, Instance), CsrAddress);
}

UINT64 EFIAPI TranslateIndexedBusBelow9(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                        ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 9, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, Instance), CsrAddress);
}

// The only handler that translates in every mode.
UINT64 EFIAPI TranslateBusSlot8(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Socket >= MAX_SOCKETS || Instance != 0) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, 8), CsrAddress);
}

UINT64 EFIAPI TranslateBusSlot8Plus(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 4, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, 8 + Instance), CsrAddress);
}

UINT64 EFIAPI TranslateBusSlot8PlusChecked(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                           ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 4, Mode) || !WithinDieLimit(Socket, Instance, 2)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, 8 + Instance), CsrAddress);
}

// First bus of the instance's secondary bus group: spaced 4 apart from slot 8 in
// secondary-bus mode 2, else the instance's own slot from 8 on. Secondary-bus mode 0
// means no group: FALSE then, as outside the frame.
static inline BOOLEAN SecondaryBusBase(UINT8 Socket, UINT8 Instance, ADDRESS_MAP_DATA *AddressMap,
                                       UINT8 Mode, UINT32 *Bus) {
  if (!InFrame(Socket, Instance, 4, Mode) || !WithinDieLimit(Socket, Instance, 2) ||
      AddressMap->SecondaryBusMode[Socket] == 0) {
    return FALSE;
  }
  if (AddressMap->SecondaryBusMode[Socket] == 2) {
    *Bus = BusSlot(AddressMap, Socket, 8) + 4U * Instance;
  } else {
    *Bus = BusSlot(AddressMap, Socket, 8 + Instance);
  }
  return TRUE;
}

UINT64 EFIAPI TranslateSecondaryBusPlus1(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                         ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Bus;
  if (!SecondaryBusBase(Socket, Instance, AddressMap, Mode, &Bus)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, Bus + 1, CsrAddress);
}

UINT64 EFIAPI TranslateSecondaryBusPlus3(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                         ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Bus;
  if (!SecondaryBusBase(Socket, Instance, AddressMap, Mode, &Bus)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, Bus + 3, CsrAddress);
}

// The bus after the instance's own slot, whatever the spacing of the groups.
UINT64 EFIAPI TranslateSecondaryBusDirectPlus1(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                               ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 4, Mode) || !WithinDieLimit(Socket, Instance, 2) ||
      AddressMap->SecondaryBusMode[Socket] == 0) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, 8 + Instance) + 1, CsrAddress);
}

UINT64 EFIAPI TranslateBusSlot1Plus(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 8, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, BusSlot(AddressMap, Socket, 1 + Instance), CsrAddress);
}

// Instance 0 is the socket's 8 KiB window; instances 1 to 57 are spread eight devices
// to a bus over bus slots 1 to 8.
UINT64 EFIAPI TranslateSpreadDevice(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 58, Mode)) {
    return 0;
  }
  if (Instance == 0) {
    return TranslateWindow8K(Socket, 0, CsrAddress, AddressMap, 0);
  }
  UINT32 Spread = Instance - 1U;
  UINT8 DevFn = DevFnOf(CsrAddress);
  return ComposeDevice(AddressMap, Socket, BusSlot(AddressMap, Socket, 1 + Spread / 8),
                       DeviceOf(DevFn) + Spread % 8, FunctionOf(DevFn), CsrAddress);
}

// ---- Handlers on the uncore bus --------------------------------------------------------

// Eight instances to a device, one per function, on the bus after the uncore bus.
UINT64 EFIAPI TranslateUncoreDeviceSpread(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                          ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  // Only the instances that a type-11 processor adds need the processor's answer.
  if (Socket >= MAX_SOCKETS || !(Instance < 60 || (Instance < 64 && IsTypeCode11())) || Mode != 0) {
    return 0;
  }
  return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket) + 1,
                       DeviceOf(DevFnOf(CsrAddress)) + Instance / 8U, Instance % 8U, CsrAddress);
}

UINT64 EFIAPI TranslateUncoreNextBus(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                     ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 1, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, UncoreBus(AddressMap, Socket) + 1, CsrAddress);
}

// Four instances on consecutive devices; with the extended layout sixteen more, four
// functions to a device after the box's own function.
UINT64 EFIAPI TranslateUncoreFunctionSpread(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                            ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, AddressMap->ExtendedUnitLayout != 0 ? 20 : 4, Mode)) {
    return 0;
  }
  UINT8 DevFn = DevFnOf(CsrAddress);
  if (Instance < 4) {
    return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                         DeviceOf(DevFn) + Instance, FunctionOf(DevFn), CsrAddress);
  }
  return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                       DeviceOf(DevFn) + Instance / 4U - 1, FunctionOf(DevFn) + Instance % 4U + 1,
                       CsrAddress);
}

// The first ConsecutiveDeviceCount instances on consecutive devices, the extended
// instances on the devices of mExtendedDeviceTable.
UINT64 EFIAPI TranslateUncoreCountedDevice(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                           ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Socket >= MAX_SOCKETS || Mode != 0 ||
      !(Instance < AddressMap->ConsecutiveDeviceCount || Instance >= EXTENDED_INSTANCE_FIRST) ||
      Instance >= EXTENDED_INSTANCE_END) {
    return 0;
  }
  UINT8 DevFn = DevFnOf(CsrAddress);
  if (Instance < AddressMap->ConsecutiveDeviceCount) {
    return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                         DeviceOf(DevFn) + Instance, FunctionOf(DevFn), CsrAddress);
  }
  UINT32 Function;
  if (FunctionOf(DevFn) == 1) {
    Function = 0;
  } else if (FunctionOf(DevFn) == 3) {
    Function = 1;
  } else {
    return 0;
  }
  return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                       mExtendedDeviceTable[Instance - EXTENDED_INSTANCE_FIRST], Function,
                       CsrAddress);
}

// Instances 0 to 3 on consecutive devices, the extended instances two functions up on
// the devices of mExtendedDeviceTable.
UINT64 EFIAPI TranslateUncoreQuadDevice(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                        ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Socket >= MAX_SOCKETS || Mode != 0 ||
      !(Instance <= 3 ||
        (Instance >= EXTENDED_INSTANCE_FIRST && Instance < EXTENDED_INSTANCE_END))) {
    return 0;
  }
  UINT8 DevFn = DevFnOf(CsrAddress);
  if (Instance <= 3) {
    return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                         DeviceOf(DevFn) + Instance, FunctionOf(DevFn), CsrAddress);
  }
  return ComposeDevice(AddressMap, Socket, UncoreBus(AddressMap, Socket),
                       mExtendedDeviceTable[Instance - EXTENDED_INSTANCE_FIRST],
                       FunctionOf(DevFn) + 2, CsrAddress);
}

UINT64 EFIAPI TranslateUncoreBus(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                 ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 1, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, UncoreBus(AddressMap, Socket), CsrAddress);
}

// Nine instances share one register block.
UINT64 EFIAPI TranslateUncoreBusAnyInstance(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                            ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 9, Mode)) {
    return 0;
  }
  return ComposeBox(AddressMap, Socket, UncoreBus(AddressMap, Socket), CsrAddress);
}

// ---- Windows and published configuration addresses ------------------------------------

// The socket's 8 KiB window; eight instances share it.
UINT64 EFIAPI TranslateWindow8K(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 8, Mode)) {
    return 0;
  }
  return (UINT64)((AddressMap->WindowBase[Socket] & ~0x1FFFU) | (CsrAddress & 0x1FFFU));
}

// A 64 KiB register block behind a configuration address the map publishes.
UINT64 EFIAPI TranslateConfigAddress64K(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                        ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 7, Mode) || !WithinDieLimit(Socket, Instance, 3)) {
    return 0;
  }
  return (UINT64)((AddressMap->DeviceConfigAddress[Socket][Instance + 1] & ~0xFFFFU) |
                  CSR_OFFSET(CsrAddress));
}

// ---- BAR readers -----------------------------------------------------------------------

// The BAR of the function TranslateBusSlot8Plus addresses; 32-bit or 64-bit.
UINT64 EFIAPI TranslateBusSlot8PlusBar(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT64 LowAddress =
      TranslateBusSlot8Plus(Socket, Instance, BUS_SLOT8_BAR_LOW_CSR, AddressMap, Mode);
  if (LowAddress == 0) {
    return 0;
  }
  UINT64 HighAddress =
      TranslateBusSlot8Plus(Socket, Instance, BUS_SLOT8_BAR_HIGH_CSR, AddressMap, Mode);
  UINT32 Low = MmioRead32(LowAddress);
  UINT32 High = MmioRead32(HighAddress);
  if ((Low & BAR_MEMORY_TYPE) == BAR_MEMORY_64BIT) {
    UINT64 Base = ((UINT64)High << 32) | (Low & BAR_BASE_MASK);
    return Base == 0 ? 0 : Base + CSR_OFFSET(CsrAddress);
  }
  UINT32 Base = Low & BAR_BASE_MASK;
  return Base == 0 ? 0 : (UINT64)(UINT32)(Base + CSR_OFFSET(CsrAddress));
}

// The 128 KiB-unit BAR of the function TranslateSpreadDevice addresses for box 35.
UINT64 EFIAPI TranslateSpreadDeviceBar(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT64 BarAddress =
      TranslateSpreadDevice(Socket, Instance, SPREAD_DEVICE_BAR_CSR, AddressMap, Mode);
  if (BarAddress == 0) {
    return 0;
  }
  UINT32 Low = MmioRead32(BarAddress);
  UINT32 High = MmioRead32(BarAddress + 4);
  return Bar128KAddress(Low, High, CsrAddress);
}

// The 128 KiB-unit BAR of the function at a configuration address the map publishes.
UINT64 EFIAPI TranslateConfigAddressBar(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                        ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (!InFrame(Socket, Instance, 9, Mode) || !WithinDieLimit(Socket, Instance, 3)) {
    return 0;
  }
  UINT32 Function = AddressMap->DeviceConfigAddress[Socket][Instance];
  UINT32 Low = MmioRead32((UINT32)(Function + BAR_OFFSET_LOW));
  UINT32 High = MmioRead32((UINT32)(Function + BAR_OFFSET_HIGH));
  return Bar128KAddress(Low, High, CsrAddress);
}

} // extern "C"
