// Sideband port map and window: every port table against a copy typed here, the port
// layout chosen by processor type and die, the lookups through the physical instance
// ids, the box 44 slot arithmetic, and the window-control register on model device
// memory (programmed once per change of port, with its bits placed exactly).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Printers.h"
#include "EngineFixture.h"
#include "host/FirmwareModel.h"
#include "register_access/BoxHandlersInternal.h"

namespace {

// The lookups return this value when there is no port, and the tables hold the same value in their
// holes. A hole that is read and a lookup that is rejected therefore look alike to a caller.
constexpr uint32_t kNone = 0x3FF;

// ---- Port tables, typed again ---------------------------------------------------------

const uint16_t kPresenceMask[6] = {0x0FFF, 0x013F, 0x033F, 0x0F3F, 0x030B, 0x013F};

// Indexed by layout, then physical id. The filled columns of a row are exactly the bits set in
// that layout's presence mask: mask 0x030B of layout 4 has bits 0, 1, 3, 8 and 9, and those
// columns hold ports. Columns 0 and 9 taken together differ from row to row, which ObservedLayout
// depends on.
const uint16_t kBox25Block1[6][12] = {
    {0x1E6, 0x1E7, 0x1EA, 0x1EC, 0x1EB, 0x1EE, 0x1E9, 0x1EF, 0x1E5, 0x1E8, 0x1ED, 0x1F0},
    {0x1E9, 0x1E5, 0x1E6, 0x1E7, 0x1EA, 0x1EB, 0x3FF, 0x3FF, 0x1E8, 0x3FF, 0x3FF, 0x3FF},
    {0x1E9, 0x1E5, 0x1E6, 0x1E7, 0x1EA, 0x1EB, 0x3FF, 0x3FF, 0x1E8, 0x1EC, 0x3FF, 0x3FF},
    {0x1EC, 0x1E6, 0x1E7, 0x1E8, 0x1ED, 0x1EB, 0x3FF, 0x3FF, 0x1E5, 0x1E9, 0x1EA, 0x1EE},
    {0x1E7, 0x1E6, 0x3FF, 0x1E8, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x1E5, 0x1E9, 0x3FF, 0x3FF},
    {0x1EC, 0x1E6, 0x1E7, 0x1E8, 0x1ED, 0x1EB, 0x3FF, 0x3FF, 0x1E5, 0x3FF, 0x3FF, 0x3FF},
};

// Eight columns only, so physical ids 8 to 11 have no entry here although box 25 block 1 has ports
// for them. The 0x2FF that ends row 0 is a real port, not the 0x3FF hole marker.
const uint16_t kBox25Block4[6][8] = {
    {0x230, 0x244, 0x258, 0x280, 0x26C, 0x294, 0x213, 0x2FF},
    {0x26C, 0x230, 0x244, 0x258, 0x280, 0x294, 0x3FF, 0x3FF},
    {0x26C, 0x230, 0x244, 0x258, 0x280, 0x294, 0x3FF, 0x3FF},
    {0x280, 0x230, 0x244, 0x258, 0x294, 0x26C, 0x3FF, 0x3FF},
    {0x244, 0x230, 0x3FF, 0x258, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x280, 0x230, 0x244, 0x258, 0x294, 0x26C, 0x3FF, 0x3FF},
};

// Indexed by logical instance and shared by the six layouts. The table has no holes, so bits 8 to
// 11 of the presence mask alone decide whether an entry may be returned.
const uint16_t kBox36Block0[4] = {0x216, 0x21B, 0x220, 0x225};

// Indexed by layout and logical instance, not by physical id; one row serves blocks 1, 2 and 3.
// The second port depends on the layout: 0x20A in layout 2, but 0x206 in layouts 0, 3 and 4.
const uint16_t kBox36Blocks1To3[6][4] = {
    {0x202, 0x206, 0x20A, 0x20E}, {0x202, 0x3FF, 0x3FF, 0x3FF}, {0x202, 0x20A, 0x3FF, 0x3FF},
    {0x202, 0x206, 0x20A, 0x20E}, {0x202, 0x206, 0x3FF, 0x3FF}, {0x202, 0x3FF, 0x3FF, 0x3FF},
};

const uint16_t kBox36Block5[6][8] = {
    {0x237, 0x24B, 0x25F, 0x287, 0x273, 0x29B, 0x2A6, 0x306},
    {0x273, 0x237, 0x24B, 0x25F, 0x287, 0x29B, 0x3FF, 0x3FF},
    {0x273, 0x237, 0x24B, 0x25F, 0x287, 0x29B, 0x3FF, 0x3FF},
    {0x287, 0x237, 0x24B, 0x25F, 0x29B, 0x273, 0x3FF, 0x3FF},
    {0x24B, 0x237, 0x3FF, 0x25F, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x287, 0x237, 0x24B, 0x25F, 0x29B, 0x273, 0x3FF, 0x3FF},
};

// Lookups in this table also test the presence mask. For ids 0 to 7 the holes here fall exactly
// where the mask bit is clear, so an edit to a row or to a mask must keep the two in step.
const uint16_t kBox36Block6[6][8] = {
    {0x23C, 0x250, 0x264, 0x28C, 0x278, 0x2A0, 0x2AB, 0x30B},
    {0x278, 0x23C, 0x250, 0x264, 0x28C, 0x2A0, 0x3FF, 0x3FF},
    {0x278, 0x23C, 0x250, 0x264, 0x28C, 0x2A0, 0x3FF, 0x3FF},
    {0x28C, 0x23C, 0x250, 0x264, 0x2A0, 0x278, 0x3FF, 0x3FF},
    {0x250, 0x23C, 0x3FF, 0x264, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x28C, 0x23C, 0x250, 0x264, 0x2A0, 0x278, 0x3FF, 0x3FF},
};

// Entries are 32 bits wide because the ports carry a route byte, 0x10, above the port number.
// Holes stay a plain 0x3FF without that byte, so they still compare equal to kNone.
const uint32_t kBox44Block1[6][8] = {
    {0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x1000026B, 0x10000293, 0x10000212,
     0x100002F0},
    {0x1000026B, 0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x10000293, 0x3FF, 0x3FF},
    {0x1000026B, 0x1000022F, 0x10000243, 0x10000257, 0x1000027F, 0x10000293, 0x3FF, 0x3FF},
    {0x1000027F, 0x1000022F, 0x10000243, 0x10000257, 0x10000293, 0x1000026B, 0x3FF, 0x3FF},
    {0x10000243, 0x1000022F, 0x3FF, 0x10000257, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x1000027F, 0x1000022F, 0x10000243, 0x10000257, 0x10000293, 0x1000026B, 0x3FF, 0x3FF},
};

const uint16_t kBox44Block2[6][8] = {
    {0x232, 0x246, 0x25A, 0x282, 0x26E, 0x296, 0x229, 0x301},
    {0x26E, 0x232, 0x246, 0x25A, 0x282, 0x296, 0x3FF, 0x3FF},
    {0x26E, 0x232, 0x246, 0x25A, 0x282, 0x296, 0x3FF, 0x3FF},
    {0x282, 0x232, 0x246, 0x25A, 0x296, 0x26E, 0x3FF, 0x3FF},
    {0x246, 0x232, 0x3FF, 0x25A, 0x3FF, 0x3FF, 0x3FF, 0x3FF},
    {0x282, 0x232, 0x246, 0x25A, 0x296, 0x26E, 0x3FF, 0x3FF},
};

// Box 44 block 0: the group bases by layout; entry k of a table is B(k / 8) plus the
// route byte (k mod 8) / 2, or 0x3FF throughout a group whose base is 0x3FF.
const std::vector<uint32_t> kBox44Block0Bases[6] = {
    {0x22F, 0x243, 0x257, 0x27F, 0x26B, 0x293, 0x212, 0x2F0},
    {0x26B, 0x22F, 0x243, 0x257, 0x27F, 0x293},
    {0x26B, 0x22F, 0x243, 0x257, 0x27F, 0x293},
    {0x27F, 0x22F, 0x243, 0x257, 0x293, 0x26B},
    {0x243, 0x22F, 0x3FF, 0x257},
    {0x27F, 0x22F, 0x243, 0x257, 0x293, 0x26B},
};

uint32_t Box44Block0Entry(unsigned Layout, unsigned Slot) {
  // The slot must be below eight times the number of bases in the layout, since the vector index
  // is not checked. Layout 0, slot 31: 31 / 8 selects base 0x27F, (31 % 8) / 2 is route 3, and the
  // entry is 0x0300027F. Two neighbouring slots share each route.
  uint32_t Base = kBox44Block0Bases[Layout][Slot / 8];
  return Base == 0x3FF ? 0x3FF : Base + ((Slot % 8) / 2) * 0x1000000U;
}

// Box 10 block 3 by row (type 6 C 0, type 6 C 1 or 2, type 6 C 3, type 11 C 1,
// type 11 C 3) and instance.
const uint32_t kBox10Block3[5][4] = {
    {0x343, 0x34F, 0x3FF, 0x3FF}, {0x343, 0x34F, 0x355, 0x3FF}, {0x343, 0x34F, 0x349, 0x355},
    {0x343, 0x349, 0x34F, 0x3FF}, {0x343, 0x349, 0x34F, 0x355},
};

// Indexed by instance; which of blocks 0 to 3 is asked for makes no difference in the cases tested
// below.
const uint16_t kBox42[2] = {0x1D2, 0x1D3};

// Processor type, die category and subcategory that give each port layout.
struct LayoutSetup {
  uint8_t TypeCode, Category, Subcategory;
};
// One setup per layout, in the order of the first index of the tables above, because the tests
// compare the result of SetLayout(n) with row n. Other dies can lead to the same layout: type 6
// with category 2 also gives layout 1.
const LayoutSetup kLayoutSetups[6] = {{6, 3, 0},  {6, 1, 0},  {6, 0, 0},
                                      {11, 3, 0}, {11, 3, 1}, {11, 1, 0}};

// Logical instance i is physical id kPermutedIds[i] (a permutation of 0..11).
const uint8_t kPermutedIds[12] = {3, 8, 1, 6, 11, 4, 9, 2, 7, 0, 5, 10};

// Puts the box type at bit 24 and the function block at bit 20, with the offset in the low 16
// bits. The 2 at bit 16 lies in a field the lookups ignore. Csr(25, 1) is 0x19120000.
constexpr uint32_t Csr(uint32_t Box, uint32_t Block, uint32_t Offset = 0) {
  return (Box << 24) | (Block << 20) | (2U << 16) | Offset;
}

// The window-control register of each socket: bus UncoreBus, device 0, function 2,
// offset 0x168 in the socket's segment.
constexpr uint32_t SegmentOf(unsigned Socket) {
  return 0x80000000U + Socket * 0x10000000U;
}
// Gives buses 0x3F, 0x7F, 0xBF and 0xFF for sockets 0 to 3. A fifth socket would wrap in the 8-bit
// result and share bus 0x3F with socket 0.
constexpr uint8_t UncoreBusOf(unsigned Socket) {
  return (uint8_t)(0x3F + 0x40 * Socket);
}
// The bus goes to bit 20 and the function to bit 12 of the segment. For socket 1 that is
// 0x90000000 | 0x07F00000 | 0x2000 | 0x168 = 0x97F02168.
constexpr uint64_t ControlAddress(unsigned Socket) {
  return SegmentOf(Socket) | ((uint32_t)UncoreBusOf(Socket) << 20) | (2U << 12) | 0x168;
}
// The bases are 1 MB apart and have their low 16 bits clear, so OR with a 16-bit offset gives the
// same result as adding it. Socket 1 has 0xFD100000.
constexpr uint32_t WindowOf(unsigned Socket) {
  return 0xFD000000U + (Socket << 20);
}

// Each test starts in layout 0 (type 6, category 3) with permuted instance ids, an empty port
// cache and a control register of all ones on every socket. Tests change only what they need from
// there.
class SidebandPortMap : public engine::EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AttachAddressMap();
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      Map->SegmentMmcfgBase[Socket] = SegmentOf(Socket);
      Map->UncoreBus[Socket] = UncoreBusOf(Socket);
      // The translation takes its window base from this BAR slot, so the addresses expected below
      // are built from WindowOf.
      Map->BarBase[Socket][10] = WindowOf(Socket);
      // No table or fixed port is 0, so the first translation on a socket sees a change of port
      // and programs the register.
      Map->SidebandPortCache[Socket] = 0;
      host::Processor().MapDevice(ControlAddress(Socket), 4);
      // Starting from all ones makes the bits that programming clears visible as zeros, while the
      // bits it must preserve stay set.
      host::Processor().Poke32(ControlAddress(Socket), 0xFFFFFFFFU);
    }

    AttachSiliconData();
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      SetDie(Socket, 1, 3, 0);
      for (unsigned Index = 0; Index < 12; Index++) {
        // The permutation makes logical and physical numbers differ, so a lookup that used the
        // logical instance as a column would read the wrong entry. Instance 1, for example, is
        // physical id 8.
        SetInstanceId(Socket, Index, kPermutedIds[Index]);
      }
    }
    SetPresentMask(0xF);

    SetProcessor(6);
  }

  // A valid processor record found through the HOB.
  void SetProcessor(uint8_t TypeCode, uint16_t RevisionCode = 0x10) {
    // The qualified name is required: this method hides the one in the base class, and an
    // unqualified call would call itself without end.
    EngineFixture::SetProcessor(TypeCode, RevisionCode);
  }

  // Box 44 block 0 reads this same array by logical group instead of by instance, so the tests for
  // that block pass a group number as the index.
  void SetInstanceId(unsigned Socket, unsigned Index, uint8_t Id) {
    Die(Socket)->Instance[Index].InstanceId = Id;
  }

  // Every socket gets the processor type and die of the layout.
  void SetLayout(unsigned Layout) {
    // The processor type is common to all sockets while the die is set per socket. Instance ids
    // and cached ports are left as they were, so a test that depends on them must set them itself.
    SetProcessor(kLayoutSetups[Layout].TypeCode);
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      SetDie(Socket, 1, kLayoutSetups[Layout].Category, kLayoutSetups[Layout].Subcategory);
    }
  }

  // The layout a socket's lookups use, told apart by box 25 block 1 ids 0 and 9.
  int ObservedLayout(uint8_t Socket) {
    // An identity mapping lets instances 0 and 9 reach physical ids 0 and 9 directly. It replaces
    // the permutation on this socket and is not undone afterwards.
    for (unsigned Index = 0; Index < 12; Index++) {
      SetInstanceId(Socket, Index, (uint8_t)Index);
    }
    uint32_t Id0 = GetSidebandPortId(Socket, 0, Csr(25, 1));
    uint32_t Id9 = GetSidebandPortId(Socket, 9, Csr(25, 1));
    // Both ids are needed. Layouts 1 and 2 share 0x1E9 at id 0 and differ at id 9 (0x3FF against
    // 0x1EC); layouts 3 and 5 share 0x1EC at id 0 and likewise differ at id 9.
    for (int Layout = 0; Layout < 6; Layout++) {
      if (Id0 == kBox25Block1[Layout][0] && Id9 == kBox25Block1[Layout][9]) {
        return Layout;
      }
    }
    return -1;
  }

  // The packed field by value (gtest binds references to what it compares).
  uint32_t Cache(unsigned Socket) {
    return Map->SidebandPortCache[Socket];
  }

  // Counts accumulate over the whole log, so a test that wants only later accesses has to clear
  // MmioLog first. Each access that matches is also required to be 4 bytes wide.
  unsigned Accesses(bool Write, uint64_t Address) {
    unsigned Count = 0;
    for (const host::MmioAccess &Access : host::Processor().MmioLog) {
      if (Access.Write == Write && Access.Address == Address) {
        EXPECT_EQ(Access.Bytes, 4u);
        Count++;
      }
    }
    return Count;
  }
};

