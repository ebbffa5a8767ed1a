// Box handlers whose registers lie in the memory BARs the address map publishes: the
// per-unit BARs (entries 2 and up) and BAR 0 of the socket. Each turns the instance into
// a unit, sub-unit or group number by Mode and places the register in a page of a BAR.
// A count of zero, a unit past the last BAR entry or a socket past the arrays cannot be
// translated: the handler returns 0 rather than divide by zero or read past the map.
#include "BoxHandlersInternal.h"
#include "CpuIdentification.h"

extern "C" {

#define BAR0_ENTRY             0
#define FIRST_UNIT_BAR_ENTRY   2
#define UPPER_HALF_BIT         0x40000U
#define BAR_PAGE_SHIFT         12
#define BAR_OFFSET12(Csr)      ((Csr)&0xFFFU)
#define EXTENDED_SUBUNIT_FIRST 8 // Modes 0 and 2: sub-units 8 and up are extended
#define EXTENDED_UNIT_FIRST    4 // Mode 1: units 4 and up are extended

// Where each handler's registers lie in a BAR: page numbers (4 KiB pages from the
// BAR's base) and offsets of regions from the base. A page number is shifted into
// place by BAR_PAGE_SHIFT.

// Per-unit BARs.
#define UNIT_BAR_HALF_EVEN           0x20000U // TranslateUnitBarHalf: even sub-unit's half
#define UNIT_BAR_HALF_ODD            0x28000U // and the odd one's
#define UNIT_BAR_PAGE2_BIT           0x2000U  // TranslateUnitBarPage2: bit 13, always set
#define UNIT_BAR_INTERLEAVED_REGION  0x10000U // TranslateUnitBarInterleaved
#define UNIT_BAR_SUBUNIT_FIRST_PAGE  5        // TranslateUnitBarSubunitPage: sub-unit 0
#define UNIT_BAR_ODD_HALF_PAGE       0x1000U  // TranslateUnitBarOddHalf: page 1
#define UNIT_BAR_ODD_HALF_ODD        0x800U   // and the odd instance's half of it
#define UNIT_BAR_SELECTED_FIRST_PAGE 7        // TranslateUnitBarSelectedPage: even sub-unit
#define UNIT_BAR_SELECTED_ODD_STEP   3        // the odd sub-unit's pair starts 3 pages on
#define UNIT_BAR_SELECTED_SECOND     0x8000U  // CSR bit 15: second page of the pair
#define UNIT_BAR_PAGE9               0x9000U  // TranslateUnitBarPage9OrC: even sub-unit
#define UNIT_BAR_PAGEC               0xC000U  // and the odd one

// BAR 0.
#define BAR0_SUBUNIT_FIRST_PAGE      0x100 // low sub-unit pages, 16 to a group
#define BAR0_HIGH_FIRST_PAGE         0x108 // high sub-unit pages and the unit pages
#define BAR0_PAGES_PER_GROUP         16
#define BAR0_HIGH_OFFSETS            0x8000U // TranslateBar0SubunitPageSplit: Offset16 from here
#define BAR0_GROUP_BLOCK_FIRST       16      // TranslateBar0GroupBlock: 64 KiB block of group 0
#define BAR0_GROUP_BLOCK_SHIFT       16
#define BAR0_UNIT_REGION             0x140000U // TranslateBar0UnitRegion: unit 0, sub-unit 0
#define BAR0_UNIT_REGION_B           0x143000U // TranslateBar0UnitRegionB
#define BAR0_UNIT_REGION_C           0x148000U // TranslateBar0UnitRegionC
#define BAR0_UNIT_REGION_UNIT_STRIDE 0x9000U
#define BAR0_UNIT_REGION_SUB_STRIDE  0x4000U
#define BAR0_UNIT_REGION_OFFSET(Csr) ((Csr)&0x3FFFU) // 14 bits, added
#define BAR0_PAIR_FIRST              0xD8000U        // TranslateBar0PairD8000: instance 0
#define BAR0_PAIR_SECOND             0xD9000U        // and instance 1
#define BAR0_PAGE_DC000              0xDC000U        // TranslateBar0PageDC000

// TranslateBar0InstanceMap: page of each instance range, as the number added to the
// instance (or the page itself for the two fixed instances).
#define INSTANCE_MAP_PAGE_FF             0xFB
#define INSTANCE_MAP_PAGE_FE             0xFA
#define INSTANCE_MAP_FIRST_ADD           0xAC // instances below the count
#define INSTANCE_MAP_FIRST_ADD_EXT_LOW   0x7C // extended pages: instances below 16
#define INSTANCE_MAP_FIRST_ADD_EXT_HIGH  0x98 // extended pages: 16 and up
#define INSTANCE_MAP_SECOND_RANGE        0x30 // the second range: 0x30 up to 0x30 + count
#define INSTANCE_MAP_SECOND_ADD          0x50
#define INSTANCE_MAP_SECOND_ADD_EXT_LOW  0x3C   // extended pages: instances below 0x40
#define INSTANCE_MAP_SECOND_ADD_EXT_HIGH 0x4C   // extended pages: 0x40 and up
#define INSTANCE_MAP_FIXED_ADD           0x3D   // instances 0xA0 to 0xBF
#define INSTANCE_MAP_A0_OFFSET_BACK      0x800U // 0xA0 to 0xAF: offset moved back
#define INSTANCE_MAP_B0_OFFSET_BACK      0x300U // 0xB0 to 0xBF

#define REMAP_SUBTRACT 1
#define REMAP_ADD      2

// Offsets of extended instances, by ranges of bits 8..15: where the BAR-0 region keeps
// the register that a per-unit BAR has at the original offset.
const EXTENDED_OFFSET_REMAP mExtendedOffsetRemap[9] = {
    {0x00, REMAP_SUBTRACT, 0x0000}, {0x14, 0, 0x0000},
    {0x18, REMAP_SUBTRACT, 0x0000}, {0x20, REMAP_ADD, 0x6000},
    {0x28, REMAP_SUBTRACT, 0x0C00}, {0x2C, REMAP_SUBTRACT, 0x0400},
    {0x30, REMAP_SUBTRACT, 0x0000}, {0x34, REMAP_SUBTRACT, 0x2400},
    {0x90, REMAP_SUBTRACT, 0x5800}};

#define EXTENDED_OFFSET_REMAP_COUNT (sizeof(mExtendedOffsetRemap) / sizeof(mExtendedOffsetRemap[0]))

// ---- Shared numbering -----------------------------------------------------------------

static BOOLEAN IsSocketInMap(const ADDRESS_MAP_DATA *AddressMap, UINT8 Socket) {
  return AddressMap != nullptr && Socket < MAX_SOCKETS;
}

// Modes 0 and 2 count sub-units; Mode 1 counts units.
static BOOLEAN CountsSubunits(UINT8 Mode) {
  return Mode == 0 || Mode == 2;
}

// Unit and sub-unit parity of the per-unit BAR handlers (two sub-units to a unit).
typedef struct {
  UINT32 Unit;
  UINT32 Parity;
} UNIT_SLOT;

static UNIT_SLOT UnitSlotFromMode(UINT8 Instance, UINT8 Mode) {
  if (CountsSubunits(Mode)) {
    return {(UINT32)Instance >> 1, (UINT32)Instance & 1U};
  }
  if (Mode == 1) {
    return {Instance, 0};
  }
  return {0, 0};
}

// BarBase entry Entry of the socket; FALSE past the socket's last entry.
static BOOLEAN GetBarEntry(const ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT32 Entry,
                           UINT32 *Bar) {
  if (!IsSocketInMap(AddressMap, Socket) || Entry >= ADDRESS_MAP_BARS) {
    return FALSE;
  }
  *Bar = AddressMap->BarBase[Socket][Entry];
  return TRUE;
}

static BOOLEAN GetUnitBar(const ADDRESS_MAP_DATA *AddressMap, UINT8 Socket, UINT32 Unit,
                          UINT32 *Bar) {
  return Unit < ADDRESS_MAP_BARS - FIRST_UNIT_BAR_ENTRY &&
         GetBarEntry(AddressMap, Socket, FIRST_UNIT_BAR_ENTRY + Unit, Bar);
}

static UINT32 Bar0(const ADDRESS_MAP_DATA *AddressMap, UINT8 Socket) {
  return AddressMap->BarBase[Socket][BAR0_ENTRY];
}

static BOOLEAN DivideInstance(UINT32 Instance, UINT32 Divisor, UINT32 *Quotient,
                              UINT32 *Remainder) {
  if (Divisor == 0) {
    return FALSE;
  }
  *Quotient = Instance / Divisor;
  *Remainder = Instance % Divisor;
  return TRUE;
}

static UINT32 UnitsPerGroup(const ADDRESS_MAP_DATA *AddressMap) {
  return AddressMap->SubunitsPerUnit == 0
             ? 0
             : (UINT32)AddressMap->SubunitsPerGroup / AddressMap->SubunitsPerUnit;
}

// BAR-0 group numbering: Modes 0 and 2 give the group and the sub-unit in it, Mode 1 the
// group and the unit in it, any other Mode group 0, position 0.
static BOOLEAN GroupPosition(const ADDRESS_MAP_DATA *AddressMap, UINT8 Instance, UINT8 Mode,
                             UINT32 *Group, UINT32 *Position) {
  if (CountsSubunits(Mode)) {
    return DivideInstance(Instance, AddressMap->SubunitsPerGroup, Group, Position);
  }
  if (Mode == 1) {
    return DivideInstance(Instance, UnitsPerGroup(AddressMap), Group, Position);
  }
  *Group = 0;
  *Position = 0;
  return TRUE;
}

// BAR-0 unit numbering: Modes 0 and 2 give the unit and the sub-unit in it, Mode 1 the
// unit with sub-unit 0, any other Mode unit 0, sub-unit 0.
static BOOLEAN UnitPosition(const ADDRESS_MAP_DATA *AddressMap, UINT8 Instance, UINT8 Mode,
                            UINT32 *Unit, UINT32 *Subunit) {
  if (CountsSubunits(Mode)) {
    return DivideInstance(Instance, AddressMap->SubunitsPerUnit, Unit, Subunit);
  }
  *Unit = Mode == 1 ? Instance : 0;
  *Subunit = 0;
  return TRUE;
}

// ---- Helpers --------------------------------------------------------------------------

UINT32 GetUpperHalfBit(ADDRESS_MAP_DATA *AddressMap) {
  if (AddressMap == nullptr) {
    AddressMap = GetAddressMap();
    if (AddressMap == nullptr) {
      return 0;
    }
  }
  return AddressMap->UpperHalfEnable != 0 && AddressMap->UpperHalfPresent != 0 ? UPPER_HALF_BIT : 0;
}

VOID RemapExtendedOffset(UINT32 *CsrAddress) {
  UINT32 Key = (*CsrAddress >> 8) & 0xFFU;
  UINT32 Chosen = EXTENDED_OFFSET_REMAP_COUNT - 1;
  for (UINT32 Index = 1; Index < EXTENDED_OFFSET_REMAP_COUNT; Index++) {
    if (mExtendedOffsetRemap[Index].Threshold > Key) {
      Chosen = Index - 1;
      break;
    }
  }
  const EXTENDED_OFFSET_REMAP *Entry = &mExtendedOffsetRemap[Chosen];
  UINT32 Offset = *CsrAddress & 0xFFFFU;
  if (Entry->Operation == REMAP_SUBTRACT) {
    Offset -= Entry->Delta;
  } else if (Entry->Operation == REMAP_ADD) {
    Offset += Entry->Delta;
  }
  *CsrAddress = (*CsrAddress & 0xFFFF0000U) | (Offset & 0xFFFFU);
}

VOID DelegateExtendedInstance(BOX_HANDLER Handler, UINT8 Socket, UINT8 Instance, UINT32 *CsrAddress,
                              ADDRESS_MAP_DATA *AddressMap, UINT8 Mode, UINT64 *Result) {
  UINT8 First;
  if (CountsSubunits(Mode) && Instance >= EXTENDED_SUBUNIT_FIRST) {
    First = EXTENDED_SUBUNIT_FIRST;
  } else if (Mode == 1 && Instance >= EXTENDED_UNIT_FIRST) {
    First = EXTENDED_UNIT_FIRST;
  } else {
    *Result = NOT_DELEGATED;
    return;
  }
  RemapExtendedOffset(CsrAddress);
  *Result = Handler(Socket, (UINT8)(Instance - First), *CsrAddress, AddressMap, Mode);
}

// Step shared by the delegating per-unit handlers: with the extended layout, instances
// beyond the per-unit BARs are served by a BAR-0 handler. TRUE when it delegated.
static BOOLEAN DelegateIfExtended(BOX_HANDLER Delegate, UINT8 Socket, UINT8 Instance,
                                  UINT32 CsrAddress, ADDRESS_MAP_DATA *AddressMap, UINT8 Mode,
                                  UINT64 *Result) {
  if (AddressMap == nullptr || AddressMap->ExtendedUnitLayout == 0) {
    return FALSE;
  }
  UINT32 Copy = CsrAddress;
  DelegateExtendedInstance(Delegate, Socket, Instance, &Copy, AddressMap, Mode, Result);
  return *Result != NOT_DELEGATED;
}

// ---- Per-unit BAR handlers ------------------------------------------------------------

UINT64 EFIAPI TranslateUnitBarHalf(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                   ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT64 Delegated;
  if (DelegateIfExtended(TranslateBar0UnitRegion, Socket, Instance, CsrAddress, AddressMap, Mode,
                         &Delegated)) {
    return Delegated;
  }
  UNIT_SLOT Slot = UnitSlotFromMode(Instance, Mode);
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Slot.Unit, &Bar)) {
    return 0;
  }
  return (Bar & 0xFFFFF000U) | GetUpperHalfBit(AddressMap) |
         (Slot.Parity != 0 ? UNIT_BAR_HALF_ODD : UNIT_BAR_HALF_EVEN) | CSR_OFFSET(CsrAddress);
}

