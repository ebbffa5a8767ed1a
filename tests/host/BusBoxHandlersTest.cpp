// Bus-based box handlers: case tables per family over one address map, the die limit,
// the processor-dependent instance range, and the BAR readers over configuration space
// laid out in the model's device memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Printers.h"
#include "EngineFixture.h"
#include "register_access/BoxHandlersInternal.h"

namespace {

// The offset every case passes: the composing handlers keep 0x5A4, the 8 KiB window
// 0x15A4, the 64 KiB and BAR handlers all of it.
constexpr uint32_t kOffset = 0xF5A4;

// Segments lie 256 MiB apart, from 0x80000000 for socket 0 to 0xB0000000 for socket 3. That is
// exactly the room 256 buses of 1 MiB take up, so a bus number shifted left by 20 never reaches
// the socket bits.
constexpr uint32_t SegmentOf(unsigned Socket) {
  return 0x80000000U + Socket * 0x10000000U;
}

// The configuration address of (bus, device, function) in the socket's segment.
constexpr uint64_t Cfg(unsigned Socket, uint32_t Bus, uint32_t Device, uint32_t Function,
                       uint32_t Offset = kOffset & 0xFFF) {
  // The fields do not overlap as long as Device stays below 32, Function below 8 and Offset below
  // 0x1000, so OR works as a sum. Cfg(0, 0x12, 1, 0) is 0x80000000 | 0x01200000 | 0x8000 | 0x5A4 =
  // 0x812085A4.
  return SegmentOf(Socket) | (Bus << 20) | (Device << 15) | (Function << 12) | Offset;
}

// Packs a register number for a handler: box from bit 24, block from bit 20, a fixed 2 from bit 16
// and the offset below it. Csr(17, 2) gives 0x1122F5A4. An Offset above 0xFFFF would run into the
// fixed field and change the row that is asked for.
constexpr uint32_t Csr(uint32_t Box, uint32_t Block, uint32_t Offset = kOffset) {
  return (Box << 24) | (Block << 20) | (2U << 16) | Offset;
}

// One request and the address it must give. An Expected of 0 means that the handler has to refuse
// the request, which is how the handlers report a bad instance, mode or socket.
struct HandlerCase {
  const char *What;
  BOX_HANDLER Handler;
  // Box and Block pick the register row. The device and function in Expected come from that row,
  // so changing either one here usually means changing the expected address too.
  uint8_t Box, Block;
  uint8_t Socket, Instance, Mode;
  uint64_t Expected;
};

class BusBoxHandlers : public engine::EngineFixture {
protected:
  void SetUp() override {
    // The base setup and the attached map come first, because the loop below writes through Map.
    EngineFixture::SetUp();
    AttachAddressMap();
    for (unsigned Socket = 0; Socket < MAX_SOCKETS; Socket++) {
      // A nonzero upper half that must never show in an address.
      Map->SegmentMmcfgBase[Socket] = 0xABCD000000000000ULL | SegmentOf(Socket);
      // Socket 3 gets the highest bus number on purpose: handlers that use the bus after the
      // uncore bus must wrap to 0x00 there and not carry into the segment bits.
      Map->UncoreBus[Socket] = (uint8_t)(0x3F + 0x40 * Socket); // socket 3: 0xFF
      // The base is deliberately unaligned. The 8 KiB handlers must clear its low 13 bits before
      // adding the offset: 0xFED1F345 becomes 0xFED1E000, and adding 0x15A4 gives 0xFED1F5A4.
      Map->WindowBase[Socket] = 0xFED1F345U + Socket * 0x100000U;
      for (unsigned Slot = 0; Slot < 14; Slot++) {
        // Slot n of socket 0 holds 0x11 + n, so slot 1 is bus 0x12, slot 8 is 0x19 and slot 13 is
        // 0x1E. Each further socket adds 0x40, which makes slot 8 of socket 1 bus 0x59.
        Map->BusNumber[Socket][Slot] = (uint8_t)(0x40 * Socket + 0x11 + Slot);
      }
      for (unsigned Index = 0; Index < 12; Index++) {
        // The trailing 0xABCD must vanish in the 64 KiB handler, which keeps the upper half of the
        // entry: index 1 of socket 0 is 0xC010ABCD and leads to 0xC010F5A4.
        Map->DeviceConfigAddress[Socket][Index] =
            0xC0000000U + Socket * 0x01000000U + Index * 0x00100000U + 0xABCD;
      }
    }
    // With a count of 5, the counted-device handler takes instances 0 to 4 as consecutive devices
    // and refuses instance 5.
    Map->ConsecutiveDeviceCount = 5;
    // With this at 0 the function-spread handler stops after four instances; a separate test sets
    // it to 1 for the longer range.
    Map->ExtendedUnitLayout = 0;
    const uint8_t SecondaryBusModes[MAX_SOCKETS] = {2, 1, 0, 2};
    std::memcpy(Map->SecondaryBusMode, SecondaryBusModes, sizeof(SecondaryBusModes));

    AttachSiliconData();
    // With a first argument of 6 the device-spread handler ends at instance 59. The test that
    // passes 11 instead gets instances 60 to 63 as well.
    SetProcessor(6, 0x51);
  }

  // Valid is a full byte, not a flag: the die-limit test passes 2 with category 3 and expects no
  // limit, so a nonzero value alone does not make the category count.
  void SetDieCategory(unsigned Socket, uint8_t Valid, uint8_t Category) {
    Die(Socket)->DieCategoryValid = Valid;
    Die(Socket)->DieCategory = Category;
  }
  void SetDieSubcategory(unsigned Socket, uint8_t Subcategory) {
    Die(Socket)->DieSubcategory = Subcategory;
  }

  // Run takes the row first and the socket and instance after it, while the handler itself wants
  // socket and instance first. All of these are uint8_t, so swapped arguments would compile
  // without a word.
  uint64_t Run(BOX_HANDLER Handler, uint8_t Box, uint8_t Block, uint8_t Socket, uint8_t Instance,
               uint8_t Mode, uint32_t Offset = kOffset) {
    return Handler(Socket, Instance, Csr(Box, Block, Offset), Map, Mode);
  }