// ---- The tables -----------------------------------------------------------------------

TEST_F(SidebandPortMap, PortTablesMatchEntryByEntry) {
  for (unsigned Layout = 0; Layout < 6; Layout++) {
    SCOPED_TRACE(testing::Message() << "layout " << Layout);
    EXPECT_EQ(mPortPresenceMask[Layout], kPresenceMask[Layout]);
    for (unsigned Id = 0; Id < 12; Id++) {
      EXPECT_EQ(mPortsBox25Block1[Layout][Id], kBox25Block1[Layout][Id]) << "25/1 id " << Id;
    }
    for (unsigned Id = 0; Id < 8; Id++) {
      EXPECT_EQ(mPortsBox25Block4[Layout][Id], kBox25Block4[Layout][Id]) << "25/4 id " << Id;
      EXPECT_EQ(mPortsBox36Block5[Layout][Id], kBox36Block5[Layout][Id]) << "36/5 id " << Id;
      EXPECT_EQ(mPortsBox36Block6[Layout][Id], kBox36Block6[Layout][Id]) << "36/6 id " << Id;
      EXPECT_EQ(mPortsBox44Block1[Layout][Id], kBox44Block1[Layout][Id]) << "44/1 id " << Id;
      EXPECT_EQ(mPortsBox44Block2[Layout][Id], kBox44Block2[Layout][Id]) << "44/2 id " << Id;
    }
    for (unsigned Instance = 0; Instance < 4; Instance++) {
      EXPECT_EQ(mPortsBox36Blocks1To3[Layout][Instance], kBox36Blocks1To3[Layout][Instance]);
    }
  }
  for (unsigned Instance = 0; Instance < 4; Instance++) {
    EXPECT_EQ(mPortsBox36Block0[Instance], kBox36Block0[Instance]);
    for (unsigned Row = 0; Row < 5; Row++) {
      EXPECT_EQ(mPortsBox10Block3[Row][Instance], kBox10Block3[Row][Instance])
          << "10/3 row " << Row;
    }
  }
  EXPECT_EQ(mPortsBox42[0], kBox42[0]);
  EXPECT_EQ(mPortsBox42[1], kBox42[1]);

  // Layouts 1 and 2 share a block 0 table, as do 3 and 5, because their group bases are equal.
  // Checking L12 against layout 1 and L35 against layout 3 thus covers all six layouts.
  const struct {
    const char *Name;
    const uint32_t *Table;
    size_t Entries;
    unsigned Layout;
  } Box44Block0[] = {{"L0", mPortsBox44Block0L0, 64, 0},
                     {"L12", mPortsBox44Block0L12, 48, 1},
                     {"L35", mPortsBox44Block0L35, 48, 3},
                     {"L4", mPortsBox44Block0L4, 32, 4}};
  for (const auto &Table : Box44Block0) {
    // Each group base stands for eight slots: the four bases of layout 4 require 32 entries, the
    // eight of layout 0 require 64.
    EXPECT_EQ(kBox44Block0Bases[Table.Layout].size() * 8, Table.Entries) << Table.Name;
    for (unsigned Slot = 0; Slot < Table.Entries; Slot++) {
      EXPECT_HEX_EQ(Table.Table[Slot], Box44Block0Entry(Table.Layout, Slot))
          << Table.Name << " slot " << Slot;
    }
  }
  // The pointers in the list above lose the array lengths, so the sizes are checked on the arrays
  // themselves. An extra entry at the end would otherwise go unnoticed.
  EXPECT_EQ(sizeof(mPortsBox44Block0L0), 64 * 4u);
  EXPECT_EQ(sizeof(mPortsBox44Block0L12), 48 * 4u);
  EXPECT_EQ(sizeof(mPortsBox44Block0L35), 48 * 4u);
  EXPECT_EQ(sizeof(mPortsBox44Block0L4), 32 * 4u);
}

