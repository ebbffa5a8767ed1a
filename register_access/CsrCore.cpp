// CSR translation: the index step, the box handler table (checked against the handler
// lists while compiling) and the device/function table the bus-based handlers share.
#include "BoxHandlers.h"

extern "C" {

// Handler of every box type and function block; an empty slot has no register block.
// The BAR-based and sideband slots point at handlers that live in their own files.
// The filled entries are link-time pointers: the firmware's relocation of the runtime
// image adjusts them at the virtual-address switch, so nothing here is converted.
// constexpr only so that the check below can read it while compiling; the table is the
// same constant data with external linkage as BoxHandlers.h declares it.
constexpr BOX_HANDLER mBoxHandlerTable[BOX_TYPE_COUNT][FUNCTION_BLOCK_COUNT] = {
    /* 0 */ {TranslateUncoreDeviceSpread},
    /* 1 */ {TranslateUncoreDeviceSpread},
    /* 2 */ {TranslateSidebandWindow},
    /* 3 */ {TranslateUncoreNextBus, TranslateUncoreNextBus},
    /* 4 */
    {TranslateUncoreNextBus, TranslateUncoreNextBus, TranslateUncoreNextBus, TranslateUncoreNextBus,
     TranslateUncoreNextBus, TranslateUncoreNextBus, TranslateUncoreNextBus,
     TranslateUncoreNextBus},
    /* 5 */ {},
    /* 6 */ {TranslateUncoreFunctionSpread},
    /* 7 */ {TranslateUnitBarHalf, TranslateUnitBarHalf, TranslateUnitBarPage2},
    /* 8 */ {TranslateUnitBarInterleaved, TranslateUnitBarInterleaved, TranslateUnitBarInterleaved},
    /* 9 */
    {TranslateUncoreCountedDevice, TranslateUncoreCountedDevice, TranslateUncoreCountedDevice,
     TranslateUncoreCountedDevice},
    /* 10 */
    {TranslateUncoreQuadDevice, TranslateUncoreQuadDevice, TranslateUncoreQuadDevice,
     TranslateSidebandWindow},
    /* 11 */ {TranslateUnitBarHalf, TranslateUnitBarHalf},
    /* 12 */ {},
    /* 13 */ {TranslateWindow8K},
    /* 14 */ {nullptr, TranslateSpreadDevice, TranslateSpreadDeviceBar},
    /* 15 */ {TranslateBusSlot1Plus},
    /* 16 */ {},
    /* 17 */ {TranslateIndexedBus, nullptr, TranslateIndexedBus, nullptr, TranslateIndexedBus},
    /* 18 */ {nullptr, nullptr, nullptr, nullptr, TranslateIndexedBusBelow12},
    /* 19 */
    {TranslateUncoreBus, TranslateUncoreBus, TranslateUncoreBus, nullptr, nullptr,
     TranslateUncoreBus},
    /* 20 */ {TranslateBar0InstancePage},
    /* 21 */
    {TranslateBar0SubunitPage, TranslateBar0SubunitPageSplit, TranslateBar0UnitPage,
     TranslateBar0GroupBlock},
    /* 22 */ {},
    /* 23 */ {TranslateBusSlot8, TranslateBusSlot8, TranslateBusSlot8},
    /* 24 */ {},
    /* 25 */
    {TranslateSidebandWindow, TranslateSidebandWindow, TranslateSidebandWindow,
     TranslateSidebandWindow, TranslateSidebandWindow, TranslateSidebandWindow,
     TranslateSidebandWindow},
    /* 26 */ {},
    /* 27 */ {},
    /* 28 */ {nullptr, TranslateUnitBarSubunitPage},
    /* 29 */ {},
    /* 30 */ {TranslateBusSlot8Plus, TranslateBusSlot8PlusBar},
    /* 31 */ {TranslateIndexedBusBelow9, TranslateUncoreBusAnyInstance},
    /* 32 */ {TranslateNone},
    /* 33 */
    {TranslateBusSlot8PlusChecked, TranslateBusSlot8PlusChecked, TranslateSecondaryBusPlus1,
     nullptr, TranslateSecondaryBusPlus3},
    /* 34 */ {TranslateIndexedBus, TranslateSecondaryBusDirectPlus1},
    /* 35 */
    {TranslateConfigAddress64K, TranslateConfigAddressBar, TranslateSpreadDevice,
     TranslateConfigAddressBar, TranslateSpreadDeviceBar},
    /* 36 */
    {TranslateSidebandWindow, TranslateSidebandWindow, TranslateSidebandWindow,
     TranslateSidebandWindow, nullptr, TranslateSidebandWindow, TranslateSidebandWindow},
    /* 37 */ {},
    /* 38 */ {TranslateUnitBarOddHalf},
    /* 39 */ {TranslateUnitBarSelectedPage},
    /* 40 */ {TranslateUnitBarPage9OrC},
    /* 41 */ {TranslateBar0InstanceMap, TranslateBar0InstanceMap},
    /* 42 */
    {TranslateBar0PairD8000, TranslateBar0PairD8000, TranslateSidebandWindow,
     TranslateSidebandWindow},
    /* 43 */ {},
    /* 44 */ {TranslateSidebandWindow, TranslateSidebandWindow, TranslateSidebandWindow},
    /* 45 */ {TranslateBar0PageDC000, TranslateBar0PageDC000},
    /* 46 */
    {TranslateBar0UnitRegion, TranslateBar0UnitRegion, TranslateBar0UnitRegionC,
     TranslateBar0UnitRegion, TranslateBar0UnitRegion, TranslateBar0UnitRegionB},
    /* 47 to 56 have no handler */
};

// PCI device (bits 3..7) and function (bits 0..2) of each register block, which only the
// bus-based handlers read. Rows 0 to 42 hold DEVFN_NONE (0xFF) where the block has no
// device of its own; rows 43 to 56 hold 0x00 throughout: no bus-based handler sits there
// (box types 43 and 47 to 56 have no handler, 44 to 46 sideband and BAR-based ones). No
// handler tests for DEVFN_NONE: the handlers that read a slot sit only in slots that hold
// a device, so a new bus-based handler's slot needs its device and function here.
const UINT8 mBoxDevFnTable[BOX_TYPE_COUNT][FUNCTION_BLOCK_COUNT] = {
    /* 0 */ {0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 1 */ {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 2 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 3 */ {0xE8, 0xE9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 4 */ {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7},
    /* 5 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 6 */ {0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 7 */ {0xB8, 0xB9, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 8 */ {0xB0, 0xB1, 0xB6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 9 */ {0x09, 0x0A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 10 */ {0x28, 0x29, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 11 */ {0xBA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 12 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 13 */ {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 14 */ {0xFF, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 15 */ {0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 16 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 17 */ {0x00, 0xFF, 0x02, 0xFF, 0x05, 0xFF, 0xFF, 0xFF},
    /* 18 */ {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF},
    /* 19 */ {0x00, 0x01, 0x02, 0xFF, 0xFF, 0x05, 0xFF, 0xFF},
    /* 20 */ {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 21 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 22 */ {0x58, 0x59, 0x5A, 0xFF, 0xC8, 0xFF, 0xFF, 0xFF},
    /* 23 */ {0x18, 0x19, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 24 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 25 */ {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF},
    /* 26 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 27 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 28 */ {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 29 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 30 */ {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 31 */ {0x04, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 32 */ {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 33 */ {0x08, 0x10, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF},
    /* 34 */ {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 35 */ {0xFF, 0xFF, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 36 */ {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 37 */ {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 38 */ {0xD1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 39 */ {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 40 */ {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 41 */ {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 42 */ {0xB0, 0xB1, 0xB2, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF},
    /* 43 to 56 */
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

} // extern "C"

// ---- The table against the handler lists ----------------------------------------------
// Checked while compiling: every handler of SLOTTED_BOX_HANDLERS holds a slot, every
// handler of CALLED_BAR_BOX_HANDLERS holds none, every filled slot holds a listed
// handler, and the public list of filled slots is the table. None of this is in the image.

// Never defined and never called at run time: a check that reaches it fails to compile,
// and the compiler's note on the call names the box type and function block.
BOOLEAN SlotHoldsUnlistedFunction(UINT32 BoxType, UINT32 FunctionBlock);
// Likewise for the first slot where the public list and the table differ (box type 57:
// the list has more entries than the table has filled slots).
BOOLEAN PublicSlotListDiffersAt(UINT32 BoxType, UINT32 FunctionBlock);

namespace {

#define BOX_HANDLER_ENTRY(Name) Name,
constexpr BOX_HANDLER mSlottedBoxHandlers[] = {SLOTTED_BOX_HANDLERS(BOX_HANDLER_ENTRY)};
#undef BOX_HANDLER_ENTRY

constexpr UINT32 SlotsHolding(BOX_HANDLER Handler) {
  UINT32 Count = 0;
  for (const auto &Row : mBoxHandlerTable) {
    for (BOX_HANDLER Slot : Row) {
      Count += Slot == Handler ? 1 : 0;
    }
  }
  return Count;
}

constexpr BOOLEAN IsSlottedBoxHandler(BOX_HANDLER Handler) {
  for (BOX_HANDLER Listed : mSlottedBoxHandlers) {
    if (Listed == Handler) {
      return TRUE;
    }
  }
  return FALSE;
}

constexpr BOOLEAN SlotHoldsListedHandler(UINT32 BoxType, UINT32 FunctionBlock) {
  BOX_HANDLER Slot = mBoxHandlerTable[BoxType][FunctionBlock];
  return Slot == nullptr || IsSlottedBoxHandler(Slot) ||
         SlotHoldsUnlistedFunction(BoxType, FunctionBlock);
}

constexpr BOOLEAN EveryFilledSlotHoldsListedHandler() {
  for (UINT32 BoxType = 0; BoxType < BOX_TYPE_COUNT; BoxType++) {
    for (UINT32 FunctionBlock = 0; FunctionBlock < FUNCTION_BLOCK_COUNT; FunctionBlock++) {
      if (!SlotHoldsListedHandler(BoxType, FunctionBlock)) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

#define REQUIRE_SLOT(Name)                                                                         \
  static_assert(SlotsHolding(Name) != 0, #Name " is listed as a box handler but holds no slot "    \
                                               "of mBoxHandlerTable");
SLOTTED_BOX_HANDLERS(REQUIRE_SLOT)
#undef REQUIRE_SLOT

#define REQUIRE_NO_SLOT(Name)                                                                      \
  static_assert(SlotsHolding(Name) == 0, #Name " holds a slot of mBoxHandlerTable: move it to "    \
                                               "its family's list in BoxHandlers.h");
CALLED_BAR_BOX_HANDLERS(REQUIRE_NO_SLOT)
#undef REQUIRE_NO_SLOT

static_assert(EveryFilledSlotHoldsListedHandler(),
              "a slot of mBoxHandlerTable holds a function that BoxHandlers.h does not list");

// The public header's list of the slots that have a handler (REGISTER_BOX_SLOTS of
// RegisterAddress.h) is the table: in slot order, each listed slot holds the listed
// handler, and no other slot is filled.
struct PUBLIC_SLOT {
  UINT32 BoxType;
  UINT32 FunctionBlock;
  BOX_HANDLER Handler;
};

#define PUBLIC_SLOT_ENTRY(BoxType, FunctionBlock, Handler) {BoxType, FunctionBlock, Handler},
constexpr PUBLIC_SLOT mPublicSlots[] = {REGISTER_BOX_SLOTS(PUBLIC_SLOT_ENTRY)};
#undef PUBLIC_SLOT_ENTRY

constexpr UINT32 mPublicSlotCount = sizeof(mPublicSlots) / sizeof(mPublicSlots[0]);

// Whether entry Next of the list names this slot.
constexpr BOOLEAN PublicSlotNames(UINT32 Next, UINT32 BoxType, UINT32 FunctionBlock) {
  return Next < mPublicSlotCount && mPublicSlots[Next].BoxType == BoxType &&
         mPublicSlots[Next].FunctionBlock == FunctionBlock;
}

// The slot is listed, with its handler, exactly when it is filled; on a difference the
// compiler's note on this call names the box type and function block.
constexpr BOOLEAN PublicSlotAgrees(UINT32 BoxType, UINT32 FunctionBlock, UINT32 Next) {
  BOX_HANDLER Slot = mBoxHandlerTable[BoxType][FunctionBlock];
  BOOLEAN Listed = PublicSlotNames(Next, BoxType, FunctionBlock);
  return (Listed ? mPublicSlots[Next].Handler == Slot : Slot == nullptr) ||
         PublicSlotListDiffersAt(BoxType, FunctionBlock);
}

constexpr BOOLEAN PublicSlotListIsTheTable() {
  UINT32 Next = 0;
  for (UINT32 BoxType = 0; BoxType < BOX_TYPE_COUNT; BoxType++) {
    for (UINT32 FunctionBlock = 0; FunctionBlock < FUNCTION_BLOCK_COUNT; FunctionBlock++) {
      if (!PublicSlotAgrees(BoxType, FunctionBlock, Next)) {
        return FALSE;
      }
      Next += PublicSlotNames(Next, BoxType, FunctionBlock) ? 1 : 0;
    }
  }
  return Next == mPublicSlotCount || PublicSlotListDiffersAt(BOX_TYPE_COUNT, 0);
}

static_assert(PublicSlotListIsTheTable(),
              "REGISTER_BOX_SLOTS of include/RegisterAddress.h is not mBoxHandlerTable");

} // namespace

extern "C" {

// The index tables hold no pointers and their offsets are the producer's, so entries
// are read without assuming any alignment.
static inline UINT16 ReadIndexWord(const UINT8 *Address) {
  UINT16 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}

static inline UINT32 ReadIndexEntry(const UINT8 *Address) {
  UINT32 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}

// The width of the word goes into the record's attributes, whatever happens next.
static inline VOID RecordCsrWidth(REGISTER_ADDRESS *Record, UINT32 CsrAddress) {
  Record->Attributes =
      (Record->Attributes & ~REGISTER_ATTRIBUTES_WIDTH_MASK) | (CSR_WIDTH(CsrAddress) << 8);
}

// The handler slot of a box type and function block, both in range. The table is read
// as one run of 57 x 8 slots, so that the load needs a single index.
static inline BOX_HANDLER BoxHandlerOf(UINT32 BoxType, UINT32 FunctionBlock) {
  const BOX_HANDLER *Slots = mBoxHandlerTable[0];
  return Slots[BoxType * FUNCTION_BLOCK_COUNT + FunctionBlock];
}

// The translation of the record's word once the index step is done. Socket, instance
// and mode are read only for the handler call, so that nothing but FlatAddress has to
// outlive it.
static inline EFI_STATUS EFIAPI TranslateCsrWord(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  UINT32 CsrAddress = Record->Address;
  RecordCsrWidth(Record, CsrAddress);
  UINT32 BoxType = CSR_BOX_TYPE(CsrAddress);
  UINT32 FunctionBlock = CSR_FUNCTION_BLOCK(CsrAddress);
  if (BoxType >= BOX_TYPE_COUNT || FunctionBlock >= FUNCTION_BLOCK_COUNT) {
    [[clang::musttail]] return RefuseUnsupportedRecord(Record, FlatAddress);
  }
  BOX_HANDLER Handler = BoxHandlerOf(BoxType, FunctionBlock);
  VOID *Interface = mAddressMapProtocol;
  if (Handler == nullptr || Interface == nullptr) {
    [[clang::musttail]] return RefuseUnsupportedRecord(Record, FlatAddress);
  }
  UINT8 Mode = Record->Csr.Mode;
  UINT8 Instance = Record->Csr.Instance;
  UINT8 Socket = Record->Csr.Socket;
  *FlatAddress = Handler(Socket, Instance, CsrAddress, AddressMapOf(Interface), Mode);
  return EFI_SUCCESS;
}

// A reference is replaced by its table entry once; the entry's own Indexed bit is a
// plain bit of the word. Out of line: most words are not references.
static __attribute__((noinline)) EFI_STATUS EFIAPI TranslateCsrReference(REGISTER_ADDRESS *Record,
                                                                         UINT64 *FlatAddress) {
  UINT32 CsrAddress = Record->Address;
  const UINT8 *Index = (const UINT8 *)mRegisterIndexProtocol;
  if (Index == nullptr) {
    RecordCsrWidth(Record, CsrAddress);
    [[clang::musttail]] return RefuseUnsupportedRecord(Record, FlatAddress);
  }
  UINT32 Slot =
      CSR_BOX_TYPE(CsrAddress) * REGISTER_INDEX_SLOTS_PER_BOX_TYPE + CSR_FUNCTION_BLOCK(CsrAddress);
  UINT16 TableOffset = ReadIndexWord(Index + 2 + 2 * Slot);
  Record->Address = ReadIndexEntry(Index + TableOffset + 4 * CSR_OFFSET(CsrAddress));
  [[clang::musttail]] return TranslateCsrWord(Record, FlatAddress);
}

EFI_STATUS EFIAPI TranslateCsrAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress) {
  if ((Record->Address & CSR_INDEXED) != 0) {
    [[clang::musttail]] return TranslateCsrReference(Record, FlatAddress);
  }
  [[clang::musttail]] return TranslateCsrWord(Record, FlatAddress);
}

} // extern "C"
