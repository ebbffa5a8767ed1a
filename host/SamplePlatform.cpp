// The sample board: what a two-socket platform hands the driver, with values chosen so
// that a test can tell every field apart.
#include <cstring>

#include "../platform_service/PlatformService.h"
#include "../register_access/CpuIdentification.h"
#include "../silicon_data/SiliconData.h"
#include "FirmwareModel.h"

namespace host {

namespace sample {

// Fills a FirmwareModel with the inputs of a two-socket board: configuration values, HOB payloads,
// protocol interfaces, a setup variable and a CPUID value. BuildSampleBoard drives the work: it
// stores the byte vectors returned by the sample helpers and lets FillSampleAddressMap write into
// memory it has just allocated. The two backend functions go out as function pointers and run
// later, when a caller uses the backend protocol. They then leave their arguments and call counts
// in the active model's Backend, where a test can read them.
const char16_t kPlatformString1[] = u"Sample Board 2S";
const char16_t kPlatformString2[] = u"SN-0001";

std::vector<uint8_t> SetupVariable() {
  // The 0x5A filler makes a read from the wrong offset give neither 1 nor 15.
  std::vector<uint8_t> Data(16, 0x5A);
  Data[SETUP_FIRST_COLOR_BYTE] = 1;
  Data[SETUP_SECOND_COLOR_BYTE] = 15;
  return Data;
}

// Region must be 1 to 3 for a real region, since it indexes Sizes directly. The payload is 16
// bytes longer than the region, so a copy that takes the HOB length instead of the region size
// shows.
std::vector<uint8_t> RegionHobData(int Region) {
  static const size_t Sizes[] = {0, SILICON_REGION1_SIZE, SILICON_REGION2_SIZE,
                                 SILICON_REGION3_SIZE};
  std::vector<uint8_t> Data(Sizes[Region] + 16);
  for (size_t Index = 0; Index < Data.size(); Index++) {
    // Index * 7 alone repeats in the low byte after 256 bytes, so the XOR with Index >> 8 makes
    // the blocks differ. For region 2, index 1 gives 0x87; index 257 gives 0x787 ^ 1, stored as
    // 0x86, not 0x87 again.
    Data[Index] = (uint8_t)((Index * 7 + (size_t)Region * 0x40) ^ (Index >> 8));
  }
  if (Region == 2) {
    // Die records: socket 0 has die category 3, socket 1 category 1 with subcategory 1;
    // logical instance i is physical instance i on both.
    for (int Socket = 0; Socket < 2; Socket++) {
      // The records overwrite part of the pattern laid down above, so this step has to follow the
      // fill loop.
      uint8_t *Record = Data.data() + Socket * SOCKET_DIE_RECORD_SIZE;
      for (int Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
        Record[SOCKET_DIE_INSTANCE_ID_OFFSET + SOCKET_DIE_INSTANCE_ID_STRIDE * Index] =
            (uint8_t)Index;
      }
      Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
      Record[SOCKET_DIE_CATEGORY_OFFSET] = Socket == 0 ? 3 : 1;
      Record[SOCKET_DIE_SUBCATEGORY_OFFSET] = Socket == 0 ? 0 : 1;
    }
    for (int Socket = 2; Socket < 4; Socket++) {
      // The fill pattern can leave a nonzero byte here, which would make an absent socket's
      // category look valid.
      Data[Socket * SOCKET_DIE_RECORD_SIZE + SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0;
    }
    // Bits 0 and 1 are set for sockets 0 and 1, in step with the two records marked valid above.
    uint32_t Present = 0x3;
    std::memcpy(Data.data() + SOCKET_PRESENT_MASK_OFFSET, &Present, sizeof(Present));
  }
  return Data;
}

std::vector<uint8_t> PlatformInfoHobData() {
  PLATFORM_INFO_HOB Hob{};
  Hob.InfoWord = 0x1234;
  for (int Index = 0; Index < 10; Index++) {
    // The two blocks run from 0x10 to 0x19 and from 0x20 to 0x29, so a copied byte reveals both
    // its block and its index.
    Hob.FirstBlock[Index] = (uint8_t)(0x10 + Index);
    Hob.SecondBlock[Index] = (uint8_t)(0x20 + Index);
  }
  Hob.InfoByte = 0x56;
  Hob.NotRead = 0xEE;
  Hob.InfoDword = 0x89ABCDEF;
  return BytesOf(Hob);
}

} // namespace sample

// The protocol call carries no context pointer, so the model is reached through Active().
// BackendOutput must have room for 19 bytes.
static VOID EFIAPI SampleBackendFill(VOID *SecondBlock, VOID *BackendOutput) {
  auto &B = FirmwareModel::Active().Backend;
  B.FillCalls++;
  B.SecondBlock = SecondBlock;
  B.BackendOutput = BackendOutput;
  std::memset(BackendOutput, 0xB0, 19);
}

// Stores the four pointers without dereferencing them, so null arguments are fine. The result is
// whatever the test put in RequestStatus.
static EFI_STATUS EFIAPI SampleBackendRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4) {
  auto &B = FirmwareModel::Active().Backend;
  B.RequestCalls++;
  B.RequestArgs[0] = Arg1;
  B.RequestArgs[1] = Arg2;
  B.RequestArgs[2] = Arg3;
  B.RequestArgs[3] = Arg4;
  return B.RequestStatus;
}

// A two-socket address map with distinct values in every field the engine reads.
static void FillSampleAddressMap(ADDRESS_MAP_DATA *Map) {
  Map->MmcfgBase = (uint32_t)sample::kMmcfgBase;
  for (int Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    for (int Slot = 0; Slot < ADDRESS_MAP_BUS_SLOTS; Slot++) {
      // Socket 1, slot 2 gets 0x40 + 0x10 + 2 = 0x52. The 0x40 step keeps sockets 0 to 3 apart
      // within one byte.
      Map->BusNumber[Socket][Slot] = (uint8_t)(0x40 * Socket + 0x10 + Slot);
    }
    for (int Index = 0; Index < ADDRESS_MAP_CONFIG_ADDRESSES; Index++) {
      // Socket 1, index 2 lands at the base plus 0x01000000 + 0x10000.
      Map->DeviceConfigAddress[Socket][Index] =
          (uint32_t)(sample::kMmcfgBase + 0x01000000U * Socket + 0x8000U * Index);
    }
    Map->SocketBusBase[Socket] = (uint8_t)(0x40 * Socket);
    Map->UncoreBus[Socket] = (uint8_t)(0x40 * Socket + 0x3E);
    Map->SegmentMmcfgBase[Socket] = sample::kMmcfgBase;
    for (int Bar = 0; Bar < ADDRESS_MAP_BARS; Bar++) {
      // Socket 1, bar 3 gives 0xC1300000. Sixteen bars fit before the next socket's range begins.
      Map->BarBase[Socket][Bar] = 0xC0000000U + 0x01000000U * Socket + 0x00100000U * Bar;
    }
    Map->SidebandPortCache[Socket] = 0xFFFFFFFFU;
    Map->SecondaryBusMode[Socket] = 1;
    Map->WindowBase[Socket] = 0xFD000000U + 0x10000U * Socket;
  }
  Map->ConsecutiveDeviceCount = 4;
  Map->SubunitsPerBar = 2;
  Map->SubunitsPerUnit = 2;
  Map->SubunitsPerGroup = 4;
  Map->UpperHalfEnable = 0;
  Map->UpperHalfPresent = 0;
  Map->ExtendedUnitLayout = 0;
  Map->PagedInstanceCount = 0x10;
  Map->PrimarySocket = 0;
}

void FirmwareModel::BuildSampleBoard() {
  // Configuration database.
  Pcd64[PCD_TOKEN_MMCFG_BASE] = sample::kPcdMmcfgBase;
  // Both start at zero, so a nonzero value found later was stored after the board was built.
  Pcd64[PCD_TOKEN_S3_PRIVATE_DXE] = 0;
  Pcd64[PCD_TOKEN_S3_PRIVATE_SMM] = 0;
  SetPcdString(PCD_TOKEN_PLATFORM_STRING_1, sample::kPlatformString1);
  SetPcdString(PCD_TOKEN_PLATFORM_STRING_2, sample::kPlatformString2);

  // HOBs; the CPU information HOB points at an empty record the driver fills.
  CpuIdRecordMemory = Allocate(EfiBootServicesData, CPU_ID_RECORD_SIZE);
  std::vector<uint8_t> CpuInfo(88, 0);
  // The HOB carries the record's address as eight raw bytes, so the record has to be allocated
  // before the payload is put together.
  uint64_t RecordAddress = (uint64_t)CpuIdRecordMemory;
  std::memcpy(CpuInfo.data() + CPU_INFO_HOB_RECORD_OFFSET, &RecordAddress, 8);
  // The list starts with the handoff information HOB, as the earlier phase leaves it.
  HobBuilder.WithHandoff()
      .AddGuidHob(gPlatformInfoHobGuid, sample::PlatformInfoHobData())
      .AddGuidHob(gSiliconRegion1HobGuid, sample::RegionHobData(1))
      .AddGuidHob(gSiliconRegion2HobGuid, sample::RegionHobData(2))
      .AddGuidHob(gSiliconRegion3HobGuid, sample::RegionHobData(3))
      .AddGuidHob(gCpuInfoHobGuid, CpuInfo);

  // Other modules' protocols.
  auto *Backend = static_cast<PLATFORM_BACKEND_PROTOCOL *>(
      Allocate(EfiBootServicesData, sizeof(PLATFORM_BACKEND_PROTOCOL)));
  Backend->FillOutput = SampleBackendFill;
  Backend->Request = SampleBackendRequest;
  BackendInterface = Backend;
  InstallProtocol(gPlatformBackendProtocolGuid, Backend);

  // The data sits ADDRESS_MAP_DATA_OFFSET bytes into the interface, hence the larger allocation.
  // Runtime memory stays mapped after ExitBootServices and gets a virtual alias. Allocate zeroes
  // it, so fields that FillSampleAddressMap does not set read as zero.
  AddressMapInterface =
      Allocate(EfiRuntimeServicesData, ADDRESS_MAP_DATA_OFFSET + sizeof(ADDRESS_MAP_DATA));
  FillSampleAddressMap(reinterpret_cast<ADDRESS_MAP_DATA *>((uint8_t *)AddressMapInterface +
                                                            ADDRESS_MAP_DATA_OFFSET));
  InstallProtocol(gAddressMapProtocolGuid, AddressMapInterface);

  // Register index: table k = 17 * 6 + 0 holds entry 0 = box 17 block 0 offset 0x40,
  // 32 bits, and entry 1 = box 19 block 2 offset 0x168, 32 bits.
  RegisterIndexInterface = Allocate(EfiRuntimeServicesData, 0x400);
  auto *Index = static_cast<uint8_t *>(RegisterIndexInterface);
  uint16_t TableOffset = 0x300;
  // The index slot for k = 102 is at byte 2 + 2 * 102 = 206 and holds 0x300, the byte offset of
  // the table from the start of the interface. The two entries then take bytes 0x300 to 0x307,
  // inside the 0x400 allocated.
  std::memcpy(Index + 2 + 2 * (17 * 6 + 0), &TableOffset, 2);
  // The top byte is the box number, 0x11 for 17 and 0x13 for 19, and the low digits are the
  // offsets 0x040 and 0x168.
  uint32_t Entries[2] = {0x11020040U, 0x13220168U};
  std::memcpy(Index + TableOffset, Entries, sizeof(Entries));
  InstallProtocol(gRegisterIndexProtocolGuid, RegisterIndexInterface);

  // These bytes lend the protocols distinct non-null addresses and have no functions behind them.
  // They are static because the protocol database keeps the pointers after this method returns.
  static uint8_t AuxA, AuxB, AuxC, Graphics;
  InstallProtocol(gAuxProtocolAGuid, &AuxA);
  InstallProtocol(gAuxProtocolBGuid, &AuxB);
  InstallProtocol(gAuxProtocolCGuid, &AuxC);
  InstallProtocol(gGraphicsOutputProtocolGuid, &Graphics);

  SetVariable(u"Setup", mSetupVariableGuid, sample::SetupVariable());

  // Processor: type code 6, stepping 5.
  Processor().Cpuid1Eax = 0x000806F5;
}

} // namespace host