// ---- Port layout ----------------------------------------------------------------------

TEST_F(SidebandPortMap, PortLayoutFollowsProcessorTypeAndTheSocketsDie) {
  // Type 6 gives layout 2 for category 0, layout 1 for categories 1 and 2, and layout 0 otherwise.
  // Type 11 gives 3 or 4 for category 3, 5 for category 1, and 0 otherwise. Other types, and a
  // valid byte other than 1, fall back to layout 0. An absent socket loses only its subcategory:
  // type 11, category 3, subcategory 1 gives layout 3 instead of 4.
  const struct {
    uint8_t TypeCode, Valid, Category, Subcategory;
    bool Present;
    int Layout;
  } Cases[] = {
      {6, 1, 0, 0, true, 2},  {6, 1, 1, 0, true, 1},  {6, 1, 2, 0, true, 1},
      {6, 1, 3, 0, true, 0},  {6, 1, 1, 1, true, 1},  {6, 0, 0, 0, true, 0},
      {6, 2, 0, 0, true, 0},  {6, 1, 5, 0, true, 0},  {11, 1, 3, 0, true, 3},
      {11, 1, 3, 2, true, 3}, {11, 1, 3, 1, true, 4}, {11, 1, 3, 1, false, 3},
      {11, 1, 1, 0, true, 5}, {11, 1, 1, 1, true, 5}, {11, 1, 0, 0, true, 0},
      {11, 1, 2, 0, true, 0}, {11, 0, 3, 1, true, 0}, {8, 1, 1, 0, true, 0},
      {12, 1, 0, 0, true, 0}, {0, 1, 3, 1, true, 0},
  };
  for (const auto &Case : Cases) {
    SetProcessor(Case.TypeCode);
    SetDie(2, Case.Valid, Case.Category, Case.Subcategory);
    // Mask 0xB is binary 1011, which clears the bit of socket 2, the one under test, and leaves
    // the other sockets present.
    SetPresentMask(Case.Present ? 0xF : 0xB);
    EXPECT_EQ(ObservedLayout(2), Case.Layout)
        << "type " << unsigned(Case.TypeCode) << " valid " << unsigned(Case.Valid) << " category "
        << unsigned(Case.Category) << " subcategory " << unsigned(Case.Subcategory)
        << (Case.Present ? "" : " absent");
  }
}