  template <size_t N> void RunCases(const HandlerCase (&Cases)[N]) {
    for (const HandlerCase &Case : Cases) {
      SCOPED_TRACE(testing::Message()
                   << Case.What << ": row " << (int)Case.Box << "/" << (int)Case.Block
                   << ", socket " << (int)Case.Socket << ", instance 0x" << std::hex
                   << (int)Case.Instance << ", mode " << (int)Case.Mode);
      EXPECT_HEX_EQ(Run(Case.Handler, Case.Box, Case.Block, Case.Socket, Case.Instance, Case.Mode),
                    Case.Expected);
    }
  }
};

TEST(BusBoxTables, ExtendedDeviceTableMatchesTheTranscription) {
  // A second, literal copy of the table, so an accidental edit of the real one is caught. The
  // device numbers have gaps, 11 to 16 and 25 to 30, and therefore cannot be computed from the
  // index.
  const uint8_t Expected[14] = {9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};
  // Fixes the length at compile time, which also keeps the loop below inside both arrays.
  static_assert(sizeof(mExtendedDeviceTable) == 14, "instances 0xA0 to 0xAD");
  for (unsigned Index = 0; Index < 14; Index++) {
    // The plus binds tighter than the stream operator, so the message shows the instance number
    // 0xA0 + Index.
    EXPECT_EQ(mExtendedDeviceTable[Index], Expected[Index])
        << "instance 0x" << std::hex << 0xA0 + Index;
  }
}

// ---- Handlers on a bus slot ------------------------------------------------------------

TEST_F(BusBoxHandlers, IndexedAndSlotHandlers) {
  // These handlers choose the bus by slot and take device and function from the row. The indexed
  // ones use the instance as the slot: 13 gives 0x11 + 13 = 0x1E, and 14 lies past the last slot.
  // The slot 8 and slot 1 families add the instance to that slot, so instance 3 of slot 8 plus is
  // slot 11, bus 0x1C. Each range is probed at its last accepted and first refused instance. A
  // nonzero mode is refused by all but the plain slot 8 handler, which ignores it.
  const HandlerCase Cases[] = {
      {"indexed, first", TranslateIndexedBus, 17, 0, 0, 0, 0, Cfg(0, 0x11, 0, 0)},
      {"indexed, last", TranslateIndexedBus, 17, 2, 0, 13, 0, Cfg(0, 0x1E, 0, 2)},
      {"indexed, last", TranslateIndexedBus, 17, 4, 1, 13, 0, Cfg(1, 0x5E, 0, 5)},
      {"indexed", TranslateIndexedBus, 34, 0, 3, 7, 0, Cfg(3, 0xD8, 0, 1)},
      {"indexed, first rejected", TranslateIndexedBus, 17, 0, 0, 14, 0, 0},
      {"indexed, mode", TranslateIndexedBus, 17, 0, 0, 0, 1, 0},
      {"indexed, mode", TranslateIndexedBus, 34, 0, 0, 13, 0x80, 0},
      {"below 12, first", TranslateIndexedBusBelow12, 18, 4, 0, 0, 0, Cfg(0, 0x11, 0, 3)},
      {"below 12, last", TranslateIndexedBusBelow12, 18, 4, 0, 11, 0, Cfg(0, 0x1C, 0, 3)},
      {"below 12, first rejected", TranslateIndexedBusBelow12, 18, 4, 0, 12, 0, 0},
      {"below 12, mode", TranslateIndexedBusBelow12, 18, 4, 0, 0, 1, 0},
      {"below 9, first", TranslateIndexedBusBelow9, 31, 0, 0, 0, 0, Cfg(0, 0x11, 0, 4)},
      {"below 9, last", TranslateIndexedBusBelow9, 31, 0, 0, 8, 0, Cfg(0, 0x19, 0, 4)},
      {"below 9, first rejected", TranslateIndexedBusBelow9, 31, 0, 0, 9, 0, 0},
      {"below 9, mode", TranslateIndexedBusBelow9, 31, 0, 0, 0, 1, 0},
      {"slot 8", TranslateBusSlot8, 23, 0, 0, 0, 0, Cfg(0, 0x19, 3, 0)},
      {"slot 8, any mode", TranslateBusSlot8, 23, 1, 2, 0, 1, Cfg(2, 0x99, 3, 1)},
      {"slot 8, any mode", TranslateBusSlot8, 23, 2, 0, 0, 0xFF, Cfg(0, 0x19, 3, 2)},
      {"slot 8, first rejected", TranslateBusSlot8, 23, 0, 0, 1, 0, 0},
      {"slot 8 plus, first", TranslateBusSlot8Plus, 30, 0, 0, 0, 0, Cfg(0, 0x19, 4, 0)},
      {"slot 8 plus, last", TranslateBusSlot8Plus, 30, 0, 1, 3, 0, Cfg(1, 0x5C, 4, 0)},
      {"slot 8 plus, first rejected", TranslateBusSlot8Plus, 30, 0, 0, 4, 0, 0},
      {"slot 8 plus, mode", TranslateBusSlot8Plus, 30, 0, 0, 0, 1, 0},
      {"slot 1 plus, first", TranslateBusSlot1Plus, 15, 0, 0, 0, 0, Cfg(0, 0x12, 9, 0)},
      {"slot 1 plus, last", TranslateBusSlot1Plus, 15, 0, 0, 7, 0, Cfg(0, 0x19, 9, 0)},
      {"slot 1 plus, first rejected", TranslateBusSlot1Plus, 15, 0, 0, 8, 0, 0},
      {"slot 1 plus, mode", TranslateBusSlot1Plus, 15, 0, 0, 0, 1, 0},
      {"checked, first", TranslateBusSlot8PlusChecked, 33, 0, 0, 0, 0, Cfg(0, 0x19, 1, 0)},
      {"checked, last", TranslateBusSlot8PlusChecked, 33, 1, 0, 3, 0, Cfg(0, 0x1C, 2, 0)},
      {"checked, first rejected", TranslateBusSlot8PlusChecked, 33, 0, 0, 4, 0, 0},
      {"checked, mode", TranslateBusSlot8PlusChecked, 33, 1, 0, 0, 1, 0},
  };
  RunCases(Cases);
}

// Secondary-bus modes of the fixture: socket 0 spaced by 4, socket 1 consecutive,
// socket 2 none, socket 3 spaced by 4 (with bus numbers that wrap).
TEST_F(BusBoxHandlers, SecondaryBusHandlers) {
  // Both entries sit high enough to test the 8-bit bus arithmetic on socket 3. The spaced plus 3
  // handler at instance 3 computes 0xF8 + 3 + 12 = 0x107 and must keep 0x07.
  Map->BusNumber[3][8] = 0xF8;
  // The direct handler reads slot 8 + 3 = 11 for instance 3, and adding 1 to 0xFF must give bus
  // 0x00.
  Map->BusNumber[3][11] = 0xFF;
  // The plus handlers start from slot 8 for every instance and add their constant, then the
  // instance times 4 when spaced or times 1 when consecutive. Plus 1 at instance 3 is 0x19 + 1 +
  // 12 = 0x26 on socket 0, and 0x59 + 1 + 3 = 0x5D on socket 1. The direct handler instead reads
  // slot 8 + instance and adds 1, whatever the spacing: 0x1C + 1 = 0x1D. It still refuses a socket
  // whose mode is 0.
  const HandlerCase Cases[] = {
      {"plus 1, spaced, first", TranslateSecondaryBusPlus1, 33, 2, 0, 0, 0, Cfg(0, 0x1A, 0, 0)},
      {"plus 1, spaced, last", TranslateSecondaryBusPlus1, 33, 2, 0, 3, 0, Cfg(0, 0x26, 0, 0)},
      {"plus 1, consecutive", TranslateSecondaryBusPlus1, 33, 2, 1, 0, 0, Cfg(1, 0x5A, 0, 0)},
      {"plus 1, consecutive", TranslateSecondaryBusPlus1, 33, 2, 1, 3, 0, Cfg(1, 0x5D, 0, 0)},
      {"plus 1, wraps", TranslateSecondaryBusPlus1, 33, 2, 3, 1, 0, Cfg(3, 0xFD, 0, 0)},
      {"plus 1, no secondary buses", TranslateSecondaryBusPlus1, 33, 2, 2, 0, 0, 0},
      {"plus 1, first rejected", TranslateSecondaryBusPlus1, 33, 2, 0, 4, 0, 0},
      {"plus 1, mode", TranslateSecondaryBusPlus1, 33, 2, 0, 0, 1, 0},
      {"plus 3, spaced, first", TranslateSecondaryBusPlus3, 33, 4, 0, 0, 0, Cfg(0, 0x1C, 0, 0)},
      {"plus 3, spaced, last", TranslateSecondaryBusPlus3, 33, 4, 0, 3, 0, Cfg(0, 0x28, 0, 0)},
      {"plus 3, consecutive", TranslateSecondaryBusPlus3, 33, 4, 1, 3, 0, Cfg(1, 0x5F, 0, 0)},
      {"plus 3, wraps", TranslateSecondaryBusPlus3, 33, 4, 3, 3, 0, Cfg(3, 0x07, 0, 0)},
      {"plus 3, no secondary buses", TranslateSecondaryBusPlus3, 33, 4, 2, 0, 0, 0},
      {"plus 3, first rejected", TranslateSecondaryBusPlus3, 33, 4, 0, 4, 0, 0},
      {"plus 3, mode", TranslateSecondaryBusPlus3, 33, 4, 0, 0, 1, 0},
      {"direct, first", TranslateSecondaryBusDirectPlus1, 34, 1, 0, 0, 0, Cfg(0, 0x1A, 0, 0)},
      {"direct, not spaced", TranslateSecondaryBusDirectPlus1, 34, 1, 0, 3, 0, Cfg(0, 0x1D, 0, 0)},
      {"direct, consecutive", TranslateSecondaryBusDirectPlus1, 34, 1, 1, 3, 0, Cfg(1, 0x5D, 0, 0)},
      {"direct, wraps", TranslateSecondaryBusDirectPlus1, 34, 1, 3, 3, 0, Cfg(3, 0x00, 0, 0)},
      {"direct, no secondary buses", TranslateSecondaryBusDirectPlus1, 34, 1, 2, 0, 0, 0},
      {"direct, first rejected", TranslateSecondaryBusDirectPlus1, 34, 1, 0, 4, 0, 0},
      {"direct, mode", TranslateSecondaryBusDirectPlus1, 34, 1, 0, 0, 1, 0},
  };
  RunCases(Cases);
}

TEST_F(BusBoxHandlers, SpreadDevice) {
  // Instance 0 goes to the socket's window. From 1 on, with n = instance - 1, the slot is 1 + n /
  // 8 and the device is 1 + n % 8. Instance 16 has n = 15, hence slot 2 and device 8; instance 57
  // has n = 56, hence slot 8 and device 1. The window path must refuse a nonzero mode too.
  const HandlerCase Cases[] = {
      {"instance 0 is the 8 KiB window", TranslateSpreadDevice, 14, 1, 0, 0, 0, 0xFED1F5A4},
      {"instance 0 is the 8 KiB window", TranslateSpreadDevice, 35, 2, 2, 0, 0, 0xFEF1F5A4},
      {"first on slot 1", TranslateSpreadDevice, 14, 1, 0, 1, 0, Cfg(0, 0x12, 1, 0)},
      {"last on slot 1", TranslateSpreadDevice, 14, 1, 0, 8, 0, Cfg(0, 0x12, 8, 0)},
      {"first on slot 2", TranslateSpreadDevice, 14, 1, 0, 9, 0, Cfg(0, 0x13, 1, 0)},
      {"last on slot 2", TranslateSpreadDevice, 35, 2, 1, 16, 0, Cfg(1, 0x53, 8, 0)},
      {"last", TranslateSpreadDevice, 14, 1, 0, 57, 0, Cfg(0, 0x19, 1, 0)},
      {"first rejected", TranslateSpreadDevice, 14, 1, 0, 58, 0, 0},
      {"mode", TranslateSpreadDevice, 14, 1, 0, 1, 1, 0},
      {"mode, window", TranslateSpreadDevice, 35, 2, 0, 0, 1, 0},
  };
  RunCases(Cases);
}

// ---- Handlers on the uncore bus (fixture: uncore bus 0x3F, 0x7F, 0xBF, 0xFF) -----------

TEST_F(BusBoxHandlers, UncoreHandlers) {
  // Device spread uses the bus after the uncore bus, with the instance split into eight functions
  // per device: 59 is 7 * 8 + 3, so device 10 + 7 and function 3. The counted and quad handlers
  // have two ranges, low instances on consecutive devices and 0xA0 to 0xAD through
  // mExtendedDeviceTable. The second range may use another function of the same row: block 0 of
  // box 9 moves from function 1 to 0, block 1 of box 10 from 1 to 3. Some rows of box 9 have no
  // extended range at all.
  const HandlerCase Cases[] = {
      {"device spread, first", TranslateUncoreDeviceSpread, 0, 0, 0, 0, 0, Cfg(0, 0x40, 10, 0)},
      {"device spread", TranslateUncoreDeviceSpread, 0, 0, 0, 9, 0, Cfg(0, 0x40, 11, 1)},
      {"device spread, last", TranslateUncoreDeviceSpread, 0, 0, 0, 59, 0, Cfg(0, 0x40, 17, 3)},
      {"device spread, bus wraps", TranslateUncoreDeviceSpread, 1, 0, 3, 0, 0, Cfg(3, 0x00, 0, 0)},
      {"device spread, first rejected", TranslateUncoreDeviceSpread, 0, 0, 0, 60, 0, 0},
      {"device spread, type-11 only", TranslateUncoreDeviceSpread, 1, 0, 1, 63, 0, 0},
      {"device spread, mode", TranslateUncoreDeviceSpread, 0, 0, 0, 0, 1, 0},
      {"next bus", TranslateUncoreNextBus, 3, 0, 0, 0, 0, Cfg(0, 0x40, 29, 0)},
      {"next bus", TranslateUncoreNextBus, 3, 1, 0, 0, 0, Cfg(0, 0x40, 29, 1)},
      {"next bus", TranslateUncoreNextBus, 4, 7, 1, 0, 0, Cfg(1, 0x80, 30, 7)},
      {"next bus, wraps", TranslateUncoreNextBus, 4, 0, 3, 0, 0, Cfg(3, 0x00, 30, 0)},
      {"next bus, first rejected", TranslateUncoreNextBus, 3, 0, 0, 1, 0, 0},
      {"next bus, mode", TranslateUncoreNextBus, 4, 3, 0, 0, 1, 0},
      {"function spread, first", TranslateUncoreFunctionSpread, 6, 0, 0, 0, 0, Cfg(0, 0x3F, 12, 0)},
      {"function spread, last", TranslateUncoreFunctionSpread, 6, 0, 0, 3, 0, Cfg(0, 0x3F, 15, 0)},
      {"function spread, first rejected", TranslateUncoreFunctionSpread, 6, 0, 0, 4, 0, 0},
      {"function spread, mode", TranslateUncoreFunctionSpread, 6, 0, 0, 0, 1, 0},
      {"counted, first", TranslateUncoreCountedDevice, 9, 0, 0, 0, 0, Cfg(0, 0x3F, 1, 1)},
      {"counted, last consecutive", TranslateUncoreCountedDevice, 9, 3, 0, 4, 0,
       Cfg(0, 0x3F, 5, 0)},
      {"counted, past the count", TranslateUncoreCountedDevice, 9, 0, 0, 5, 0, 0},
      {"counted, below the extended range", TranslateUncoreCountedDevice, 9, 0, 0, 0x9F, 0, 0},
      {"counted, first extended", TranslateUncoreCountedDevice, 9, 0, 0, 0xA0, 0,
       Cfg(0, 0x3F, 9, 0)},
      {"counted, extended", TranslateUncoreCountedDevice, 9, 0, 0, 0xA3, 0, Cfg(0, 0x3F, 16, 0)},
      {"counted, last extended", TranslateUncoreCountedDevice, 9, 2, 0, 0xAD, 0,
       Cfg(0, 0x3F, 30, 1)},
      {"counted, extended of function 2", TranslateUncoreCountedDevice, 9, 1, 0, 0xA3, 0, 0},
      {"counted, extended of function 0", TranslateUncoreCountedDevice, 9, 3, 0, 0xA0, 0, 0},
      {"counted, past the extended range", TranslateUncoreCountedDevice, 9, 0, 0, 0xAE, 0, 0},
      {"counted, past the extended range", TranslateUncoreCountedDevice, 9, 0, 0, 0xFF, 0, 0},
      {"counted, mode", TranslateUncoreCountedDevice, 9, 0, 0, 0, 1, 0},
      {"quad, first", TranslateUncoreQuadDevice, 10, 0, 0, 0, 0, Cfg(0, 0x3F, 5, 0)},
      {"quad, last of four", TranslateUncoreQuadDevice, 10, 1, 0, 3, 0, Cfg(0, 0x3F, 8, 1)},
      {"quad, past four", TranslateUncoreQuadDevice, 10, 0, 0, 4, 0, 0},
      {"quad, below the extended range", TranslateUncoreQuadDevice, 10, 0, 0, 0x9F, 0, 0},
      {"quad, first extended", TranslateUncoreQuadDevice, 10, 2, 0, 0xA0, 0, Cfg(0, 0x3F, 9, 4)},
      {"quad, last extended", TranslateUncoreQuadDevice, 10, 1, 0, 0xAD, 0, Cfg(0, 0x3F, 30, 3)},
      {"quad, past the extended range", TranslateUncoreQuadDevice, 10, 0, 0, 0xAE, 0, 0},
      {"quad, mode", TranslateUncoreQuadDevice, 10, 0, 0, 0, 1, 0},
      {"uncore bus", TranslateUncoreBus, 19, 0, 0, 0, 0, Cfg(0, 0x3F, 0, 0)},
      {"uncore bus", TranslateUncoreBus, 19, 1, 1, 0, 0, Cfg(1, 0x7F, 0, 1)},
      {"uncore bus", TranslateUncoreBus, 19, 5, 2, 0, 0, Cfg(2, 0xBF, 0, 5)},
      {"uncore bus, first rejected", TranslateUncoreBus, 19, 0, 0, 1, 0, 0},
      {"uncore bus, mode", TranslateUncoreBus, 19, 2, 0, 0, 1, 0},
      {"any instance, first", TranslateUncoreBusAnyInstance, 31, 1, 0, 0, 0, Cfg(0, 0x3F, 0, 3)},
      {"any instance, last", TranslateUncoreBusAnyInstance, 31, 1, 0, 8, 0, Cfg(0, 0x3F, 0, 3)},
      {"any instance, first rejected", TranslateUncoreBusAnyInstance, 31, 1, 0, 9, 0, 0},
      {"any instance, mode", TranslateUncoreBusAnyInstance, 31, 1, 0, 0, 1, 0},
  };
  RunCases(Cases);
}

TEST_F(BusBoxHandlers, FunctionSpreadWithTheExtendedUnitLayout) {
  // Adds instances 4 to 19 behind the first four. With n = instance - 4, the device is 12 + n / 4
  // and the function 1 + n % 4, so function 0 stays with the first four instances. Instance 19 has
  // n = 15, giving device 15 and function 4.
  Map->ExtendedUnitLayout = 1;
  const HandlerCase Cases[] = {
      {"first", TranslateUncoreFunctionSpread, 6, 0, 0, 0, 0, Cfg(0, 0x3F, 12, 0)},
      {"last on devices", TranslateUncoreFunctionSpread, 6, 0, 0, 3, 0, Cfg(0, 0x3F, 15, 0)},
      {"first on functions", TranslateUncoreFunctionSpread, 6, 0, 0, 4, 0, Cfg(0, 0x3F, 12, 1)},
      {"fourth function", TranslateUncoreFunctionSpread, 6, 0, 0, 7, 0, Cfg(0, 0x3F, 12, 4)},
      {"next device", TranslateUncoreFunctionSpread, 6, 0, 0, 8, 0, Cfg(0, 0x3F, 13, 1)},
      {"last", TranslateUncoreFunctionSpread, 6, 0, 0, 19, 0, Cfg(0, 0x3F, 15, 4)},
      {"first rejected", TranslateUncoreFunctionSpread, 6, 0, 0, 20, 0, 0},
      {"mode", TranslateUncoreFunctionSpread, 6, 0, 0, 4, 1, 0},
  };
  RunCases(Cases);
}

TEST_F(BusBoxHandlers, CountedDeviceFollowsTheConsecutiveDeviceCount) {
  struct {
    uint8_t Count;
    uint8_t Instance;
    uint64_t Expected;
  } const Cases[] = {
      // Consecutive devices wrap modulo 32.
      {0xFF, 0xA3, Cfg(0, 0x3F, 4, 1)}, {0xFF, 0xAD, Cfg(0, 0x3F, 14, 1)}, {0xFF, 0xAE, 0},
      {0xA2, 0xA1, Cfg(0, 0x3F, 2, 1)}, {0xA2, 0xA2, Cfg(0, 0x3F, 11, 0)}, {0x00, 0x00, 0},
      {0x00, 0xA0, Cfg(0, 0x3F, 9, 0)},
  };
  for (const auto &Case : Cases) {
    Map->ConsecutiveDeviceCount = Case.Count;
    EXPECT_HEX_EQ(Run(TranslateUncoreCountedDevice, 9, 0, 0, Case.Instance, 0), Case.Expected)
        << "count 0x" << std::hex << (int)Case.Count << ", instance 0x" << (int)Case.Instance;
  }
}

TEST_F(BusBoxHandlers, DeviceSpreadTakesSixtyFourInstancesOnTypeCode11) {
  // Replaces the processor set by the fixture. The extra four instances complete the last device:
  // 63 is 7 * 8 + 7, so device 17 and function 7, and 64 would start a ninth device.
  SetProcessor(11, 0x10);
  const HandlerCase Cases[] = {
      {"last of the common range", TranslateUncoreDeviceSpread, 0, 0, 0, 59, 0,
       Cfg(0, 0x40, 17, 3)},
      {"first of the type-11 range", TranslateUncoreDeviceSpread, 0, 0, 0, 60, 0,
       Cfg(0, 0x40, 17, 4)},
      {"last", TranslateUncoreDeviceSpread, 0, 0, 0, 63, 0, Cfg(0, 0x40, 17, 7)},
      {"first rejected", TranslateUncoreDeviceSpread, 0, 0, 0, 64, 0, 0},
      {"mode", TranslateUncoreDeviceSpread, 1, 0, 0, 63, 1, 0},
  };
  RunCases(Cases);
}

// ---- The 8 KiB window and the 64 KiB configuration address -----------------------------

TEST_F(BusBoxHandlers, WindowAndConfigAddressHandlers) {
  // The window handler checks the instance but does not use it in the address, so 0 and 7 agree.
  // The 64 KiB handler reads entry instance + 1: instance 2 of socket 3 uses index 3, 0xC330ABCD,
  // and gives 0xC330F5A4.
  const HandlerCase Cases[] = {
      {"window, first", TranslateWindow8K, 13, 0, 0, 0, 0, 0xFED1F5A4},
      {"window, last, same window", TranslateWindow8K, 13, 0, 0, 7, 0, 0xFED1F5A4},
      {"window of socket 1", TranslateWindow8K, 13, 0, 1, 0, 0, 0xFEE1F5A4},
      {"window, first rejected", TranslateWindow8K, 13, 0, 0, 8, 0, 0},
      {"window, mode", TranslateWindow8K, 13, 0, 0, 0, 1, 0},
      {"64 KiB, first uses index 1", TranslateConfigAddress64K, 35, 0, 0, 0, 0, 0xC010F5A4},
      {"64 KiB, last uses index 7", TranslateConfigAddress64K, 35, 0, 0, 6, 0, 0xC070F5A4},
      {"64 KiB of socket 3", TranslateConfigAddress64K, 35, 0, 3, 2, 0, 0xC330F5A4},
      {"64 KiB, first rejected", TranslateConfigAddress64K, 35, 0, 0, 7, 0, 0},
      {"64 KiB, mode", TranslateConfigAddress64K, 35, 0, 0, 0, 1, 0},
  };
  RunCases(Cases);
}

TEST_F(BusBoxHandlers, EachFamilyTakesItsOwnOffsetBits) {
  struct {
    BOX_HANDLER Handler;
    uint8_t Box, Block;
    uint32_t Offset;
    uint64_t Expected;
  } const Cases[] = {
      {TranslateIndexedBus, 17, 0, 0xFFFF, 0x81100FFF},
      {TranslateIndexedBus, 17, 0, 0x1000, 0x81100000},
      {TranslateWindow8K, 13, 0, 0x1FFF, 0xFED1FFFF},
      {TranslateWindow8K, 13, 0, 0x1000, 0xFED1F000},
      {TranslateWindow8K, 13, 0, 0xE000, 0xFED1E000},
      {TranslateConfigAddress64K, 35, 0, 0xFFFF, 0xC010FFFF},
      {TranslateConfigAddress64K, 35, 0, 0x0000, 0xC0100000},
  };
  for (const auto &Case : Cases) {
    EXPECT_HEX_EQ(Run(Case.Handler, Case.Box, Case.Block, 0, 0, 0, Case.Offset), Case.Expected)
        << "row " << (int)Case.Box << ", offset 0x" << std::hex << Case.Offset;
  }
}

// ---- Die limit ---------------------------------------------------------------------------

// Where a die limit applies the instances above it vanish; elsewhere nothing changes.
TEST_F(BusBoxHandlers, DieLimitRemovesTheUpperInstances) {
  // BARs for the configuration-address reader of sockets 0 and 1.
  for (unsigned Socket = 0; Socket < 2; Socket++) {
    for (unsigned Index = 0; Index < 9; Index++) {
      uint32_t Function = 0xD0000000U + Socket * 0x100000U + Index * 0x1000U;
      Map->DeviceConfigAddress[Socket][Index] = Function;
      host::Processor().Poke32(Function + 0x10, 0x40000000);
      host::Processor().Poke32(Function + 0x14, 0);
    }
  }
  struct Probe {
    BOX_HANDLER Handler;
    uint8_t Box, Block, Instance;
    bool AboveLimit;
  };
  const Probe Probes[] = {
      {TranslateBusSlot8PlusChecked, 33, 0, 2, false},
      {TranslateBusSlot8PlusChecked, 33, 1, 3, true},
      {TranslateSecondaryBusPlus1, 33, 2, 2, false},
      {TranslateSecondaryBusPlus1, 33, 2, 3, true},
      {TranslateSecondaryBusPlus3, 33, 4, 3, true},
      {TranslateSecondaryBusDirectPlus1, 34, 1, 2, false},
      {TranslateSecondaryBusDirectPlus1, 34, 1, 3, true},
      {TranslateConfigAddress64K, 35, 0, 3, false},
      {TranslateConfigAddress64K, 35, 0, 4, true},
      {TranslateConfigAddress64K, 35, 0, 6, true},
      {TranslateConfigAddressBar, 35, 1, 3, false},
      {TranslateConfigAddressBar, 35, 3, 4, true},
      {TranslateConfigAddressBar, 35, 1, 8, true},
      // Rows without a die limit.
      {TranslateBusSlot8Plus, 30, 0, 3, false},
      {TranslateSpreadDevice, 14, 1, 57, false},
  };
  struct {
    const char *What;
    uint8_t Valid0, Category0, Valid1, Category1;
    uint8_t Subcategory0, Subcategory1;
    uint32_t PresentMask;
    uint8_t Target;
    bool Limited;
  } const Environments[] = {
      {"socket 0 category 3, target subcategory 1", 1, 3, 0, 0, 0, 1, 0x3, 1, true},
      {"socket 0 limits itself", 1, 3, 0, 0, 1, 0, 0x1, 0, true},
      {"target subcategory 2", 1, 3, 0, 0, 0, 2, 0x3, 1, false},
      {"socket 0 category 2", 1, 2, 0, 0, 0, 1, 0x3, 1, false},
      {"the category is socket 0's, not the target's", 1, 1, 1, 3, 0, 1, 0x3, 1, false},
      {"the subcategory is the target's, not socket 0's", 1, 3, 0, 0, 1, 0, 0x3, 1, false},
      {"target not present", 1, 3, 0, 0, 0, 1, 0x1, 1, false},
      {"socket 0 category not valid", 2, 3, 0, 0, 0, 1, 0x3, 1, false},
      {"no die data", 0, 0, 0, 0, 0, 0, 0x0, 1, false},
  };
  for (const auto &Environment : Environments) {
    for (const Probe &P : Probes) {
      SCOPED_TRACE(testing::Message() << Environment.What << ": row " << (int)P.Box << "/"
                                      << (int)P.Block << ", instance " << (int)P.Instance);
      std::memset(Silicon.get(), 0, sizeof(SILICON_DATA_PROTOCOL));
      const uint64_t Unlimited = Run(P.Handler, P.Box, P.Block, Environment.Target, P.Instance, 0);
      ASSERT_NE(Unlimited, 0u);

      SetDieCategory(0, Environment.Valid0, Environment.Category0);
      SetDieCategory(1, Environment.Valid1, Environment.Category1);
      SetDieSubcategory(0, Environment.Subcategory0);
      SetDieSubcategory(1, Environment.Subcategory1);
      SetPresentMask(Environment.PresentMask);
      const uint64_t Expected = Environment.Limited && P.AboveLimit ? 0 : Unlimited;
      EXPECT_HEX_EQ(Run(P.Handler, P.Box, P.Block, Environment.Target, P.Instance, 0), Expected);
    }
  }
}

// ---- BAR readers -------------------------------------------------------------------------

struct BarCase {
  // The raw dwords placed at offsets 0x10 and 0x14 of the function, flag bits included.
  uint32_t Low, High;
  uint64_t Expected;
};

class BusBoxBarReaders : public BusBoxHandlers {
protected:
  void PutBar(uint64_t LowAddress, uint64_t HighAddress, uint32_t Low, uint32_t High) {
    host::Processor().Poke32(LowAddress, Low);
    host::Processor().Poke32(HighAddress, High);
    // Cleared last, so neither the pokes above nor the accesses of an earlier case count towards
    // the next check.
    host::Processor().MmioLog.clear();
  }

