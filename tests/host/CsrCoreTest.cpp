// CSR translation core: the two constant tables against a transcription of their own,
// ComposeBusAddress, and TranslateCsrAddress with its index step, width copy, bounds
// and the protocols it may find missing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Printers.h"
#include "EngineFixture.h"
#include "register_access/BoxHandlers.h"

namespace {

// ---- mBoxHandlerTable, typed again as ranges of function blocks --------------------------

struct HandlerRange {
  // Row of the handler table, 0 to 56.
  unsigned BoxType;
  unsigned FirstBlock;
  // Inclusive, so a range of one slot repeats FirstBlock here.
  unsigned LastBlock;
  BOX_HANDLER Handler;
};

// Gaps between filled blocks split a box type into several ranges: box 17 fills blocks 0, 2 and 4
// and leaves 1 and 3 empty. The order of the ranges does not matter, because the test expands them
// into a full table first.
const HandlerRange kHandlerRanges[] = {
    {0, 0, 0, TranslateUncoreDeviceSpread},
    {1, 0, 0, TranslateUncoreDeviceSpread},
    {2, 0, 0, TranslateSidebandWindow},
    {3, 0, 1, TranslateUncoreNextBus},
    {4, 0, 7, TranslateUncoreNextBus},
    {6, 0, 0, TranslateUncoreFunctionSpread},
    {7, 0, 1, TranslateUnitBarHalf},
    {7, 2, 2, TranslateUnitBarPage2},
    {8, 0, 2, TranslateUnitBarInterleaved},
    {9, 0, 3, TranslateUncoreCountedDevice},
    {10, 0, 2, TranslateUncoreQuadDevice},
    {10, 3, 3, TranslateSidebandWindow},
    {11, 0, 1, TranslateUnitBarHalf},
    {13, 0, 0, TranslateWindow8K},
    {14, 1, 1, TranslateSpreadDevice},
    {14, 2, 2, TranslateSpreadDeviceBar},
    {15, 0, 0, TranslateBusSlot1Plus},
    {17, 0, 0, TranslateIndexedBus},
    {17, 2, 2, TranslateIndexedBus},
    {17, 4, 4, TranslateIndexedBus},
    {18, 4, 4, TranslateIndexedBusBelow12},
    {19, 0, 2, TranslateUncoreBus},
    {19, 5, 5, TranslateUncoreBus},
    {20, 0, 0, TranslateBar0InstancePage},
    {21, 0, 0, TranslateBar0SubunitPage},
    {21, 1, 1, TranslateBar0SubunitPageSplit},
    {21, 2, 2, TranslateBar0UnitPage},
    {21, 3, 3, TranslateBar0GroupBlock},
    {23, 0, 2, TranslateBusSlot8},
    {25, 0, 6, TranslateSidebandWindow},
    {28, 1, 1, TranslateUnitBarSubunitPage},
    {30, 0, 0, TranslateBusSlot8Plus},
    {30, 1, 1, TranslateBusSlot8PlusBar},
    {31, 0, 0, TranslateIndexedBusBelow9},
    {31, 1, 1, TranslateUncoreBusAnyInstance},
    {32, 0, 0, TranslateNone},
    {33, 0, 1, TranslateBusSlot8PlusChecked},
    {33, 2, 2, TranslateSecondaryBusPlus1},
    {33, 4, 4, TranslateSecondaryBusPlus3},
    {34, 0, 0, TranslateIndexedBus},
    {34, 1, 1, TranslateSecondaryBusDirectPlus1},
    {35, 0, 0, TranslateConfigAddress64K},
    {35, 1, 1, TranslateConfigAddressBar},
    {35, 3, 3, TranslateConfigAddressBar},
    {35, 2, 2, TranslateSpreadDevice},
    {35, 4, 4, TranslateSpreadDeviceBar},
    {36, 0, 3, TranslateSidebandWindow},
    {36, 5, 6, TranslateSidebandWindow},
    {38, 0, 0, TranslateUnitBarOddHalf},
    {39, 0, 0, TranslateUnitBarSelectedPage},
    {40, 0, 0, TranslateUnitBarPage9OrC},
    {41, 0, 1, TranslateBar0InstanceMap},
    {42, 0, 1, TranslateBar0PairD8000},
    {42, 2, 3, TranslateSidebandWindow},
    {44, 0, 2, TranslateSidebandWindow},
    {45, 0, 1, TranslateBar0PageDC000},
    {46, 0, 1, TranslateBar0UnitRegion},
    {46, 3, 4, TranslateBar0UnitRegion},
    {46, 2, 2, TranslateBar0UnitRegionC},
    {46, 5, 5, TranslateBar0UnitRegionB},
};

TEST(CsrCoreTables, EveryHandlerSlotMatchesTheTranscription) {
  BOX_HANDLER Expected[57][8] = {};
  unsigned Filled = 0;
  for (const HandlerRange &Range : kHandlerRanges) {
    for (unsigned Block = Range.FirstBlock; Block <= Range.LastBlock; Block++) {
      ASSERT_EQ(Expected[Range.BoxType][Block], nullptr) << "slot typed twice";
      Expected[Range.BoxType][Block] = Range.Handler;
      Filled++;
    }
  }
  EXPECT_EQ(Filled, 100u);
  static_assert(sizeof(mBoxHandlerTable) == 57 * 8 * sizeof(BOX_HANDLER), "57 x 8 slots");
  for (unsigned Box = 0; Box < 57; Box++) {
    for (unsigned Block = 0; Block < 8; Block++) {
      EXPECT_FUNCTION_EQ(mBoxHandlerTable[Box][Block], Expected[Box][Block])
          << "box type " << Box << ", function block " << Block;
    }
  }
}

TEST(CsrCoreTables, BoxTypesWithoutAnyHandler) {
  for (unsigned Box : {5u,  12u, 16u, 22u, 24u, 26u, 27u, 29u, 37u, 43u,
                       47u, 48u, 49u, 50u, 51u, 52u, 53u, 54u, 55u, 56u}) {
    for (unsigned Block = 0; Block < 8; Block++) {
      EXPECT_FUNCTION_EQ(mBoxHandlerTable[Box][Block], nullptr) << "box type " << Box;
    }
  }
}

// ---- mBoxDevFnTable, typed again row by row; unlisted rows follow the two rules below -----

struct DevFnRow {
  unsigned BoxType;
  // Device in the upper five bits and function in the lower three: 0xE9 is device 29, function 1.
  // 0xFF fills the blocks with no device listed, but it does not mean that the slot has no
  // handler: box 2 is all 0xFF and still has one.
  uint8_t DevFn[8];
};

const DevFnRow kDevFnRows[] = {
    {0, {0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {3, {0xE8, 0xE9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {4, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7}},
    {6, {0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {7, {0xB8, 0xB9, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {8, {0xB0, 0xB1, 0xB6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {9, {0x09, 0x0A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}},
    {10, {0x28, 0x29, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {11, {0xBA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {13, {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {14, {0xFF, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {15, {0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {17, {0x00, 0xFF, 0x02, 0xFF, 0x05, 0xFF, 0xFF, 0xFF}},
    {18, {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF}},
    {19, {0x00, 0x01, 0x02, 0xFF, 0xFF, 0x05, 0xFF, 0xFF}},
    {20, {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {22, {0x58, 0x59, 0x5A, 0xFF, 0xC8, 0xFF, 0xFF, 0xFF}},
    {23, {0x18, 0x19, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {25, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF}},
    {28, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {30, {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {31, {0x04, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {32, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {33, {0x08, 0x10, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}},
    {34, {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {35, {0xFF, 0xFF, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {36, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {38, {0xD1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {39, {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {40, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {42, {0xB0, 0xB1, 0xB2, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF}},
};
// Rows filled with 0xFF throughout. They are listed apart from the rows of 43 and up, which are
// filled with 0x00.
const unsigned kDevFnEmptyRows[] = {2, 5, 12, 16, 21, 24, 26, 27, 29, 37};

TEST(CsrCoreTables, EveryDevFnByteMatchesTheTranscription) {
  int Expected[57][8];
  for (auto &Row : Expected) {
    for (int &Byte : Row) {
      Byte = -1; // not typed
    }
  }
  for (const DevFnRow &Row : kDevFnRows) {
    for (unsigned Block = 0; Block < 8; Block++) {
      Expected[Row.BoxType][Block] = Row.DevFn[Block];
    }
  }
  // The two rules: rows of no device at all, and rows 43 to 56, all 0x00. A row typed
  // above must leave its rule's list.
  for (unsigned Box : kDevFnEmptyRows) {
    for (int &Byte : Expected[Box]) {
      ASSERT_EQ(Byte, -1) << "row " << Box << " typed and in kDevFnEmptyRows";
      Byte = 0xFF;
    }
  }
  for (unsigned Box = 43; Box <= 56; Box++) {
    for (int &Byte : Expected[Box]) {
      ASSERT_EQ(Byte, -1) << "row " << Box << " typed and in the rows 43 to 56 of 0x00";
      Byte = 0x00;
    }
  }
  static_assert(sizeof(mBoxDevFnTable) == 57 * 8, "57 x 8 bytes");
  for (unsigned Box = 0; Box < 57; Box++) {
    for (unsigned Block = 0; Block < 8; Block++) {
      ASSERT_NE(Expected[Box][Block], -1) << "row " << Box << " not transcribed";
      EXPECT_EQ(mBoxDevFnTable[Box][Block], Expected[Box][Block])
          << "box type " << Box << ", function block " << Block;
    }
  }
}

// ---- A small engine world: an address map interface and a register index interface -------

constexpr uint32_t kSegment1 = 0x90000000;
// Builds the expected address from separate device and function numbers, independent of the packed
// byte in the table. Cfg(kSegment1, 0x5E, 0, 2, 0x5A4) is 0x95E025A4.
constexpr uint32_t Cfg(uint32_t Segment, uint32_t Bus, uint32_t Device, uint32_t Function,
                       uint32_t Offset) {
  return Segment | (Bus << 20) | (Device << 15) | (Function << 12) | Offset;
}

// A CSR word: box type, function block, width code, offset.
constexpr uint32_t Csr(uint32_t Box, uint32_t Block, uint32_t Width, uint32_t Offset) {
  // The fields are not masked, so arguments must fit: Width takes bits 16 to 18, right below the
  // index flag in bit 19. Csr(17, 2, 2, 0x5A4) is 0x112205A4.
  return (Box << 24) | (Block << 20) | (Width << 16) | Offset;
}

// Gives each socket its own segment base, uncore bus and bus slots, so a translation that mixes up
// sockets or slots lands on a different address.
class CsrCore : public engine::EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Has to come first, because the loop below writes through Map.
    AttachAddressMap();
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      Map->SegmentMmcfgBase[Socket] = 0x80000000ULL + Socket * 0x10000000ULL;
      // 0x3F, 0x7F and 0xBF for sockets 0 to 2, outside the range of the bus slots filled below.
      Map->UncoreBus[Socket] = (uint8_t)(0x3F + 0x40 * Socket);
      for (unsigned Slot = 0; Slot < 14; Slot++) {
        // Socket 1 slot 5 is 0x40 + 0x11 + 5 = 0x56, and slot 13, the last one, is 0x5E.
        Map->BusNumber[Socket][Slot] = (uint8_t)(0x40 * Socket + 0x11 + Slot);
      }
    }
    Index.assign(0x8000, 0);
    // Points into the vector's own storage, so the tests must write within its size and not make
    // it grow.
    mRegisterIndexProtocol = Index.data();
  }

  // TableOffset[k] and entry n of the table it leads to.
  void PutTableOffset(unsigned Slot, uint16_t Offset) {
    // The 16-bit table offsets start at byte 2, so slot 104 lies at byte 210. memcpy copes with
    // any alignment, and at() throws when the first byte lies outside the buffer.
    std::memcpy(&Index.at(2 + 2 * Slot), &Offset, 2);
  }
  void PutEntry(uint16_t TableOffset, unsigned Entry, uint32_t Word) {
    // Entries are 4 bytes each, counted from a table offset that may be odd, hence memcpy instead
    // of a pointer cast.
    std::memcpy(&Index.at(TableOffset + 4 * Entry), &Word, 4);
  }

  static REGISTER_ADDRESS Record(uint32_t Address, uint8_t Socket, uint8_t Instance, uint8_t Mode,
                                 uint32_t Attributes = AddressTypeCsr) {
    REGISTER_ADDRESS R;
    // Clears the fields that are not set below too, so a translation cannot depend on leftover
    // stack contents.
    std::memset(&R, 0, sizeof(R));
    R.Address = Address;
    R.Csr.Instance = Instance;
    R.Csr.Socket = Socket;
    R.Csr.Mode = Mode;
    R.Attributes = Attributes;
    return R;
  }

  std::vector<uint8_t> Index;
};

TEST_F(CsrCore, ComposeBusAddressOrsTheFieldsInto32Bits) {
  struct {
    uint64_t Segment;
    uint8_t Bus, DevFn;
    uint32_t CsrAddress;
    uint64_t Expected;
  } const Cases[] = {
      {0x80000000, 0x7F, 0xF3, 0x1234, 0x87FF3234},
      // Only the low half of the segment base counts.
      {0xFFFFFFFF80000000ULL, 0x7F, 0xF3, 0x1234, 0x87FF3234},
      // OR, not addition: overlapping bits do not carry.
      {0x80100000, 0x01, 0x00, 0x0000, 0x80100000},
      {0x80000FFF, 0x00, 0x00, 0x0001, 0x80000FFF},
      // Bits 12 and up of the CSR word never enter.
      {0x00000000, 0x00, 0x00, 0x3FFFFFFF, 0x00000FFF},
      {0xF0000000, 0xFF, 0xFF, 0x00000FFF, 0xFFFFFFFF},
  };
  for (const auto &Case : Cases) {
    Map->SegmentMmcfgBase[2] = Case.Segment;
    EXPECT_HEX_EQ(ComposeBusAddress(Map, 2, Case.Bus, Case.DevFn, Case.CsrAddress), Case.Expected)
        << std::hex << Case.Segment << " " << Case.CsrAddress;
  }
}

TEST_F(CsrCore, BoxTypeOrFunctionBlockOutOfRangeOrEmptyIsUnsupported) {
  const uint32_t Addresses[] = {
      0x39000000, // box type 57
      0x3F000000, // box type 63
      0x00800000, // box type 0, function block 8
      0x11F00000, // box type 17, function block 15
      0x05000000, // an empty row
      0x38000000, // box type 56, the last row, empty
      0x00100000, // box type 0, function block 1: an empty slot in a filled row
      0x21300000, // box type 33, function block 3: a gap between filled slots
  };
  for (uint32_t Address : Addresses) {
    REGISTER_ADDRESS R = Record(Address, 0, 0, 0);
    UINT64 Flat = 0xDEADBEEF;
    EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_UNSUPPORTED) << std::hex << Address;
    EXPECT_HEX_EQ(Flat, 0u) << std::hex << Address;
    EXPECT_HEX_EQ(R.Address, Address);
  }
  EXPECT_TRUE(host::Processor().MmioLog.empty());
}

TEST_F(CsrCore, TheWidthIsCopiedIntoTheAttributesAlsoWhenTheTranslationFails) {
  struct {
    uint32_t Address;
    uint32_t Attributes;
    EFI_STATUS Status;
    uint32_t ExpectedAttributes;
  } const Cases[] = {
      {Csr(57, 0, 2, 0), 0x00000F02, EFI_UNSUPPORTED, 0x00000202},
      {Csr(5, 0, 2, 0), 0x00000F02, EFI_UNSUPPORTED, 0x00000202},
      {Csr(17, 0, 2, 0), 0x00000F02, EFI_SUCCESS, 0x00000202},
      {Csr(17, 0, 3, 0), 0xABCD5002, EFI_SUCCESS, 0xABCD5302},
      {Csr(17, 0, 0, 0), 0xFFFFFFFF, EFI_SUCCESS, 0xFFFFF0FF},
      {Csr(17, 0, 7, 0), 0x00000002, EFI_SUCCESS, 0x00000702},
  };
  for (const auto &Case : Cases) {
    REGISTER_ADDRESS R = Record(Case.Address, 0, 0, 0, Case.Attributes);
    UINT64 Flat;
    EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), Case.Status) << std::hex << Case.Address;
    EXPECT_HEX_EQ(R.Attributes, Case.ExpectedAttributes) << std::hex << Case.Address;
  }
}

TEST_F(CsrCore, TheHandlerGetsSocketInstanceModeAndTheWholeWord) {
  struct {
    uint32_t Address;
    uint8_t Socket, Instance, Mode;
    uint64_t Expected;
  } const Cases[] = {
      // Box 17 block 2 (device 0, function 2) on bus slot Instance.
      {Csr(17, 2, 2, 0x5A4), 1, 13, 0, Cfg(kSegment1, 0x5E, 0, 2, 0x5A4)},
      {Csr(17, 2, 2, 0x5A4), 1, 5, 0, Cfg(kSegment1, 0x56, 0, 2, 0x5A4)},
      // Unused bits 30 and 31 and offset bits above 11 leave the choice of handler alone.
      {0xC0000000 | Csr(17, 2, 2, 0xF5A4), 1, 5, 0, Cfg(kSegment1, 0x56, 0, 2, 0x5A4)},
      // Handler results of 0 are a success: Instance 14 and a nonzero mode.
      {Csr(17, 0, 2, 0), 0, 14, 0, 0},
      {Csr(17, 0, 2, 0), 0, 0, 1, 0},
  };
  for (const auto &Case : Cases) {
    REGISTER_ADDRESS R = Record(Case.Address, Case.Socket, Case.Instance, Case.Mode);
    UINT64 Flat = 0xDEADBEEF;
    EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_SUCCESS);
    EXPECT_HEX_EQ(Flat, Case.Expected)
        << std::hex << Case.Address << " instance " << (int)Case.Instance;
    EXPECT_HEX_EQ(R.Address, Case.Address);
  }
}

// An indexed reference: k = BoxType * 6 + FunctionBlock, entry number = the whole Offset.
TEST_F(CsrCore, AnIndexedReferenceIsReplacedByItsTableEntry) {
  const uint32_t Entry = Csr(19, 1, 3, 0x040); // uncore bus, device 0 function 1, 64-bit
  PutTableOffset(17 * 6 + 2, 0x400);
  PutEntry(0x400, 0x1234, Entry);
  const uint32_t Reference = Csr(17, 2, 1, 0x1234) | CSR_INDEXED;

  REGISTER_ADDRESS R = Record(Reference, 1, 0, 0, 0x00000F02);
  UINT64 Flat = 0;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(R.Address, Entry);
  EXPECT_HEX_EQ(R.Attributes, 0x00000302u); // the entry's width, not the reference's
  EXPECT_HEX_EQ(Flat, Cfg(kSegment1, 0x7F, 0, 1, 0x040));
}

TEST_F(CsrCore, AnIndexedEntryWithBit19IsNotResolvedAgain) {
  const uint32_t Entry = Csr(19, 1, 2, 0x010) | CSR_INDEXED;
  PutTableOffset(34 * 6 + 0, 0x200);
  PutEntry(0x200, 3, Entry);
  // What a second resolution of the entry would find.
  PutTableOffset(19 * 6 + 1, 0x600);
  PutEntry(0x600, 0x010, Csr(17, 0, 2, 0x020));

  REGISTER_ADDRESS R = Record(Csr(34, 0, 0, 3) | CSR_INDEXED, 0, 0, 0);
  UINT64 Flat = 0;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(R.Address, Entry);
  EXPECT_HEX_EQ(Flat, Cfg(0x80000000, 0x3F, 0, 1, 0x010));
}

TEST_F(CsrCore, TablesMayLieAtAnyOffsetOfTheIndexInterface) {
  const uint32_t Entry = Csr(31, 1, 2, 0x088); // uncore bus, device 0 function 3
  PutTableOffset(56 * 6 + 5, 0x1001); // the last slot a reference can name; odd table offset
  PutEntry(0x1001, 0, Entry);

  REGISTER_ADDRESS R = Record(Csr(56, 5, 0, 0) | CSR_INDEXED, 2, 8, 0);
  UINT64 Flat = 0;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(R.Address, Entry);
  EXPECT_HEX_EQ(Flat, Cfg(0xA0000000, 0xBF, 0, 3, 0x088));
}

TEST_F(CsrCore, AReplacedWordStaysInTheRecordWhenTheTranslationFails) {
  const uint32_t Entry = Csr(57, 0, 2, 0);
  PutTableOffset(9 * 6 + 3, 0x100);
  PutEntry(0x100, 7, Entry);

  REGISTER_ADDRESS R = Record(Csr(9, 3, 0, 7) | CSR_INDEXED, 0, 0, 0, 0x00000F02);
  UINT64 Flat = 0xDEADBEEF;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Flat, 0u);
  EXPECT_HEX_EQ(R.Address, Entry);
  EXPECT_HEX_EQ(R.Attributes, 0x00000202u);
}

TEST_F(CsrCore, WithoutTheIndexProtocolAReferenceIsUnsupportedAndKept) {
  mRegisterIndexProtocol = nullptr;
  const uint32_t Reference = Csr(17, 2, 3, 0x102) | CSR_INDEXED;
  REGISTER_ADDRESS R = Record(Reference, 0, 0, 0, 0x00000F02);
  UINT64 Flat = 0xDEADBEEF;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Flat, 0u);
  EXPECT_HEX_EQ(R.Address, Reference);
  EXPECT_HEX_EQ(R.Attributes, 0x00000302u);

  // A plain word does not need the index protocol.
  R = Record(Csr(17, 2, 2, 0x5A4), 1, 5, 0);
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(Flat, Cfg(kSegment1, 0x56, 0, 2, 0x5A4));
}

TEST_F(CsrCore, WithoutTheAddressMapEveryTranslationIsUnsupportedAfterTheRecordIsUpdated) {
  const uint32_t Entry = Csr(17, 0, 2, 0x5A4);
  PutTableOffset(17 * 6 + 4, 0x300);
  PutEntry(0x300, 1, Entry);
  mAddressMapProtocol = nullptr;

  REGISTER_ADDRESS R = Record(Csr(17, 4, 0, 1) | CSR_INDEXED, 0, 0, 0, 0x00000F02);
  UINT64 Flat = 0xDEADBEEF;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Flat, 0u);
  EXPECT_HEX_EQ(R.Address, Entry);
  EXPECT_HEX_EQ(R.Attributes, 0x00000202u);

  R = Record(Csr(17, 0, 2, 0x5A4), 0, 0, 0);
  Flat = 0xDEADBEEF;
  EXPECT_STATUS(TranslateCsrAddress(&R, &Flat), EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Flat, 0u);
}

} // namespace
