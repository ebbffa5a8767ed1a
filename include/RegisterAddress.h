// The register access engine's interface: the REGISTER_ADDRESS record, its six address
// types, the width codes, the CSR_ADDRESS word of type 2, the box/block slots that have a
// handler, an initializer per type, and the three routine tables the image exports by
// name (PlatformRuntimeImage.h finds them).
//
// Use: fill a record (REGISTER_ADDRESS_MMCFG ... REGISTER_ADDRESS_BUS_CONFIG below); call
// the translation routine of its type; for type 2 take the width from the record's
// Attributes afterwards; then call the read or write routine of the same type with that
// width and the flat address. The tables work before and after the switch to virtual
// addresses. Which fields of a record, and of the platform's address map
// (ADDRESS_MAP_DATA, AddressMapProtocol.h), each type reads is said beside the types.
#ifndef PLATFORM_RUNTIME_REGISTER_ADDRESS_H_
#define PLATFORM_RUNTIME_REGISTER_ADDRESS_H_

#include "AddressMapProtocol.h"
#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a record of each type holds and what its translation reads. "The map" is the
// ADDRESS_MAP_DATA of ADDRESS_MAP_PROTOCOL; bytes 8..11 are Attributes, of which a
// translation reads only the type (the CSR translation writes the width). Nothing is
// checked beyond the status table of ADDRESS_TRANSLATE_ROUTINE: keep each field in range.
//
// Type 0 AddressTypeMmcfg, type 1 AddressTypeMmcfgAlias (translated alike)
//   Address     offset in the memory-mapped configuration space, REGISTER_MMCFG_OFFSET:
//               bus in bits 20..27, device 15..19, function 12..14, register 0..11;
//               bits 28..31 are ignored
//   bytes 4..7  Segment, of which bits 0..3 count: each segment lies 256 MiB above the last
//   reads       the map's MmcfgBase. When it is usable (a nonzero multiple of 256 MiB):
//               flat = Address bits 0..27 + (MmcfgBase + Segment x 256 MiB, wrapping at
//               4 GiB). Else, or without the map: Address bits 0..27 + the low 32 bits of
//               PCD token 22 (PCD_TOKEN_MMCFG_BASE, PlatformPcd.h), no segment added; after
//               ExitBootServices the copy of token 22 the engine kept then
// Type 2 AddressTypeCsr
//   Address     a CSR_ADDRESS word (below); with CSR_INDEXED a reference, replaced in the
//               record by an entry of REGISTER_INDEX_PROTOCOL's tables (RegisterIndexProtocol.h)
//   bytes 4..7  Csr.Instance (byte 4), Csr.Socket (byte 5), Csr.Mode (byte 6)
//   reads       what the handler of the word's box/block slot reads (REGISTER_BOX_SLOTS and
//               the handlers below): the map's bus numbers and segment bases, BARs, windows
//               and counts, the processor's type code, the socket's die data
//   Instance    which of the box's units in the socket: a bus slot, a device or function
//               step, a unit or sub-unit of a BAR, a sideband port, as the handler says;
//               outside the handler's range the flat address is 0
//   Mode        how Instance counts: the bus-based and sideband handlers translate with
//               Mode 0 only (TranslateBusSlot8 with any); the BAR-based ones count with 0
//               to 3 and take unit, sub-unit and group 0 with any other (below)
// Type 3 AddressTypeConfigPort
//   Address     a configuration mechanism #1 word, REGISTER_CONFIG_PORT_ADDRESS: bit 31
//               enable (the caller's to set), bus 16..23, device 11..15, function 8..10,
//               register 2..7, byte lane 0..1
//   bytes 4..7  not used
//   reads       nothing: flat = Address. Its read and write routines go through the ports
//               0xCF8/0xCFC, 8 bits at lane Address AND 3, 16 bits at Address AND 2
// Type 4 AddressTypeBar
//   Address     offset in the BAR
//   bytes 4..7  Bar.Socket (byte 4), Bar.BarIndex (byte 5: 0 to ADDRESS_MAP_BARS - 1, entry
//               ADDRESS_MAP_SIDEBAND_BAR the sideband window), Bar.Flags (byte 6:
//               REGISTER_BAR_HIGH_DWORD)
//   reads       the map's BarBase[Socket][BarIndex]: flat = BarBase + Address, wrapping at
//               4 GiB, then + 4 with REGISTER_BAR_HIGH_DWORD
// Type 5 AddressTypeBusConfig
//   Address     register offset in the function's configuration space, ORed in unmasked:
//               keep it below 0x1000
//   bytes 4..7  BusConfig, BUS_CONFIG(Socket, BusSelector, Device, Function): device below
//               32, function below 8; BUS_CONFIG_HIGH_DWORD adds 4
//   reads       the map's SegmentMmcfgBase[Socket] (low 32 bits) and a bus: selector 0 to
//               13 BusNumber[Socket][selector], BUS_SELECTOR_UNCORE UncoreBus[Socket],
//               BUS_SELECTOR_UNCORE_NEXT UncoreBus[Socket] + 1, any other
//               SocketBusBase[Socket] + selector (bus sums modulo 256): flat = base OR
//               bus << 20 OR Device << 15 OR Function << 12 OR Address
typedef enum {
  AddressTypeMmcfg = 0,      // offset into the memory-mapped configuration space
  AddressTypeMmcfgAlias = 1, // the same as type 0
  AddressTypeCsr = 2,        // a CSR_ADDRESS word, instance, socket and mode
  AddressTypeConfigPort = 3, // a configuration-port (0xCF8/0xCFC) address
  AddressTypeBar = 4,        // an offset into one of the socket's BAR windows
  AddressTypeBusConfig = 5,  // a register of a function on one of the socket's buses
  AddressTypeMaximum = 6
} REGISTER_ADDRESS_TYPE;