UINT64 EFIAPI TranslateUnitBarPage2(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT64 Delegated;
  if (DelegateIfExtended(TranslateBar0UnitRegionC, Socket, Instance, CsrAddress, AddressMap, Mode,
                         &Delegated)) {
    return Delegated;
  }
  UNIT_SLOT Slot = UnitSlotFromMode(Instance, Mode);
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Slot.Unit, &Bar)) {
    return 0;
  }
  // Bit 13 selects the register page of this block.
  return (Bar & ~(0xFFFU | UNIT_BAR_PAGE2_BIT)) | GetUpperHalfBit(AddressMap) |
         (CsrAddress & (0xFFFFU & ~UNIT_BAR_PAGE2_BIT)) | UNIT_BAR_PAGE2_BIT;
}

UINT64 EFIAPI TranslateUnitBarInterleaved(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                          ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UNIT_SLOT Slot = UnitSlotFromMode(Instance, Mode);
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Slot.Unit, &Bar) || AddressMap->SubunitsPerBar == 0) {
    return 0;
  }
  UINT32 Selector = CountsSubunits(Mode) ? Instance : Mode == 1 ? 2U * Instance : 0;
  UINT32 Subunit = Selector % AddressMap->SubunitsPerBar;
  // The sub-units' copies of a register are interleaved at a stride that depends on
  // the register's range.
  UINT32 High = (CsrAddress >> 8) & 0xFFU;
  if (High <= 0x2C) {
    High += Subunit * 64;
  } else if (High == 0xA8 || High == 0xA9) {
    High += Subunit * 2;
  } else if (High >= 0xB0 && High <= 0xB3) {
    High += Subunit * 4;
  }
  High &= 0xFFU;
  return (Bar & ~(0xFFFU | UNIT_BAR_INTERLEAVED_REGION)) | GetUpperHalfBit(AddressMap) |
         UNIT_BAR_INTERLEAVED_REGION | (High << 8) | (CsrAddress & 0xFFU);
}