  // The reader's only device accesses: two 32-bit reads, low word first.
  void ExpectBarReads(uint64_t LowAddress, uint64_t HighAddress) {
    const auto &Log = host::Processor().MmioLog;
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_FALSE(Log[0].Write);
    EXPECT_HEX_EQ(Log[0].Address, LowAddress);
    EXPECT_EQ(Log[0].Bytes, 4u);
    EXPECT_FALSE(Log[1].Write);
    EXPECT_HEX_EQ(Log[1].Address, HighAddress);
    EXPECT_EQ(Log[1].Bytes, 4u);
  }
};

TEST_F(BusBoxBarReaders, BusSlot8PlusBarTakes32And64BitBars) {
  const BarCase Cases[] = {
      {0xFE000004, 0x00000001, 0x1FE00F5A4},
      {0xFE000000, 0x00000001, 0xFE00F5A4},  // 32-bit: the high word is not part of it
      {0x00000004, 0x00000000, 0},           // 64-bit, zero
      {0x00000000, 0x00000001, 0},           // 32-bit, zero
      {0x00000004, 0x00000001, 0x10000F5A4}, // 64-bit above 4 GiB only
      {0x0000000C, 0x00000002, 0x20000F5A4}, // 64-bit prefetchable
      {0xFE00000E, 0x00000001, 0xFE00F5A4},  // memory type 3 is not 64-bit
      {0xFFFFF000, 0x00000000, 0x0000E5A4},  // a 32-bit sum wraps
      {0xFFFFF004, 0x00000000, 0x10000E5A4}, // a 64-bit sum does not
      {0xFFFFFFFF, 0xFFFFFFFF, 0x0000F594},  // all ones reads as a 32-bit BAR
  };
  // Socket 0, instance 1: bus slot 9 (0x1A), device 4 function 0 of box 30 block 0.
  const uint64_t Low = 0x81A20010, High = 0x81A20014;
  for (const BarCase &Case : Cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "low 0x" << Case.Low << ", high 0x" << Case.High);
    PutBar(Low, High, Case.Low, Case.High);
    EXPECT_HEX_EQ(Run(TranslateBusSlot8PlusBar, 30, 1, 0, 1, 0), Case.Expected);
    ExpectBarReads(Low, High);
  }
}

