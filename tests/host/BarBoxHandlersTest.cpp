// BAR-based box handlers: case tables per handler over one address map, the Mode rules,
// the extended-instance delegation and its offset remapping, the instance map with and
// without its second page layout, and the bounds every handler keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Printers.h"
#include "EngineFixture.h"
#include "register_access/BoxHandlersInternal.h"

namespace {

// BAR 0 of socket 1, and its per-unit BARs: unit u at 0x90000000 + u MiB, with low bits
// that every per-unit handler must drop.
constexpr uint32_t kBar0 = 0xB0000000U;
// The shift by 20 puts the unit number into one hex digit of the result, so UnitBar(3) is
// 0x90300FFF and an expected 0x903xxxxx below can be read as unit 3. The set bits 0 to 11 would
// show up in a result if a handler failed to mask them.
constexpr uint32_t UnitBar(unsigned Unit) {
  return 0x90000FFFU + (Unit << 20);
}

// One row of a case table, filled by position. Instance comes before Mode and both before
// CsrAddress, while a handler takes Mode last; Run puts them in the handler's order. An Expected
// of 0 stands for a refused translation.
struct HandlerCase {
  const char *What;
  BOX_HANDLER Handler;
  uint8_t Instance, Mode;
  uint32_t CsrAddress;
  uint64_t Expected;
};

// The fixture of all tests here. Tests change Map freely, since googletest runs SetUp again for
// each test and SetUp writes every map field that they alter. Socket 1 is the usual subject; the
// other sockets carry different BARs to expose a wrong index.
class BarBoxHandlers : public engine::EngineFixture {
protected:
  // The base SetUp has to run first, and AttachAddressMap before any line that writes through Map.
  void SetUp() override {
    EngineFixture::SetUp();
    AttachAddressMap();
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      // Eleven entries per socket: entry 0 is BAR 0, entry 1 belongs to no unit, and entries 2 to
      // 10 are units 0 to 8. Socket 3, entry 3 becomes 0x30000000 + 0x300000 + 0x0E000000 =
      // 0x3E300000.
      for (unsigned Entry = 0; Entry < 11; Entry++) {
        // Other sockets' BARs lie elsewhere, so a wrong socket index shows.
        Map->BarBase[Socket][Entry] = 0x10000000U * Socket + (Entry << 20) + 0x0E000000U;
      }
    }
    // Socket 1's own values must follow the loop, which has just filled its entries with the
    // general pattern.
    Map->BarBase[1][0] = kBar0;
    Map->BarBase[1][1] = 0xEEEEE000U; // not a unit BAR
    for (unsigned Unit = 0; Unit < 9; Unit++) {
      // Unit u sits at entry 2 + u, so unit 8 fills the last entry, 10, and a unit 9 would index
      // past the array.
      Map->BarBase[1][2 + Unit] = UnitBar(Unit);
    }
    // With these counts a mode 0 instance splits by division: instance 13 is group 13 / 8 = 1 with
    // remainder 5, and that remainder is unit 5 / 2 = 2, odd sub-unit. The tests' expected
    // addresses depend on all three counts.
    Map->SubunitsPerBar = 2;
    Map->SubunitsPerUnit = 2;
    Map->SubunitsPerGroup = 8; // four units per group
    Map->UpperHalfEnable = 0;
    Map->UpperHalfPresent = 0;
    Map->ExtendedUnitLayout = 0;
    // The length of both instance ranges of TranslateBar0InstanceMap: 0x00 to 0x0F and 0x30 to
    // 0x3F with this value.
    Map->PagedInstanceCount = 0x10;

    // A processor record found through the HOB: type 6, revision 0x51.
    SetProcessor(6, 0x51);
  }

  // Calls the row's handler with the fixture's map. A test that needs a null map has to call the
  // handler itself.
  uint64_t Run(const HandlerCase &Case, uint8_t Socket = 1) {
    return Case.Handler(Socket, Case.Instance, Case.CsrAddress, Map, Case.Mode);
  }

  void ExpectCases(const std::vector<HandlerCase> &Cases) {
    for (const HandlerCase &Case : Cases) {
      // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The casts to
      // unsigned matter because a uint8_t would be streamed as a character, and std::hex comes
      // after instance and mode so that those two print in decimal.
      EXPECT_HEX_EQ(Run(Case), Case.Expected)
          << Case.What << " (instance " << unsigned(Case.Instance) << ", mode "
          << unsigned(Case.Mode) << ", CSR 0x" << std::hex << Case.CsrAddress << ")";
    }
  }
};

// ---- Remapping table and helpers ------------------------------------------------------

TEST_F(BarBoxHandlers, ExtendedOffsetRemapTableHoldsItsNineEntriesByteForByte) {
  // threshold, operation, delta (little-endian) per entry.
  const uint8_t Expected[9 * 4] = {0x00, 1, 0x00, 0x00, 0x14, 0, 0x00, 0x00, 0x18, 1, 0x00, 0x00,
                                   0x20, 2, 0x00, 0x60, 0x28, 1, 0x00, 0x0C, 0x2C, 1, 0x00, 0x04,
                                   0x30, 1, 0x00, 0x00, 0x34, 1, 0x00, 0x24, 0x90, 1, 0x00, 0x58};
  // This has to be an ASSERT: with a smaller table the loop below would read beyond its end.
  ASSERT_EQ(sizeof(mExtendedOffsetRemap), sizeof(Expected));
  // Comparing raw bytes fixes the layout of an entry as well as its values: any padding or a
  // different field order would fail.
  const uint8_t *Bytes = (const uint8_t *)mExtendedOffsetRemap;
  for (size_t Index = 0; Index < sizeof(Expected); Index++) {
    EXPECT_EQ(Bytes[Index], Expected[Index]) << "byte " << Index;
  }
}