UINT64 EFIAPI TranslateUnitBarSubunitPage(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                          ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Mode != 0 || AddressMap == nullptr) {
    return 0;
  }
  UINT32 BarIndex;
  UINT32 Subunit;
  UINT32 Bar;
  if (!DivideInstance(Instance, AddressMap->SubunitsPerBar, &BarIndex, &Subunit) ||
      !GetBarEntry(AddressMap, Socket, FIRST_UNIT_BAR_ENTRY + BarIndex, &Bar)) {
    return 0;
  }
  return (Bar & 0xFFFFF000U) | GetUpperHalfBit(AddressMap) |
         ((UNIT_BAR_SUBUNIT_FIRST_PAGE + Subunit) << BAR_PAGE_SHIFT) | BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateUnitBarOddHalf(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                      ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  // Only Mode 0 counts units here; the odd half is chosen by the instance in any Mode.
  UINT32 Unit = Mode == 0 ? (UINT32)Instance >> 1 : 0;
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Unit, &Bar)) {
    return 0;
  }
  return (Bar & ~(0xFFFU | UNIT_BAR_ODD_HALF_PAGE)) | GetUpperHalfBit(AddressMap) |
         UNIT_BAR_ODD_HALF_PAGE | BAR_OFFSET12(CsrAddress) |
         ((Instance & 1U) != 0 ? UNIT_BAR_ODD_HALF_ODD : 0);
}

