// The engine's address types, access routines and routine tables on the bench: address
// map, PCD and processor model set up directly.
#include "Printers.h"
#include "EngineBench.h"
#include "host/FirmwareModel.h"

#include <algorithm>
#include <cinttypes>
#include <sys/mman.h>
#include <string>

namespace {

using bench::Calls;
using bench::EngineBench;

// Checks the engine through its three tables, indexed by address type: a record is translated to a
// flat address, and the read and write routines then access such an address. Most fixtures stand
// on EngineBench, where Put8, Put32 and Put64 fill the address map, Calls() holds the PCD reads
// and pointer conversions, and the modelled processor logs port and memory accesses. The last part
// uses the whole firmware model and compares the answers at boot time with those after
// ExitBootServices and SetVirtualAddressMap. The interface buffer has to reach to the end of the
// map data, or the engine would read past it.
static_assert(bench::kAddressMapInterfaceSize == ADDRESS_MAP_DATA_OFFSET + sizeof(ADDRESS_MAP_DATA),
              "the bench's interface buffer covers what the engine reads");

// Preset in the output before a translation. It tells a routine that wrote zero from one that
// wrote nothing, and the engine's failures differ in just that.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5AULL;

// Bytes 4 to 7 mean something else for each type: a segment, a CSR instance and socket, a BAR
// selection or a bus configuration. Writing them as one dword serves all of these. Together the
// three assignments set the 12 bytes of the record, so whole records can be compared with memcmp.
REGISTER_ADDRESS MakeRecord(uint32_t Type, uint32_t Address, uint32_t Bytes4To7) {
  REGISTER_ADDRESS Record;
  Record.Address = Address;
  Record.BusConfig = Bytes4To7;
  Record.Attributes = Type;
  return Record;
}

struct Translation {
  EFI_STATUS Status;
  uint64_t Flat;
};

// The record comes by value, so what a routine changes in it is lost; tests that care about the
// record call the table themselves. The type picks the entry without a range check and must be
// below AddressTypeMaximum.
Translation Translate(REGISTER_ADDRESS Record) {
  uint64_t Flat = kUntouched;
  EFI_STATUS Status = mAddressTranslateTable[Record.Attributes & 0xFF](&Record, &Flat);
  return {Status, Flat};
}

std::string Hex(uint64_t Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%" PRIX64, Value);
  return Text;
}

// ---- Routine tables ----------------------------------------------------------------------

TEST(RegisterAccessTables, EachTypeHasItsRoutines) {
  // No fixture prepares this test, and the tables are writable globals whose entries other tests
  // convert in place.
  host::ResetDriverState();
  // Types 0 and 1 share a routine. Entry 2 is the one that goes by the record's own type and so
  // serves CSR, BAR and bus configuration records.
  const ADDRESS_TRANSLATE_ROUTINE Translate[] = {
      TranslateMmcfgAddress,      TranslateMmcfgAddress, TranslateSiliconAddress,
      TranslateConfigPortAddress, TranslateBarAddress,   TranslateBusConfigAddress};
  // Type 3 alone goes through the configuration ports; the other types are memory accesses once
  // translated.
  const REGISTER_ACCESS_ROUTINE Read[] = {MmioRegisterRead, MmioRegisterRead, MmioRegisterRead,
                                          PortConfigRead,   MmioRegisterRead, MmioRegisterRead};
  const REGISTER_ACCESS_ROUTINE Write[] = {MmioRegisterWrite, MmioRegisterWrite, MmioRegisterWrite,
                                           PortConfigWrite,   MmioRegisterWrite, MmioRegisterWrite};
  // Typed here from the tables' own layout, a row per type: a new address type needs its
  // row in each.
  static_assert(sizeof(Translate) / sizeof(Translate[0]) == AddressTypeMaximum &&
                    sizeof(Read) / sizeof(Read[0]) == AddressTypeMaximum &&
                    sizeof(Write) / sizeof(Write[0]) == AddressTypeMaximum,
                "the test's tables hold a routine per address type");
  for (int Type = 0; Type < AddressTypeMaximum; Type++) {
    SCOPED_TRACE(Type);
    EXPECT_FUNCTION_EQ(mAddressTranslateTable[Type], Translate[Type]);
    EXPECT_FUNCTION_EQ(mRegisterReadTable[Type], Read[Type]);
    EXPECT_FUNCTION_EQ(mRegisterWriteTable[Type], Write[Type]);
  }
}

class AccessTablesConversion : public EngineBench {};

TEST_F(AccessTablesConversion, ConvertsEveryEntryOnceInTableAndIndexOrder) {
  ADDRESS_TRANSLATE_ROUTINE Translate[AddressTypeMaximum];
  REGISTER_ACCESS_ROUTINE Read[AddressTypeMaximum];
  REGISTER_ACCESS_ROUTINE Write[AddressTypeMaximum];
  // The notify overwrites the tables in place, so the old entries are saved first to compute the
  // expected new ones.
  std::memcpy(Translate, mAddressTranslateTable, sizeof(Translate));
  std::memcpy(Read, mRegisterReadTable, sizeof(Read));
  std::memcpy(Write, mRegisterWriteTable, sizeof(Write));

  AccessTablesAddressNotify(nullptr, nullptr);

  std::vector<void **> Expected;
  for (auto *Table : {(void **)mAddressTranslateTable, (void **)mRegisterReadTable,
                      (void **)mRegisterWriteTable}) {
    for (int Index = 0; Index < AddressTypeMaximum; Index++) {
      // The address of the slot, not its content: a conversion is given the place where the
      // pointer is stored, so it can rewrite it.
      Expected.push_back(&Table[Index]);
    }
  }
  // Three tables with six entries each. The number is typed out, so a new address type has to be
  // added here too.
  ASSERT_EQ(Calls().Conversions.size(), 18u);
  for (size_t Index = 0; Index < 3 * AddressTypeMaximum; Index++) {
    EXPECT_EQ(Calls().Conversions[Index].first, 0u) << Index;
    EXPECT_EQ(Calls().Conversions[Index].second, Expected[Index]) << Index;
  }
  for (int Index = 0; Index < AddressTypeMaximum; Index++) {
    // Exactly one offset has been added. An entry converted twice would be off by twice
    // kVirtualOffset, one left out would still hold the old address.
    EXPECT_HEX_EQ((uintptr_t)mAddressTranslateTable[Index],
                  (uintptr_t)Translate[Index] + bench::kVirtualOffset);
    EXPECT_HEX_EQ((uintptr_t)mRegisterReadTable[Index],
                  (uintptr_t)Read[Index] + bench::kVirtualOffset);
    EXPECT_HEX_EQ((uintptr_t)mRegisterWriteTable[Index],
                  (uintptr_t)Write[Index] + bench::kVirtualOffset);
  }
}

// ---- Types 0 and 1 -----------------------------------------------------------------------

class MmcfgTranslation : public EngineBench {};

// ReadsToken says whether the map's base is unusable, so that the base comes from PCD token 22
// instead.
struct MmcfgCase {
  uint32_t MmcfgBase;
  uint32_t Segment;
  uint32_t Address;
  uint64_t Token22;
  uint64_t Expected;
  bool ReadsToken;
};

// The first row: 0x80000000 plus segment 1 times 0x10000000 plus 0x00108010 gives 0x90108010. Base
// and segment are added in 32 bits, so 0xF0000000 with segment 1 becomes 0 and just the offset
// 0x10 remains. The fallback instead adds the offset to the token's low half in 64 bits:
// 0xF8000000 + 0x0FFFFFFF = 0x107FFFFFF.
const MmcfgCase kMmcfgCases[] = {
    {0x80000000, 1, 0x00108010, 0, 0x90108010, false},
    {0x80000000, 0x11, 0x00108010, 0, 0x90108010, false}, // only segment bits 0..3 count
    {0x80000000, 1, 0xF0108010, 0, 0x90108010, false},    // address bits 28..31 ignored
    {0x80000000, 0, 0x00000000, 0, 0x80000000, false},
    {0x10000000, 2, 0x0FFFFFFF, 0, 0x3FFFFFFF, false},
    {0xF0000000, 1, 0x00000010, 0, 0x00000010, false}, // the base wraps at 4 GiB
    {0xE0000000, 0xF, 0x0FFFFFFF, 0, 0xDFFFFFFF, false},
    // Unusable bases: the low half of token 22, no segment added.
    {0x80001000, 1, 0x00108010, 0xABCD0000E0000000ULL, 0xE0108010, true},
    {0x00000000, 1, 0x00108010, 0xABCD0000E0000000ULL, 0xE0108010, true},
    {0xFFFFFFFF, 1, 0x00108010, 0xABCD0000E0000000ULL, 0xE0108010, true},
    {0x00000001, 3, 0xF0108010, 0x00000000C0000000ULL, 0xC0108010, true},
    {0x00000000, 0, 0x0FFFFFFF, 0x00000000F8000000ULL, 0x107FFFFFFULL, true}, // 64-bit sum
};

TEST_F(MmcfgTranslation, BaseSegmentAndFallback) {
  for (const MmcfgCase &Case : kMmcfgCases) {
    SCOPED_TRACE(Hex(Case.MmcfgBase) + " segment " + Hex(Case.Segment) + " " + Hex(Case.Address));
    Put32(bench::kMmcfgBase, Case.MmcfgBase);
    Calls().Token22 = Case.Token22;
    for (uint32_t Type : {0u, 1u}) {
      // Cleared for each type, since the expectation is one read of the token per translation, or
      // none when the map's base is usable.
      Calls().PcdGet64.clear();
      Translation Result = Translate(MakeRecord(Type, Case.Address, Case.Segment));
      EXPECT_STATUS(Result.Status, EFI_SUCCESS);
      EXPECT_HEX_EQ(Result.Flat, Case.Expected) << "type " << Type;
      EXPECT_EQ(Calls().PcdGet64, Case.ReadsToken ? std::vector<UINTN>{22} : std::vector<UINTN>{});
    }
  }
}

// While boot services run, the token's value is not cached: a change between two translations
// shows in the second one. After exit the rule is another, tested further down.
TEST_F(MmcfgTranslation, TokenIsReadAfreshOnEveryCall) {
  Put32(bench::kMmcfgBase, 0);
  Calls().Token22 = 0xC0000000;
  EXPECT_HEX_EQ(Translate(MakeRecord(0, 0x100, 0)).Flat, 0xC0000100u);
  Calls().Token22 = 0xD0000000;
  EXPECT_HEX_EQ(Translate(MakeRecord(1, 0x100, 0)).Flat, 0xD0000100u);
  EXPECT_EQ(Calls().PcdGet64.size(), 2u);
}

TEST_F(MmcfgTranslation, WithoutAddressMapTheTokenServes) {
  // No map counts like an unusable base. The answer is 0xE0000000 + 0x00108010, and segment 1 is
  // not added.
  mAddressMapProtocol = nullptr;
  Calls().Token22 = 0xE0000000;
  for (uint32_t Type : {0u, 1u}) {
    Translation Result = Translate(MakeRecord(Type, 0x00108010, 1));
    EXPECT_STATUS(Result.Status, EFI_SUCCESS);
    EXPECT_HEX_EQ(Result.Flat, 0xE0108010u);
  }
}

// ---- Type 3 ------------------------------------------------------------------------------

class ConfigPortTranslation : public EngineBench {};

TEST_F(ConfigPortTranslation, AddressIsTheFlatAddress) {
  mAddressMapProtocol = nullptr; // not needed for this type
  // Neither the enable bit nor the range is checked: zero and all ones come back as they are,
  // widened to 64 bits. Bytes 4 to 7 are all ones to show that they play no part.
  for (uint32_t Address : {0x80000843u, 0x00000000u, 0xFFFFFFFFu}) {
    Translation Result = Translate(MakeRecord(3, Address, 0xFFFFFFFF));
    EXPECT_STATUS(Result.Status, EFI_SUCCESS);
    EXPECT_HEX_EQ(Result.Flat, (uint64_t)Address);
  }
  // Translating must not touch the ports; that is left to the access routines.
  EXPECT_TRUE(host::Processor().PortLog.empty());
}

// ---- Configuration-port access -----------------------------------------------------------

class PortConfigAccess : public EngineBench {};

// AddressPortValue is what must be written to port 0xCF8, DataPort is where the data then moves,
// and Bytes is the size of that second access.
struct PortCase {
  uint32_t Width;
  uint64_t Address;
  uint32_t AddressPortValue;
  uint16_t DataPort;
  unsigned Bytes;
};

// The selecting value has its low two bits cleared, and those bits pick the data port. A byte at
// 0x80000843 selects 0x80000840 and uses 0xCFC + 3 = 0xCFF. A 16-bit access keeps bit 1 alone, so
// lane 3 gives 0xCFE and lane 1 gives 0xCFC; a 32-bit access uses 0xCFC whatever the lane.
const PortCase kPortCases[] = {
    {0, 0x80000843, 0x80000840, 0xCFF, 1},
    {0, 0x80000840, 0x80000840, 0xCFC, 1},
    {0, 0x80000842, 0x80000840, 0xCFE, 1},
    {1, 0x80000843, 0x80000840, 0xCFE, 2},
    {1, 0x80000841, 0x80000840, 0xCFC, 2},
    {2, 0x80000843, 0x80000840, 0xCFC, 4},
    {3, 0x80000844, 0x80000844, 0xCFC, 4},            // 64-bit code: one 32-bit access
    {7, 0x80000844, 0x80000844, 0xCFC, 4},            // invalid codes: 32 bits
    {2, 0x00000843, 0x00000840, 0xCFC, 4},            // no enable bit of its own
    {2, 0x1234567880000850ULL, 0x80000850, 0xCFC, 4}, // low 32 bits only
};

TEST_F(PortConfigAccess, ReadWritesAddressThenReadsDataPortWithInterruptsOff) {
  auto &Cpu = host::Processor();
  // The value depends on the port, so reading the wrong one shows in the data too. Port 0xCFF
  // gives 0x11224043, of which a byte read stores 0x43.
  Cpu.PortReader = [](uint16_t Port, unsigned Bytes) -> uint32_t { return 0x11223344U + Port; };
  for (const PortCase &Case : kPortCases) {
    // Run with interrupts on and off beforehand, because the routine has to restore the earlier
    // state and not simply switch them on.
    for (bool InterruptsOn : {true, false}) {
      SCOPED_TRACE("width " + std::to_string(Case.Width) + " " + Hex(Case.Address) +
                   (InterruptsOn ? " IF=1" : " IF=0"));
      Cpu.PortLog.clear();
      Cpu.InterruptFlag = InterruptsOn;
      uint8_t Buffer[8];
      // Marks the bytes past the access width, which must still hold 0xEE afterwards.
      std::memset(Buffer, 0xEE, sizeof(Buffer));
      EXPECT_STATUS(mRegisterReadTable[3](Case.Width, Case.Address, Buffer), EFI_SUCCESS);
      ASSERT_EQ(Cpu.PortLog.size(), 2u);
      const host::PortAccess &Select = Cpu.PortLog[0];
      // The order matters: the data port shows whichever register was last selected through 0xCF8.
      EXPECT_TRUE(Select.Write);
      EXPECT_HEX_EQ(Select.Port, 0xCF8);
      EXPECT_EQ(Select.Bytes, 4u);
      EXPECT_HEX_EQ(Select.Value, Case.AddressPortValue);
      // Interrupts are off during both accesses. A handler that ran between them and selected
      // another register would redirect the second one.
      EXPECT_FALSE(Select.InterruptsEnabled);
      const host::PortAccess &Data = Cpu.PortLog[1];
      EXPECT_FALSE(Data.Write);
      EXPECT_HEX_EQ(Data.Port, Case.DataPort);
      EXPECT_EQ(Data.Bytes, Case.Bytes);
      EXPECT_FALSE(Data.InterruptsEnabled);
      EXPECT_EQ(Cpu.InterruptFlag, InterruptsOn);

      uint32_t Expected = 0x11223344U + Case.DataPort;
      for (unsigned Index = 0; Index < 8; Index++) {
        uint8_t Want = Index < Case.Bytes ? (uint8_t)(Expected >> (8 * Index)) : 0xEE;
        EXPECT_EQ(Buffer[Index], Want) << "buffer byte " << Index;
      }
    }
  }
}

TEST_F(PortConfigAccess, WriteWritesAddressThenDataPortWithInterruptsOff) {
  auto &Cpu = host::Processor();
  for (const PortCase &Case : kPortCases) {
    for (bool InterruptsOn : {true, false}) {
      SCOPED_TRACE("width " + std::to_string(Case.Width) + " " + Hex(Case.Address) +
                   (InterruptsOn ? " IF=1" : " IF=0"));
      Cpu.PortLog.clear();
      Cpu.InterruptFlag = InterruptsOn;
      // Every byte differs, so a wrong byte or order shows. For width code 3 just the low half,
      // 0x44332211, goes out.
      uint64_t Value = 0x8877665544332211ULL;
      EXPECT_STATUS(mRegisterWriteTable[3](Case.Width, Case.Address, &Value), EFI_SUCCESS);
      ASSERT_EQ(Cpu.PortLog.size(), 2u);
      EXPECT_TRUE(Cpu.PortLog[0].Write);
      EXPECT_HEX_EQ(Cpu.PortLog[0].Port, 0xCF8);
      EXPECT_EQ(Cpu.PortLog[0].Bytes, 4u);
      EXPECT_HEX_EQ(Cpu.PortLog[0].Value, Case.AddressPortValue);
      EXPECT_FALSE(Cpu.PortLog[0].InterruptsEnabled);
      EXPECT_TRUE(Cpu.PortLog[1].Write);
      EXPECT_HEX_EQ(Cpu.PortLog[1].Port, Case.DataPort);
      EXPECT_EQ(Cpu.PortLog[1].Bytes, Case.Bytes);
      // Four bytes are treated apart because shifting a 32-bit value by 32 is undefined. Two bytes
      // give the mask 0xFFFF and the expected value 0x2211.
      uint32_t Mask = Case.Bytes == 4 ? 0xFFFFFFFFU : (1U << (8 * Case.Bytes)) - 1;
      EXPECT_HEX_EQ(Cpu.PortLog[1].Value, 0x44332211U & Mask);
      EXPECT_FALSE(Cpu.PortLog[1].InterruptsEnabled);
      EXPECT_EQ(Cpu.InterruptFlag, InterruptsOn);
    }
  }
}

// ---- Memory access -----------------------------------------------------------------------

class MmioAccess : public EngineBench {
protected:
  static constexpr uint64_t kRegister = 0xFED01000;
};

struct WidthCase {
  uint32_t Width;
  unsigned Bytes;
};

// From 3 upwards the codes mean one 8-byte access, even 0xFFFFFFFF. The configuration ports differ
// here: they use 4 bytes for such codes.
const WidthCase kWidthCases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 8}, {0xFFFFFFFF, 8}};