// The width argument of the access routines, Attributes.Width and CSR_ADDRESS.Width.
typedef enum {
  AccessWidthUint8 = 0,
  AccessWidthUint16 = 1,
  AccessWidthUint32 = 2,
  AccessWidthUint64 = 3
} REGISTER_ACCESS_WIDTH;

// Bytes 4..7 of a type 2 record.
typedef struct {
  UINT8 Instance;
  UINT8 Socket;
  UINT8 Mode;
  UINT8 Unused;
} REGISTER_ADDRESS_CSR_FIELDS;

// Bytes 4..7 of a type 4 record.
typedef struct {
  UINT8 Socket;
  UINT8 BarIndex; // 0..10
  UINT8 Flags;    // REGISTER_BAR_HIGH_DWORD
  UINT8 Unused;
} REGISTER_ADDRESS_BAR_FIELDS;

// Twelve bytes: the address word, four type-dependent bytes and the attributes word. The
// CSR translation writes the width into Attributes, so the record is in/out.
typedef struct {
  UINT32 Address;
  PLATFORM_RUNTIME_UNNAMED_UNION {
    UINT32 Segment;                  // types 0 and 1: bits 0..3 used
    REGISTER_ADDRESS_CSR_FIELDS Csr; // type 2
    REGISTER_ADDRESS_BAR_FIELDS Bar; // type 4
    UINT32 BusConfig;                // type 5: the BUS_CONFIG_* bit field
  };
  UINT32 Attributes; // bits 0..7 type, bits 8..11 width, bits 12..31 left as found
} REGISTER_ADDRESS;

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(REGISTER_ADDRESS) == 12, "REGISTER_ADDRESS is 12 bytes");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Segment) == 4,
                               "Segment is bytes 4..7");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Instance) == 4,
                               "Instance is byte 4");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Socket) == 5,
                               "CSR socket is byte 5");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Mode) == 6,
                               "Mode is byte 6");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.Socket) == 4,
                               "BAR socket is byte 4");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.BarIndex) == 5,
                               "BarIndex is byte 5");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.Flags) == 6,
                               "BAR flags are byte 6");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, BusConfig) == 4,
                               "BusConfig is bytes 4..7");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Attributes) == 8,
                               "Attributes");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(REGISTER_ADDRESS_TYPE) == 4 &&
                                   sizeof(REGISTER_ACCESS_WIDTH) == 4,
                               "enumerations are 32-bit");

// Attributes word.
#define REGISTER_ATTRIBUTES_TYPE(A)    ((A)&0xFFU)
#define REGISTER_ATTRIBUTES_WIDTH(A)   (((A) >> 8) & 0xFU)
#define REGISTER_ATTRIBUTES_WIDTH_MASK 0x00000F00U
#define REGISTER_ATTRIBUTES(Type, Width)                                                           \
  ((UINT32)(((UINT32)(Type)&0xFFU) | (((UINT32)(Width)&0xFU) << 8)))