// The cases sit at range edges, where a threshold off by one shows: 0x27FF still moves up by
// 0x6000 to 0x87FF, while 0x2800 moves down by 0xC00 to 0x1C00. The cases with high bits set check
// that the arithmetic stays in the low 16 bits, as in 0xABCD2400 to 0xABCD8400.
TEST_F(BarBoxHandlers, RemapExtendedOffsetShiftsEachRangeAndKeepsTheUpperHalf) {
  const struct {
    uint32_t In, Out;
  } Cases[] = {
      {0x0000, 0x0000},         {0x13FF, 0x13FF},         {0x1400, 0x1400},
      {0x17FF, 0x17FF},         {0x1800, 0x1800},         {0x1FFF, 0x1FFF},
      {0x2000, 0x8000},         {0x2400, 0x8400},         {0x27FF, 0x87FF},
      {0x2800, 0x1C00},         {0x2BFF, 0x1FFF},         {0x2C00, 0x2800},
      {0x2FFF, 0x2BFF},         {0x3000, 0x3000},         {0x33FF, 0x33FF},
      {0x3400, 0x1000},         {0x8FFF, 0x6BFF},         {0x9000, 0x3800},
      {0xFFFF, 0xA7FF},         {0xABCD2400, 0xABCD8400}, {0xFFFF9000, 0xFFFF3800},
      {0x0719FFFF, 0x0719A7FF},
  };
  for (const auto &Case : Cases) {
    // RemapExtendedOffset edits its argument in place, so it gets a copy of the constant row.
    uint32_t Csr = Case.In;
    RemapExtendedOffset(&Csr);
    EXPECT_HEX_EQ(Csr, Case.Out) << std::hex << Case.In;
  }
}

// Each flag counts as set when it is nonzero, whatever its bits. The row {2, 0x80} proves it: a
// bitwise AND of the two flags would give 0, yet 0x40000 is expected.
TEST_F(BarBoxHandlers, UpperHalfBitNeedsBothFlags) {
  const struct {
    uint8_t Enable, Present;
    uint32_t Expected;
  } Cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0x40000}, {2, 0x80, 0x40000}};
  for (const auto &Case : Cases) {
    Map->UpperHalfEnable = Case.Enable;
    Map->UpperHalfPresent = Case.Present;
    EXPECT_EQ(GetUpperHalfBit(Map), Case.Expected);
    // Without a map the engine's own one counts.
    EXPECT_EQ(GetUpperHalfBit(nullptr), Case.Expected);
  }
  // With the engine's map gone as well, the result must be 0 instead of a read through a null
  // pointer. This comes last because the loop's null-argument checks need that map.
  mAddressMapProtocol = nullptr;
  EXPECT_EQ(GetUpperHalfBit(nullptr), 0u);
}

// A delegate that records what it was called with.
struct DelegateCall {
  unsigned Calls;
  uint8_t Socket, Instance, Mode;
  uint32_t CsrAddress;
  ADDRESS_MAP_DATA *AddressMap;
};
// A handler has no context parameter, so the delegate can report its arguments only through a
// global. It keeps its contents between calls and has to be cleared before each one that is
// checked.
DelegateCall gDelegateCall;

UINT64 EFIAPI RecordingDelegate(UINT8 Socket, UINT8 Instance, UINT32 CsrAddress,
                                ADDRESS_MAP_DATA *AddressMap, UINT8 Mode) {
  // The braces follow the member order of DelegateCall, with Mode ahead of CsrAddress, not the
  // parameter order. The old Calls is read before the assignment replaces it, so the count goes on
  // until the test clears the record.
  gDelegateCall = {gDelegateCall.Calls + 1, Socket, Instance, Mode, CsrAddress, AddressMap};
  // The instance is part of the result, so the caller can tell that the value came from this call
  // and with the renumbered instance.
  return 0x1234000ULL + Instance;
}

// Modes 0 and 2 hand on from instance 8, mode 1 from instance 4, and modes 3 and 4 not at all. The
// delegate counts from 0 again: 255 becomes 255 - 8 = 247 in mode 0, and 9 becomes 9 - 4 = 5 in
// mode 1. Map->ExtendedUnitLayout is 0 here and instances are delegated all the same, so testing
// that flag is up to the handlers that call this function.
TEST_F(BarBoxHandlers, DelegateExtendedInstanceHandsOnOnlyInstancesBeyondTheUnitBars) {
  const struct {
    uint8_t Instance, Mode;
    bool Delegated;
    uint8_t DelegatedInstance;
  } Cases[] = {{7, 0, false, 0}, {8, 0, true, 0},  {9, 0, true, 1},   {255, 0, true, 247},
               {7, 2, false, 0}, {8, 2, true, 0},  {3, 1, false, 0},  {4, 1, true, 0},
               {9, 1, true, 5},  {9, 3, false, 0}, {200, 4, false, 0}};
  for (const auto &Case : Cases) {
    // Clearing the record lets the last check below prove that no call was made for this row.
    gDelegateCall = {};
    // An offset that the remapping does change: 0x2C10 lies in the range that moves down by 0x400,
    // giving 0x2810 under the same upper half 0x0710.
    uint32_t Csr = 0x07102C10;
    // Starts at a value other than NOT_DELEGATED, so the refusing rows pass only if the function
    // writes its result.
    UINT64 Result = 0;
    DelegateExtendedInstance(RecordingDelegate, 2, Case.Instance, &Csr, Map, Case.Mode, &Result);
    SCOPED_TRACE(testing::Message()
                 << "instance " << unsigned(Case.Instance) << " mode " << unsigned(Case.Mode));
    if (Case.Delegated) {
      EXPECT_HEX_EQ(Result, 0x1234000ULL + Case.DelegatedInstance);
      EXPECT_HEX_EQ(Csr, 0x07102810u); // remapped in place
      EXPECT_EQ(gDelegateCall.Calls, 1u);
      EXPECT_EQ(gDelegateCall.Socket, 2);
      EXPECT_EQ(gDelegateCall.Instance, Case.DelegatedInstance);
      EXPECT_EQ(gDelegateCall.Mode, Case.Mode);
      EXPECT_HEX_EQ(gDelegateCall.CsrAddress, 0x07102810u);
      EXPECT_EQ(gDelegateCall.AddressMap, Map);
    } else {
      EXPECT_HEX_EQ(Result, NOT_DELEGATED);
      // Pins the number behind the macro. All ones stays distinct from 0, which a delegate returns
      // when it refuses an address.
      EXPECT_HEX_EQ(Result, 0xFFFFFFFFFFFFFFFFULL);
      EXPECT_HEX_EQ(Csr, 0x07102C10u);
      EXPECT_EQ(gDelegateCall.Calls, 0u);
    }
  }
}

