// The HOB walks given an arbitrary HOB list: FindFirstGuidHob for every GUID HOB the
// driver reads, the CPU information step of start-up, GetPlatformInfo and
// PublishSiliconData.
//
// The input is the list as the earlier phase left it. An end-of-list HOB follows it,
// and then zeroed memory as long as the longest jump a HOB length can make plus the
// largest region the driver copies: a walk can only be bounded by the list itself, so
// what lies after it is modelled as zeros, which end any walk. A read beyond that is a
// fault of the driver and hits the model's guard page.
#include <cstring>

#include "FuzzSupport.h"
#include "platform_service/PlatformService.h"
#include "silicon_data/SiliconData.h"

namespace {

constexpr size_t kMaxList = 0x10000;
constexpr size_t kTail = 0x10000 + sizeof(EFI_HOB_GUID_TYPE) + SILICON_REGION2_SIZE;

int FillCalls;
VOID EFIAPI CountFill(VOID *SecondBlock, VOID *BackendOutput) {
  (void)SecondBlock;
  std::memset(BackendOutput, 0xB0, 19);
  FillCalls++;
}

const EFI_GUID *const kWalkedGuids[] = {&gPlatformInfoHobGuid, &gSiliconRegion1HobGuid,
                                        &gSiliconRegion2HobGuid, &gSiliconRegion3HobGuid,
                                        &gCpuInfoHobGuid};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > kMaxList) {
    return 0;
  }
  host::FirmwareModel Fw(host::FirmwareModel::Board::Bare);
  std::vector<uint8_t> List(Data, Data + Size);
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
  const uint8_t *EndBytes = reinterpret_cast<const uint8_t *>(&End);
  List.insert(List.end(), EndBytes, EndBytes + sizeof(End));
  List.resize(List.size() + kTail, 0);
  uint8_t *Memory = fuzz::ModelCopy(Fw, List);
  Fw.InstallConfigurationTable(gHobListGuid, Memory);

  PLATFORM_BACKEND_PROTOCOL Backend{};
  Backend.FillOutput = CountFill;
  FillCalls = 0;
  fuzz::AttachDriver(Fw);
  mPlatformBackend = &Backend;

  // Every hit is a GUID HOB of that name, inside the list.
  for (const EFI_GUID *Guid : kWalkedGuids) {
    auto *Hob = static_cast<const uint8_t *>(FindFirstGuidHob(Guid));
    if (Hob != nullptr) {
      FUZZ_CHECK(Hob >= Memory && Hob + sizeof(EFI_HOB_GUID_TYPE) <= Memory + List.size());
      EFI_HOB_GUID_TYPE Header;
      std::memcpy(&Header, Hob, sizeof(Header));
      FUZZ_CHECK(Header.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION);
      FUZZ_CHECK(host::SameGuid(Header.Name, *Guid));
    }
  }

  // GetPlatformInfo: EFI_SUCCESS always; the backend is called exactly when the HOB is
  // there, and bytes 42 of the record is never written.
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  FUZZ_CHECK(GetPlatformInfo(&Info) == EFI_SUCCESS);
  FUZZ_CHECK(FillCalls == (FindFirstGuidHob(&gPlatformInfoHobGuid) != nullptr ? 1 : 0));
  FUZZ_CHECK(Info.NotWritten == 0xCC);

  // Publication: either a buffer holding the three regions, or nothing and an error.
  EFI_STATUS Status = PublishSiliconData();
  if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(mSiliconData != nullptr);
    FUZZ_CHECK(Fw.FindProtocol(gSiliconDataProtocolGuid) == mSiliconData);
    auto *Region2 = static_cast<const uint8_t *>(FindFirstGuidHob(&gSiliconRegion2HobGuid));
    FUZZ_CHECK(std::memcmp(mSiliconData->Region2, Region2 + sizeof(EFI_HOB_GUID_TYPE),
                           SILICON_REGION2_SIZE) == 0);
  } else {
    FUZZ_CHECK(EFI_ERROR(Status));
    FUZZ_CHECK(Fw.FindProtocol(gSiliconDataProtocolGuid) == nullptr);
    FUZZ_CHECK(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) == nullptr);
  }
  return 0;
}