TEST_F(SidebandPortMap, EachSocketUsesItsOwnDie) {
  SetProcessor(11);
  SetDie(0, 1, 3, 0);
  SetDie(1, 1, 3, 1);
  SetDie(2, 1, 1, 0);
  // The valid byte is 0, so this socket falls back to layout 0 although the processor type is 11
  // for all four.
  SetDie(3, 0, 0, 0);
  EXPECT_EQ(ObservedLayout(0), 3);
  EXPECT_EQ(ObservedLayout(1), 4);
  EXPECT_EQ(ObservedLayout(2), 5);
  EXPECT_EQ(ObservedLayout(3), 0);
}

// ---- Lookups --------------------------------------------------------------------------

TEST_F(SidebandPortMap, IdTablesAreLookedUpByThePhysicalInstance) {
  for (unsigned Layout = 0; Layout < 6; Layout++) {
    SetLayout(Layout);
    for (uint8_t Instance = 0; Instance < 12; Instance++) {
      uint8_t Id = kPermutedIds[Instance];
      SCOPED_TRACE(testing::Message() << "layout " << Layout << " instance " << unsigned(Instance)
                                      << " id " << unsigned(Id));
      // Used only for box 36 block 6 below. The other id tables are read without the mask and rely
      // on their own 0x3FF holes.
      bool Present = ((kPresenceMask[Layout] >> Id) & 1) != 0;
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(25, 1)), kBox25Block1[Layout][Id]);
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(25, 4)),
                Id < 8 ? kBox25Block4[Layout][Id] : kNone);
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(36, 5)),
                Id < 8 ? kBox36Block5[Layout][Id] : kNone);
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(36, 6)),
                Id < 8 && Present ? kBox36Block6[Layout][Id] : kNone);
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(44, 1)),
                Id < 8 ? kBox44Block1[Layout][Id] : kNone);
      EXPECT_EQ(GetSidebandPortId(2, Instance, Csr(44, 2)),
                Id < 8 ? kBox44Block2[Layout][Id] : kNone);
    }
    // Logical instances 12 and up have no physical id.
    EXPECT_EQ(GetSidebandPortId(2, 12, Csr(25, 1)), kNone);
    EXPECT_EQ(GetSidebandPortId(2, 200, Csr(44, 1)), kNone);
  }
  // An id of 12 or more read from the die record has no port either.
  SetLayout(0);
  // Id 12 is the first one outside every table. Id 8 is inside the twelve columns of box 25 block
  // 1, where layout 0 holds 0x1E5, but past the eight columns of box 25 block 4 and box 36 block
  // 6.
  SetInstanceId(2, 0, 12);
  SetInstanceId(2, 1, 8);
  EXPECT_EQ(GetSidebandPortId(2, 0, Csr(25, 1)), kNone);
  EXPECT_EQ(GetSidebandPortId(2, 1, Csr(25, 1)), 0x1E5u);
  EXPECT_EQ(GetSidebandPortId(2, 1, Csr(25, 4)), kNone);
  EXPECT_EQ(GetSidebandPortId(2, 1, Csr(36, 6)), kNone);
}