TEST_F(MmioAccess, ReadIsOneLoadOfTheWidth) {
  auto &Cpu = host::Processor();
  Cpu.MapDevice(kRegister, 0x1000);
  Cpu.Poke32(kRegister, 0x44332211);
  Cpu.Poke32(kRegister + 4, 0x88776655);
  for (const WidthCase &Case : kWidthCases) {
    // Type 3 is left out, since its entries go to the ports.
    for (uint32_t Type : {0u, 1u, 2u, 4u, 5u}) {
      SCOPED_TRACE("width " + std::to_string(Case.Width) + " type " + std::to_string(Type));
      Cpu.MmioLog.clear();
      // An odd buffer address: the routine must not assume the caller's alignment.
      uint8_t Storage[10];
      // Byte 0 stands in front of the buffer handed over and must keep 0xEE; the bytes past the
      // width must as well.
      std::memset(Storage, 0xEE, sizeof(Storage));
      EXPECT_STATUS(mRegisterReadTable[Type](Case.Width, kRegister, Storage + 1), EFI_SUCCESS);
      // Exactly one load. Reading a device register can have side effects, so splitting or
      // repeating the access could change what the device does.
      ASSERT_EQ(Cpu.MmioLog.size(), 1u);
      EXPECT_FALSE(Cpu.MmioLog[0].Write);
      EXPECT_HEX_EQ(Cpu.MmioLog[0].Address, kRegister);
      EXPECT_EQ(Cpu.MmioLog[0].Bytes, Case.Bytes);
      EXPECT_EQ(Storage[0], 0xEE);
      for (unsigned Index = 0; Index < 8; Index++) {
        uint8_t Want = Index < Case.Bytes ? (uint8_t)(0x11 * (Index + 1)) : 0xEE;
        EXPECT_EQ(Storage[1 + Index], Want) << "byte " << Index;
      }
    }
  }
  EXPECT_TRUE(Cpu.MmioFaults.empty());
}