TEST_F(BusBoxBarReaders, BusSlot8PlusBarLocatesTheFunctionOfEachInstance) {
  struct {
    uint8_t Socket, Instance;
    uint64_t Low;
  } const Cases[] = {{0, 0, 0x81920010}, {0, 3, 0x81C20010}, {2, 0, 0xA9920010}};
  for (const auto &Case : Cases) {
    PutBar(Case.Low, Case.Low + 4, 0xFE000000, 0);
    EXPECT_HEX_EQ(Run(TranslateBusSlot8PlusBar, 30, 1, Case.Socket, Case.Instance, 0), 0xFE00F5A4u);
    ExpectBarReads(Case.Low, Case.Low + 4);
  }
}

// Shared by both 128 KiB readers, which join the two words whatever the type bits say and clear
// the low 17 bits. The check for an absent device comes after the clearing: 0xFFFE0000 under an
// all-ones high word is refused just like all ones, while the neighbouring values 0xFFFC0000 and
// 0xFFFFFFFE still translate. The offset stays below 128 KiB, so adding it cannot carry into the
// base.
const BarCase k128KCases[] = {
    {0x9001FFFF, 0x00000000, 0x9000F5A4}, // bits 0 to 16 dropped
    {0x00020000, 0x00000001, 0x10002F5A4},
    {0x00000000, 0x00000002, 0x20000F5A4},
    {0xFFFFFFFF, 0x00000000, 0xFFFEF5A4},
    {0xFFFC0000, 0xFFFFFFFF, 0xFFFFFFFFFFFCF5A4},
    {0xFFFE0000, 0xFFFFFFFE, 0xFFFFFFFEFFFEF5A4},
    {0xFFFFFFFF, 0xFFFFFFFF, 0}, // an absent device
    {0xFFFE0000, 0xFFFFFFFF, 0},
    {0x0001FFFF, 0x00000000, 0}, // nothing left of the base
    {0x00000000, 0x00000000, 0},
};

