// What the debug image needs to report through the platform's status code handlers
// (PI specification, volume 3): the status code protocol and the string data a handler
// prints; and the GUID of the loaded-image protocol, whose FilePath tells how the image came
// to be loaded (its layout is PlatformRuntimeImage.h's).
#pragma once

#include "UefiBase.h"

extern "C" {

// EFI_STATUS_CODE_PROTOCOL (the runtime status code protocol of the PI DXE phase).
// clang-format off
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  { 0xD2B2B828, 0x0826, 0x48A7, { 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 } }
// The type of EFI_STATUS_CODE_STRING_DATA.
#define EFI_STATUS_CODE_DATA_TYPE_STRING_GUID \
  { 0x92D11080, 0x496F, 0x4D95, { 0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A } }
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
// clang-format on

// A debug code (status code type 3) of a DXE runtime driver, of no class within it.
#define EFI_DEBUG_CODE             0x00000003U
#define EFI_SOFTWARE_DXE_RT_DRIVER 0x03060000U
#define EFI_DC_UNSPECIFIED         0x00000000U
#define EFI_STRING_ASCII           0U

typedef struct {
  UINT16 HeaderSize; // of this header
  UINT16 Size;       // of the data after it
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 StringType;
  union {
    const char *Ascii;
    const CHAR16 *Unicode;
  } String;
} EFI_STATUS_CODE_STRING_DATA;

static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA");
static_assert(offsetof(EFI_STATUS_CODE_STRING_DATA, StringType) == 20 &&
                  offsetof(EFI_STATUS_CODE_STRING_DATA, String) == 24 &&
                  sizeof(EFI_STATUS_CODE_STRING_DATA) == 32,
              "EFI_STATUS_CODE_STRING_DATA");

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(UINT32 Type, UINT32 Value, UINT32 Instance,
                                                   const EFI_GUID *CallerId,
                                                   const EFI_STATUS_CODE_DATA *Data);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;

} // extern "C"