// ---- Per-unit BAR handlers ------------------------------------------------------------

TEST_F(BarBoxHandlers, UnitBarHalfPicksUnitAndHalfByMode) {
  // Mode 0 takes instance / 2 as the unit and the odd bit as the half: instance 3 gives 0x90100000
  // + 0x20000 + 0x8000 + 0x1234 = 0x90129234. Mode 1 takes the instance itself as the unit and
  // stays in the even half, and modes 3 and 7 fall back to unit 0.
  ExpectCases({
      {"mode 0: unit 1, odd half", TranslateUnitBarHalf, 3, 0, 0x1234, 0x90129234},
      {"mode 0: unit 2, even half", TranslateUnitBarHalf, 4, 0, 0x1234, 0x90221234},
      {"mode 1: unit 3, even half", TranslateUnitBarHalf, 3, 1, 0x1234, 0x90321234},
      {"mode 2 as mode 0", TranslateUnitBarHalf, 3, 2, 0x1234, 0x90129234},
      {"mode 3: unit 0", TranslateUnitBarHalf, 5, 3, 0x1234, 0x90021234},
      {"mode 7: unit 0", TranslateUnitBarHalf, 5, 7, 0x1234, 0x90021234},
      {"all 16 offset bits", TranslateUnitBarHalf, 0, 1, 0x0711FFFF, 0x9002FFFF},
      {"mode 0: last unit BAR", TranslateUnitBarHalf, 17, 0, 0x0010, 0x90828010},
      {"without delegation, mode 0 instance 9 is unit 4", TranslateUnitBarHalf, 9, 0, 0x2400,
       0x9042A400},
  });
}

TEST_F(BarBoxHandlers, UnitBarHandlersSetTheUpperHalfBitWhenBothFlagsAre) {
  // Both flags must be nonzero for the extra bit. Each result is then the handler's usual address
  // with 0x40000 set, as 0x90129234 becoming 0x90169234 in the first row.
  Map->UpperHalfEnable = 1;
  Map->UpperHalfPresent = 1;
  ExpectCases({
      {"half", TranslateUnitBarHalf, 3, 0, 0x1234, 0x90169234},
      {"page 2", TranslateUnitBarPage2, 3, 0, 0x1234, 0x90143234},
      {"interleaved", TranslateUnitBarInterleaved, 1, 0, 0x2C10, 0x90056C10},
      {"sub-unit page", TranslateUnitBarSubunitPage, 3, 0, 0x1ABC, 0x90146ABC},
      {"odd half", TranslateUnitBarOddHalf, 5, 0, 0x0123, 0x90241923},
      {"selected page", TranslateUnitBarSelectedPage, 1, 0, 0x8123, 0x9004B123},
      {"page 9 or C", TranslateUnitBarPage9OrC, 1, 0, 0x0123, 0x9004C123},
  });
}

TEST_F(BarBoxHandlers, UnitBarPage2AlwaysSetsBit13) {
  // The bit is ORed in, not added: 0xFFFF stays 0xFFFF, where adding 0x2000 would carry into bit
  // 16.
  ExpectCases({
      {"offset 0x1234", TranslateUnitBarPage2, 3, 0, 0x1234, 0x90103234},
      {"offset 0", TranslateUnitBarPage2, 3, 0, 0x0000, 0x90102000},
      {"offset 0xFFFF", TranslateUnitBarPage2, 3, 0, 0x0721FFFF, 0x9010FFFF},
      {"mode 1: unit 3", TranslateUnitBarPage2, 3, 1, 0x0123, 0x90302123},
      {"mode 4: unit 0", TranslateUnitBarPage2, 3, 4, 0x0123, 0x90002123},
  });
}

TEST_F(BarBoxHandlers, UnitBarInterleavedSpreadsTheSubunitsByRegisterRange) {
  // H is bits 8 to 15 of the offset. It moves by a step times the sub-unit selector, and the step
  // depends on H: 0x2C + 64 = 0x6C, 0xA8 + 2 = 0xAA, 0xB1 + 4 = 0xB5. In mode 1 the selector is
  // twice the instance, taken modulo SubunitsPerBar, so instance 1 ends at selector 2 % 2 = 0 and
  // H stays.
  ExpectCases({
      {"H <= 0x2C moves by 64 per sub-unit", TranslateUnitBarInterleaved, 1, 0, 0x2C10, 0x90016C10},
      {"H 0x2D stays", TranslateUnitBarInterleaved, 1, 0, 0x2D10, 0x90012D10},
      {"H 0xA8 moves by 2", TranslateUnitBarInterleaved, 1, 0, 0xA810, 0x9001AA10},
      {"H 0xA9 moves by 2", TranslateUnitBarInterleaved, 1, 0, 0xA910, 0x9001AB10},
      {"H 0xAA stays", TranslateUnitBarInterleaved, 1, 0, 0xAA10, 0x9001AA10},
      {"H 0xB1 moves by 4", TranslateUnitBarInterleaved, 1, 0, 0xB110, 0x9001B510},
      {"H 0xB3 moves by 4", TranslateUnitBarInterleaved, 1, 0, 0xB310, 0x9001B710},
      {"H 0xB4 stays", TranslateUnitBarInterleaved, 1, 0, 0xB410, 0x9001B410},
      {"even sub-unit", TranslateUnitBarInterleaved, 2, 0, 0x2C10, 0x90112C10},
      {"mode 2 as mode 0", TranslateUnitBarInterleaved, 1, 2, 0x2C10, 0x90016C10},
      {"mode 1: selector 2 x instance", TranslateUnitBarInterleaved, 1, 1, 0x2C10, 0x90112C10},
      {"mode 3: unit 0, selector 0", TranslateUnitBarInterleaved, 3, 3, 0x2C10, 0x90012C10},
      {"only the low byte of the offset passes", TranslateUnitBarInterleaved, 1, 0, 0x08122CFF,
       0x90016CFF},
  });
  // With four sub-units per BAR selector 2 survives the modulo, and H becomes 0x2C + 2 * 64 =
  // 0xAC. The unit in mode 0 is still instance / 2: instance 3 is found in unit 1, with selector
  // 3.
  Map->SubunitsPerBar = 4;
  ExpectCases({
      {"mode 1, four per BAR: selector 2", TranslateUnitBarInterleaved, 1, 1, 0x2C10, 0x9011AC10},
      {"mode 0, four per BAR: selector 3", TranslateUnitBarInterleaved, 3, 0, 0x2010, 0x9011E010},
  });
  // Selector 9 gives 0x20 + 9 * 64 = 0x260, of which H keeps 0x60. A carry would otherwise spill
  // into the bits above the offset.
  Map->SubunitsPerBar = 16;
  ExpectCases({
      {"H wraps modulo 256", TranslateUnitBarInterleaved, 9, 0, 0x2010, 0x90416010},
  });
}