// Type 4: bit 0 of byte 6 adds 4 to the address (the upper half of a 64-bit BAR pair).
#define REGISTER_BAR_HIGH_DWORD 0x01U
// Type 5 bit field of bytes 4..7: socket in bits 0..6, bus selector in 7..14, device in
// 15..22, function in 23..30, bit 31 adds 4. A bus selector below 14 picks a bus slot of
// the address map, 30 the uncore bus, 31 the bus after it, and any other value is added to
// the socket's first bus.
#define BUS_CONFIG_SOCKET(F)       ((F)&0x7FU)
#define BUS_CONFIG_BUS_SELECTOR(F) (((F) >> 7) & 0xFFU)
#define BUS_CONFIG_DEVICE(F)       (((F) >> 15) & 0xFFU)
#define BUS_CONFIG_FUNCTION(F)     (((F) >> 23) & 0xFFU)
#define BUS_CONFIG_HIGH_DWORD      0x80000000U
#define BUS_CONFIG(Socket, BusSelector, Device, Function)                                          \
  ((UINT32)(((UINT32)(Socket)&0x7FU) | (((UINT32)(BusSelector)&0xFFU) << 7) |                      \
            (((UINT32)(Device)&0xFFU) << 15) | (((UINT32)(Function)&0xFFU) << 23)))
#define BUS_SELECTOR_UNCORE      30
#define BUS_SELECTOR_UNCORE_NEXT 31

// The address words of types 0 and 3 from their fields.
#define REGISTER_MMCFG_OFFSET(Bus, Device, Function, Register)                                     \
  ((UINT32)((((UINT32)(Bus)&0xFFU) << 20) | (((UINT32)(Device)&0x1FU) << 15) |                     \
            (((UINT32)(Function)&0x7U) << 12) | ((UINT32)(Register)&0xFFFU)))
#define REGISTER_CONFIG_PORT_ADDRESS(Bus, Device, Function, Register)                              \
  ((UINT32)(0x80000000U | (((UINT32)(Bus)&0xFFU) << 16) | (((UINT32)(Device)&0x1FU) << 11) |       \
            (((UINT32)(Function)&0x7U) << 8) | ((UINT32)(Register)&0xFFU)))

// And their fields from the words. A type 0 offset has the layout of a flat configuration
// address below its segment's base, so the same macros read the bus, device, function and
// register of either; of Segment, bits 0..3 count, each segment 256 MiB above the last.
#define REGISTER_MMCFG_OFFSET_MASK        0x0FFFFFFFU // bits 28..31 of Address are ignored
#define REGISTER_MMCFG_OFFSET_BUS(O)      (((O) >> 20) & 0xFFU)
#define REGISTER_MMCFG_OFFSET_DEVICE(O)   (((O) >> 15) & 0x1FU)
#define REGISTER_MMCFG_OFFSET_FUNCTION(O) (((O) >> 12) & 0x7U)
#define REGISTER_MMCFG_OFFSET_REGISTER(O) ((O)&0xFFFU)
#define REGISTER_MMCFG_SEGMENT(S)         ((S)&0xFU)
#define REGISTER_MMCFG_SEGMENT_SHIFT      28
#define REGISTER_CONFIG_PORT_ENABLE       0x80000000U
#define REGISTER_CONFIG_PORT_RESERVED     0x7F000000U // bits 24..30, not used
#define REGISTER_CONFIG_PORT_BUS(A)       (((A) >> 16) & 0xFFU)
#define REGISTER_CONFIG_PORT_DEVICE(A)    (((A) >> 11) & 0x1FU)
#define REGISTER_CONFIG_PORT_FUNCTION(A)  (((A) >> 8) & 0x7U)
#define REGISTER_CONFIG_PORT_REGISTER(A)  ((A)&0xFCU) // the dword's register number x 4
#define REGISTER_CONFIG_PORT_BYTE(A)      ((A)&0x3U)  // the byte lane in the dword

// Bytes 4..7 of types 2 and 4 as one little-endian word, the first member of the union.
#define REGISTER_CSR_FIELDS(Socket, Instance, Mode)                                                \
  ((UINT32)(((UINT32)(Instance)&0xFFU) | (((UINT32)(Socket)&0xFFU) << 8) |                         \
            (((UINT32)(Mode)&0xFFU) << 16)))
#define REGISTER_BAR_FIELDS(Socket, BarIndex, Flags)                                               \
  ((UINT32)(((UINT32)(Socket)&0xFFU) | (((UINT32)(BarIndex)&0xFFU) << 8) |                         \
            (((UINT32)(Flags)&0xFFU) << 16)))

// CSR_ADDRESS, the Address word of type 2: offset in bits 0..15 (in a reference, the entry
// number of the index table), width in 16..18, Indexed in 19 (the word is a reference into
// the REGISTER_INDEX_PROTOCOL tables), function block in 20..23 (0..7 valid) and box type
// in 24..29 (0..56 valid); bits 30..31 not used.
typedef UINT32 CSR_ADDRESS;

#define BOX_TYPE_COUNT       57
#define FUNCTION_BLOCK_COUNT 8

