// The HOB walks given an arbitrary HOB list: FindFirstGuidHob for every GUID HOB the
// driver reads, GetPlatformInfo and PublishSiliconData.
//
// The input is the list as the earlier phase left it, and an end-of-list HOB follows it.
// A list starts with the handoff information HOB, which names where it ends:
// - when the input starts with one, its EfiEndOfHobList is read as an offset into the
//   list, anywhere up to just past the end-of-list HOB;
// - otherwise the harness puts one first, naming the end-of-list HOB.
// Such a list lies at the very end of its memory, so a walk that reads past the list hits
// the model's guard page. An input that starts with a handoff HOB too short to name the
// end, or one that names an end before its own end, gives a list the driver cannot bound
// but by its end-of-list HOB; zeroed memory then follows it, as long as the longest jump
// a HOB length can make plus the largest region the driver copies, and a read beyond that
// hits the guard page.
#include <cstring>

#include "FuzzSupport.h"
#include "platform_service/PlatformService.h"
#include "silicon_data/SiliconData.h"

namespace {

constexpr size_t kMaxList = 0x10000;
constexpr size_t kTail = 0x10000 + sizeof(EFI_HOB_GUID_TYPE) + SILICON_REGION2_SIZE;
constexpr size_t kEndField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);

int FillCalls;
VOID EFIAPI CountFill(VOID *SecondBlock, VOID *BackendOutput) {
  (void)SecondBlock;
  std::memset(BackendOutput, 0xB0, 19);
  FillCalls++;
}

const EFI_GUID *const kWalkedGuids[] = {&gPlatformInfoHobGuid, &gSiliconRegion1HobGuid,
                                        &gSiliconRegion2HobGuid, &gSiliconRegion3HobGuid,
                                        &gCpuInfoHobGuid};

EFI_HOB_GENERIC_HEADER HeaderAt(const uint8_t *Hob) {
  EFI_HOB_GENERIC_HEADER Header;
  std::memcpy(&Header, Hob, sizeof(Header));
  return Header;
}