TEST_F(BarBoxHandlers, UnitBarSubunitPageChoosesBarAndPageFromSubunitsPerBar) {
  // Here SubunitsPerBar is the divisor for the unit too: instance 3 is BAR 3 / 2 = 1 and page 5 +
  // 3 % 2 = 6. Modes other than 0 are refused, unlike in the other per-unit handlers.
  ExpectCases({
      {"instance 0: first unit BAR, page 5", TranslateUnitBarSubunitPage, 0, 0, 0x1ABC, 0x90005ABC},
      {"instance 3: second unit BAR, page 6", TranslateUnitBarSubunitPage, 3, 0, 0x1ABC,
       0x90106ABC},
      {"instance 17: last BAR entry", TranslateUnitBarSubunitPage, 17, 0, 0x1ABC, 0x90806ABC},
      {"instance 18: past the last entry", TranslateUnitBarSubunitPage, 18, 0, 0x1ABC, 0},
      {"mode 1", TranslateUnitBarSubunitPage, 3, 1, 0x1ABC, 0},
      {"mode 2", TranslateUnitBarSubunitPage, 3, 2, 0x1ABC, 0},
  });
  // Instance 7 now gives BAR 7 / 4 = 1 and page 5 + 7 % 4 = 8.
  Map->SubunitsPerBar = 4;
  ExpectCases({
      {"four per BAR: instance 7", TranslateUnitBarSubunitPage, 7, 0, 0x0ABC, 0x90108ABC},
  });
}

TEST_F(BarBoxHandlers, UnitBarOddHalfCountsUnitsOnlyInMode0) {
  // The address is 0x1000 within the unit, plus 0x800 for an odd instance, plus the low offset
  // bits: 0x1000 + 0x800 + 0x123 = 0x1923. Parity counts in every mode tested, even where the unit
  // falls back to 0.
  ExpectCases({
      {"mode 0, instance 5: unit 2, odd", TranslateUnitBarOddHalf, 5, 0, 0x0123, 0x90201923},
      {"mode 0, instance 4: unit 2, even", TranslateUnitBarOddHalf, 4, 0, 0x0123, 0x90201123},
      {"mode 2, instance 5: unit 0, still odd", TranslateUnitBarOddHalf, 5, 2, 0x0123, 0x90001923},
      {"mode 1, instance 3: unit 0, odd", TranslateUnitBarOddHalf, 3, 1, 0x0123, 0x90001923},
      {"offset bits 12 and up dropped", TranslateUnitBarOddHalf, 4, 0, 0xF123, 0x90201123},
      {"mode 0, instance 18: past the last BAR", TranslateUnitBarOddHalf, 18, 0, 0x0123, 0},
  });
}

TEST_F(BarBoxHandlers, UnitBarSelectedPageIsChosenByParityAndBit15) {
  // The page amounts to 7 + 3 * parity + bit 15 of the offset, so parity 1 with the bit set gives
  // 11. Bit 15 only selects; 12 offset bits enter the address. In mode 1 the instance is the unit
  // and the parity is 0 even for instance 1.
  ExpectCases({
      {"parity 0, bit 15 clear: page 7", TranslateUnitBarSelectedPage, 0, 0, 0x0123, 0x90007123},
      {"parity 0, bit 15 set: page 8", TranslateUnitBarSelectedPage, 0, 0, 0x8123, 0x90008123},
      {"parity 1, bit 15 clear: page 10", TranslateUnitBarSelectedPage, 1, 0, 0x0123, 0x9000A123},
      {"parity 1, bit 15 set: page 11", TranslateUnitBarSelectedPage, 1, 0, 0x8123, 0x9000B123},
      {"unit 2", TranslateUnitBarSelectedPage, 5, 0, 0x8123, 0x9020B123},
      {"mode 1: parity 0", TranslateUnitBarSelectedPage, 1, 1, 0x0123, 0x90107123},
  });
}

TEST_F(BarBoxHandlers, UnitBarPage9OrCIsChosenByParity) {
  // Unlike the selected-page handler this one ignores bit 15: 0xF123 still lands on page 9 with
  // offset 0x123.
  ExpectCases({
      {"parity 1: page 0xC", TranslateUnitBarPage9OrC, 1, 0, 0x0123, 0x9000C123},
      {"parity 0: page 9", TranslateUnitBarPage9OrC, 2, 0, 0xF123, 0x90109123},
      {"mode 1: unit 3, page 9", TranslateUnitBarPage9OrC, 3, 1, 0x0123, 0x90309123},
  });
}