TEST_F(MmioAccess, WriteIsOneStoreOfTheWidth) {
  auto &Cpu = host::Processor();
  Cpu.MapDevice(kRegister, 0x1000);
  for (const WidthCase &Case : kWidthCases) {
    for (uint32_t Type : {0u, 1u, 2u, 4u, 5u}) {
      SCOPED_TRACE("width " + std::to_string(Case.Width) + " type " + std::to_string(Type));
      // Filled again in every pass, as the previous store is still there; the bytes outside the
      // width must keep 0xA5.
      Cpu.Poke32(kRegister, 0xA5A5A5A5);
      Cpu.Poke32(kRegister + 4, 0xA5A5A5A5);
      Cpu.MmioLog.clear();
      uint8_t Storage[9] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
      EXPECT_STATUS(mRegisterWriteTable[Type](Case.Width, kRegister, Storage + 1), EFI_SUCCESS);
      ASSERT_EQ(Cpu.MmioLog.size(), 1u); // no read-modify-write, no split
      EXPECT_TRUE(Cpu.MmioLog[0].Write);
      EXPECT_HEX_EQ(Cpu.MmioLog[0].Address, kRegister);
      EXPECT_EQ(Cpu.MmioLog[0].Bytes, Case.Bytes);
      uint64_t Written = Cpu.Peek32(kRegister) | (uint64_t)Cpu.Peek32(kRegister + 4) << 32;
      uint64_t Expected = 0xA5A5A5A5A5A5A5A5ULL;
      // Puts the stored bytes into the background, lowest first. A 2-byte store should leave
      // 0xA5A5A5A5A5A52211.
      for (unsigned Index = 0; Index < Case.Bytes; Index++) {
        Expected &= ~(0xFFULL << (8 * Index));
        Expected |= (uint64_t)(0x11 * (Index + 1)) << (8 * Index);
      }
      EXPECT_HEX_EQ(Written, Expected);
    }
  }
}