TEST_F(BusBoxBarReaders, SpreadDeviceBarReadsA128KBar) {
  // Socket 0, instance 1: bus slot 1 (0x12), device 1 function 0 of box 35 block 2, also
  // for row 14/2 whose own device/function is 00.
  const uint64_t Low = 0x81208010;
  for (uint8_t Box : {14, 35}) {
    const uint8_t Block = Box == 14 ? 2 : 4;
    for (const BarCase &Case : k128KCases) {
      SCOPED_TRACE(testing::Message() << std::hex << "row " << (int)Box << ", low 0x" << Case.Low
                                      << ", high 0x" << Case.High);
      PutBar(Low, Low + 4, Case.Low, Case.High);
      EXPECT_HEX_EQ(Run(TranslateSpreadDeviceBar, Box, Block, 0, 1, 0), Case.Expected);
      ExpectBarReads(Low, Low + 4);
    }
  }
}

TEST_F(BusBoxBarReaders, SpreadDeviceBarLocatesTheFunctionOfEachInstance) {
  struct {
    uint8_t Instance;
    uint64_t Low;
  } const Cases[] = {
      {0, 0xFED1E010},  // the 8 KiB window
      {8, 0x81240010},  // bus slot 1, device 8
      {57, 0x81908010}, // bus slot 8, device 1
  };
  for (const auto &Case : Cases) {
    PutBar(Case.Low, Case.Low + 4, 0x90000000, 0);
    EXPECT_HEX_EQ(Run(TranslateSpreadDeviceBar, 35, 4, 0, Case.Instance, 0), 0x9000F5A4u)
        << "instance " << (int)Case.Instance;
    ExpectBarReads(Case.Low, Case.Low + 4);
  }
}