TEST_F(BarBoxHandlers, UnitBarKeepsBits12To15OfItsBase) {
  // Bases with bits 12 to 15 set show how the parts are joined. Adding a page to 0xF000 would
  // carry into bit 16; the expected 0x9000F000 needs an OR.
  for (unsigned Unit = 0; Unit < 9; Unit++) {
    Map->BarBase[1][2 + Unit] = 0x9000FFFFU;
  }
  ExpectCases({
      {"half", TranslateUnitBarHalf, 0, 1, 0x0000, 0x9002F000},
      {"page 2 keeps 12, 14, 15", TranslateUnitBarPage2, 0, 1, 0x0000, 0x9000F000},
      {"interleaved", TranslateUnitBarInterleaved, 0, 1, 0x0000, 0x9001F000},
      {"odd half keeps 13 to 15", TranslateUnitBarOddHalf, 0, 1, 0x0000, 0x9000F000},
      {"selected page", TranslateUnitBarSelectedPage, 0, 1, 0x0000, 0x9000F000},
  });
  // Back to a base with only its low 12 bits set. If bit 11 of the base came through, the even
  // instance would read as odd and give 0x90001800.
  Map->BarBase[1][2] = 0x90000FFFU;
  ExpectCases(
      {{"odd half drops its own low bits", TranslateUnitBarOddHalf, 0, 1, 0x0000, 0x90001000}});
}

TEST_F(BarBoxHandlers, ExtendedInstancesAreDelegatedToTheBar0Regions) {
  // This flag turns delegation on in the handlers that support it. Instance 9 in mode 0 reaches
  // the region as instance 1, at 0xB0140000 + 0x4000 + 0x400. The 0x40000 in that address is part
  // of the region and appears with both upper-half flags clear too; in the rows that keep their
  // own BAR it comes from the flags.
  Map->ExtendedUnitLayout = 1;
  Map->UpperHalfEnable = 1;
  Map->UpperHalfPresent = 1;
  ExpectCases({
      // 0x2400 becomes 0x8400, of which the region keeps the low 14 bits.
      {"half, mode 0, instance 9", TranslateUnitBarHalf, 9, 0, 0x2400, 0xB0144400},
      {"half, mode 0, instance 7: own BAR", TranslateUnitBarHalf, 7, 0, 0x2400, 0x9036A400},
      {"half, mode 1, instance 4", TranslateUnitBarHalf, 4, 1, 0x2400, 0xB0140400},
      {"half, mode 1, instance 3: own BAR", TranslateUnitBarHalf, 3, 1, 0x2400, 0x90362400},
      {"half, mode 2, instance 8", TranslateUnitBarHalf, 8, 2, 0x2400, 0xB0140400},
      {"half, mode 3 never delegates", TranslateUnitBarHalf, 9, 3, 0x2400, 0x90062400},
      {"page 2 to region C", TranslateUnitBarPage2, 10, 0, 0x2C10, 0xB0151810},
      {"page 9 or C to region B", TranslateUnitBarPage9OrC, 5, 1, 0x3456, 0xB014C056},
      {"interleaved does not delegate", TranslateUnitBarInterleaved, 9, 0, 0x2C10, 0x90456C10},
  });
}

// ---- BAR-0 handlers -------------------------------------------------------------------

TEST_F(BarBoxHandlers, Bar0SubunitPagesCountGroupsOfSixteenPages) {
  // Groups lie 0x10000 apart and sub-units 0x1000 apart: instance 11 is group 11 / 8 = 1, sub-unit
  // 3, so 0xB0100000 + 0x10000 + 0x3000. Mode 1 divides by units per group, 8 / 2 = 4, which puts
  // instance 5 in group 1. The split handler looks at offset bit 15 alone to choose between the
  // low pages and those 0x8000 higher.
  ExpectCases({
      {"mode 0: group 1, sub-unit 3", TranslateBar0SubunitPage, 11, 0, 0x1ABC, 0xB0113ABC},
      {"mode 2 as mode 0", TranslateBar0SubunitPage, 11, 2, 0x1ABC, 0xB0113ABC},
      {"mode 1: group 1, sub-unit 0", TranslateBar0SubunitPage, 5, 1, 0x1ABC, 0xB0110ABC},
      {"mode 3: group 0", TranslateBar0SubunitPage, 11, 3, 0x1ABC, 0xB0100ABC},
      {"high: pages from 0x108", TranslateBar0SubunitPageHigh, 11, 0, 0x1ABC, 0xB011BABC},
      {"high, mode 1", TranslateBar0SubunitPageHigh, 5, 1, 0x1ABC, 0xB0118ABC},
      {"split: 0x7FFF served low", TranslateBar0SubunitPageSplit, 0, 0, 0x7FFF, 0xB0100FFF},
      {"split: 0x8000 served high", TranslateBar0SubunitPageSplit, 0, 0, 0x8000, 0xB0108000},
      {"split: only offset bits 0..11 enter", TranslateBar0SubunitPageSplit, 11, 0, 0x1518FABC,
       0xB011BABC},
      {"split: bit 16 does not decide", TranslateBar0SubunitPageSplit, 0, 0, 0x15117ABC,
       0xB0100ABC},
  });
}

TEST_F(BarBoxHandlers, Bar0UnitPageAndGroupBlock) {
  // Unit pages start 0x8000 into a group and lie 0x2000 apart: instance 13 is group 1, unit 2, so
  // 0x110000 + 0x8000 + 0x4000 = 0x11C000. The group block has no unit part and passes all 16
  // offset bits.
  ExpectCases({
      {"unit page, mode 0: group 1, unit 2", TranslateBar0UnitPage, 13, 0, 0x1ABC, 0xB011CABC},
      {"unit page, mode 1: group 1, unit 2", TranslateBar0UnitPage, 6, 1, 0x1ABC, 0xB011CABC},
      {"unit page, mode 1: group 0, unit 3", TranslateBar0UnitPage, 3, 1, 0x1ABC, 0xB010EABC},
      {"unit page, mode 3", TranslateBar0UnitPage, 13, 3, 0x1ABC, 0xB0108ABC},
      {"group block, mode 3: instance is the group", TranslateBar0GroupBlock, 2, 3, 0x1ABC,
       0xB0121ABC},
      {"group block, mode 0", TranslateBar0GroupBlock, 17, 0, 0x1ABC, 0xB0121ABC},
      {"group block, mode 2", TranslateBar0GroupBlock, 17, 2, 0x1ABC, 0xB0121ABC},
      {"group block, mode 1", TranslateBar0GroupBlock, 9, 1, 0x1ABC, 0xB0121ABC},
      {"group block, mode 5", TranslateBar0GroupBlock, 9, 5, 0x1ABC, 0xB0101ABC},
      {"group block keeps 16 offset bits", TranslateBar0GroupBlock, 0, 3, 0x1530FFFF, 0xB010FFFF},
  });
}