#define CSR_OFFSET(C)         ((C)&0xFFFFU)
#define CSR_WIDTH(C)          (((C) >> 16) & 0x7U)
#define CSR_INDEXED           (1U << 19)
#define CSR_FUNCTION_BLOCK(C) (((C) >> 20) & 0xFU)
#define CSR_BOX_TYPE(C)       (((C) >> 24) & 0x3FU)
#define CSR_ADDRESS_WORD(BoxType, FunctionBlock, Width, Offset)                                    \
  ((CSR_ADDRESS)((((UINT32)(BoxType)&0x3FU) << 24) | (((UINT32)(FunctionBlock)&0xFU) << 20) |      \
                 (((UINT32)(Width)&0x7U) << 16) | ((UINT32)(Offset)&0xFFFFU)))

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(CSR_ADDRESS) == 4, "CSR_ADDRESS is a 32-bit word");

// Initializers, one per address type, for REGISTER_ADDRESS Record = REGISTER_ADDRESS_...;
// Width is the REGISTER_ACCESS_WIDTH the caller reads or writes with, kept in Attributes
// (the engine reads it only for type 2, where the translation writes the word's own).
#define REGISTER_ADDRESS_MMCFG(Segment, MmcfgOffset, Width)                                        \
  { (UINT32)(MmcfgOffset), {(UINT32)(Segment)}, REGISTER_ATTRIBUTES(AddressTypeMmcfg, Width) }
#define REGISTER_ADDRESS_MMCFG_ALIAS(Segment, MmcfgOffset, Width)                                  \
  { (UINT32)(MmcfgOffset), {(UINT32)(Segment)}, REGISTER_ATTRIBUTES(AddressTypeMmcfgAlias, Width) }
#define REGISTER_ADDRESS_CSR(Socket, Instance, Mode, CsrWord)                                      \
  {                                                                                                \
    (UINT32)(CsrWord), {REGISTER_CSR_FIELDS(Socket, Instance, Mode)},                              \
        REGISTER_ATTRIBUTES(AddressTypeCsr, CSR_WIDTH(CsrWord))                                    \
  }
#define REGISTER_ADDRESS_CONFIG_PORT(ConfigAddress, Width)                                         \
  { (UINT32)(ConfigAddress), {0}, REGISTER_ATTRIBUTES(AddressTypeConfigPort, Width) }
#define REGISTER_ADDRESS_BAR(Socket, BarIndex, Flags, Offset, Width)                               \
  {                                                                                                \
    (UINT32)(Offset), {REGISTER_BAR_FIELDS(Socket, BarIndex, Flags)},                              \
        REGISTER_ATTRIBUTES(AddressTypeBar, Width)                                                 \
  }
#define REGISTER_ADDRESS_BUS_CONFIG(BusConfig, Offset, Width)                                      \
  { (UINT32)(Offset), {(UINT32)(BusConfig)}, REGISTER_ATTRIBUTES(AddressTypeBusConfig, Width) }