TEST_F(BusBoxBarReaders, ConfigAddressBarReadsA128KBar) {
  Map->DeviceConfigAddress[0][8] = 0xD0008000;
  for (uint8_t Block : {1, 3}) {
    for (const BarCase &Case : k128KCases) {
      SCOPED_TRACE(testing::Message() << std::hex << "block " << (int)Block << ", low 0x"
                                      << Case.Low << ", high 0x" << Case.High);
      PutBar(0xD0008010, 0xD0008014, Case.Low, Case.High);
      EXPECT_HEX_EQ(Run(TranslateConfigAddressBar, 35, Block, 0, 8, 0), Case.Expected);
      ExpectBarReads(0xD0008010, 0xD0008014);
    }
  }
}

TEST_F(BusBoxBarReaders, ConfigAddressBarUsesIndexInstanceAnd32BitSums) {
  struct {
    uint8_t Socket, Instance;
    uint32_t Function;
    uint64_t Low, High;
  } const Cases[] = {
      {0, 0, 0xD0000000, 0xD0000010, 0xD0000014},
      {3, 5, 0xD0500000, 0xD0500010, 0xD0500014},
      {0, 2, 0xFFFFFFF0, 0x00000000, 0x00000004}, // the sums wrap in 32 bits
  };
  for (const auto &Case : Cases) {
    Map->DeviceConfigAddress[Case.Socket][Case.Instance] = Case.Function;
    PutBar(Case.Low, Case.High, 0x90000000, 0);
    EXPECT_HEX_EQ(Run(TranslateConfigAddressBar, 35, 1, Case.Socket, Case.Instance, 0), 0x9000F5A4u)
        << "function 0x" << std::hex << Case.Function;
    ExpectBarReads(Case.Low, Case.High);
  }
}

