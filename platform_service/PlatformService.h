// The platform service's operations and constant tables. The protocol, the caller's
// record, the backend and the HOB are the public headers'.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/PlatformBackendProtocol.h"
#include "../include/PlatformHobs.h"
#include "../include/PlatformServiceProtocol.h"

extern "C" {

extern const CHAR16 mPlaceholderString[];
extern const EFI_GRAPHICS_OUTPUT_BLT_PIXEL mSetupColorPalette[SETUP_COLOR_COUNT];

EFI_STATUS EFIAPI GetPlatformInfo(PLATFORM_INFO *PlatformInfo);
EFI_STATUS EFIAPI ForwardRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4);
EFI_STATUS EFIAPI CheckPlatformStrings(VOID);
EFI_STATUS EFIAPI GetSetupColors(VOID *Unused, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);
INT64 ComparePlaceholder(const CHAR16 *String);

} // extern "C"