TEST_F(SidebandPortMap, Box36Blocks0To3AreLookedUpByInstanceWhenPresent) {
  for (unsigned Layout = 0; Layout < 6; Layout++) {
    SetLayout(Layout);
    for (uint8_t Instance = 0; Instance < 5; Instance++) {
      SCOPED_TRACE(testing::Message() << "layout " << Layout << " instance " << unsigned(Instance));
      // Bits 8 to 11 of the mask stand for instances 0 to 3. Instance 4 is past the end of both
      // tables, and the comparison with 4 keeps the test from indexing its own copies there.
      bool Present = Instance < 4 && ((kPresenceMask[Layout] >> (8 + Instance)) & 1) != 0;
      EXPECT_EQ(GetSidebandPortId(1, Instance, Csr(36, 0)),
                Present ? kBox36Block0[Instance] : kNone);
      for (uint32_t Block = 1; Block <= 3; Block++) {
        EXPECT_EQ(GetSidebandPortId(1, Instance, Csr(36, Block)),
                  Present ? kBox36Blocks1To3[Layout][Instance] : kNone)
            << "block " << Block;
      }
    }
  }
  // Instance 1 of block 0: absent under layout 1 (mask 0x013F), port 0x21B under layout 2.
  SetLayout(1);
  EXPECT_EQ(GetSidebandPortId(1, 1, Csr(36, 0)), kNone);
  SetLayout(2);
  EXPECT_EQ(GetSidebandPortId(1, 1, Csr(36, 0)), 0x21Bu);
}

TEST_F(SidebandPortMap, Box44Block0ReachesEverySlotThroughTheGroupMapping) {
  for (unsigned Layout = 0; Layout < 6; Layout++) {
    SetLayout(Layout);
    unsigned Groups = (unsigned)kBox44Block0Bases[Layout].size();
    // Running to group 9 passes the end of every layout, the longest having eight groups. Layout 4
    // has two ways to get no port: group 2 is a hole within its table, groups 4 and up lie beyond
    // it.
    for (unsigned Group = 0; Group < 10; Group++) {
      // Instances 1 to 8 are sub-slots 0 to 7 of logical group 1.
      SetInstanceId(3, 1, (uint8_t)Group);
      for (uint8_t SubSlot = 0; SubSlot < 8; SubSlot++) {
        // The lookup adds 7 to the instance and splits the sum by 8: instance 1 gives 8, logical
        // group 1, sub-slot 0; instance 8 gives 15, still group 1, sub-slot 7.
        EXPECT_EQ(GetSidebandPortId(3, (uint8_t)(1 + SubSlot), Csr(44, 0)),
                  Group < Groups ? Box44Block0Entry(Layout, 8 * Group + SubSlot) : kNone)
            << "layout " << Layout << " group " << Group << " sub-slot " << unsigned(SubSlot);
      }
    }
  }
}

TEST_F(SidebandPortMap, Box44Block0SlotArithmetic) {
  SetLayout(0);
  // Instance 0 is sub-slot 7 of logical group 0.
  SetInstanceId(3, 0, 3);
  // 0 + 7 is sub-slot 7 of logical group 0. With physical group 3 the slot is 3 * 8 + 7 = 31, so
  // base 0x27F gets route 7 / 2 = 3.
  EXPECT_EQ(GetSidebandPortId(3, 0, Csr(44, 0)), 0x0300027Fu);
  // Logical group 1 on physical group 2.
  SetInstanceId(3, 1, 2);
  // Physical group 2 has base 0x257. Instances 1, 3 and 8 are sub-slots 0, 2 and 7, hence routes
  // 0, 1 and 3 in these three checks.
  EXPECT_EQ(GetSidebandPortId(3, 1, Csr(44, 0)), 0x257u);
  EXPECT_EQ(GetSidebandPortId(3, 3, Csr(44, 0)), 0x01000257u);
  EXPECT_EQ(GetSidebandPortId(3, 8, Csr(44, 0)), 0x03000257u);
  // Instance 9 starts logical group 2.
  SetInstanceId(3, 2, 5);
  EXPECT_EQ(GetSidebandPortId(3, 9, Csr(44, 0)), 0x293u);
  // Instance + 7 wraps modulo 256: instance 249 is sub-slot 0 of logical group 0.
  EXPECT_EQ(GetSidebandPortId(3, 249, Csr(44, 0)), 0x27Fu);
  // Instance 88 is sub-slot 7 of logical group 11, the last one; 89 starts group 12,
  // which has no physical group.
  SetInstanceId(3, 11, 4);
  // 88 + 7 = 95, which is 11 * 8 + 7. Physical group 4 then supplies base 0x26B with route 3.
  EXPECT_EQ(GetSidebandPortId(3, 88, Csr(44, 0)), 0x0300026Bu);
  EXPECT_EQ(GetSidebandPortId(3, 89, Csr(44, 0)), kNone);
  // The slot wraps modulo 256: physical group 32 lands on slot 0.
  SetInstanceId(3, 1, 32);
  // 32 * 8 = 256 wraps to 0, the first slot of base 0x22F. Physical group 31 below gives slot 248,
  // which does not wrap and lies past the 64 entries.
  EXPECT_EQ(GetSidebandPortId(3, 1, Csr(44, 0)), 0x22Fu);
  SetInstanceId(3, 1, 31);
  EXPECT_EQ(GetSidebandPortId(3, 1, Csr(44, 0)), kNone);
  // Layout 4 has no port in physical group 2.
  SetLayout(4);
  SetInstanceId(3, 1, 2);
  EXPECT_EQ(GetSidebandPortId(3, 1, Csr(44, 0)), kNone);
  SetInstanceId(3, 1, 3);
  EXPECT_EQ(GetSidebandPortId(3, 8, Csr(44, 0)), 0x03000257u);
}