TEST_F(BusBoxBarReaders, RejectedInstancesReadNothing) {
  const HandlerCase Cases[] = {
      {"slot 8 plus BAR, first rejected", TranslateBusSlot8PlusBar, 30, 1, 0, 4, 0, 0},
      {"slot 8 plus BAR, mode", TranslateBusSlot8PlusBar, 30, 1, 0, 0, 1, 0},
      {"spread BAR, first rejected", TranslateSpreadDeviceBar, 14, 2, 0, 58, 0, 0},
      {"spread BAR, mode", TranslateSpreadDeviceBar, 35, 4, 0, 1, 1, 0},
      {"spread BAR, mode, window", TranslateSpreadDeviceBar, 35, 4, 0, 0, 1, 0},
      {"config BAR, first rejected", TranslateConfigAddressBar, 35, 1, 0, 9, 0, 0},
      {"config BAR, mode", TranslateConfigAddressBar, 35, 3, 0, 0, 1, 0},
  };
  RunCases(Cases);
  // The log is not cleared in this test, so one check covers all the rows above. A refusal must
  // come before any register is read, not after the BAR has been looked at.
  EXPECT_TRUE(host::Processor().MmioLog.empty());
}

// ---- Sockets past the address map ---------------------------------------------------------

TEST_F(BusBoxHandlers, ASocketPastTheMapIsNotTranslated) {
  struct {
    const char *Name;
    BOX_HANDLER Handler;
    uint8_t Box, Block;
    bool ReadsBar;
  } const Rows[] = {
      {"IndexedBus", TranslateIndexedBus, 17, 0, false},
      {"IndexedBusBelow12", TranslateIndexedBusBelow12, 18, 4, false},
      {"IndexedBusBelow9", TranslateIndexedBusBelow9, 31, 0, false},
      {"BusSlot8", TranslateBusSlot8, 23, 0, false},
      {"BusSlot8Plus", TranslateBusSlot8Plus, 30, 0, false},
      {"BusSlot8PlusChecked", TranslateBusSlot8PlusChecked, 33, 0, false},
      {"SecondaryBusPlus1", TranslateSecondaryBusPlus1, 33, 2, false},
      {"SecondaryBusPlus3", TranslateSecondaryBusPlus3, 33, 4, false},
      {"SecondaryBusDirectPlus1", TranslateSecondaryBusDirectPlus1, 34, 1, false},
      {"BusSlot1Plus", TranslateBusSlot1Plus, 15, 0, false},
      {"SpreadDevice", TranslateSpreadDevice, 14, 1, false},
      {"UncoreDeviceSpread", TranslateUncoreDeviceSpread, 0, 0, false},
      {"UncoreNextBus", TranslateUncoreNextBus, 3, 0, false},
      {"UncoreFunctionSpread", TranslateUncoreFunctionSpread, 6, 0, false},
      {"UncoreCountedDevice", TranslateUncoreCountedDevice, 9, 0, false},
      {"UncoreQuadDevice", TranslateUncoreQuadDevice, 10, 0, false},
      {"UncoreBus", TranslateUncoreBus, 19, 0, false},
      {"UncoreBusAnyInstance", TranslateUncoreBusAnyInstance, 31, 1, false},
      {"Window8K", TranslateWindow8K, 13, 0, false},
      {"ConfigAddress64K", TranslateConfigAddress64K, 35, 0, false},
      {"BusSlot8PlusBar", TranslateBusSlot8PlusBar, 30, 1, true},
      {"SpreadDeviceBar", TranslateSpreadDeviceBar, 35, 4, true},
      {"ConfigAddressBar", TranslateConfigAddressBar, 35, 1, true},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    if (!Row.ReadsBar) {
      // The same request on the last socket translates.
      EXPECT_HEX_NE(Run(Row.Handler, Row.Box, Row.Block, MAX_SOCKETS - 1, 0, 0), 0u);
    }
    host::Processor().MmioLog.clear();
    for (uint8_t Socket : {MAX_SOCKETS, 0x80, 0xFF}) {
      EXPECT_HEX_EQ(Run(Row.Handler, Row.Box, Row.Block, Socket, 0, 0), 0u)
          << "socket " << (int)Socket;
    }
    EXPECT_TRUE(host::Processor().MmioLog.empty());
  }
}

} // namespace