// The box/block slots that have a handler, in order: REGISTER_BOX_SLOTS(X) expands
// X(BoxType, FunctionBlock, Handler) for each of them. Every other slot of the 57 box
// types by 8 blocks is empty: its translation is EFI_UNSUPPORTED. The engine's build
// checks that this list is its table, slot by slot. For example, the CSR words of every
// slot at offset 0, 32-bit:
//   #define SLOT_WORD(Box, Block, Handler) CSR_ADDRESS_WORD (Box, Block, AccessWidthUint32, 0),
//   CONST CSR_ADDRESS mEverySlot[] = { REGISTER_BOX_SLOTS (SLOT_WORD) };
//
// The handlers, by family. A result of 0 (with EFI_SUCCESS) means no such register: a
// guard below failed, or Socket is MAX_SOCKETS or more. "BusNumber[n]" stands for
// BusNumber[Socket][n], "UncoreBus" for UncoreBus[Socket], and so on: every map field
// is the socket's. Die limit n: when the socket's die subcategory is 1 and socket 0's
// die category is 3, instances above n give 0.
//
// Bus-based: SegmentMmcfgBase[Socket] (low 32 bits) OR bus << 20 OR device << 15 OR
// function << 12 OR offset bits 0..11, with the device and function of the slot's
// register block unless the line says otherwise; only with Mode 0, but TranslateBusSlot8.
//   TranslateIndexedBus            Instance 0..13: bus BusNumber[Instance]
//   TranslateIndexedBusBelow12     Instance 0..11: bus BusNumber[Instance]
//   TranslateIndexedBusBelow9      Instance 0..8: bus BusNumber[Instance]
//   TranslateBusSlot8              Instance 0, any Mode: bus BusNumber[8]
//   TranslateBusSlot8Plus          Instance 0..3: bus BusNumber[8 + Instance]
//   TranslateBusSlot8PlusChecked   Instance 0..3, die limit 2: bus BusNumber[8 + Instance]
//   TranslateSecondaryBusPlus1     Instance 0..3, die limit 2, SecondaryBusMode nonzero: bus
//   TranslateSecondaryBusPlus3     B + 1 (or + 3), B = BusNumber[8] + 4 x Instance when
//                                  SecondaryBusMode is 2, else BusNumber[8 + Instance]
//   TranslateSecondaryBusDirectPlus1  the same guards: bus BusNumber[8 + Instance] + 1
//   TranslateBusSlot1Plus          Instance 0..7: bus BusNumber[1 + Instance]
//   TranslateSpreadDevice          Instance 0: the address TranslateWindow8K gives; 1..57,
//                                  k = Instance - 1: bus BusNumber[1 + k / 8], device + k mod 8
//   TranslateUncoreDeviceSpread    Instance 0..59 (0..63 on processor type code 11): bus
//                                  UncoreBus + 1, device + Instance / 8, function Instance mod 8
//   TranslateUncoreNextBus         Instance 0: bus UncoreBus + 1
//   TranslateUncoreFunctionSpread  Instance 0..3 (0..19 with ExtendedUnitLayout nonzero):
//                                  bus UncoreBus, device and function stepped by Instance
//   TranslateUncoreCountedDevice   Instance below ConsecutiveDeviceCount (device +
//                                  Instance), or 0xA0..0xAD (a device of a fixed list, in
//                                  slots 9/0 and 9/2 only): bus UncoreBus
//   TranslateUncoreQuadDevice      Instance 0..3 (device + Instance) or 0xA0..0xAD: bus UncoreBus
//   TranslateUncoreBus             Instance 0: bus UncoreBus
//   TranslateUncoreBusAnyInstance  Instance 0..8, one address for all: bus UncoreBus
//   TranslateWindow8K              Instance 0..7, not in the address: (WindowBase AND NOT
//                                  0x1FFF) OR offset bits 0..12
//   TranslateConfigAddress64K      Instance 0..6, die limit 3: (DeviceConfigAddress[Instance
//                                  + 1] AND NOT 0xFFFF) OR offset bits 0..15
// Bus-based, reading a memory BAR out of configuration space at translation time and
// adding offset bits 0..15 to its base; a BAR that reads 0 (or all ones, for the BARs in
// 128 KiB units) gives 0:
//   TranslateBusSlot8PlusBar       as TranslateBusSlot8Plus: the 32- or 64-bit BAR at 0x10
//                                  of the function of slot 30/0
//   TranslateSpreadDeviceBar       as TranslateSpreadDevice: the 64-bit BAR at 0x10 of the
//                                  function of slot 35/2, in 128 KiB units
//   TranslateConfigAddressBar      Instance 0..8, die limit 3: the 64-bit BAR at
//                                  DeviceConfigAddress[Instance] + 0x10, in 128 KiB units
// BAR-based: a page or region of BarBase[Socket][0] (BAR 0) or of a unit's BAR,
// BarBase[Socket][2 + unit], with bit 18 set in a unit's BAR address when UpperHalfEnable
// and UpperHalfPresent both are nonzero. Mode says how Instance counts: 0 and 2 in
// sub-units (two per unit's BAR; SubunitsPerUnit per unit, SubunitsPerGroup per group in
// BAR 0), 1 in units, 3 in groups (TranslateBar0GroupBlock); any other mode takes unit,
// sub-unit and group 0. SubunitsPerUnit, SubunitsPerGroup and SubunitsPerBar must be
// nonzero, and a unit past BarBase entry 10 gives 0.
//   TranslateUnitBarHalf           a unit's BAR; with ExtendedUnitLayout nonzero, Instance 8
//   TranslateUnitBarPage2          on (Mode 0 or 2) or 4 on (Mode 1) is a region of BAR 0
//   TranslateUnitBarPage9OrC       instead (TranslateBar0UnitRegion, ...RegionC, ...RegionB)
//   TranslateUnitBarInterleaved    a unit's BAR, offset bits 8..15 stepped by the sub-unit
//                                  (Instance mod SubunitsPerBar)
//   TranslateUnitBarSubunitPage    Mode 0: BarBase[2 + Instance / SubunitsPerBar], a page
//                                  by Instance mod SubunitsPerBar
//   TranslateUnitBarOddHalf        page 1 of a unit's BAR, odd instances in its upper half
//   TranslateUnitBarSelectedPage   a unit's BAR, a page chosen by the sub-unit and offset bit 15
//   TranslateBar0SubunitPage       BAR 0: a page by group and sub-unit (TranslateBar0
//   TranslateBar0SubunitPageSplit  SubunitPageSplit: the upper pages for offsets from 0x8000)
//   TranslateBar0UnitPage          BAR 0: a page by group and unit
//   TranslateBar0GroupBlock        BAR 0: a 64 KiB block by group, offset bits 0..15
//   TranslateBar0UnitRegion        BAR 0: a region by unit and sub-unit, offset bits 0..13
//   TranslateBar0UnitRegionB       BAR 0: a page of that region by unit and sub-unit
//   TranslateBar0UnitRegionC       BAR 0: a page by unit
//   TranslateBar0PairD8000         Mode 0, Instance 0..1: BAR 0 + 0xD8000 + Instance pages
//   TranslateBar0InstancePage      Mode 0: BAR 0 + Instance pages
//   TranslateBar0InstanceMap       Mode 0: a page of BAR 0 chosen by Instance
//                                  (PagedInstanceCount, ExtendedUnitLayout, type code 6)
//   TranslateBar0PageDC000         Mode 0, Instance 0: BAR 0 + 0xDC000
//   TranslateNone                  always 0
// The sideband window:
//   TranslateSidebandWindow        Mode 0, and a port for the box, block and Instance (by
//                                  processor type code, the socket's die category and
//                                  the physical instance in the silicon data):
//                                  BarBase[ADDRESS_MAP_SIDEBAND_BAR] OR offset bits
//                                  0..15. When the port is not SidebandPortCache, the
//                                  translation first routes the window: it rewrites the
//                                  window-control register (bus UncoreBus, device 0,
//                                  function 2, offset 0x168) and the cache. Slots 25/0,
//                                  25/2, 25/3 and 25/6 have no port and always give 0.
//                                  The translation and the accesses through its address
//                                  are one critical section per socket, the callers' to
//                                  keep.
// Offsets: each handler places the offset bits it says (the bus-based ones 0..11); the
// higher bits of CSR_OFFSET are dropped, except where a line says they choose a page.
// clang-format off
#define REGISTER_BOX_SLOTS(X) \
  X(0, 0, TranslateUncoreDeviceSpread)                                                            \
  X(1, 0, TranslateUncoreDeviceSpread)                                                            \
  X(2, 0, TranslateSidebandWindow)                                                                \
  X(3, 0, TranslateUncoreNextBus)                                                                 \
  X(3, 1, TranslateUncoreNextBus)                                                                 \
  X(4, 0, TranslateUncoreNextBus)                                                                 \
  X(4, 1, TranslateUncoreNextBus)                                                                 \
  X(4, 2, TranslateUncoreNextBus)                                                                 \
  X(4, 3, TranslateUncoreNextBus)                                                                 \
  X(4, 4, TranslateUncoreNextBus)                                                                 \
  X(4, 5, TranslateUncoreNextBus)                                                                 \
  X(4, 6, TranslateUncoreNextBus)                                                                 \
  X(4, 7, TranslateUncoreNextBus)                                                                 \
  X(6, 0, TranslateUncoreFunctionSpread)                                                          \
  X(7, 0, TranslateUnitBarHalf)                                                                   \
  X(7, 1, TranslateUnitBarHalf)                                                                   \
  X(7, 2, TranslateUnitBarPage2)                                                                  \
  X(8, 0, TranslateUnitBarInterleaved)                                                            \
  X(8, 1, TranslateUnitBarInterleaved)                                                            \
  X(8, 2, TranslateUnitBarInterleaved)                                                            \
  X(9, 0, TranslateUncoreCountedDevice)                                                           \
  X(9, 1, TranslateUncoreCountedDevice)                                                           \
  X(9, 2, TranslateUncoreCountedDevice)                                                           \
  X(9, 3, TranslateUncoreCountedDevice)                                                           \
  X(10, 0, TranslateUncoreQuadDevice)                                                             \
  X(10, 1, TranslateUncoreQuadDevice)                                                             \
  X(10, 2, TranslateUncoreQuadDevice)                                                             \
  X(10, 3, TranslateSidebandWindow)                                                               \
  X(11, 0, TranslateUnitBarHalf)                                                                  \
  X(11, 1, TranslateUnitBarHalf)                                                                  \
  X(13, 0, TranslateWindow8K)                                                                     \
  X(14, 1, TranslateSpreadDevice)                                                                 \
  X(14, 2, TranslateSpreadDeviceBar)                                                              \
  X(15, 0, TranslateBusSlot1Plus)                                                                 \
  X(17, 0, TranslateIndexedBus)                                                                   \
  X(17, 2, TranslateIndexedBus)                                                                   \
  X(17, 4, TranslateIndexedBus)                                                                   \
  X(18, 4, TranslateIndexedBusBelow12)                                                            \
  X(19, 0, TranslateUncoreBus)                                                                    \
  X(19, 1, TranslateUncoreBus)                                                                    \
  X(19, 2, TranslateUncoreBus)                                                                    \
  X(19, 5, TranslateUncoreBus)                                                                    \
  X(20, 0, TranslateBar0InstancePage)                                                             \
  X(21, 0, TranslateBar0SubunitPage)                                                              \
  X(21, 1, TranslateBar0SubunitPageSplit)                                                         \
  X(21, 2, TranslateBar0UnitPage)                                                                 \
  X(21, 3, TranslateBar0GroupBlock)                                                               \
  X(23, 0, TranslateBusSlot8)                                                                     \
  X(23, 1, TranslateBusSlot8)                                                                     \
  X(23, 2, TranslateBusSlot8)                                                                     \
  X(25, 0, TranslateSidebandWindow)                                                               \
  X(25, 1, TranslateSidebandWindow)                                                               \
  X(25, 2, TranslateSidebandWindow)                                                               \
  X(25, 3, TranslateSidebandWindow)                                                               \
  X(25, 4, TranslateSidebandWindow)                                                               \
  X(25, 5, TranslateSidebandWindow)                                                               \
  X(25, 6, TranslateSidebandWindow)                                                               \
  X(28, 1, TranslateUnitBarSubunitPage)                                                           \
  X(30, 0, TranslateBusSlot8Plus)                                                                 \
  X(30, 1, TranslateBusSlot8PlusBar)                                                              \
  X(31, 0, TranslateIndexedBusBelow9)                                                             \
  X(31, 1, TranslateUncoreBusAnyInstance)                                                         \
  X(32, 0, TranslateNone)                                                                         \
  X(33, 0, TranslateBusSlot8PlusChecked)                                                          \
  X(33, 1, TranslateBusSlot8PlusChecked)                                                          \
  X(33, 2, TranslateSecondaryBusPlus1)                                                            \
  X(33, 4, TranslateSecondaryBusPlus3)                                                            \
  X(34, 0, TranslateIndexedBus)                                                                   \
  X(34, 1, TranslateSecondaryBusDirectPlus1)                                                      \
  X(35, 0, TranslateConfigAddress64K)                                                             \
  X(35, 1, TranslateConfigAddressBar)                                                             \
  X(35, 2, TranslateSpreadDevice)                                                                 \
  X(35, 3, TranslateConfigAddressBar)                                                             \
  X(35, 4, TranslateSpreadDeviceBar)                                                              \
  X(36, 0, TranslateSidebandWindow)                                                               \
  X(36, 1, TranslateSidebandWindow)                                                               \
  X(36, 2, TranslateSidebandWindow)                                                               \
  X(36, 3, TranslateSidebandWindow)                                                               \
  X(36, 5, TranslateSidebandWindow)                                                               \
  X(36, 6, TranslateSidebandWindow)                                                               \
  X(38, 0, TranslateUnitBarOddHalf)                                                               \
  X(39, 0, TranslateUnitBarSelectedPage)                                                          \
  X(40, 0, TranslateUnitBarPage9OrC)                                                              \
  X(41, 0, TranslateBar0InstanceMap)                                                              \
  X(41, 1, TranslateBar0InstanceMap)                                                              \
  X(42, 0, TranslateBar0PairD8000)                                                                \
  X(42, 1, TranslateBar0PairD8000)                                                                \
  X(42, 2, TranslateSidebandWindow)                                                               \
  X(42, 3, TranslateSidebandWindow)                                                               \
  X(44, 0, TranslateSidebandWindow)                                                               \
  X(44, 1, TranslateSidebandWindow)                                                               \
  X(44, 2, TranslateSidebandWindow)                                                               \
  X(45, 0, TranslateBar0PageDC000)                                                                \
  X(45, 1, TranslateBar0PageDC000)                                                                \
  X(46, 0, TranslateBar0UnitRegion)                                                               \
  X(46, 1, TranslateBar0UnitRegion)                                                               \
  X(46, 2, TranslateBar0UnitRegionC)                                                              \
  X(46, 3, TranslateBar0UnitRegion)                                                               \
  X(46, 4, TranslateBar0UnitRegion)                                                               \
  X(46, 5, TranslateBar0UnitRegionB)
