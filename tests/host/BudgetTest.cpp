// Budgets that must not regress: the engine's paths allocate nothing and call no firmware
// service (types 0 and 1 aside, which read PCD token 22 when the address map has no
// usable base). The image's size budgets are checked on the built file
// (tests/image/check_image.sh); times and instruction counts are the benchmark's business
// (tools/bench.sh), not a test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../register_access/CpuIdentification.h"
#include "../../register_access/RegisterAccess.h"

using host::FirmwareModel;

namespace {

REGISTER_ADDRESS Record(UINT32 Type, UINT32 Address, UINT32 Bytes4To7) {
  REGISTER_ADDRESS R{};
  R.Address = Address;
  R.Segment = Bytes4To7;
  R.Attributes = Type | 0xABC00000U; // bits the engine leaves alone
  return R;
}

REGISTER_ADDRESS Csr(UINT32 Box, UINT32 Block, UINT32 Offset, UINT8 Instance, UINT8 Socket,
                     bool Indexed = false) {
  UINT32 Word = Box << 24 | Block << 20 | 2U << 16 | (Indexed ? 1U << 19 : 0) | Offset;
  return Record(AddressTypeCsr, Word, Instance | (UINT32)Socket << 8);
}

// A record of every type, and CSR records of every handler family: bus-based, a BAR
// reader, BAR-based, the sideband window with a port change and without, and a
// reference resolved through the register index tables. Every one translates on the
// sample board.
std::vector<REGISTER_ADDRESS> EveryEnginePath() {
  return {
      Record(AddressTypeMmcfg, 0x00108010, 0),
      Record(AddressTypeMmcfgAlias, 0x00208020, 1),
      Record(AddressTypeConfigPort, 0x80000844, 0),
      Record(AddressTypeBar, 0x40, 1 | 3 << 8 | 1 << 16),
      Record(AddressTypeBusConfig, 0x18, 1 | 4 << 7 | 2 << 15 | 1 << 23),
      Csr(17, 2, 0x80, 3, 1),
      Csr(0, 0, 0x80, 9, 0),
      Csr(30, 1, 0x20, 1, 0),
      Csr(20, 0, 0x20, 2, 0),
      Csr(7, 0, 0x200, 1, 0),
      Csr(25, 4, 0x104, 0, 0),
      Csr(25, 4, 0x108, 0, 0),
      Csr(44, 0, 0x10, 1, 1),
      Csr(36, 6, 0x20, 2, 0),
      Csr(17, 0, 0, 0, 0, /*Indexed=*/true),
  };
}

// Translates, reads and writes each record through the routine tables, as a caller
// does; returns how many translations gave no address.
int RunThroughTheTables(std::vector<REGISTER_ADDRESS> Records) {
  int Untranslated = 0;
  for (REGISTER_ADDRESS &R : Records) {
    UINT32 Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
    UINT64 Flat = 0;
    if (mAddressTranslateTable[Type](&R, &Flat) != EFI_SUCCESS || Flat == 0) {
      Untranslated++;
      continue;
    }
    UINT32 Width =
        Type == AddressTypeCsr ? REGISTER_ATTRIBUTES_WIDTH(R.Attributes) : AccessWidthUint32;
    UINT64 Value = 0;
    mRegisterReadTable[Type](Width, Flat, &Value);
    mRegisterWriteTable[Type](Width, Flat, &Value);
  }
  return Untranslated;
}

struct FallbackCase {
  const char *Name;
  UINT32 MmcfgBase; // as the address map publishes it
  bool ReadsToken;  // types 0 and 1 fall back to PCD token 22
};

void PrintTo(const FallbackCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class EngineFirmwareCalls : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(EngineFirmwareCalls, NoneButTheTokenFallbackOnceTheProcessorIsIdentified) {
  const FallbackCase &Case = GetParam();
  FirmwareModel Fw;
  auto *Map = (ADDRESS_MAP_DATA *)((UINT8 *)Fw.AddressMapInterface + ADDRESS_MAP_DATA_OFFSET);
  Map->MmcfgBase = Case.MmcfgBase;
  ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  const std::vector<REGISTER_ADDRESS> Records = EveryEnginePath();

  // The first queries identify the processor and may create its record; nothing else.
  Fw.Calls.clear();
  ASSERT_EQ(RunThroughTheTables(Records), 0);
  for (const auto &Call : Fw.Calls) {
    if (Call.Service == "PcdGet64" && Case.ReadsToken && Call.Arg0 == PCD_TOKEN_MMCFG_BASE) {
      continue;
    }
    EXPECT_EQ(Call.Service, "AllocatePool") << "first pass";
    EXPECT_EQ(Call.Arg0, (uint64_t)EfiBootServicesData);
    EXPECT_EQ(Call.Arg1, (uint64_t)CPU_ID_RECORD_SIZE);
  }

  // From then on: no allocation and no firmware call, except one token read for each
  // type 0 or 1 translation without a usable base.
  Fw.Calls.clear();
  ASSERT_EQ(RunThroughTheTables(Records), 0);
  size_t TokenReads = Case.ReadsToken ? 2 : 0;
  ASSERT_EQ(Fw.Calls.size(), TokenReads) << "first call: " << Fw.Calls.front().Service;
  for (const auto &Call : Fw.Calls) {
    EXPECT_EQ(Call.Service, "PcdGet64");
    EXPECT_EQ(Call.Arg0, (uint64_t)PCD_TOKEN_MMCFG_BASE);
  }
}

INSTANTIATE_TEST_SUITE_P(Budget, EngineFirmwareCalls,
                         ::testing::Values(FallbackCase{"UsableMmcfgBase", 0x80000000U, false},
                                           FallbackCase{"NoMmcfgBase", 0, true},
                                           FallbackCase{"MmcfgBaseNotOn256MiB", 0x80001000U, true}),
                         [](const ::testing::TestParamInfo<FallbackCase> &Info) {
                           return Info.param.Name;
                         });

} // namespace