// ---- Type 4 ------------------------------------------------------------------------------

class BarTranslation : public EngineBench {
protected:
  void SetUp() override {
    EngineBench::SetUp();
    // Every entry distinct, so a wrong index gives a wrong address.
    for (uint32_t Socket = 0; Socket < 4; Socket++) {
      for (uint32_t Index = 0; Index < 11; Index++) {
        // Entry number times 0x100 above 0x0BAD0000: socket 1, BAR 3 is entry 14 and holds
        // 0x0BAD0E00.
        SetBar(Socket, Index, 0x0BAD0000 + ((Socket * 11 + Index) << 8));
      }
    }
  }
  void SetBar(uint32_t Socket, uint32_t Index, uint32_t Base) {
    // The map keeps 4-byte bases, 11 for each socket, with a socket's bases next to each other.
    Put32(bench::kBarBase + 4 * (Socket * 11 + Index), Base);
  }
};

struct BarCase {
  uint8_t Socket;
  uint8_t BarIndex;
  uint8_t Flags;
  uint32_t Base;
  uint32_t Address;
  uint64_t Expected;
};

// Packs bytes 4 to 6 of the record: socket, BAR index, then flags. Byte 7 stays zero.
REGISTER_ADDRESS BarRecord(uint8_t Socket, uint8_t BarIndex, uint8_t Flags, uint32_t Address) {
  return MakeRecord(4, Address, Socket | (uint32_t)BarIndex << 8 | (uint32_t)Flags << 16);
}

// Bit 0 of the flags asks for the high dword. In the second row 0xC1000000 + 0x10 + 4 gives
// 0xC1000014. Base and offset are added in 32 bits, and the 4 comes afterwards in 64 bits, which
// is why 0xFFFFFFFC gives 0x100000000 and not 0.
const BarCase kBarCases[] = {
    {0, 0, 0, 0xC0000000, 0x00000100, 0xC0000100},
    {1, 3, 1, 0xC1000000, 0x00000010, 0xC1000014},
    {2, 10, 0, 0xD2000000, 0x00000020, 0xD2000020},       // interface offset 552
    {2, 10, 1, 0xFFFFF000, 0x00002000, 0x00001004},       // the sum wraps, +4 does not
    {3, 5, 1, 0xFFFFFFFC, 0x00000000, 0x100000000ULL},    // +4 past 4 GiB
    {3, 10, 0xFE, 0x00001000, 0x00000008, 0x00001008},    // other flag bits ignored
    {0, 9, 0xFF, 0x00001000, 0xFFFFFFFF, 0x00000FFF + 4}, // wraps, then +4
};

TEST_F(BarTranslation, BasePlusOffsetPlusHighDword) {
  for (const BarCase &Case : kBarCases) {
    SCOPED_TRACE("socket " + std::to_string(Case.Socket) + " BAR " + std::to_string(Case.BarIndex));
    SetBar(Case.Socket, Case.BarIndex, Case.Base);
    for (uint32_t Entry : {2u, 4u}) { // by type, and through the silicon entry
      // Built anew for each entry, so nothing one routine might change in the record reaches the
      // other. Entry 2 finds type 4 in the record and must give the same answer.
      REGISTER_ADDRESS Record = BarRecord(Case.Socket, Case.BarIndex, Case.Flags, Case.Address);
      uint64_t Flat = kUntouched;
      EXPECT_STATUS(mAddressTranslateTable[Entry](&Record, &Flat), EFI_SUCCESS);
      EXPECT_HEX_EQ(Flat, Case.Expected) << "table entry " << Entry;
    }
  }
}

TEST_F(BarTranslation, OutsideTheArraysGivesZeroAndInvalidParameter) {
  // Valid sockets are 0 to 3 and valid BARs 0 to 10. Index 11 on socket 0 must be refused although
  // it would still fall inside the whole array, on socket 1's BAR 0.
  const uint8_t Cases[][2] = {{4, 0}, {255, 0}, {0, 11}, {3, 255}, {128, 200}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE("socket " + std::to_string(Case[0]) + " BAR " + std::to_string(Case[1]));
    // The high-dword flag and the offset 0x10 are set on purpose: the result on failure must be
    // plain 0, with nothing added to it.
    Translation Result = Translate(BarRecord(Case[0], Case[1], 1, 0x10));
    EXPECT_STATUS(Result.Status, EFI_INVALID_PARAMETER);
    EXPECT_HEX_EQ(Result.Flat, 0u);
  }
}

