// The platform service's operations and constant tables. The protocol, the caller's
// record, the backend and the HOB are the public headers'.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/PlatformBackendProtocol.h"
#include "../include/PlatformHobs.h"
#include "../include/PlatformServiceProtocol.h"

extern "C" {

// "To be filled by O.E.M.", the text a platform string holds until it is set, and the
// 16 pixel colours of the "Setup" variable's colour numbers.
extern const CHAR16 mPlaceholderString[];
extern const EFI_GRAPHICS_OUTPUT_BLT_PIXEL mSetupColorPalette[SETUP_COLOR_COUNT];

// The four slots of PLATFORM_SERVICE_PROTOCOL: fill the caller's PLATFORM_INFO from the
// platform information HOB and the backend; forward a request to the backend; check that
// neither platform string is the placeholder; map the "Setup" variable's two colour
// numbers to pixels.
EFI_STATUS EFIAPI GetPlatformInfo(PLATFORM_INFO *PlatformInfo);
EFI_STATUS EFIAPI ForwardRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4);
EFI_STATUS EFIAPI CheckPlatformStrings(VOID);
EFI_STATUS EFIAPI GetSetupColors(VOID *Unused, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);
// String minus placeholder at their first difference, as a signed 64-bit value; 0 when
// they are equal.
INT64 ComparePlaceholder(const CHAR16 *String);

} // extern "C"