TEST_F(SidebandPortMap, Box10Block3ByProcessorTypeAndCategory) {
  // There is no fallback row here, unlike the port layout, where an unknown type or an invalid die
  // gives layout 0. For type 11 the subcategory makes no difference: category 3 uses row 4 with
  // subcategory 0 and 1.
  const struct {
    uint8_t TypeCode, Valid, Category, Subcategory;
    int Row; // -1: no port
  } Cases[] = {
      {6, 1, 0, 0, 0},   {6, 1, 1, 0, 1},   {6, 1, 2, 0, 1},  {6, 1, 3, 0, 2},   {6, 0, 3, 0, -1},
      {6, 1, 4, 0, -1},  {11, 1, 1, 0, 3},  {11, 1, 3, 0, 4}, {11, 1, 3, 1, 4},  {11, 1, 0, 0, -1},
      {11, 1, 2, 0, -1}, {11, 0, 1, 0, -1}, {8, 1, 3, 0, -1}, {10, 1, 1, 0, -1},
  };
  for (const auto &Case : Cases) {
    SetProcessor(Case.TypeCode);
    SetDie(1, Case.Valid, Case.Category, Case.Subcategory);
    for (uint8_t Instance = 0; Instance < 4; Instance++) {
      EXPECT_EQ(GetSidebandPortId(1, Instance, Csr(10, 3)),
                Case.Row < 0 ? kNone : kBox10Block3[Case.Row][Instance])
          << "type " << unsigned(Case.TypeCode) << " valid " << unsigned(Case.Valid) << " category "
          << unsigned(Case.Category) << " instance " << unsigned(Instance);
    }
    EXPECT_EQ(GetSidebandPortId(1, 4, Csr(10, 3)), kNone);
  }
}

TEST_F(SidebandPortMap, FixedPortsAndBlocksWithoutAPort) {
  // Box 2 block 0 ignores the instance, so 0 and 9 both give 0x1FB. Box 25 block 5 has a port for
  // instance 0 alone, and box 42 has ports for instances 0 and 1.
  const struct {
    uint32_t Box, Block;
    uint8_t Instance;
    uint32_t Port;
  } Cases[] = {
      {2, 0, 0, 0x1FB},  {2, 0, 9, 0x1FB},  {2, 1, 0, kNone},  {2, 7, 0, kNone},
      {25, 5, 0, 0x1D7}, {25, 5, 1, kNone}, {25, 0, 0, kNone}, {25, 2, 0, kNone},
      {25, 3, 0, kNone}, {25, 6, 0, kNone}, {25, 7, 0, kNone}, {36, 4, 0, kNone},
      {36, 7, 0, kNone}, {42, 0, 0, 0x1D2}, {42, 1, 1, 0x1D3}, {42, 2, 0, 0x1D2},
      {42, 3, 1, 0x1D3}, {42, 2, 2, kNone}, {44, 3, 0, kNone}, {44, 7, 0, kNone},
      {10, 0, 0, kNone}, {10, 2, 0, kNone}, {10, 4, 0, kNone}, {0, 0, 0, kNone},
      {7, 0, 0, kNone},  {19, 2, 0, kNone}, {56, 0, 0, kNone}, {63, 15, 0, kNone},
  };
  for (const auto &Case : Cases) {
    EXPECT_HEX_EQ(GetSidebandPortId(0, Case.Instance, Csr(Case.Box, Case.Block)), Case.Port)
        << "box " << Case.Box << " block " << Case.Block << " instance " << unsigned(Case.Instance);
  }
}

TEST_F(SidebandPortMap, OnlyBoxTypeAndFunctionBlockOfTheCsrAddressCount) {
  SetLayout(0);
  // Sets bits 30 and 31, bits 16 to 19 and the whole offset, which leaves only the box type in
  // bits 24 to 29 and the block in bits 20 to 23.
  const uint32_t Noise = 0xC0000000U | (7U << 16) | (1U << 19) | 0xFFFF;
  const struct {
    uint32_t Box, Block;
    uint8_t Instance;
  } Cases[] = {{2, 0, 0}, {25, 1, 3}, {36, 0, 2}, {36, 6, 0}, {42, 2, 1}, {44, 0, 0}, {10, 3, 2}};
  for (const auto &Case : Cases) {
    // Built without Csr, which would already set bit 17, one of the noise bits.
    uint32_t Clean = (Case.Box << 24) | (Case.Block << 20);
    EXPECT_EQ(GetSidebandPortId(1, Case.Instance, Clean | Noise),
              GetSidebandPortId(1, Case.Instance, Clean))
        << "box " << Case.Box << " block " << Case.Block;
    // Without this check, two lookups that both found no port would pass as equal.
    EXPECT_NE(GetSidebandPortId(1, Case.Instance, Clean), kNone);
  }
}