TEST_F(BarTranslation, WithoutAddressMapGivesZeroAndUnsupported) {
  // Types 0 and 1 can fall back on the PCD token when the map is missing; a BAR has no other
  // source, so it answers EFI_UNSUPPORTED.
  mAddressMapProtocol = nullptr;
  Translation Result = Translate(BarRecord(0, 0, 0, 0x10));
  EXPECT_STATUS(Result.Status, EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Result.Flat, 0u);
}

// ---- Type 5 ------------------------------------------------------------------------------

class BusConfigTranslation : public EngineBench {
protected:
  void SetUp() override {
    // First the bench's own set-up, which prepares the map that the lines below write to.
    EngineBench::SetUp();
    // Socket 1 is the one under test; the others hold values that would show.
    for (uint32_t Socket = 0; Socket < 4; Socket++) {
      Put64(bench::kSegmentMmcfgBase + 8 * Socket, 0x0000000070000000ULL);
      Put8(bench::kUncoreBus + Socket, 0x11);
      Put8(bench::kSocketBusBase + Socket, 0x22);
      for (uint32_t Slot = 0; Slot < 14; Slot++) {
        Put8(bench::kBusNumber + 14 * Socket + Slot, 0x33);
      }
    }
    Put64(bench::kSegmentMmcfgBase + 8, 0xABCD000090000000ULL); // upper half ignored
    // The highest bus number, so the selector for the bus after it has to wrap to 0.
    Put8(bench::kUncoreBus + 1, 0xFF);
    Put8(bench::kSocketBusBase + 1, 0x80);
    for (uint32_t Slot = 0; Slot < 14; Slot++) {
      // A different bus in each of socket 1's 14 slots, 0x40 to 0x4D, so the slot that was used
      // can be read off the result.
      Put8(bench::kBusNumber + 14 + Slot, (uint8_t)(0x40 + Slot));
    }
  }
};

// Composes bytes 4 to 7: socket from bit 0, selector from bit 7, device from bit 15, function from
// bit 23, and the high-dword request in bit 31. The arguments are not masked, so a value too large
// for its field would run into the next one.
REGISTER_ADDRESS BusRecord(uint32_t Socket, uint32_t Selector, uint32_t Device, uint32_t Function,
                           bool HighDword, uint32_t Address) {
  return MakeRecord(5, Address,
                    Socket | Selector << 7 | Device << 15 | Function << 23 |
                        (HighDword ? 0x80000000U : 0));
}

struct BusCase {
  uint32_t Socket;
  uint32_t Selector;
  uint32_t Device;
  uint32_t Function;
  bool HighDword;
  uint32_t Address;
  uint64_t Expected;
};

// Selectors 0 to 13 name a bus slot, 30 the uncore bus and 31 the one after it; others are added
// to the socket's bus base and cut to 8 bits. First row: 0x90000000 with bus 0xFF at bit 20,
// device 3 at bit 15, function 2 at bit 12 and offset 0x40 gives 0x9FF1A040. Offset 0x2040 shares
// bit 13 with function 2, so OR leaves the result unchanged where adding would not.
const BusCase kBusCases[] = {
    {1, 30, 3, 2, false, 0x40, 0x9FF1A040},  // uncore bus 0xFF
    {1, 31, 3, 2, false, 0x40, 0x9001A040},  // the bus after it wraps to 0
    {1, 0, 3, 2, false, 0x40, 0x9401A040},   // bus slot 0
    {1, 8, 3, 2, false, 0x40, 0x9481A040},   // bus slot 8
    {1, 13, 3, 2, false, 0x40, 0x94D1A040},  // bus slot 13
    {1, 14, 3, 2, false, 0x40, 0x98E1A040},  // socket base 0x80 + 14
    {1, 20, 3, 2, false, 0x40, 0x9941A040},  // 0x80 + 20 = 0x94
    {1, 29, 3, 2, false, 0x40, 0x99D1A040},  // 0x80 + 29
    {1, 32, 3, 2, false, 0x40, 0x9A01A040},  // 0x80 + 32
    {1, 255, 3, 2, false, 0x40, 0x97F1A040}, // 0x80 + 255 wraps to 0x7F
    {1, 0, 3, 2, true, 0x40, 0x9401A044},    // high dword
    {1, 0, 3, 2, false, 0x2040, 0x9401A040}, // combined by OR, not added
    {1, 0, 0x20, 0, false, 0, 0x94100000},   // device not masked: reaches the bus bits
    {1, 0, 0, 8, false, 0, 0x94008000},      // function not masked: reaches the device bits
};

TEST_F(BusConfigTranslation, BusBySelectorComposedWithSegmentBase) {
  for (const BusCase &Case : kBusCases) {
    SCOPED_TRACE("selector " + std::to_string(Case.Selector) + " device " +
                 std::to_string(Case.Device) + " function " + std::to_string(Case.Function) +
                 " address " + Hex(Case.Address));
    for (uint32_t Entry : {2u, 5u}) {
      REGISTER_ADDRESS Record = BusRecord(Case.Socket, Case.Selector, Case.Device, Case.Function,
                                          Case.HighDword, Case.Address);
      uint64_t Flat = kUntouched;
      EXPECT_STATUS(mAddressTranslateTable[Entry](&Record, &Flat), EFI_SUCCESS);
      EXPECT_HEX_EQ(Flat, Case.Expected) << "table entry " << Entry;
    }
  }
}

TEST_F(BusConfigTranslation, HighDwordStepIsNotWrapped) {
  // This is socket 2's base. With bus 0x11 and offset 0xFFFFC the parts combine to 0xFFFFFFFC, and
  // the high-dword step of 4 then carries past 4 GiB.
  Put64(bench::kSegmentMmcfgBase + 16, 0xFFF00000);
  Translation Result = Translate(BusRecord(2, 30, 0, 0, true, 0xFFFFC));
  EXPECT_STATUS(Result.Status, EFI_SUCCESS);
  // Uncore bus 0x11 of socket 2 sets bits already set in the base.
  EXPECT_HEX_EQ(Result.Flat, 0x100000000ULL);
}

TEST_F(BusConfigTranslation, OutsideTheArraysGivesZeroAndInvalidParameter) {
  // The map describes sockets 0 to 3. The socket field has 7 bits, so 127 is the largest number a
  // record can carry.
  for (uint32_t Socket : {4u, 5u, 127u}) {
    SCOPED_TRACE(Socket);
    Translation Result = Translate(BusRecord(Socket, 0, 0, 0, false, 0));
    EXPECT_STATUS(Result.Status, EFI_INVALID_PARAMETER);
    EXPECT_HEX_EQ(Result.Flat, 0u);
  }
}

