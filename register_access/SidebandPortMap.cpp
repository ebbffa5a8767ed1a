// Boxes reached through the socket's sideband window: the port map that says which
// sideband port serves a box, block and instance, and the handler that routes the
// socket's window to that port before returning the register's place in it.
#include "BoxHandlersInternal.h"
#include "CpuIdentification.h"
#include "../driver/Processor.h"

extern "C" {

#define SIDEBAND_CPU_TYPE_6  6
#define SIDEBAND_CPU_TYPE_11 11
#define SIDEBAND_CPU_OTHER   0

#define SIDEBAND_PORT_BOX2_BLOCK0  0x1FB
#define SIDEBAND_PORT_BOX25_BLOCK5 0x1D7

// ---- Port tables ----------------------------------------------------------------------
// Rows are port layouts, columns the physical instance id (or the instance where a
// table says so). 0x3FF marks an instance without a port.

// Bits 0..7: ids present for box 36 block 6; bits 8..11: instances 0..3 present for
// box 36 blocks 0 to 3.
const UINT16 mPortPresenceMask[SIDEBAND_PORT_LAYOUT_COUNT] = {0x0FFF, 0x013F, 0x033F,
                                                              0x0F3F, 0x030B, 0x013F};

const UINT16 mPortsBox25Block1[SIDEBAND_PORT_LAYOUT_COUNT][12] = {
    {0x1E6, 0x1E7, 0x1EA, 0x1EC, 0x1EB, 0x1EE, 0x1E9, 0x1EF, 0x1E5, 0x1E8, 0x1ED, 0x1F0},
    {0x1E9, 0x1E5, 0x1E6, 0x1E7, 0x1EA, 0x1EB, 0x3FF, 0x3FF, 0x1E8, 0x3FF, 0x3FF, 0x3FF},
    {0x1E9, 0x1E5, 0x1E6, 0x1E7, 0x1EA, 0x1EB, 0x3FF, 0x3FF, 0x1E8, 0x1EC, 0x3FF, 0x3FF},
    {0x1EC, 0x1E6, 0x1E7, 0x1E8, 0x1ED, 0x1EB, 0x3FF, 0x3FF, 0x1E5, 0x1E9, 0x1EA, 0x1EE},
    {0x1E7, 0x1E6, 0x3FF, 0x1E8, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x1E5, 0x1E9, 0x3FF, 0x3FF},
    {0x1EC, 0x1E6, 0x1E7, 0x1E8, 0x1ED, 0x1EB, 0x3FF, 0x3FF, 0x1E5, 0x3FF, 0x3FF, 0x3FF}};

const UINT16 mPortsBox25Block4[SIDEBAND_PORT_LAYOUT_COUNT][8] = {
    {0x230, 0x244, 0x258, 0x280, 0x26C, 0x294, 0x213, 0x2FF},
    {0x26C, 0x230, 0x244, 0x258, 0x280, 0x294, 0x3FF, 0x3FF},
    {0x26C, 0x230, 0x244, 0x258, 0x280, 0x294, 0x3FF, 0x3FF},
    {0x280, 0x230, 0x244, 0x258, 0x294, 0x26C, 0x3FF, 0x3FF},
    {0x244, 0x230, 0x3FF, 0x258, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x280, 0x230, 0x244, 0x258, 0x294, 0x26C, 0x3FF, 0x3FF}};

// By instance alone.
const UINT16 mPortsBox36Block0[4] = {0x216, 0x21B, 0x220, 0x225};

// By layout and instance; one table serves blocks 1, 2 and 3.
const UINT16 mPortsBox36Blocks1To3[SIDEBAND_PORT_LAYOUT_COUNT][4] = {
    {0x202, 0x206, 0x20A, 0x20E}, {0x202, 0x3FF, 0x3FF, 0x3FF}, {0x202, 0x20A, 0x3FF, 0x3FF},
    {0x202, 0x206, 0x20A, 0x20E}, {0x202, 0x206, 0x3FF, 0x3FF}, {0x202, 0x3FF, 0x3FF, 0x3FF}};

const UINT16 mPortsBox36Block5[SIDEBAND_PORT_LAYOUT_COUNT][8] = {
    {0x237, 0x24B, 0x25F, 0x287, 0x273, 0x29B, 0x2A6, 0x306},
    {0x273, 0x237, 0x24B, 0x25F, 0x287, 0x29B, 0x3FF, 0x3FF},
    {0x273, 0x237, 0x24B, 0x25F, 0x287, 0x29B, 0x3FF, 0x3FF},
    {0x287, 0x237, 0x24B, 0x25F, 0x29B, 0x273, 0x3FF, 0x3FF},
    {0x24B, 0x237, 0x3FF, 0x25F, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x287, 0x237, 0x24B, 0x25F, 0x29B, 0x273, 0x3FF, 0x3FF}};

const UINT16 mPortsBox36Block6[SIDEBAND_PORT_LAYOUT_COUNT][8] = {
    {0x23C, 0x250, 0x264, 0x28C, 0x278, 0x2A0, 0x2AB, 0x30B},
    {0x278, 0x23C, 0x250, 0x264, 0x28C, 0x2A0, 0x3FF, 0x3FF},
    {0x278, 0x23C, 0x250, 0x264, 0x28C, 0x2A0, 0x3FF, 0x3FF},
    {0x28C, 0x23C, 0x250, 0x264, 0x2A0, 0x278, 0x3FF, 0x3FF},
    {0x250, 0x23C, 0x3FF, 0x264, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x28C, 0x23C, 0x250, 0x264, 0x2A0, 0x278, 0x3FF, 0x3FF}};

// Route byte 0x10 on every present port.
const UINT32 mPortsBox44Block1[SIDEBAND_PORT_LAYOUT_COUNT][8] = {
    {0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x1000026B, 0x10000293, 0x10000212,
     0x100002F0},
    {0x1000026B, 0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x10000293, 0x3FF, 0x3FF},
    {0x1000026B, 0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x10000293, 0x3FF, 0x3FF},
    {0x1000027F, 0x1000022F, 0x10000243, 0x10000257, 0x10000293, 0x1000026B, 0x3FF, 0x3FF},
    {0x10000243, 0x1000022F, 0x3FF, 0x10000257, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x1000027F, 0x1000022F, 0x10000243, 0x10000257, 0x10000293, 0x1000026B, 0x3FF, 0x3FF}};

const UINT16 mPortsBox44Block2[SIDEBAND_PORT_LAYOUT_COUNT][8] = {
    {0x232, 0x246, 0x25A, 0x282, 0x26E, 0x296, 0x229, 0x301},
    {0x26E, 0x232, 0x246, 0x25A, 0x282, 0x296, 0x3FF, 0x3FF},
    {0x26E, 0x232, 0x246, 0x25A, 0x282, 0x296, 0x3FF, 0x3FF},
    {0x282, 0x232, 0x246, 0x25A, 0x296, 0x26E, 0x3FF, 0x3FF},
    {0x246, 0x232, 0x3FF, 0x25A, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x282, 0x232, 0x246, 0x25A, 0x296, 0x26E, 0x3FF, 0x3FF}};

// Box 44 block 0: eight sub-slots per physical group share the group's port; the route
// byte goes 0, 0, 1, 1, 2, 2, 3, 3 across them. A group without a port is 0x3FF throughout.
#define BOX44_ROUTE(Port, Route) ((UINT32)(Port) + ((UINT32)(Route) << 24))
#define BOX44_GROUP(Port)                                                                          \
  BOX44_ROUTE(Port, 0), BOX44_ROUTE(Port, 0), BOX44_ROUTE(Port, 1), BOX44_ROUTE(Port, 1),          \
      BOX44_ROUTE(Port, 2), BOX44_ROUTE(Port, 2), BOX44_ROUTE(Port, 3), BOX44_ROUTE(Port, 3)
#define BOX44_NO_GROUP                                                                             \
  SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE,                  \
      SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE, SIDEBAND_PORT_NONE

const UINT32 mPortsBox44Block0L0[64] = {BOX44_GROUP(0x22F), BOX44_GROUP(0x243), BOX44_GROUP(0x257),
                                        BOX44_GROUP(0x27F), BOX44_GROUP(0x26B), BOX44_GROUP(0x293),
                                        BOX44_GROUP(0x212), BOX44_GROUP(0x2F0)};
const UINT32 mPortsBox44Block0L12[48] = {BOX44_GROUP(0x26B), BOX44_GROUP(0x22F),
                                         BOX44_GROUP(0x243), BOX44_GROUP(0x257),
                                         BOX44_GROUP(0x27F), BOX44_GROUP(0x293)};
const UINT32 mPortsBox44Block0L35[48] = {BOX44_GROUP(0x27F), BOX44_GROUP(0x22F),
                                         BOX44_GROUP(0x243), BOX44_GROUP(0x257),
                                         BOX44_GROUP(0x293), BOX44_GROUP(0x26B)};
const UINT32 mPortsBox44Block0L4[32] = {BOX44_GROUP(0x243), BOX44_GROUP(0x22F), BOX44_NO_GROUP,
                                        BOX44_GROUP(0x257)};

#define ARRAY_COUNT(A) (sizeof(A) / sizeof((A)[0]))
static_assert(ARRAY_COUNT(mPortsBox44Block0L0) == 64 && ARRAY_COUNT(mPortsBox44Block0L12) == 48 &&
                  ARRAY_COUNT(mPortsBox44Block0L35) == 48 && ARRAY_COUNT(mPortsBox44Block0L4) == 32,
              "box 44 block 0 tables cover eight sub-slots per group");

// Box 10 block 3, by instance; the row is chosen by processor type and die category.
#define BOX10_ROW_TYPE6_C0  0
#define BOX10_ROW_TYPE6_C12 1
#define BOX10_ROW_TYPE6_C3  2
#define BOX10_ROW_TYPE11_C1 3
#define BOX10_ROW_TYPE11_C3 4
#define BOX10_ROW_NONE      5
const UINT32 mPortsBox10Block3[5][4] = {{0x343, 0x34F, 0x3FF, 0x3FF},
                                        {0x343, 0x34F, 0x355, 0x3FF},
                                        {0x343, 0x34F, 0x349, 0x355},
                                        {0x343, 0x349, 0x34F, 0x3FF},
                                        {0x343, 0x349, 0x34F, 0x355}};

const UINT16 mPortsBox42[2] = {0x1D2, 0x1D3};

// ---- Port lookup ----------------------------------------------------------------------
// The lookup asks for the processor type at one place, once the row's own tests are
// passed, from the identification record in place alone: it never identifies the
// processor itself. While that record is not valid it takes the type its caller gives
// (the one a query would find), or, given SIDEBAND_CPU_UNKNOWN, stops there with
// SIDEBAND_PORT_UNKNOWN, having done nothing but read; GetSidebandPortId then identifies
// the processor as a query does and looks again, so that the identification happens
// where and when it always did. The handler's common path runs the lookup inlined, with
// no call, and leaves anything it cannot answer that way to its general path.
#define SIDEBAND_INLINE static inline __attribute__((always_inline))

// Bit 32: unlike any port value, it equals no word of SidebandPortCache either.
#define SIDEBAND_PORT_UNKNOWN 0x100000000ULL
#define SIDEBAND_CPU_UNKNOWN  0xFF

// The processor types the port map tells apart, as IsCpuTypeAndRevision(t,
// CPU_REVISION_ANY) tells them; any other type is SIDEBAND_CPU_OTHER.
SIDEBAND_INLINE UINT8 SidebandCpuTypeOf(const CPU_ID_RECORD *Record) {
  if (Record == nullptr ||
      (Record->TypeCode != SIDEBAND_CPU_TYPE_6 && Record->TypeCode != SIDEBAND_CPU_TYPE_11)) {
    return SIDEBAND_CPU_OTHER;
  }
  return Record->TypeCode;
}

// Die category C as a column of the tables below: 0 to 3 as they are, any other value
// (255, no category, among them) 4.
#define SIDEBAND_CATEGORY_COLUMNS 5
SIDEBAND_INLINE UINT32 CategoryColumn(UINT8 Category) {
  return Category < SIDEBAND_CATEGORY_COLUMNS - 1 ? Category : SIDEBAND_CATEGORY_COLUMNS - 1;
}

// Port layout of a type-6 socket by category column; of a type-11 socket, where category
// 3 also goes by the subcategory (layout 4 for subcategory 1, else 3).
static const UINT8 mPortLayoutType6[SIDEBAND_CATEGORY_COLUMNS] = {2, 1, 1, 0, 0};
static const UINT8 mPortLayoutType11[SIDEBAND_CATEGORY_COLUMNS] = {0, 5, 0, 3, 0};

// Box 10 block 3: the row of mPortsBox10Block3 by processor type and category column.
static const UINT8 mBox10RowType6[SIDEBAND_CATEGORY_COLUMNS] = {
    BOX10_ROW_TYPE6_C0, BOX10_ROW_TYPE6_C12, BOX10_ROW_TYPE6_C12, BOX10_ROW_TYPE6_C3,
    BOX10_ROW_NONE};
static const UINT8 mBox10RowType11[SIDEBAND_CATEGORY_COLUMNS] = {
    BOX10_ROW_NONE, BOX10_ROW_TYPE11_C1, BOX10_ROW_NONE, BOX10_ROW_TYPE11_C3, BOX10_ROW_NONE};

// The row of the port tables for the socket's processor type and die.
SIDEBAND_INLINE UINT32 GetPortLayout(UINT8 Socket, UINT8 CpuType) {
  if (CpuType == SIDEBAND_CPU_OTHER) {
    return 0;
  }
  UINT32 Column = CategoryColumn(GetSocketDieCategory(Socket));
  if (CpuType == SIDEBAND_CPU_TYPE_6) {
    return mPortLayoutType6[Column];
  }
  if (Column == 3) {
    return GetSocketDieSubcategory(Socket) == 1 ? 4 : 3;
  }
  return mPortLayoutType11[Column];
}

SIDEBAND_INLINE BOOLEAN IsPresent(UINT32 Layout, UINT32 Bit) {
  return ((mPortPresenceMask[Layout] >> Bit) & 1U) != 0;
}

// Boxes 2 and 42 and block 5 of box 25 have fixed ports. The other rows first find the
// column of their table (the instance, the physical id of the instance, or box 44
// block 0's slot) and reject what has none; then the processor type decides the port
// layout, or box 10's row.
SIDEBAND_INLINE UINT64 LookUpSidebandPort(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                          UINT8 UnidentifiedType) {
  UINT32 Box = CSR_BOX_TYPE(CsrAddress);
  UINT32 Block = CSR_FUNCTION_BLOCK(CsrAddress);
  UINT32 Column;
  switch (Box) {
  case 2:
    return Block == 0 ? SIDEBAND_PORT_BOX2_BLOCK0 : SIDEBAND_PORT_NONE;
  case 42:
    return Instance < ARRAY_COUNT(mPortsBox42) ? mPortsBox42[Instance] : SIDEBAND_PORT_NONE;
  case 10:
    if (Block != 3 || Instance >= 4) {
      return SIDEBAND_PORT_NONE;
    }
    Column = Instance;
    break;
  case 25:
    if (Block == 5) {
      return Instance == 0 ? SIDEBAND_PORT_BOX25_BLOCK5 : SIDEBAND_PORT_NONE;
    }
    if (Block != 1 && Block != 4) {
      return SIDEBAND_PORT_NONE;
    }
    Column = GetSocketInstanceId(Socket, Instance);
    if (Column >=
        (Block == 1 ? ARRAY_COUNT(mPortsBox25Block1[0]) : ARRAY_COUNT(mPortsBox25Block4[0]))) {
      return SIDEBAND_PORT_NONE;
    }
    break;
  case 36:
    // Blocks 0 to 3 go by the instance, blocks 5 and 6 by its physical id.
    if (Block <= 3) {
      Column = Instance;
    } else if (Block == 5 || Block == 6) {
      Column = GetSocketInstanceId(Socket, Instance);
    } else {
      return SIDEBAND_PORT_NONE;
    }
    if (Column >= (Block <= 3 ? 4U : 8U)) {
      return SIDEBAND_PORT_NONE;
    }
    break;
  case 44:
    if (Block == 0) {
      // Instance 0 is sub-slot 7 of logical group 0; instances 1 to 8, 9 to 16, ... are
      // sub-slots 0 to 7 of logical groups 1, 2, ...; the logical group is mapped to its
      // physical group before the slot is formed. The slot's bound is its layout's table.
      UINT8 Shifted = (UINT8)(Instance + 7);
      UINT8 Group = GetSocketInstanceId(Socket, (UINT8)(Shifted >> 3));
      Column = (UINT8)(8 * Group + (Shifted & 7));
    } else if (Block == 1 || Block == 2) {
      Column = GetSocketInstanceId(Socket, Instance);
      if (Column >= 8) {
        return SIDEBAND_PORT_NONE;
      }
    } else {
      return SIDEBAND_PORT_NONE;
    }
    break;
  default:
    return SIDEBAND_PORT_NONE;
  }

  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  UINT8 CpuType = IsCpuIdRecordValid(Record) ? SidebandCpuTypeOf(Record) : UnidentifiedType;
  if (CpuType == SIDEBAND_CPU_UNKNOWN) {
    return SIDEBAND_PORT_UNKNOWN;
  }
  if (Box == 10) {
    if (CpuType == SIDEBAND_CPU_OTHER) {
      return SIDEBAND_PORT_NONE;
    }
    UINT32 Category = CategoryColumn(GetSocketDieCategory(Socket));
    UINT32 Row =
        CpuType == SIDEBAND_CPU_TYPE_6 ? mBox10RowType6[Category] : mBox10RowType11[Category];
    return Row == BOX10_ROW_NONE ? SIDEBAND_PORT_NONE : mPortsBox10Block3[Row][Column];
  }
  UINT32 Layout = GetPortLayout(Socket, CpuType);
  if (Box == 25) {
    return Block == 1 ? mPortsBox25Block1[Layout][Column] : mPortsBox25Block4[Layout][Column];
  }
  if (Box == 36) {
    switch (Block) {
    case 0:
      return IsPresent(Layout, 8U + Column) ? mPortsBox36Block0[Column] : SIDEBAND_PORT_NONE;
    case 5:
      return mPortsBox36Block5[Layout][Column];
    case 6:
      return IsPresent(Layout, Column) ? mPortsBox36Block6[Layout][Column] : SIDEBAND_PORT_NONE;
    default:
      return IsPresent(Layout, 8U + Column) ? mPortsBox36Blocks1To3[Layout][Column]
                                            : SIDEBAND_PORT_NONE;
    }
  }
  if (Block == 1) {
    return mPortsBox44Block1[Layout][Column];
  }
  if (Block == 2) {
    return mPortsBox44Block2[Layout][Column];
  }
  switch (Layout) {
  case 0:
    return Column < ARRAY_COUNT(mPortsBox44Block0L0) ? mPortsBox44Block0L0[Column]
                                                     : SIDEBAND_PORT_NONE;
  case 1:
  case 2:
    return Column < ARRAY_COUNT(mPortsBox44Block0L12) ? mPortsBox44Block0L12[Column]
                                                      : SIDEBAND_PORT_NONE;
  case 3:
  case 5:
    return Column < ARRAY_COUNT(mPortsBox44Block0L35) ? mPortsBox44Block0L35[Column]
                                                      : SIDEBAND_PORT_NONE;
  default:
    return Column < ARRAY_COUNT(mPortsBox44Block0L4) ? mPortsBox44Block0L4[Column]
                                                     : SIDEBAND_PORT_NONE;
  }
}

// GetSidebandPortId's copy of the lookup, which the handler's general path and the tools
// take: out of line and compiled for size, as the handler keeps a copy of its own.
static __attribute__((noinline, minsize)) UINT64 EFIAPI FindSidebandPort(UINT8 Socket,
                                                                         UINT8 Instance,
                                                                         UINT32 CsrAddress,
                                                                         UINT8 UnidentifiedType) {
  return LookUpSidebandPort(Socket, Instance, CsrAddress, UnidentifiedType);
}

UINT32 EFIAPI GetSidebandPortId(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress) {
  UINT64 Port = FindSidebandPort(Socket, Instance, CsrAddress, SIDEBAND_CPU_UNKNOWN);
  if (Port == SIDEBAND_PORT_UNKNOWN) {
    // The lookup got as far as the processor type: identify the processor as a query
    // does, and look again with the type of the record that gives, valid or not.
    Port = FindSidebandPort(Socket, Instance, CsrAddress, SidebandCpuTypeOf(GetCpuIdRecord()));
  }
  return (UINT32)Port;
}

// ---- The window -----------------------------------------------------------------------

// Window control routed to Port: bit 0 enables the window, bits 6..7 and 24..31 take
// the port number, bits 16..23 the route byte; bits 1..5 and 8..15 are kept.
static UINT32 RouteWindowControl(UINT32 Control, UINT32 Port) {
  return (Control & SIDEBAND_WINDOW_CONTROL_KEEP_MASK) | 1U | (((Port >> 8) & 3U) << 6) |
         (((Port >> 24) & 0xFFU) << 16) | ((Port & 0xFFU) << 24);
}

static inline UINT64 SidebandWindowAddress(UINT8 Socket, UINT32 CsrAddress,
                                           ADDRESS_MAP_DATA *AddressMap) {
  return (UINT64)(AddressMap->BarBase[Socket][ADDRESS_MAP_SIDEBAND_BAR] | CSR_OFFSET(CsrAddress));
}

// The handler's general path, after its guards: the port as GetSidebandPortId finds it
// (identifying the processor where the lookup needs it), the window routed to it when it
// is another port than the socket's last, and the address in the window. Out of line:
// the handler comes here only when the window moves or the record in place is not valid.
static __attribute__((noinline)) UINT64 EFIAPI TranslateThroughRoutedWindow(
    UINT8 Socket, UINT8 Instance, UINT32 CsrAddress, ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Port = GetSidebandPortId(Socket, Instance, CsrAddress);
  if (Port == SIDEBAND_PORT_NONE) {
    return 0;
  }
  if (Port != AddressMap->SidebandPortCache[Socket]) {
    UINT64 Control = TranslateUncoreBus(Socket, 0, SIDEBAND_WINDOW_CONTROL_CSR, AddressMap, 0);
    if (Control == 0) {
      return 0;
    }
    MmioWrite32(Control, RouteWindowControl(MmioRead32(Control), Port));
    AddressMap->SidebandPortCache[Socket] = Port;
  }
  return SidebandWindowAddress(Socket, CsrAddress, AddressMap);
}

// The common path: a window already routed to the port, which the lookup finds without
// identifying anything; whatever else comes is left to the general path.
UINT64 EFIAPI TranslateSidebandWindow(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                      ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Mode != 0 || AddressMap == nullptr || Socket >= MAX_SOCKETS) {
    return 0;
  }
  UINT64 Port = LookUpSidebandPort(Socket, Instance, CsrAddress, SIDEBAND_CPU_UNKNOWN);
  if (Port == SIDEBAND_PORT_NONE) {
    return 0;
  }
  if (Port != AddressMap->SidebandPortCache[Socket]) {
    [[clang::musttail]] return TranslateThroughRoutedWindow(Socket, Instance, CsrAddress,
                                                            AddressMap, 0);
  }
  return SidebandWindowAddress(Socket, CsrAddress, AddressMap);
}

} // extern "C"
