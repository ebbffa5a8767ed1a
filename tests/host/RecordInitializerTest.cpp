// The record initializers of RegisterAddress.h, as C (RecordInitializers.c) builds them:
// every byte against the record layout, typed again here from that layout as an
// independent check, and the engine's answer for records so built.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../register_access/RegisterAccess.h"

extern "C" {
extern const REGISTER_ADDRESS gInitializedRecords[6];
REGISTER_ADDRESS InitializedCsrRecord(UINT8 Socket, UINT8 Instance, UINT8 Mode, CSR_ADDRESS Word);
REGISTER_ADDRESS InitializedBarRecord(UINT8 Socket, UINT8 BarIndex, UINT8 Flags, UINT32 Offset);
}

namespace {

std::vector<uint8_t> BytesOf(const REGISTER_ADDRESS &Record) {
  const uint8_t *Bytes = (const uint8_t *)&Record;
  return std::vector<uint8_t>(Bytes, Bytes + sizeof(Record));
}

} // namespace

TEST(RecordInitializers, EachTypePutsItsFieldsWhereTheRecordHoldsThem) {
  const std::vector<uint8_t> Expected[6] = {
      // type 0: bus 1 device 1 offset 0x10, segment 1, width 2
      {0x10, 0x80, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00},
      // type 1: bus 0xFF device 31 function 7 register 0xFFC, segment 0x11, width 0
      {0xFC, 0xFF, 0xFF, 0x0F, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
      // type 2: box 25 block 1 width 2 offset 0x40; instance 2 (byte 4), socket 1
      // (byte 5), mode 3 (byte 6); the word's width in Attributes
      {0x40, 0x00, 0x12, 0x19, 0x02, 0x01, 0x03, 0x00, 0x02, 0x02, 0x00, 0x00},
      // type 3: enable, device 31, register 0x3C
      {0x3C, 0xF8, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
      // type 4: offset 0x1234; socket 3 (byte 4), BAR 10 (byte 5), high dword (byte 6)
      {0x34, 0x12, 0x00, 0x00, 0x03, 0x0A, 0x01, 0x00, 0x04, 0x03, 0x00, 0x00},
      // type 5: offset 0xFFC; socket 2, selector 31, device 31, function 7, high dword
      {0xFC, 0x0F, 0x00, 0x00, 0x82, 0x8F, 0x8F, 0x83, 0x05, 0x01, 0x00, 0x00},
  };
  for (int Type = 0; Type < 6; Type++) {
    SCOPED_TRACE(Type);
    EXPECT_EQ(BytesOf(gInitializedRecords[Type]), Expected[Type]);
  }
  // From variables, as from constants.
  EXPECT_EQ(
      BytesOf(InitializedCsrRecord(1, 2, 3, CSR_ADDRESS_WORD(25, 1, AccessWidthUint32, 0x40))),
      Expected[2]);
  std::vector<uint8_t> Bar = Expected[4];
  Bar[9] = AccessWidthUint32;
  EXPECT_EQ(BytesOf(InitializedBarRecord(3, 10, REGISTER_BAR_HIGH_DWORD, 0x1234)), Bar);
}

// Records so built translate as records filled field by field: a CSR record and a BAR
// record through the driver's table on the sample board.
TEST(RecordInitializers, TheEngineAnswersForThemAsForRecordsFilledByHand) {
  host::FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  struct Case {
    REGISTER_ADDRESS Built;
    REGISTER_ADDRESS ByHand;
  } Cases[2];
  Cases[0].Built = InitializedCsrRecord(1, 2, 0, CSR_ADDRESS_WORD(17, 0, AccessWidthUint32, 0x94));
  std::memset(&Cases[0].ByHand, 0, sizeof(REGISTER_ADDRESS));
  Cases[0].ByHand.Address = 0x11020094;
  Cases[0].ByHand.Csr.Socket = 1;
  Cases[0].ByHand.Csr.Instance = 2;
  Cases[0].ByHand.Attributes = AddressTypeCsr;
  Cases[1].Built = InitializedBarRecord(1, 3, REGISTER_BAR_HIGH_DWORD, 0x40);
  std::memset(&Cases[1].ByHand, 0, sizeof(REGISTER_ADDRESS));
  Cases[1].ByHand.Address = 0x40;
  Cases[1].ByHand.Bar.Socket = 1;
  Cases[1].ByHand.Bar.BarIndex = 3;
  Cases[1].ByHand.Bar.Flags = REGISTER_BAR_HIGH_DWORD;
  Cases[1].ByHand.Attributes = AddressTypeBar;
  for (Case &C : Cases) {
    UINT32 Type = REGISTER_ATTRIBUTES_TYPE(C.ByHand.Attributes);
    UINT64 Built = 0, ByHand = 1;
    EXPECT_STATUS(mAddressTranslateTable[Type](&C.Built, &Built), EFI_SUCCESS);
    EXPECT_STATUS(mAddressTranslateTable[Type](&C.ByHand, &ByHand), EFI_SUCCESS);
    EXPECT_HEX_EQ(Built, ByHand);
    EXPECT_HEX_NE(Built, 0U);
    EXPECT_HEX_EQ(C.Built.Address, C.ByHand.Address);
    EXPECT_EQ(REGISTER_ATTRIBUTES_WIDTH(C.Built.Attributes), AccessWidthUint32);
  }
}

// The field macros of the type 0 and type 3 words read back what the composing macros
// put in, at the positions typed here from the layout: bus 20..27, device 15..19, function
// 12..14, register 0..11 of an offset; enable 31, bus 16..23, device 11..15, function
// 8..10, register 2..7, byte lane 0..1 of a configuration-port address.
TEST(RecordInitializers, TheFieldMacrosReadBackWhatTheWordsHold) {
  struct Case {
    uint32_t Bus, Device, Function, Register;
  };
  const Case Cases[] = {{0, 0, 0, 0}, {0xFF, 31, 7, 0xFFF}, {0x5A, 0x15, 5, 0x9C4}, {1, 1, 1, 3}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Bus);
    uint32_t Offset = REGISTER_MMCFG_OFFSET(C.Bus, C.Device, C.Function, C.Register);
    EXPECT_HEX_EQ(Offset, (C.Bus << 20) | (C.Device << 15) | (C.Function << 12) | C.Register);
    EXPECT_EQ(REGISTER_MMCFG_OFFSET_BUS(Offset), C.Bus);
    EXPECT_EQ(REGISTER_MMCFG_OFFSET_DEVICE(Offset), C.Device);
    EXPECT_EQ(REGISTER_MMCFG_OFFSET_FUNCTION(Offset), C.Function);
    EXPECT_EQ(REGISTER_MMCFG_OFFSET_REGISTER(Offset), C.Register);
    // Bits 28..31 and a segment above 15 are not fields.
    EXPECT_EQ(REGISTER_MMCFG_OFFSET_BUS(Offset | 0xF0000000U), C.Bus);
    EXPECT_HEX_EQ((Offset | 0xF0000000U) & REGISTER_MMCFG_OFFSET_MASK, Offset);
    EXPECT_EQ(REGISTER_MMCFG_SEGMENT(0x10U | C.Function), C.Function);
    EXPECT_HEX_EQ(1U << REGISTER_MMCFG_SEGMENT_SHIFT, 0x10000000U);

    uint32_t Port = REGISTER_CONFIG_PORT_ADDRESS(C.Bus, C.Device, C.Function, C.Register & 0xFF);
    EXPECT_HEX_EQ(Port, 0x80000000U | (C.Bus << 16) | (C.Device << 11) | (C.Function << 8) |
                            (C.Register & 0xFF));
    EXPECT_HEX_EQ(Port & REGISTER_CONFIG_PORT_ENABLE, 0x80000000U);
    EXPECT_EQ(REGISTER_CONFIG_PORT_BUS(Port), C.Bus);
    EXPECT_EQ(REGISTER_CONFIG_PORT_DEVICE(Port), C.Device);
    EXPECT_EQ(REGISTER_CONFIG_PORT_FUNCTION(Port), C.Function);
    EXPECT_EQ(REGISTER_CONFIG_PORT_REGISTER(Port), C.Register & 0xFC);
    EXPECT_EQ(REGISTER_CONFIG_PORT_BYTE(Port), C.Register & 3);
    EXPECT_HEX_EQ(Port & REGISTER_CONFIG_PORT_RESERVED, 0U);
    EXPECT_HEX_EQ((Port | 0x7F000000U) & REGISTER_CONFIG_PORT_RESERVED, 0x7F000000U);
  }
}
