// The HOB list builder, and putting the list it builds in model memory.
#include <algorithm>
#include <cstring>

#include "ModelInternal.h"

namespace host {

// Collects HOB descriptions and turns them into one contiguous byte list. Calls chain because the
// builder methods return the builder itself. Build writes an optional handoff HOB, the entries in
// the order added, an end marker and any trailing bytes. It knows no final address, so the
// handoff's end field holds an offset until Relocate adds the base; InstallHobList performs these
// steps in that order.
HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &Name, const std::vector<uint8_t> &Data) {
  Entries.push_back({EFI_HOB_TYPE_GUID_EXTENSION, 0, Name, Data});
  return *this;
}

// Length goes into the header as given, even if it disagrees with the size of Body, so a test can
// build malformed lists.
HobListBuilder &HobListBuilder::AddRawHob(uint16_t Type, uint16_t Length,
                                          const std::vector<uint8_t> &Body) {
  Entries.push_back({Type, Length, EFI_GUID{}, Body});
  return *this;
}

// EndAdjust shifts the recorded end away from the real end marker; 0 keeps it exact.
HobListBuilder &HobListBuilder::WithHandoff(int64_t EndAdjust) {
  Handoff = true;
  HandoffEndAdjust = EndAdjust;
  return *this;
}

HobListBuilder &HobListBuilder::WithoutHandoff() {
  Handoff = false;
  return *this;
}

HobListBuilder &HobListBuilder::AfterEnd(const std::vector<uint8_t> &Bytes) {
  Trailer = Bytes;
  return *this;
}

// Drops all GUID HOBs with this name, where Find returns just the first.
HobListBuilder &HobListBuilder::Remove(const EFI_GUID &Name) {
  Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                               [&](const Entry &E) {
                                 return E.Type == EFI_HOB_TYPE_GUID_EXTENSION &&
                                        SameGuid(E.Name, Name);
                               }),
                Entries.end());
  return *this;
}

std::vector<uint8_t> *HobListBuilder::Find(const EFI_GUID &Name) {
  for (auto &E : Entries) {
    if (E.Type == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(E.Name, Name)) {
      // Points into the entry itself, so edits show up in the next Build. Adding or removing
      // entries can invalidate the pointer.
      return &E.Data;
    }
  }
  return nullptr;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> Out;
  auto Put = [&](uint16_t Type, uint16_t Length, const void *Body, size_t BodyLength) {
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    const uint8_t *H = reinterpret_cast<const uint8_t *>(&Header);
    Out.insert(Out.end(), H, H + sizeof(Header));
    const uint8_t *B = static_cast<const uint8_t *>(Body);
    Out.insert(Out.end(), B, B + BodyLength);
  };
  if (Handoff) {
    EFI_HOB_HANDOFF_INFO_TABLE Table{};
    Table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Table), 0};
    Table.Version = 9;
    const uint8_t *T = reinterpret_cast<const uint8_t *>(&Table);
    Out.insert(Out.end(), T, T + sizeof(Table));
  }
  for (const auto &E : Entries) {
    // A zero Length marks an entry from AddGuidHob, whose size is worked out here. A raw HOB with
    // a length of its own is written unchanged.
    if (E.Type == EFI_HOB_TYPE_GUID_EXTENSION && E.Length == 0) {
      std::vector<uint8_t> Body(sizeof(EFI_GUID) + E.Data.size());
      std::memcpy(Body.data(), &E.Name, sizeof(EFI_GUID));
      std::copy(E.Data.begin(), E.Data.end(), Body.begin() + sizeof(EFI_GUID));
      // HOB lengths are multiples of 8.
      Body.resize((Body.size() + 8 + 7) / 8 * 8 - 8, 0);
      // With 13 data bytes the body is 29, padded to 32, and the length is 40 with the 8-byte
      // header. The length field has 16 bits, so the padded total must stay below 0x10000.
      Put(E.Type, (uint16_t)(Body.size() + 8), Body.data(), Body.size());
    } else {
      Put(E.Type, E.Length, E.Data.data(), E.Data.size());
    }
  }
  if (Handoff) {
    // Taken before the end marker is appended, so Out.size() is the marker's offset. A 56-byte
    // handoff and one 112-byte HOB give 168.
    uint64_t End = (uint64_t)((int64_t)Out.size() + HandoffEndAdjust);
    std::memcpy(Out.data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &End, 8);
  }
  Put(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), nullptr, 0);
  Out.insert(Out.end(), Trailer.begin(), Trailer.end());
  return Out;
}

void HobListBuilder::Relocate(uint8_t *Base) const {
  // Without a handoff HOB the first bytes belong to some other entry and must not be touched.
  if (!Handoff) {
    return;
  }
  uint8_t *Field = Base + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  uint64_t End;
  std::memcpy(&End, Field, 8);
  End += (uint64_t)Base;
  std::memcpy(Field, &End, 8);
}

void *FirmwareModel::InstallHobList() {
  std::vector<uint8_t> Bytes = HobBuilder.Build();
  // The size is exact, so reading much past the list runs into the guard page.
  void *List = Allocate(EfiBootServicesData, Bytes.size());
  std::memcpy(List, Bytes.data(), Bytes.size());
  // Must come after the copy, since it edits the field in the installed bytes.
  HobBuilder.Relocate(static_cast<uint8_t *>(List));
  InstallConfigurationTable(gHobListGuid, List);
  return List;
}

} // namespace host