TEST_F(BarBoxHandlers, Bar0UnitRegionsAddTheirParts) {
  // Units are 0x9000 apart and the odd sub-unit adds 0x4000, so parts overlap and must be added:
  // 0x140000 + 0x9000 + 0x4000 + 0x3FFF = 0x150FFF, where an OR would give 0x14FFFF. Mode 1
  // multiplies the instance itself: 3 * 0x9000 = 0x1B000.
  ExpectCases({
      {"region: sum, not OR", TranslateBar0UnitRegion, 3, 0, 0x3FFF, 0xB0150FFF},
      {"region: 14 offset bits", TranslateBar0UnitRegion, 0, 0, 0xC123, 0xB0140123},
      {"region, mode 1", TranslateBar0UnitRegion, 3, 1, 0x0123, 0xB015B123},
      {"region, mode 4", TranslateBar0UnitRegion, 3, 4, 0x0123, 0xB0140123},
      {"region B", TranslateBar0UnitRegionB, 3, 0, 0x1ABC, 0xB0150ABC},
      {"region B, mode 1", TranslateBar0UnitRegionB, 2, 1, 0x1ABC, 0xB0155ABC},
      {"region C, mode 0", TranslateBar0UnitRegionC, 3, 0, 0x1ABC, 0xB0151ABC},
      {"region C, mode 1", TranslateBar0UnitRegionC, 3, 1, 0x1ABC, 0xB0163ABC},
      {"region C, mode 6", TranslateBar0UnitRegionC, 3, 6, 0x1ABC, 0xB0148ABC},
  });
}

TEST_F(BarBoxHandlers, Bar0FixedPagesAndTheirGuards) {
  // These handlers do no unit arithmetic. They accept mode 0 only, and the pair and the single
  // page also bound the instance; anything else gives 0 instead of a neighbouring page.
  ExpectCases({
      {"pair, instance 0", TranslateBar0PairD8000, 0, 0, 0x1ABC, 0xB00D8ABC},
      {"pair, instance 1", TranslateBar0PairD8000, 1, 0, 0x1ABC, 0xB00D9ABC},
      {"pair, instance 2", TranslateBar0PairD8000, 2, 0, 0x1ABC, 0},
      {"pair, mode 1", TranslateBar0PairD8000, 0, 1, 0x1ABC, 0},
      {"instance page", TranslateBar0InstancePage, 0x25, 0, 0x1ABC, 0xB0025ABC},
      {"instance page 0xFF", TranslateBar0InstancePage, 0xFF, 0, 0x1ABC, 0xB00FFABC},
      {"instance page, mode 2", TranslateBar0InstancePage, 0x25, 2, 0x1ABC, 0},
      {"page DC000", TranslateBar0PageDC000, 0, 0, 0x1ABC, 0xB00DCABC},
      {"page DC000, instance 1", TranslateBar0PageDC000, 1, 0, 0x1ABC, 0},
      {"page DC000, mode 1", TranslateBar0PageDC000, 0, 1, 0x1ABC, 0},
      {"none", TranslateNone, 0, 0, 0x1ABC, 0},
      {"none, any instance", TranslateNone, 7, 1, 0x20001ABC, 0},
  });
}

TEST_F(BarBoxHandlers, Bar0InstanceMapWithoutTheSecondLayout) {
  // In the first range the page is 0xAC + instance, in the second 0x50 + instance. From 0xA0 and
  // from 0xB0 the offset is shifted as well, by 0x800 and 0xD00, and wraps within its page: 0x900
  // + 0x800 keeps 0x100. Instances in no range fall on page 0, not on a refusal; only a nonzero
  // mode returns 0.
  ExpectCases({
      {"0xFF", TranslateBar0InstanceMap, 0xFF, 0, 0x0100, 0xB00FB100},
      {"0xFE", TranslateBar0InstanceMap, 0xFE, 0, 0x0100, 0xB00FA100},
      {"first range start", TranslateBar0InstanceMap, 0x00, 0, 0x0100, 0xB00AC100},
      {"first range end", TranslateBar0InstanceMap, 0x0F, 0, 0x0100, 0xB00BB100},
      {"past the first range", TranslateBar0InstanceMap, 0x10, 0, 0x0100, 0xB0000100},
      {"between the ranges", TranslateBar0InstanceMap, 0x20, 0, 0x0ABC, 0xB0000ABC},
      {"second range start", TranslateBar0InstanceMap, 0x30, 0, 0x0100, 0xB0080100},
      {"second range end", TranslateBar0InstanceMap, 0x3F, 0, 0x0100, 0xB008F100},
      {"past the second range", TranslateBar0InstanceMap, 0x40, 0, 0x0100, 0xB0000100},
      {"0xA0", TranslateBar0InstanceMap, 0xA0, 0, 0x0100, 0xB00DD900},
      {"0xA5: page 0xE2, offset 0x900", TranslateBar0InstanceMap, 0xA5, 0, 0x0100, 0xB00E2900},
      {"0xAF", TranslateBar0InstanceMap, 0xAF, 0, 0xF900, 0xB00EC100},
      {"0xB0: page 0xED, offset 0xE00", TranslateBar0InstanceMap, 0xB0, 0, 0x0100, 0xB00EDE00},
      {"0xBF", TranslateBar0InstanceMap, 0xBF, 0, 0x0400, 0xB00FC100},
      {"0xC0", TranslateBar0InstanceMap, 0xC0, 0, 0x0100, 0xB0000100},
      {"mode 1", TranslateBar0InstanceMap, 0x00, 1, 0x0100, 0},
  });
  // The extended layout flag alone does not choose the second layout.
  Map->ExtendedUnitLayout = 1;
  // The flag is set but the revision does not qualify, so instance 0x0F still gets page 0xAC +
  // 0x0F = 0xBB; the second layout would give 0x8B.
  SetProcessor(6, 0x130);
  ExpectCases(
      {{"type 6 revision 0x130", TranslateBar0InstanceMap, 0x10 - 1, 0, 0x0100, 0xB00BB100}});
  // The same for a revision that does qualify under another processor type.
  SetProcessor(11, 0x51);
  ExpectCases({{"type 11", TranslateBar0InstanceMap, 0x30, 0, 0x0100, 0xB0080100}});
}