// clang-format on

/**
  A translation routine, entry Type of the translation table: turns a record into the
  flat address its read and write routines take. It reads ADDRESS_MAP_PROTOCOL,
  REGISTER_INDEX_PROTOCOL and the processor identification as the record's type needs.

  Status by type, the table's entry for it (any other outcome is EFI_SUCCESS):

  | Type | EFI_UNSUPPORTED, *FlatAddress = 0          | EFI_INVALID_PARAMETER, *FlatAddress = 0 |
  |------|--------------------------------------------|-----------------------------------------|
  | 0, 1 | never                                      | never                                   |
  | 2    | box type >= 57 or function block >= 8,     | never                                   |
  |      | an empty box-table slot, no address map,   |                                         |
  |      | or CSR_INDEXED without the register index  |                                         |
  | 3    | never                                      | never                                   |
  | 4    | no address map                             | Socket >= MAX_SOCKETS or                |
  |      |                                            | BarIndex >= ADDRESS_MAP_BARS            |
  | 5    | no address map                             | BUS_CONFIG_SOCKET >= MAX_SOCKETS        |

  EFI_SUCCESS gives the flat address; for type 2 it is the box handler's, 0 when the
  register does not exist on this processor, die or socket. Types 0 and 1 never fail:
  without the address map, or with an unusable MmcfgBase, the base is PCD token 22 with no
  segment added.

  Entry 2 goes by the record's own type: a type 2 record as in its row, a type 4 or 5
  record as in the row of that type, and a record of any other type gives EFI_UNSUPPORTED
  with *FlatAddress not written. For a type 2 record entry 2 writes the width of the
  CSR_ADDRESS word into Attributes bits 8..11 whatever the status (for an indexed word,
  of its table entry, which replaces it in Record->Address; without the register index, of
  the word itself).

  @param[in, out] Record       The register: in for every type, out for type 2 (width in
                               Attributes, resolved word in Address).
  @param[out]     FlatAddress  Receives the flat address.

  @retval EFI_SUCCESS            *FlatAddress holds the flat address (0 from a type 2 record:
                                 no such register).
  @retval EFI_UNSUPPORTED        Types 2, 4 and 5 only, as the table says; *FlatAddress is 0
                                 (not written by entry 2 for a record of another type).
  @retval EFI_INVALID_PARAMETER  Types 4 and 5 only: the socket or BAR index lies outside the
                                 address map; *FlatAddress is 0.
**/
typedef EFI_STATUS(EFIAPI *ADDRESS_TRANSLATE_ROUTINE)(IN OUT REGISTER_ADDRESS *Record,
                                                      OUT UINT64 *FlatAddress);