UINT64 EFIAPI TranslateUnitBarSelectedPage(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                           ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UNIT_SLOT Slot = UnitSlotFromMode(Instance, Mode);
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Slot.Unit, &Bar)) {
    return 0;
  }
  // Pages 7 and 8 belong to the even sub-unit, 10 and 11 to the odd one; bit 15 of the
  // CSR address picks the second page of the pair.
  UINT32 Page = UNIT_BAR_SELECTED_FIRST_PAGE + UNIT_BAR_SELECTED_ODD_STEP * Slot.Parity +
                ((CsrAddress & UNIT_BAR_SELECTED_SECOND) != 0 ? 1 : 0);
  return (Bar & ~0xFFFU) | BAR_OFFSET12(CsrAddress) | GetUpperHalfBit(AddressMap) |
         (Page << BAR_PAGE_SHIFT);
}

UINT64 EFIAPI TranslateUnitBarPage9OrC(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT64 Delegated;
  if (DelegateIfExtended(TranslateBar0UnitRegionB, Socket, Instance, CsrAddress, AddressMap, Mode,
                         &Delegated)) {
    return Delegated;
  }
  UNIT_SLOT Slot = UnitSlotFromMode(Instance, Mode);
  UINT32 Bar;
  if (!GetUnitBar(AddressMap, Socket, Slot.Unit, &Bar)) {
    return 0;
  }
  return (Bar & ~0xFFFU) | BAR_OFFSET12(CsrAddress) | GetUpperHalfBit(AddressMap) |
         (Slot.Parity != 0 ? UNIT_BAR_PAGEC : UNIT_BAR_PAGE9);
}

