// SILICON_DATA_PROTOCOL: one 3-page runtime buffer holding the three silicon regions.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"

extern "C" {

#define SILICON_REGION1_OFFSET 0
#define SILICON_REGION1_SIZE   590
#define SILICON_REGION2_OFFSET 590
#define SILICON_REGION2_SIZE   9179
#define SILICON_REGION3_OFFSET 9769
#define SILICON_REGION3_SIZE   703
#define SILICON_DATA_SIZE      10472
#define SILICON_DATA_PAGES     3

#pragma pack(push, 1)
typedef struct {
  UINT8 Region1[SILICON_REGION1_SIZE];
  UINT8 Region2[SILICON_REGION2_SIZE];
  UINT8 Region3[SILICON_REGION3_SIZE];
} SILICON_DATA_PROTOCOL;
#pragma pack(pop)

static_assert(offsetof(SILICON_DATA_PROTOCOL, Region2) == SILICON_REGION2_OFFSET, "Region2");
static_assert(offsetof(SILICON_DATA_PROTOCOL, Region3) == SILICON_REGION3_OFFSET, "Region3");
static_assert(sizeof(SILICON_DATA_PROTOCOL) == SILICON_DATA_SIZE, "three regions back to back");
static_assert(SILICON_DATA_SIZE <= SILICON_DATA_PAGES * EFI_PAGE_SIZE, "fits in 3 pages");

// Region selectors of GetSiliconDataRegion.
#define SILICON_REGION_SELECTOR_2 1
#define SILICON_REGION_SELECTOR_3 2

extern SILICON_DATA_PROTOCOL *mSiliconData;
extern EFI_EVENT mSiliconDataEvent;

EFI_STATUS PublishSiliconData(VOID);
VOID EFIAPI SiliconDataAddressNotify(EFI_EVENT Event, VOID *Context);

// Region2 or Region3 of the buffer, NULL for any other selector or without a buffer.
// Inline: the register engine asks for Region2 on every die query, with a constant
// selector.
inline UINT8 *GetSiliconDataRegion(UINT32 Selector) {
  if (mSiliconData == nullptr) {
    return nullptr;
  }
  if (Selector == SILICON_REGION_SELECTOR_2) {
    return (UINT8 *)mSiliconData + SILICON_REGION2_OFFSET;
  }
  if (Selector == SILICON_REGION_SELECTOR_3) {
    return (UINT8 *)mSiliconData + SILICON_REGION3_OFFSET;
  }
  return nullptr;
}

} // extern "C"