TEST_F(BarBoxHandlers, Bar0InstanceMapSecondLayout) {
  Map->ExtendedUnitLayout = 1;
  // A count of 0x20 makes both ranges cross the point where the second layout changes its base:
  // instance 0x0F is page 0x7C + 0x0F = 0x8B, but 0x10 is 0x98 + 0x10 = 0xA8. The other range now
  // runs from 0x30 to 0x4F.
  Map->PagedInstanceCount = 0x20;
  for (uint16_t Revision : {0x50, 0x51, 0x53, 0x55}) {
    SetProcessor(6, Revision);
    // Names the revision in a failure, since the rows are the same for all four.
    SCOPED_TRACE(Revision);
    ExpectCases({
        {"below 16", TranslateBar0InstanceMap, 0x0F, 0, 0x0100, 0xB008B100},
        {"16 and up", TranslateBar0InstanceMap, 0x10, 0, 0x0100, 0xB00A8100},
        {"first range end", TranslateBar0InstanceMap, 0x1F, 0, 0x0100, 0xB00B7100},
        {"second range start", TranslateBar0InstanceMap, 0x30, 0, 0x0100, 0xB006C100},
        {"below 0x40", TranslateBar0InstanceMap, 0x3F, 0, 0x0100, 0xB007B100},
        {"0x40 and up", TranslateBar0InstanceMap, 0x40, 0, 0x0100, 0xB008C100},
        {"second range end", TranslateBar0InstanceMap, 0x4F, 0, 0x0100, 0xB009B100},
        {"past the second range", TranslateBar0InstanceMap, 0x50, 0, 0x0100, 0xB0000100},
        {"0xFF before the ranges", TranslateBar0InstanceMap, 0xFF, 0, 0x0100, 0xB00FB100},
    });
  }
  // A count that reaches 0xA0 takes those instances into the first range.
  Map->PagedInstanceCount = 0xB0;
  SetProcessor(6, 0x51);
  ExpectCases({{"0xA5 in the first range", TranslateBar0InstanceMap, 0xA5, 0, 0x0100, 0xB013D100}});
}

// ---- Bounds ---------------------------------------------------------------------------

TEST_F(BarBoxHandlers, ZeroCountsAndUnitsPastTheBarsGiveNoAddress) {
  // The counts act as divisors, so a zero must be caught before the division. The interleaved
  // handler refuses it in mode 3 too, although unit and selector are 0 there.
  Map->SubunitsPerBar = 0;
  ExpectCases({
      {"interleaved", TranslateUnitBarInterleaved, 1, 0, 0x2C10, 0},
      {"interleaved, mode 3", TranslateUnitBarInterleaved, 1, 3, 0x2C10, 0},
      {"sub-unit page", TranslateUnitBarSubunitPage, 1, 0, 0x0123, 0},
  });
  // Each count is restored before the next is cleared, so that every block tests one bad value
  // alone.
  Map->SubunitsPerBar = 2;

  Map->SubunitsPerUnit = 0;
  // Which modes refuse depends on what they divide by. Mode 1 of the sub-unit page and the group
  // block needs units per group, SubunitsPerGroup / SubunitsPerUnit, and so fails here; mode 0 of
  // the sub-unit page divides by SubunitsPerGroup alone and still works.
  ExpectCases({
      {"region, mode 0", TranslateBar0UnitRegion, 3, 0, 0x0123, 0},
      {"region B, mode 0", TranslateBar0UnitRegionB, 3, 0, 0x0123, 0},
      {"region C, mode 0", TranslateBar0UnitRegionC, 3, 0, 0x0123, 0},
      {"unit page, mode 0", TranslateBar0UnitPage, 3, 0, 0x0123, 0},
      {"sub-unit page, mode 1 (units per group)", TranslateBar0SubunitPage, 3, 1, 0x0123, 0},
      {"group block, mode 1", TranslateBar0GroupBlock, 3, 1, 0x0123, 0},
      // Numberings that divide by nothing still translate.
      {"region, mode 1", TranslateBar0UnitRegion, 3, 1, 0x0123, 0xB015B123},
      {"sub-unit page, mode 0", TranslateBar0SubunitPage, 11, 0, 0x0123, 0xB0113123},
  });
  Map->SubunitsPerUnit = 2;

  Map->SubunitsPerGroup = 0;
  // The group block in mode 3 takes the instance as the group and divides by nothing, so instance
  // 3 still gives 0xB0130123.
  ExpectCases({
      {"sub-unit page, mode 0", TranslateBar0SubunitPage, 3, 0, 0x0123, 0},
      {"split, high", TranslateBar0SubunitPageSplit, 3, 0, 0x8123, 0},
      {"unit page, mode 2", TranslateBar0UnitPage, 3, 2, 0x0123, 0},
      {"group block, mode 0", TranslateBar0GroupBlock, 3, 0, 0x0123, 0},
      {"group block, mode 3", TranslateBar0GroupBlock, 3, 3, 0x0123, 0xB0130123},
  });

  // Fewer sub-units per group than per unit: no whole unit in a group.
  Map->SubunitsPerGroup = 1;
  // Neither count is zero, yet 1 / 2 units per group rounds down to 0 and would be the next
  // divisor. Checking the two fields alone would miss this.
  ExpectCases({
      {"sub-unit page, mode 1", TranslateBar0SubunitPage, 3, 1, 0x0123, 0},
      {"unit page, mode 1", TranslateBar0UnitPage, 3, 1, 0x0123, 0},
      {"group block, mode 1", TranslateBar0GroupBlock, 3, 1, 0x0123, 0},
  });
  Map->SubunitsPerGroup = 8;

  // Unit 8 is the last per-unit BAR (entry 10).
  ExpectCases({
      {"half, mode 1, unit 8", TranslateUnitBarHalf, 8, 1, 0x0010, 0x90820010},
      {"half, mode 1, unit 9", TranslateUnitBarHalf, 9, 1, 0x0010, 0},
      {"half, mode 0, unit 9", TranslateUnitBarHalf, 18, 0, 0x0010, 0},
      {"page 2, unit 255", TranslateUnitBarPage2, 255, 1, 0x0010, 0},
      {"interleaved, unit 9", TranslateUnitBarInterleaved, 19, 0, 0x0010, 0},
      {"selected page, unit 9", TranslateUnitBarSelectedPage, 9, 1, 0x0010, 0},
      {"page 9 or C, unit 9", TranslateUnitBarPage9OrC, 9, 1, 0x0010, 0},
  });
}