// ---- BAR-0 handlers -------------------------------------------------------------------

// Sub-unit pages, BAR0_PAGES_PER_GROUP to a group, from FirstPage on.
static UINT64 SubunitPageAddress(UINT32 FirstPage, UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                 ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Group;
  UINT32 Position;
  if (!IsSocketInMap(AddressMap, Socket) ||
      !GroupPosition(AddressMap, Instance, Mode, &Group, &Position)) {
    return 0;
  }
  UINT32 Subunit = Mode == 1 ? 0 : Position;
  return Bar0(AddressMap, Socket) |
         ((FirstPage + BAR0_PAGES_PER_GROUP * Group + Subunit) << BAR_PAGE_SHIFT) |
         BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateBar0SubunitPage(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  return SubunitPageAddress(BAR0_SUBUNIT_FIRST_PAGE, Socket, Instance, CsrAddress, AddressMap,
                            Mode);
}

UINT64 EFIAPI TranslateBar0SubunitPageHigh(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                           ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  return SubunitPageAddress(BAR0_HIGH_FIRST_PAGE, Socket, Instance, CsrAddress, AddressMap, Mode);
}

UINT64 EFIAPI TranslateBar0SubunitPageSplit(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                            ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  // The upper half of the 16-bit offset space lives in the high pages.
  if (CSR_OFFSET(CsrAddress) >= BAR0_HIGH_OFFSETS) {
    return TranslateBar0SubunitPageHigh(Socket, Instance, CsrAddress, AddressMap, Mode);
  }
  return TranslateBar0SubunitPage(Socket, Instance, CsrAddress, AddressMap, Mode);
}

UINT64 EFIAPI TranslateBar0UnitPage(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                    ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Group;
  UINT32 Position;
  if (!IsSocketInMap(AddressMap, Socket) ||
      !GroupPosition(AddressMap, Instance, Mode, &Group, &Position)) {
    return 0;
  }
  UINT32 SubunitsPerUnit = AddressMap->SubunitsPerUnit;
  UINT32 UnitInGroup = Position;
  if (CountsSubunits(Mode)) {
    if (SubunitsPerUnit == 0) {
      return 0;
    }
    UnitInGroup = Position / SubunitsPerUnit;
  }
  return Bar0(AddressMap, Socket) |
         ((BAR0_HIGH_FIRST_PAGE + BAR0_PAGES_PER_GROUP * Group + SubunitsPerUnit * UnitInGroup)
          << BAR_PAGE_SHIFT) |
         BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateBar0GroupBlock(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                      ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Group;
  UINT32 Position;
  if (!IsSocketInMap(AddressMap, Socket)) {
    return 0;
  }
  if (Mode == 3) {
    Group = Instance;
  } else if (!GroupPosition(AddressMap, Instance, Mode, &Group, &Position)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) | ((BAR0_GROUP_BLOCK_FIRST + Group) << BAR0_GROUP_BLOCK_SHIFT) |
         CSR_OFFSET(CsrAddress);
}

UINT64 EFIAPI TranslateBar0UnitRegion(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                      ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Unit;
  UINT32 Subunit;
  if (!IsSocketInMap(AddressMap, Socket) ||
      !UnitPosition(AddressMap, Instance, Mode, &Unit, &Subunit)) {
    return 0;
  }
  // The offset is added: a 14-bit offset spills into the next sub-unit's space.
  return Bar0(AddressMap, Socket) |
         (BAR0_UNIT_REGION + Unit * BAR0_UNIT_REGION_UNIT_STRIDE +
          Subunit * BAR0_UNIT_REGION_SUB_STRIDE + BAR0_UNIT_REGION_OFFSET(CsrAddress));
}

UINT64 EFIAPI TranslateBar0UnitRegionB(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Unit;
  UINT32 Subunit;
  if (!IsSocketInMap(AddressMap, Socket) ||
      !UnitPosition(AddressMap, Instance, Mode, &Unit, &Subunit)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) |
         (BAR0_UNIT_REGION_B + Unit * BAR0_UNIT_REGION_UNIT_STRIDE +
          Subunit * BAR0_UNIT_REGION_SUB_STRIDE) |
         BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateBar0UnitRegionC(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  UINT32 Unit;
  UINT32 Subunit;
  if (!IsSocketInMap(AddressMap, Socket) ||
      !UnitPosition(AddressMap, Instance, Mode, &Unit, &Subunit)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) | (BAR0_UNIT_REGION_C + Unit * BAR0_UNIT_REGION_UNIT_STRIDE) |
         BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateBar0PairD8000(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                     ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Mode != 0 || Instance >= 2 || !IsSocketInMap(AddressMap, Socket)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) | (Instance == 1 ? BAR0_PAIR_SECOND : BAR0_PAIR_FIRST) |
         BAR_OFFSET12(CsrAddress);
}

UINT64 EFIAPI TranslateBar0InstancePage(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                        ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Mode != 0 || !IsSocketInMap(AddressMap, Socket)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) | ((UINT32)Instance << BAR_PAGE_SHIFT) | BAR_OFFSET12(CsrAddress);
}

#define INSTANCE_MAP_CPU_TYPE     6
#define INSTANCE_MAP_CPU_REVISION 0x5F

// The second page layout: the extended unit layout on the processor revisions that have it.
static BOOLEAN UsesExtendedInstancePages(const ADDRESS_MAP_DATA *AddressMap) {
  return AddressMap->ExtendedUnitLayout != 0 &&
         IsCpuTypeAndRevision(INSTANCE_MAP_CPU_TYPE, INSTANCE_MAP_CPU_REVISION);
}

UINT64 EFIAPI TranslateBar0InstanceMap(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                       ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Mode != 0 || !IsSocketInMap(AddressMap, Socket)) {
    return 0;
  }
  UINT32 Count = AddressMap->PagedInstanceCount;
  UINT32 Offset = BAR_OFFSET12(CsrAddress);
  UINT32 Page;
  if (Instance == 0xFF) {
    Page = INSTANCE_MAP_PAGE_FF;
  } else if (Instance == 0xFE) {
    Page = INSTANCE_MAP_PAGE_FE;
  } else if (Instance < Count) {
    if (UsesExtendedInstancePages(AddressMap)) {
      Page = Instance +
             (Instance < 16 ? INSTANCE_MAP_FIRST_ADD_EXT_LOW : INSTANCE_MAP_FIRST_ADD_EXT_HIGH);
    } else {
      Page = Instance + INSTANCE_MAP_FIRST_ADD;
    }
  } else if (Instance >= INSTANCE_MAP_SECOND_RANGE &&
             Instance < Count + INSTANCE_MAP_SECOND_RANGE) {
    if (UsesExtendedInstancePages(AddressMap)) {
      Page = Instance +
             (Instance < 0x40 ? INSTANCE_MAP_SECOND_ADD_EXT_LOW : INSTANCE_MAP_SECOND_ADD_EXT_HIGH);
    } else {
      Page = Instance + INSTANCE_MAP_SECOND_ADD;
    }
  } else if (Instance >= 0xA0 && Instance <= 0xAF) {
    Page = Instance + INSTANCE_MAP_FIXED_ADD;
    Offset = (CsrAddress - INSTANCE_MAP_A0_OFFSET_BACK) & 0xFFFU;
  } else if (Instance >= 0xB0 && Instance <= 0xBF) {
    Page = Instance + INSTANCE_MAP_FIXED_ADD;
    Offset = (CsrAddress - INSTANCE_MAP_B0_OFFSET_BACK) & 0xFFFU;
  } else {
    Page = 0;
  }
  return Bar0(AddressMap, Socket) | (Page << BAR_PAGE_SHIFT) | Offset;
}

UINT64 EFIAPI TranslateBar0PageDC000(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                     ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  if (Instance != 0 || Mode != 0 || !IsSocketInMap(AddressMap, Socket)) {
    return 0;
  }
  return Bar0(AddressMap, Socket) | BAR0_PAGE_DC000 | BAR_OFFSET12(CsrAddress);
}

// A box whose registers this platform does not expose.
UINT64 EFIAPI TranslateNone(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                            ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  return 0;
}

} // extern "C"