TEST_F(BusConfigTranslation, WithoutAddressMapGivesZeroAndUnsupported) {
  mAddressMapProtocol = nullptr;
  Translation Result = Translate(BusRecord(1, 0, 0, 0, false, 0));
  EXPECT_STATUS(Result.Status, EFI_UNSUPPORTED);
  EXPECT_HEX_EQ(Result.Flat, 0u);
}

// ---- Entry 2 -----------------------------------------------------------------------------

class SiliconTranslation : public EngineBench {};

TEST_F(SiliconTranslation, GoesByTheRecordsOwnType) {
  // Entry 12 is 1 * 11 + 1.
  Put32(bench::kBarBase + 4 * 12, 0xC0000000); // socket 1, BAR 1
  Put64(bench::kSegmentMmcfgBase, 0x80000000);
  // Bits 8..31 of the attributes do not change the type.
  REGISTER_ADDRESS Bar = BarRecord(1, 1, 0, 0x24);
  // These bits include the access width, which has no say in the translation.
  Bar.Attributes |= 0xFFFFF300;
  uint64_t Flat = kUntouched;
  EXPECT_STATUS(mAddressTranslateTable[2](&Bar, &Flat), EFI_SUCCESS);
  EXPECT_HEX_EQ(Flat, 0xC0000024u);

  REGISTER_ADDRESS Bus = BusRecord(0, 20, 1, 1, false, 0x10);
  Flat = kUntouched;
  EXPECT_STATUS(mAddressTranslateTable[2](&Bus, &Flat), EFI_SUCCESS);
  // Selector 20 is added to socket 0's bus base, which this test leaves alone and which must be 0
  // for bus 20 to come out.
  EXPECT_HEX_EQ(Flat, 0x80000000U | 20U << 20 | 1U << 15 | 1U << 12 | 0x10);
}

TEST_F(SiliconTranslation, CsrRecordsGoToTheCsrCore) {
  // Whatever the CSR core answers, entry 2 answers the same, record and all.
  REGISTER_ADDRESS Csr = MakeRecord(2, 0x01020010, 0x00000100);
  // Each call gets its own copy, as the core may change the record. Comparing the copies
  // afterwards shows that both paths left it in the same state.
  REGISTER_ADDRESS Direct = Csr;
  uint64_t ViaEntry = kUntouched;
  uint64_t ViaCore = kUntouched;
  EFI_STATUS EntryStatus = mAddressTranslateTable[2](&Csr, &ViaEntry);
  EFI_STATUS CoreStatus = TranslateCsrAddress(&Direct, &ViaCore);
  EXPECT_STATUS(EntryStatus, CoreStatus);
  EXPECT_HEX_EQ(ViaEntry, ViaCore);
  EXPECT_EQ(std::memcmp(&Csr, &Direct, sizeof(Csr)), 0);
}

TEST_F(SiliconTranslation, OtherTypesAreLeftAlone) {
  // With a usable base in the map, a type 0 or 1 record passed on by mistake would be translated
  // and show up.
  Put32(bench::kMmcfgBase, 0x80000000);
  for (uint32_t Type : {0u, 1u, 3u, 6u, 255u}) {
    SCOPED_TRACE(Type);
    REGISTER_ADDRESS Record = MakeRecord(Type, 0x100, 0);
    REGISTER_ADDRESS Before = Record;
    uint64_t Flat = kUntouched;
    EXPECT_STATUS(mAddressTranslateTable[2](&Record, &Flat), EFI_UNSUPPORTED);
    // Unlike a BAR or socket out of range, which sets the result to 0, a type that entry 2 does
    // not handle leaves the output as it was.
    EXPECT_HEX_EQ(Flat, kUntouched);
    EXPECT_EQ(std::memcmp(&Record, &Before, sizeof(Record)), 0);
  }
  EXPECT_TRUE(Calls().PcdGet64.empty());
}

// ---- After ExitBootServices --------------------------------------------------------------

