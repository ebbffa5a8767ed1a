// Publication or adoption of the SILICON_DATA_PROTOCOL buffer (layout in the public
// header) and the accessor the engine reads it through.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/SiliconDataProtocol.h"

extern "C" {

// Region selectors of GetSiliconDataRegion.
#define SILICON_REGION_SELECTOR_2 1
#define SILICON_REGION_SELECTOR_3 2

// The buffer, another module's or this driver's, and its conversion event.
extern SILICON_DATA_PROTOCOL *mSiliconData;
extern EFI_EVENT mSiliconDataEvent;

// Start-up: adopts an installed buffer (marking its memory runtime), or builds one from
// the three region HOBs and installs it. EFI_SUCCESS with a buffer; EFI_NOT_FOUND when
// a region HOB is missing or short, or the error of the allocation or installation.
[[nodiscard]] EFI_STATUS PublishSiliconData(VOID);
// Converts mSiliconData at the virtual-address change.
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