// ---- The window -----------------------------------------------------------------------

TEST_F(SidebandPortMap, ANewPortReprogramsTheWindowControlOnce) {
  uint64_t Address = TranslateSidebandWindow(1, 0, Csr(2, 0, 0x1234), Map, 0);
  EXPECT_HEX_EQ(Address, (uint64_t)(WindowOf(1) | 0x1234));
  // Programming is a read followed by one write, because the register has bits that must be kept.
  EXPECT_EQ(Accesses(false, ControlAddress(1)), 1u);
  EXPECT_EQ(Accesses(true, ControlAddress(1)), 1u);
  EXPECT_EQ(host::Processor().MmioLog.size(), 2u);
  // Stops the test when the count is wrong, so the two entries below are not read past the end of
  // the log.
  ASSERT_EQ(host::Processor().MmioLog.size(), 2u);
  EXPECT_FALSE(host::Processor().MmioLog[0].Write);
  EXPECT_TRUE(host::Processor().MmioLog[1].Write);
  // Port 0x1FB: number bits 0..7 in 24..31, bits 8..9 (1) in 6..7, route 0, enable.
  EXPECT_HEX_EQ(host::Processor().Peek32(ControlAddress(1)), 0xFB00FF7Fu);
  EXPECT_EQ(Cache(1), 0x1FBu);
  EXPECT_TRUE(host::Processor().MmioFaults.empty());
}

TEST_F(SidebandPortMap, WindowControlBitsForPort0100022F) {
  SetLayout(0);
  SetInstanceId(1, 1, 0); // instance 3: group 0, sub-slot 2, port 0x0100022F
  ASSERT_EQ(GetSidebandPortId(1, 3, Csr(44, 0)), 0x0100022Fu);
  // Port number 0x22F puts 0x2F in bits 24 to 31 and its upper two bits, 2, in bits 6 and 7; route
  // 1 goes to bits 16 to 23 and enable to bit 0. Bits 1 to 5 and 8 to 15 are kept: 0x5678 becomes
  // 0x56B9, as 0x78 turns into 0xB8 and then gains the enable bit.
  const struct {
    uint32_t Before, After;
  } Cases[] = {{0xFFFFFFFF, 0x2F01FFBF}, {0x00000000, 0x2F010081}, {0x12345678, 0x2F0156B9}};
  for (const auto &Case : Cases) {
    host::Processor().Poke32(ControlAddress(1), Case.Before);
    // From the second case on, the cache would hold this same port and the translation would skip
    // the register.
    Map->SidebandPortCache[1] = 0;
    TranslateSidebandWindow(1, 3, Csr(44, 0, 0x40), Map, 0);
    EXPECT_HEX_EQ(host::Processor().Peek32(ControlAddress(1)), Case.After)
        << std::hex << "before 0x" << Case.Before;
    EXPECT_EQ(Cache(1), 0x0100022Fu);
  }
}

TEST_F(SidebandPortMap, TheSamePortTwiceProgramsOnceAndAnotherPortInBetweenAgain) {
  SetLayout(0);
  const uint32_t Box42 = Csr(42, 2, 0x10);
  TranslateSidebandWindow(1, 0, Box42, Map, 0);
  TranslateSidebandWindow(1, 0, Box42, Map, 0);
  EXPECT_EQ(Accesses(true, ControlAddress(1)), 1u);
  EXPECT_EQ(Accesses(false, ControlAddress(1)), 1u);
  // Instance 1 is port 0x1D3; going back to instance 0 reprograms again.
  TranslateSidebandWindow(1, 1, Box42, Map, 0);
  EXPECT_EQ(Cache(1), 0x1D3u);
  TranslateSidebandWindow(1, 0, Box42, Map, 0);
  // Only the latest port is remembered, so the sequence 0x1D2, 0x1D2, 0x1D3, 0x1D2 costs three
  // programmings.
  EXPECT_EQ(Accesses(true, ControlAddress(1)), 3u);
  EXPECT_EQ(Accesses(false, ControlAddress(1)), 3u);
  EXPECT_EQ(Cache(1), 0x1D2u);
  // Another box on the same port touches nothing.
  host::Processor().MmioLog.clear();
  // Physical id 0 under layout 0 is port 0x1E6, the value placed in the cache next. The comparison
  // is between ports, so it does not matter which box used the port before.
  SetInstanceId(1, 0, 0);
  Map->SidebandPortCache[1] = 0x1E6;
  EXPECT_HEX_EQ(TranslateSidebandWindow(1, 0, Csr(25, 1, 0x20), Map, 0),
                (uint64_t)WindowOf(1) | 0x20);
  EXPECT_TRUE(host::Processor().MmioLog.empty());
}

TEST_F(SidebandPortMap, ThePortTheProducerLeftInTheCacheCounts) {
  // The register still holds all ones, yet it is neither read nor written: the cache alone decides
  // whether programming is needed. Code that changes the register must therefore update the cache
  // with it.
  Map->SidebandPortCache[1] = 0x1FB;
  EXPECT_HEX_EQ(TranslateSidebandWindow(1, 0, Csr(2, 0, 0x8), Map, 0), (uint64_t)WindowOf(1) | 0x8);
  EXPECT_TRUE(host::Processor().MmioLog.empty());
  // All 32 bits are compared: the same port number with another route byte is another port.
  SetLayout(0);
  SetInstanceId(1, 1, 0);
  // Shares port number 0x22F with the wanted 0x0100022F and differs only in the route byte.
  Map->SidebandPortCache[1] = 0x22F;
  TranslateSidebandWindow(1, 3, Csr(44, 0), Map, 0);
  EXPECT_EQ(Accesses(true, ControlAddress(1)), 1u);
  EXPECT_EQ(Cache(1), 0x0100022Fu);
}