EFI_STATUS EFIAPI NothingLocated(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// From EndBootServices on no boot-time service may be touched.
class EngineAfterExitBootServices : public EngineBench {};

TEST_F(EngineAfterExitBootServices, TokenFallbackUsesTheCopyTakenAtExit) {
  // A zero base makes the translations depend on the token, which is what the copy replaces.
  Put32(bench::kMmcfgBase, 0);
  Calls().Token22 = 0xFFFF0000E0000000ULL;
  Translation Before = Translate(MakeRecord(0, 0x00108010, 1));
  // Drops the read made by the translation above, so the list checked next holds the notify's own
  // read.
  Calls().PcdGet64.clear();

  EndBootServices();
  EXPECT_EQ(Calls().PcdGet64, std::vector<UINTN>{22}); // read once, by the notify
  Calls().Token22 = 0xD0000000;                        // a later change is not seen
  for (uint32_t Type : {0u, 1u}) {
    Translation After = Translate(MakeRecord(Type, 0x00108010, 1));
    EXPECT_STATUS(After.Status, Before.Status);
    EXPECT_HEX_EQ(After.Flat, Before.Flat);
    // 0xE0000000 + 0x00108010. The token's upper half, 0xFFFF0000, was dropped.
    EXPECT_HEX_EQ(After.Flat, 0xE0108010u);
  }
  // Without a map the copy is used in the same way, and still no PCD read is needed.
  mAddressMapProtocol = nullptr;
  EXPECT_HEX_EQ(Translate(MakeRecord(1, 0x10, 0)).Flat, 0xE0000010u);
  EXPECT_TRUE(Calls().AllocateSizes.empty());
}

TEST_F(EngineAfterExitBootServices, NotifyRunsItsWorkOnce) {
  // Called directly, twice. The second call must find the work done: one token read and one CPUID
  // in total.
  EngineExitBootServicesNotify(nullptr, nullptr);
  EngineExitBootServicesNotify(nullptr, nullptr);
  EXPECT_EQ(Calls().PcdGet64, std::vector<UINTN>{22});
  EXPECT_EQ(host::Processor().CpuidCount, 1u);
}

TEST_F(EngineAfterExitBootServices, WithoutPcdProtocolTheCopyIsZero) {
  mPcdProtocol = nullptr;
  // Clearing the cached pointer is not enough, because the notify looks the protocol up again;
  // that search has to fail as well.
  BootServices.LocateProtocol = NothingLocated;
  EngineExitBootServicesNotify(nullptr, nullptr);
  Put32(bench::kMmcfgBase, 0);
  // The base is then 0, so the offset comes back alone; segment 1 is not added on this path.
  EXPECT_HEX_EQ(Translate(MakeRecord(0, 0x00108010, 1)).Flat, 0x00108010u);
}

// The notify asks GetPcdProtocol, so a PCD protocol installed after start-up is found
// there and its token 22 is the copy kept for the run time.
PCD_PROTOCOL *LatePcd;
// Answers for the PCD protocol and reports anything else as not found. A plain service function
// has no context argument, so the interface to return comes from LatePcd, which has to be set
// before the search.
EFI_STATUS EFIAPI LocateOnlyThePcd(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (host::SameGuid(*Protocol, gPcdProtocolGuid)) {
    *Interface = LatePcd;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

TEST_F(EngineAfterExitBootServices, APcdProtocolInstalledAfterStartUpGivesTheCopy) {
  mPcdProtocol = nullptr; // none at start-up
  LatePcd = &Pcd;
  BootServices.LocateProtocol = LocateOnlyThePcd;
  Calls().Token22 = 0xE0000000;
  EndBootServices();
  // The protocol found late is kept in the global, and its token was read once for the copy.
  EXPECT_EQ(mPcdProtocol, &Pcd);
  EXPECT_EQ(Calls().PcdGet64, std::vector<UINTN>{22});
  EXPECT_HEX_EQ(mEngine.MmcfgBaseToken, 0xE0000000u);
  Put32(bench::kMmcfgBase, 0);
  EXPECT_HEX_EQ(Translate(MakeRecord(0, 0x00108010, 1)).Flat, 0xE0108010u);
}

TEST_F(EngineAfterExitBootServices, EveryTypeAnswersAsBefore) {
  // Gives the records below bases of their own. Entry 3 * 11 + 7 is socket 3, BAR 7; uncore bus
  // 0x7E is on socket 2, where selector 31 then uses 0x7F.
  Put32(bench::kMmcfgBase, 0x80000000);
  Put32(bench::kBarBase + 4 * (3 * 11 + 7), 0xC3000000);
  Put64(bench::kSegmentMmcfgBase + 16, 0xA0000000);
  Put8(bench::kUncoreBus + 2, 0x7E);
  // The last record names socket 4, which does not exist, so the failure and its zero result are
  // compared across the exit too.
  const REGISTER_ADDRESS Records[] = {
      MakeRecord(0, 0x00108010, 2),        MakeRecord(1, 0x00208020, 3),
      MakeRecord(3, 0x80000844, 0),        BarRecord(3, 7, 1, 0x40),
      BusRecord(2, 31, 4, 1, false, 0x18), BarRecord(4, 0, 0, 0)};
  std::vector<Translation> Before;
  for (const REGISTER_ADDRESS &Record : Records) {
    Before.push_back(Translate(Record));
  }
  EndBootServices();
  for (size_t Index = 0; Index < std::size(Records); Index++) {
    Translation After = Translate(Records[Index]);
    EXPECT_STATUS(After.Status, Before[Index].Status) << Index;
    EXPECT_HEX_EQ(After.Flat, Before[Index].Flat) << Index;
  }
}

// ---- On the firmware model: across ExitBootServices and SetVirtualAddressMap -------------

struct EngineAnswers {
  std::vector<Translation> Translations;
  std::vector<REGISTER_ADDRESS> Records; // as the translations left them
  std::vector<int> Identification;
};

// A record of every type, CSR records of several handler families among them (the
// indexed one goes through the register index tables), and the identification queries
// the box handlers ask.
std::vector<REGISTER_ADDRESS> ScenarioRecords() {
  // Composes a CSR word: box from bit 24, block from bit 20, the indexed flag in bit 19, the
  // 32-bit width code from bit 16 and the offset below. The instance comes before the socket in
  // the arguments, in the order of bytes 4 and 5.
  auto Csr = [](uint32_t Box, uint32_t Block, uint32_t Offset, uint8_t Instance, uint8_t Socket,
                bool Indexed = false) {
    uint32_t Word = Box << 24 | Block << 20 | 2U << 16 | (Indexed ? 1U << 19 : 0) | Offset;
    return MakeRecord(2, Word, Instance | (uint32_t)Socket << 8);
  };
  // The first record must stay first: the transition test compares its flat address with fixed
  // values.
  return {
      MakeRecord(0, 0x00108010, 0),
      MakeRecord(1, 0x00208020, 0),
      MakeRecord(0, 0x00308030, 1),
      MakeRecord(3, 0x80000844, 0),
      BarRecord(1, 3, 1, 0x40),
      BarRecord(0, 10, 0, 0x1000),
      BusRecord(1, 30, 4, 1, false, 0x18),
      BusRecord(0, 20, 2, 0, true, 0x100),
      Csr(0, 0, 0x80, 1, 0),
      Csr(3, 1, 0x40, 0, 1),
      Csr(7, 0, 0x200, 1, 0),
      Csr(13, 0, 0x10, 0, 1),
      Csr(17, 0, 0, 0, 0, true),
      Csr(19, 0, 0x44, 0, 1),
      Csr(20, 0, 0x20, 2, 0),
      Csr(23, 1, 0x30, 0, 1),
      Csr(2, 0, 0x1234, 0, 0),
      Csr(56, 7, 0, 0, 0), // an empty slot
  };
}

EngineAnswers AskEngine(const std::vector<REGISTER_ADDRESS> &Records) {
  EngineAnswers Answers;
  // Copies each record, so the caller's list stays as it was and can be asked again; the copy is
  // stored as the routine left it.
  for (REGISTER_ADDRESS Record : Records) {
    uint64_t Flat = kUntouched;
    EFI_STATUS Status = mAddressTranslateTable[Record.Attributes & 0xFF](&Record, &Flat);
    Answers.Translations.push_back({Status, Flat});
    Answers.Records.push_back(Record);
  }
  // The order is that of the expected list in the transition test, so a new query needs its place
  // in both.
  Answers.Identification = {IsCpuTypeAndRevision(6, 0x5F),
                            IsCpuTypeAndRevision(6, 0x51),
                            IsCpuTypeAndRevision(6, CPU_REVISION_ANY),
                            IsCpuTypeAndRevision(11, CPU_REVISION_ANY),
                            GetSocketDieCategory(0),
                            GetSocketDieCategory(1),
                            GetSocketDieSubcategory(1),
                            GetSocketDieSubcategory(2),
                            GetSocketInstanceId(1, 5)};
  return Answers;
}

// The two flags are independent. One picks where the MMCFG base comes from, the other whether the
// engine has already been asked something before boot services end.
struct TransitionCase {
  const char *Name;
  bool MapHasMmcfgBase; // without it, types 0 and 1 use token 22
  bool AskBeforeExit;   // the record is determined at boot time, or only afterwards
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const TransitionCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class EngineAcrossTransition : public ::testing::TestWithParam<TransitionCase> {
protected:
  // Maps every runtime allocation a second time at an address the host picks and hands
  // that map to SetVirtualAddressMap: converted pointers then really lead elsewhere,
  // while the boot-time addresses stay where they were.
  static EFI_STATUS SetVirtualAddressMapToAliases(host::FirmwareModel &Fw) {
    std::vector<EFI_MEMORY_DESCRIPTOR> Map;
    for (auto &[Address, A] : Fw.Allocations) {
      // Just the runtime allocations get an alias, since boot-time memory is not there any more
      // after the exit.
      if (A.Type != EfiRuntimeServicesCode && A.Type != EfiRuntimeServicesData) {
        continue;
      }
      size_t Length = A.MapLength - 0x1000; // without the guard page
      // A shared mapping of the same memory file: both addresses show the same bytes, and a write
      // through either is seen through the other.
      void *Alias = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_SHARED, A.MemFd, 0);
      if (Alias == MAP_FAILED) {
        return EFI_OUT_OF_RESOURCES;
      }
      Fw.Aliases.push_back({Alias, Length});
      EFI_MEMORY_DESCRIPTOR D{};
      D.Type = A.Type;
      // The old address goes in as the physical start and the alias as the virtual one, so a
      // pointer into the allocation moves by the difference between them.
      D.PhysicalStart = (uint64_t)A.MapBase;
      D.VirtualStart = (uint64_t)Alias;
      D.NumberOfPages = Length / EFI_PAGE_SIZE;
      // The runtime attribute marks the range as one that takes part in the virtual address map.
      D.Attribute = EFI_MEMORY_RUNTIME | 0xF;
      Map.push_back(D);
    }
    return Fw.RuntimeServices()->SetVirtualAddressMap(Map.size() * sizeof(EFI_MEMORY_DESCRIPTOR),
                                                      sizeof(EFI_MEMORY_DESCRIPTOR), 1, Map.data());
  }
  static void PrepareBoard(host::FirmwareModel &Fw, const TransitionCase &Case) {
    if (!Case.MapHasMmcfgBase) {
      auto *Map = (ADDRESS_MAP_DATA *)((uint8_t *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
      // Zero is an unusable base, so types 0 and 1 turn to the PCD token. It has to be set before
      // the driver loads, so that start-up already sees this board.
      Map->MmcfgBase = 0;
    }
  }
};

TEST_P(EngineAcrossTransition, AnswersAsAtBootTimeWithBootMemoryGone) {
  const TransitionCase &Case = GetParam();
  const std::vector<REGISTER_ADDRESS> Records = ScenarioRecords();

  // The answers of a fresh load of the same board at boot time.
  EngineAnswers Expected;
  {
    // The block ends this model before the second one is built. Both loads use the same driver
    // globals, so the two must not be alive together.
    host::FirmwareModel Reference;
    PrepareBoard(Reference, Case);
    ASSERT_STATUS(Reference.LoadDriver().EntryStatus, EFI_SUCCESS);
    Expected = AskEngine(Records);
  }
  // The sample board: type 6 stepping 5 on die category 3, so revision 0x51.
  EXPECT_EQ(Expected.Identification, (std::vector<int>{1, 1, 1, 0, 3, 1, 1, 255, 5}));
  EXPECT_HEX_EQ(Expected.Translations[0].Flat,
                Case.MapHasMmcfgBase ? 0x80108010ULL : 0xE0108010ULL);

  host::FirmwareModel Fw;
  PrepareBoard(Fw, Case);
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  const host::ModelEvent *Event = Fw.FindEvent(mEngineExitBootServicesEvent);
  // Fatal, because the checks that follow read through the pointer.
  ASSERT_NE(Event, nullptr) << "start-up creates the engine's exit-boot-services event";
  EXPECT_EQ(Event->Type, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EXPECT_EQ(Event->Tpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_FUNCTION_EQ(Event->Notify, EngineExitBootServicesNotify);
  const host::ModelEvent *Tables = Fw.FindEvent(mAccessTablesEvent);
  ASSERT_NE(Tables, nullptr);
  EXPECT_EQ(Event->Serial, Tables->Serial + 1) << "created right after the tables' event";

  if (Case.AskBeforeExit) {
    EngineAnswers Before = AskEngine(Records);
    EXPECT_EQ(Before.Identification, Expected.Identification);
  }
  // Taken after the boot-time questions, which are allowed to allocate. From here on the number
  // must not rise.
  int AllocationsBefore = Fw.CallCount("AllocatePool");

  // Boot memory is unmapped, so a pointer into it that is still used would fault here. The exit
  // has to come first: SetVirtualAddressMap is meant to be called after boot services have ended.
  ASSERT_STATUS(Fw.ExitBootServices(/*UnmapBootServicesMemory=*/true), EFI_SUCCESS);
  ASSERT_STATUS(SetVirtualAddressMapToAliases(Fw), EFI_SUCCESS);
  EXPECT_TRUE(std::any_of(Fw.Conversions.begin(), Fw.Conversions.end(),
                          [](const host::ConvertedPointer &C) {
                            return C.VariableAddress == (uint64_t)&mAddressTranslateTable[0];
                          }));
  EXPECT_HEX_NE((uintptr_t)mAddressMapProtocol, (uintptr_t)Fw.AddressMapInterface)
      << "the engine now reads the map through its virtual address";
  EngineAnswers After = AskEngine(Records);

  // Compared with the reference load and not with this load's own earlier answers, so the cases
  // that ask nothing before the exit get the same check.
  for (size_t Index = 0; Index < Records.size(); Index++) {
    SCOPED_TRACE("record " + std::to_string(Index) + " type " +
                 std::to_string(Records[Index].Attributes & 0xFF));
    EXPECT_STATUS(After.Translations[Index].Status, Expected.Translations[Index].Status);
    EXPECT_HEX_EQ(After.Translations[Index].Flat, Expected.Translations[Index].Flat);
    EXPECT_EQ(
        std::memcmp(&After.Records[Index], &Expected.Records[Index], sizeof(REGISTER_ADDRESS)), 0);
  }
  EXPECT_EQ(After.Identification, Expected.Identification);
  // The message is built just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(Fw.LateBootServiceCalls.empty())
      << "first late call: " << Fw.LateBootServiceCalls.front();
  EXPECT_EQ(Fw.CallCount("AllocatePool"), AllocationsBefore);
}

// Covers the four combinations of the two flags. The names become part of the test names, so they
// have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, EngineAcrossTransition,
    ::testing::Values(TransitionCase{"AskedBeforeExit", true, true},
                      TransitionCase{"FirstAskedAfterExit", true, false},
                      TransitionCase{"TokenBaseAskedBeforeExit", false, true},
                      TransitionCase{"TokenBaseFirstAskedAfterExit", false, false}),
    [](const ::testing::TestParamInfo<TransitionCase> &Info) { return Info.param.Name; });

} // namespace