TEST_F(BarBoxHandlers, SocketsPastTheMapAndAMissingMapGiveNoAddress) {
  // Expected is a filler here; the loop below does its own comparisons. Instances and modes are
  // picked so that each handler accepts them, and TranslateNone is left out because it gives 0 on
  // any socket.
  const std::vector<HandlerCase> Translating = {
      {"half", TranslateUnitBarHalf, 3, 0, 0x1234, 0},
      {"page 2", TranslateUnitBarPage2, 3, 0, 0x1234, 0},
      {"interleaved", TranslateUnitBarInterleaved, 1, 0, 0x2C10, 0},
      {"sub-unit page", TranslateUnitBarSubunitPage, 3, 0, 0x1234, 0},
      {"odd half", TranslateUnitBarOddHalf, 5, 0, 0x1234, 0},
      {"selected page", TranslateUnitBarSelectedPage, 1, 0, 0x1234, 0},
      {"page 9 or C", TranslateUnitBarPage9OrC, 1, 0, 0x1234, 0},
      {"BAR 0 sub-unit page", TranslateBar0SubunitPage, 3, 0, 0x1234, 0},
      {"BAR 0 sub-unit page high", TranslateBar0SubunitPageHigh, 3, 0, 0x1234, 0},
      {"BAR 0 split", TranslateBar0SubunitPageSplit, 3, 0, 0x9234, 0},
      {"BAR 0 unit page", TranslateBar0UnitPage, 3, 0, 0x1234, 0},
      {"BAR 0 group block", TranslateBar0GroupBlock, 3, 3, 0x1234, 0},
      {"BAR 0 region", TranslateBar0UnitRegion, 3, 0, 0x1234, 0},
      {"BAR 0 region B", TranslateBar0UnitRegionB, 3, 0, 0x1234, 0},
      {"BAR 0 region C", TranslateBar0UnitRegionC, 3, 0, 0x1234, 0},
      {"BAR 0 pair", TranslateBar0PairD8000, 1, 0, 0x1234, 0},
      {"BAR 0 instance page", TranslateBar0InstancePage, 3, 0, 0x1234, 0},
      {"BAR 0 instance map", TranslateBar0InstanceMap, 0xFF, 0, 0x1234, 0},
      {"BAR 0 page DC000", TranslateBar0PageDC000, 0, 0, 0x1234, 0},
  };
  // Translating on socket 3 first shows that the zeros that follow come from the socket or the
  // missing map, not from some other guard.
  for (const HandlerCase &Case : Translating) {
    // Each of these translates on a socket the map holds ...
    EXPECT_HEX_NE(Run(Case, 3), 0u) << Case.What;
    // ... but not past the map's four sockets, nor without a map.
    EXPECT_HEX_EQ(Run(Case, 4), 0u) << Case.What;
    EXPECT_HEX_EQ(Run(Case, 255), 0u) << Case.What;
    // Called directly because Run passes the fixture's map.
    EXPECT_EQ(Case.Handler(1, Case.Instance, Case.CsrAddress, nullptr, Case.Mode), 0u) << Case.What;
  }
  // The extended instances of socket 4 are refused as well.
  Map->ExtendedUnitLayout = 1;
  // Instance 9 in mode 0 takes the delegated path, where the region handler reads BAR 0. The
  // refusal must come back as 0, not as NOT_DELEGATED or an address.
  EXPECT_HEX_EQ(TranslateUnitBarHalf(4, 9, 0x2400, Map, 0), 0u);
  EXPECT_HEX_EQ(TranslateUnitBarPage2(4, 9, 0x2400, Map, 0), 0u);
  EXPECT_HEX_EQ(TranslateUnitBarPage9OrC(4, 9, 0x2400, Map, 0), 0u);
}

TEST_F(BarBoxHandlers, HandlersReadTheirSocketsBars) {
  // Socket 3's BARs: entry e at 0x3E000000 + e MiB.
  EXPECT_HEX_EQ(TranslateUnitBarHalf(3, 3, 0x1234, Map, 0), 0x3E329234u);
  // Entry 0 of socket 3 is 0x3E000000; page 0x25 and offset 0xABC follow. The next line does the
  // same for socket 0, whose BAR 0 is 0x0E000000.
  EXPECT_HEX_EQ(TranslateBar0InstancePage(3, 0x25, 0x1ABC, Map, 0), 0x3E025ABCu);
  EXPECT_HEX_EQ(TranslateBar0UnitRegion(0, 3, 0x3FFF, Map, 0), 0x0E150FFFu);
}

} // namespace