TEST_F(SidebandPortMap, EachSocketHasItsOwnWindowAndCache) {
  // The same port is used on both sockets on purpose. With one cache for all sockets, the second
  // call would find 0x1FB already there and socket 3 would never be programmed.
  const uint32_t Box2 = Csr(2, 0, 0xBEEF);
  EXPECT_HEX_EQ(TranslateSidebandWindow(0, 0, Box2, Map, 0), (uint64_t)WindowOf(0) | 0xBEEF);
  EXPECT_HEX_EQ(TranslateSidebandWindow(3, 0, Box2, Map, 0), (uint64_t)WindowOf(3) | 0xBEEF);
  EXPECT_HEX_EQ(TranslateSidebandWindow(0, 0, Box2, Map, 0), (uint64_t)WindowOf(0) | 0xBEEF);
  EXPECT_EQ(Accesses(true, ControlAddress(0)), 1u);
  EXPECT_EQ(Accesses(true, ControlAddress(3)), 1u);
  EXPECT_EQ(Accesses(true, ControlAddress(1)), 0u);
  EXPECT_EQ(Cache(0), 0x1FBu);
  EXPECT_EQ(Cache(1), 0u);
  EXPECT_EQ(Cache(2), 0u);
  EXPECT_EQ(Cache(3), 0x1FBu);
}

TEST_F(SidebandPortMap, TheAddressIsTheWindowBaseOrTheOffsetWhateverThePort) {
  SetLayout(0);
  const struct {
    uint8_t Socket, Instance;
    uint32_t CsrAddress;
  } Cases[] = {
      {0, 0, Csr(2, 0, 0x0000)},  {1, 0, Csr(2, 0, 0xFFFF)},  {2, 1, Csr(42, 3, 0x1234)},
      {3, 4, Csr(25, 1, 0x8001)}, {1, 5, Csr(44, 2, 0x00F0)}, {2, 0, Csr(25, 5, 0x7FFF)},
  };
  // The expected address never mentions the port: the port only affects the control register,
  // while the address takes just the low 16 bits of the CSR address.
  for (const auto &Case : Cases) {
    EXPECT_HEX_EQ(TranslateSidebandWindow(Case.Socket, Case.Instance, Case.CsrAddress, Map, 0),
                  (uint64_t)(WindowOf(Case.Socket) | (Case.CsrAddress & 0xFFFF)))
        << "socket " << unsigned(Case.Socket) << std::hex << " CSR 0x" << Case.CsrAddress;
  }
}

TEST_F(SidebandPortMap, NoPortOrANonzeroModeLeavesTheWindowAlone) {
  // Covers nonzero modes on boxes that do have ports, blocks without a port, instances past the
  // end of a table, and socket numbers 4 and 255. Each must return 0 without an access to the
  // register.
  const struct {
    uint8_t Socket, Instance, Mode;
    uint32_t CsrAddress;
  } Cases[] = {
      {1, 0, 1, Csr(2, 0)},  {1, 0, 2, Csr(42, 2)},  {1, 0, 0, Csr(25, 0)}, {1, 0, 0, Csr(25, 2)},
      {1, 0, 0, Csr(25, 3)}, {1, 0, 0, Csr(25, 6)},  {1, 4, 0, Csr(10, 3)}, {1, 2, 0, Csr(42, 3)},
      {4, 0, 0, Csr(2, 0)},  {255, 0, 0, Csr(2, 0)},
  };
  for (const auto &Case : Cases) {
    EXPECT_HEX_EQ(
        TranslateSidebandWindow(Case.Socket, Case.Instance, Case.CsrAddress, Map, Case.Mode), 0u)
        << "socket " << unsigned(Case.Socket) << " mode " << unsigned(Case.Mode) << std::hex
        << " CSR 0x" << Case.CsrAddress;
  }
  EXPECT_HEX_EQ(TranslateSidebandWindow(1, 0, Csr(2, 0), nullptr, 0), 0u);
  EXPECT_TRUE(host::Processor().MmioLog.empty());
  // The cache must also stay at 0. A port stored there without programming the register would make
  // a later translation to that port skip the programming.
  for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    EXPECT_EQ(Cache(Socket), 0u);
  }
}

// ---- Identification through the window ----------------------------------------------
// A translation through a window already routed still asks the processor's type on every
// call: while the processor is not identified, each one identifies it again (one CPUID
// read each); once it is, none does. On the sample board, through the routine table.

TEST(SidebandWindowOnTheBoard, EachTranslationAsksTheProcessorUntilItIsIdentified) {
  const struct {
    const char *Name;
    uint32_t Cpuid1Eax;
    uint64_t CpuidReads[3]; // by the first, second and third translation
  } Cases[] = {
      {"type 6 stepping 5", 0x000806F5, {1, 0, 0}},
      {"a signature without a type code", 0x00012345, {1, 1, 1}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new model for each case starts with an unidentified processor, so the counts of one case
    // do not carry over to the next.
    host::FirmwareModel Fw;
    Fw.Cpu().Cpuid1Eax = Case.Cpuid1Eax;
    ASSERT_EQ(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    auto *Map = (ADDRESS_MAP_DATA *)((uint8_t *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
    for (int Step = 0; Step < 3; Step++) {
      // Box 36 block 6, socket 1, instance 0: the port depends on the processor type.
      REGISTER_ADDRESS Record{};
      Record.Address = Csr(36, 6, 0x120);
      Record.Csr.Socket = 1;
      Record.Attributes = AddressTypeCsr;
      // Loading the driver may read CPUID as well, so only the difference across the translation
      // is checked.
      uint64_t Before = Fw.Cpu().CpuidCount;
      UINT64 Flat = 0;
      ASSERT_EQ(mAddressTranslateTable[AddressTypeCsr](&Record, &Flat), EFI_SUCCESS);
      // The address is the same in all three steps and in both cases, because the processor type
      // can change the port but not the window base or the offset.
      EXPECT_EQ(Flat, (uint64_t)(Map->BarBase[1][ADDRESS_MAP_SIDEBAND_BAR] | 0x120)) << Step;
      EXPECT_EQ(Fw.Cpu().CpuidCount - Before, Case.CpuidReads[Step]) << "translation " << Step;
    }
  }
}

} // namespace