/**
  A read or write routine, entry Type of the read or write table: one access of the given
  width at the flat address the translation of the same type gave. Entries 0, 1, 2, 4 and
  5 access memory with a single volatile load or store of exactly that width (codes above
  3 move 64 bits); entry 3 goes through the configuration ports 0xCF8/0xCFC with
  interrupts held off across the two port accesses (codes above 1 move 32 bits there).
  Nothing is checked.

  @param[in]      Width    A REGISTER_ACCESS_WIDTH code.
  @param[in]      Address  The flat address.
  @param[in, out] Buffer   Read: receives the item. Write: holds it. At least one item of
                           Width, any alignment.

  @retval EFI_SUCCESS  Always.
**/
typedef EFI_STATUS(EFIAPI *REGISTER_ACCESS_ROUTINE)(IN UINT32 Width, IN UINT64 Address,
                                                    IN OUT VOID *Buffer);

// The three tables, each of REGISTER_ROUTINE_TABLE_ENTRIES routines indexed by address
// type, as the image's export directory names them.
#define REGISTER_ROUTINE_TABLE_ENTRIES      6
#define ADDRESS_TRANSLATE_TABLE_EXPORT_NAME "mAddressTranslateTable"
#define REGISTER_READ_TABLE_EXPORT_NAME     "mRegisterReadTable"
#define REGISTER_WRITE_TABLE_EXPORT_NAME    "mRegisterWriteTable"

typedef ADDRESS_TRANSLATE_ROUTINE ADDRESS_TRANSLATE_TABLE[REGISTER_ROUTINE_TABLE_ENTRIES];
typedef REGISTER_ACCESS_ROUTINE REGISTER_ACCESS_TABLE[REGISTER_ROUTINE_TABLE_ENTRIES];

PLATFORM_RUNTIME_STATIC_ASSERT(REGISTER_ROUTINE_TABLE_ENTRIES == AddressTypeMaximum,
                               "one routine per address type");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(ADDRESS_TRANSLATE_TABLE) == 48 &&
                                   sizeof(REGISTER_ACCESS_TABLE) == 48,
                               "tables of six 8-byte pointers");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_REGISTER_ADDRESS_H_
