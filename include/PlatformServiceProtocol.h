// PLATFORM_SERVICE_PROTOCOL: the driver's own interface for other modules, the caller's
// record GetPlatformInfo fills, and the "Setup" variable GetSetupColors reads.
#ifndef PLATFORM_RUNTIME_PLATFORM_SERVICE_PROTOCOL_H_
#define PLATFORM_RUNTIME_PLATFORM_SERVICE_PROTOCOL_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define PLATFORM_SERVICE_PROTOCOL_GUID \
  { 0x2272865B, 0xEBF6, 0x4047, { 0xB0, 0x08, 0x78, 0x89, 0x49, 0x7F, 0x53, 0xBD } }
// clang-format on

// Fills a caller's PLATFORM_INFO (at least 47 bytes) from the platform information HOB and
// the backend; EFI_SUCCESS whether or not the HOB exists (without it the record is untouched).
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_PLATFORM_INFO)(VOID *PlatformInfo);
// Passes the first, third and fourth arguments on to the backend's request slot, when the
// backend has one; EFI_SUCCESS whatever the backend answers.
typedef EFI_STATUS(EFIAPI *PLATFORM_FORWARD_REQUEST)(VOID *Arg1, VOID *Arg2, VOID *Arg3,
                                                     VOID *Arg4);
// EFI_SUCCESS when both platform identity strings (PlatformPcd.h) differ from
// "To be filled by O.E.M.", EFI_INVALID_PARAMETER when either equals it.
typedef EFI_STATUS(EFIAPI *PLATFORM_CHECK_PLATFORM_STRINGS)(VOID);
// Blue, Green and Red of the colours numbered by bytes 8 and 9 of "Setup" into First and
// Second (Reserved left as it is); the status of the variable read, or EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_SETUP_COLORS)(VOID *Unused,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);

typedef struct {
  PLATFORM_GET_PLATFORM_INFO GetPlatformInfo;
  PLATFORM_FORWARD_REQUEST ForwardRequest;
  PLATFORM_CHECK_PLATFORM_STRINGS CheckPlatformStrings;
  PLATFORM_GET_SETUP_COLORS GetSetupColors;
} PLATFORM_SERVICE_PROTOCOL;

PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_SERVICE_PROTOCOL, GetPlatformInfo) == 0, "slot 0");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_SERVICE_PROTOCOL, ForwardRequest) == 8, "slot 1");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_SERVICE_PROTOCOL, CheckPlatformStrings) == 16,
                               "slot 2");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_SERVICE_PROTOCOL, GetSetupColors) == 24, "slot 3");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_SERVICE_PROTOCOL) == 32, "32-byte interface");

// The caller's record of GetPlatformInfo, packed: InfoDword lies at an odd offset.
// BackendOutput is the backend's to write; byte 42 is not written.
#pragma pack(push, 1)
typedef struct {
  UINT16 InfoWord;
  UINT8 FirstBlock[10];
  UINT8 SecondBlock[10];
  UINT8 BackendOutput[19];
  UINT8 InfoByte;
  UINT8 NotWritten;
  UINT32 InfoDword;
} PLATFORM_INFO;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_INFO, FirstBlock) == 2, "record FirstBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_INFO, SecondBlock) == 12, "record SecondBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_INFO, BackendOutput) == 22,
                               "record BackendOutput");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_INFO, InfoByte) == 41, "record InfoByte");
PLATFORM_RUNTIME_STATIC_ASSERT(offsetof(PLATFORM_INFO, InfoDword) == 43,
                               "record InfoDword is unaligned");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_INFO) == 47, "record is 47 bytes");

// The "Setup" variable: GetSetupColors reads bytes 8 and 9, colour numbers 0 to 15 in the
// order of the UEFI text colours; the rest of the variable is its owner's.
// The name is a u"" literal: a C++ build whose CHAR16 is not char16_t spells it L"Setup".
#define PLATFORM_SETUP_VARIABLE_NAME u"Setup"
// clang-format off
#define PLATFORM_SETUP_VARIABLE_GUID \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }
// clang-format on
#define SETUP_FIRST_COLOR_BYTE  8
#define SETUP_SECOND_COLOR_BYTE 9
#define SETUP_COLOR_COUNT       16

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_PLATFORM_SERVICE_PROTOCOL_H_
