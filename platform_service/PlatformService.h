// PLATFORM_SERVICE_PROTOCOL: the driver's own interface for other modules.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"

extern "C" {

typedef EFI_STATUS(EFIAPI *PLATFORM_GET_PLATFORM_INFO)(VOID *PlatformInfo);
typedef EFI_STATUS(EFIAPI *PLATFORM_FORWARD_REQUEST)(VOID *Arg1, VOID *Arg2, VOID *Arg3,
                                                     VOID *Arg4);
typedef EFI_STATUS(EFIAPI *PLATFORM_CHECK_PLATFORM_STRINGS)(VOID);
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_SETUP_COLORS)(VOID *Unused,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);

typedef struct {
  PLATFORM_GET_PLATFORM_INFO GetPlatformInfo;
  PLATFORM_FORWARD_REQUEST ForwardRequest;
  PLATFORM_CHECK_PLATFORM_STRINGS CheckPlatformStrings;
  PLATFORM_GET_SETUP_COLORS GetSetupColors;
} PLATFORM_SERVICE_PROTOCOL;

static_assert(offsetof(PLATFORM_SERVICE_PROTOCOL, ForwardRequest) == 8, "slot 1");
static_assert(offsetof(PLATFORM_SERVICE_PROTOCOL, CheckPlatformStrings) == 16, "slot 2");
static_assert(offsetof(PLATFORM_SERVICE_PROTOCOL, GetSetupColors) == 24, "slot 3");
static_assert(sizeof(PLATFORM_SERVICE_PROTOCOL) == 32, "32-byte interface");

// The backend's slots, as far as this driver calls them.
typedef VOID(EFIAPI *PLATFORM_BACKEND_FILL)(VOID *SecondBlock, VOID *BackendOutput);
typedef EFI_STATUS(EFIAPI *PLATFORM_BACKEND_REQUEST)(VOID *Arg1, VOID *Arg2, VOID *Arg3,
                                                     VOID *Arg4);
typedef struct {
  VOID *Slot0;
  VOID *Slot1;
  PLATFORM_BACKEND_FILL FillOutput; // slot 2
  VOID *Slot3;
  PLATFORM_BACKEND_REQUEST Request; // slot 4
} PLATFORM_BACKEND_PROTOCOL;

static_assert(offsetof(PLATFORM_BACKEND_PROTOCOL, FillOutput) == 16, "backend slot 2");
static_assert(offsetof(PLATFORM_BACKEND_PROTOCOL, Request) == 32, "backend slot 4");

#pragma pack(push, 1)
typedef struct {
  UINT16 InfoWord;
  UINT8 FirstBlock[10];
  UINT8 SecondBlock[10];
  UINT8 InfoByte;
  UINT8 NotRead;
  UINT32 InfoDword;
} PLATFORM_INFO_HOB;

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

static_assert(offsetof(PLATFORM_INFO_HOB, SecondBlock) == 12, "HOB SecondBlock");
static_assert(offsetof(PLATFORM_INFO_HOB, InfoByte) == 22, "HOB InfoByte");
static_assert(offsetof(PLATFORM_INFO_HOB, InfoDword) == 24, "HOB InfoDword");
static_assert(sizeof(PLATFORM_INFO_HOB) == 28, "HOB data is at least 28 bytes");
static_assert(offsetof(PLATFORM_INFO, SecondBlock) == 12, "record SecondBlock");
static_assert(offsetof(PLATFORM_INFO, BackendOutput) == 22, "record BackendOutput");
static_assert(offsetof(PLATFORM_INFO, InfoByte) == 41, "record InfoByte");
static_assert(offsetof(PLATFORM_INFO, InfoDword) == 43, "record InfoDword is unaligned");
static_assert(sizeof(PLATFORM_INFO) == 47, "record is 47 bytes");

#define SETUP_COLOR_COUNT       16
#define SETUP_FIRST_COLOR_BYTE  8
#define SETUP_SECOND_COLOR_BYTE 9

extern const CHAR16 mPlaceholderString[];
extern const EFI_GRAPHICS_OUTPUT_BLT_PIXEL mSetupColorPalette[SETUP_COLOR_COUNT];

EFI_STATUS EFIAPI GetPlatformInfo(VOID *PlatformInfo);
EFI_STATUS EFIAPI ForwardRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4);
EFI_STATUS EFIAPI CheckPlatformStrings(VOID);
EFI_STATUS EFIAPI GetSetupColors(VOID *Unused, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);
INT64 ComparePlaceholder(const CHAR16 *String);

} // extern "C"