// The data of the first HOB of the name, if it holds at least Size bytes.
const uint8_t *DataOfAtLeast(const EFI_GUID *Name, size_t Size) {
  auto *Hob = static_cast<const uint8_t *>(FindFirstGuidHob(Name));
  if (Hob == nullptr || HeaderAt(Hob).HobLength < sizeof(EFI_HOB_GUID_TYPE) + Size) {
    return nullptr;
  }
  return Hob + sizeof(EFI_HOB_GUID_TYPE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > kMaxList) {
    return 0;
  }
  host::FirmwareModel Fw(host::FirmwareModel::Board::Bare);
  std::vector<uint8_t> List;
  bool InputHandoff = false;
  bool Bounded = true;
  if (Size >= sizeof(EFI_HOB_GENERIC_HEADER) && HeaderAt(Data).HobType == EFI_HOB_TYPE_HANDOFF) {
    InputHandoff = HeaderAt(Data).HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) &&
                   Size >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    Bounded = InputHandoff;
  }
  if (Bounded && !InputHandoff) {
    EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
    Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Handoff);
    List.insert(List.end(), Bytes, Bytes + sizeof(Handoff));
  }
  List.insert(List.end(), Data, Data + Size);
  const size_t EndHob = List.size();
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
  uint64_t Offset = EndHob;
  if (InputHandoff) {
    std::memcpy(&Offset, Data + kEndField, sizeof(Offset));
    Offset %= EndHob + sizeof(End) + 1;
    Bounded = Offset >= HeaderAt(Data).HobLength;
  }
  const uint8_t *EndBytes = reinterpret_cast<const uint8_t *>(&End);
  List.insert(List.end(), EndBytes, EndBytes + sizeof(End));
  if (!Bounded) {
    List.resize(List.size() + kTail, 0);
  }

  // The list's last byte is the last byte before the guard page.
  const size_t Rounded = (List.size() + 7) & ~(size_t)7;
  auto *Block = static_cast<uint8_t *>(Fw.Allocate(EfiBootServicesData, Rounded));
  uint8_t *Memory = Block + (Rounded - List.size());
  std::copy(List.begin(), List.end(), Memory);
  uint8_t *ListEnd = Memory + List.size();
  if (Bounded || InputHandoff) {
    const uint64_t Address = (uint64_t)(uintptr_t)(Memory + Offset);
    std::memcpy(Memory + kEndField, &Address, sizeof(Address));
  }
  if (Bounded) {
    ListEnd = Memory + Offset;
  }
  Fw.InstallConfigurationTable(gHobListGuid, Memory);

  PLATFORM_BACKEND_PROTOCOL Backend{};
  Backend.FillOutput = CountFill;
  FillCalls = 0;
  fuzz::AttachDriver(Fw);
  mPlatformBackend = &Backend;

  // Every hit is a GUID HOB of that name, wholly inside the list.
  for (const EFI_GUID *Guid : kWalkedGuids) {
    auto *Hob = static_cast<const uint8_t *>(FindFirstGuidHob(Guid));
    if (Hob != nullptr) {
      EFI_HOB_GUID_TYPE Header;
      std::memcpy(&Header, Hob, sizeof(Header));
      FUZZ_CHECK(Hob >= Memory && Header.Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE));
      FUZZ_CHECK(Hob + Header.Header.HobLength <= ListEnd);
      FUZZ_CHECK(Header.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION);
      FUZZ_CHECK(host::SameGuid(Header.Name, *Guid));
    }
  }

  // GetPlatformInfo: EFI_SUCCESS always; the backend is called exactly when the HOB is
  // there with the whole record, and byte 42 of the record is never written.
  PLATFORM_INFO Info;
  std::memset(&Info, 0xCC, sizeof(Info));
  FUZZ_CHECK(GetPlatformInfo(&Info) == EFI_SUCCESS);
  const bool InfoHob = DataOfAtLeast(&gPlatformInfoHobGuid, sizeof(PLATFORM_INFO_HOB)) != nullptr;
  FUZZ_CHECK(FillCalls == (InfoHob ? 1 : 0));
  FUZZ_CHECK(Info.NotWritten == 0xCC);

  // Publication: a buffer holding the three regions exactly when the three HOBs hold
  // them, else nothing and an error.
  const uint8_t *Region1 = DataOfAtLeast(&gSiliconRegion1HobGuid, SILICON_REGION1_SIZE);
  const uint8_t *Region2 = DataOfAtLeast(&gSiliconRegion2HobGuid, SILICON_REGION2_SIZE);
  const uint8_t *Region3 = DataOfAtLeast(&gSiliconRegion3HobGuid, SILICON_REGION3_SIZE);
  EFI_STATUS Status = PublishSiliconData();
  if (Region1 != nullptr && Region2 != nullptr && Region3 != nullptr) {
    FUZZ_CHECK(Status == EFI_SUCCESS);
    FUZZ_CHECK(mSiliconData != nullptr);
    FUZZ_CHECK(Fw.FindProtocol(gSiliconDataProtocolGuid) == mSiliconData);
    FUZZ_CHECK(std::memcmp(mSiliconData->Region1, Region1, SILICON_REGION1_SIZE) == 0);
    FUZZ_CHECK(std::memcmp(mSiliconData->Region2, Region2, SILICON_REGION2_SIZE) == 0);
    FUZZ_CHECK(std::memcmp(mSiliconData->Region3, Region3, SILICON_REGION3_SIZE) == 0);
  } else {
    FUZZ_CHECK(EFI_ERROR(Status));
    FUZZ_CHECK(Fw.FindProtocol(gSiliconDataProtocolGuid) == nullptr);
    FUZZ_CHECK(GetSiliconDataRegion(SILICON_REGION_SELECTOR_2) == nullptr);
  }
  return 0;
}
