// PLATFORM_BACKEND_PROTOCOL: the interface another module produces for the driver's
// platform service. The driver needs it to load: without it the load fails. Only the two
// slots the driver calls are typed; the producer owns the others.
#ifndef PLATFORM_RUNTIME_PLATFORM_BACKEND_PROTOCOL_H_
#define PLATFORM_RUNTIME_PLATFORM_BACKEND_PROTOCOL_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define PLATFORM_BACKEND_PROTOCOL_GUID \
  { 0x6B588D7C, 0xC72E, 0x4A78, { 0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformBackendProtocolGuid;
#endif

/**
  Slot 2 of the backend, called by GetPlatformInfo once it has copied the platform
  information HOB into the caller's record; what it returns is not looked at. A backend
  whose slot 2 is NULL is not called, and BackendOutput stays as the caller had it.

  @param[in]  SecondBlock    The record's SecondBlock (record + 12), 10 bytes.
  @param[out] BackendOutput  The record's BackendOutput (record + 22), 19 bytes.
**/
typedef VOID(EFIAPI *PLATFORM_BACKEND_FILL)(IN VOID *SecondBlock, OUT VOID *BackendOutput);

/**
  Slot 4 of the backend, called by ForwardRequest when set, with ForwardRequest's first,
  third and fourth arguments in the same positions. The second position carries no
  defined value (this driver passes NULL). Its result is not passed back.

  @param[in] Arg1  ForwardRequest's Arg1.
  @param[in] Arg2  No defined value.
  @param[in] Arg3  ForwardRequest's Arg3.
  @param[in] Arg4  ForwardRequest's Arg4.

  @return Whatever the backend answers; the driver ignores it.
**/
typedef EFI_STATUS(EFIAPI *PLATFORM_BACKEND_REQUEST)(IN VOID *Arg1 OPTIONAL, IN VOID *Arg2 OPTIONAL,
                                                     IN VOID *Arg3 OPTIONAL,
                                                     IN VOID *Arg4 OPTIONAL);

/// The backend as the driver reads it: the producer owns the untyped slots.
typedef struct {
  VOID *Slot0;
  VOID *Slot1;
  PLATFORM_BACKEND_FILL FillOutput; ///< Slot 2, called by GetPlatformInfo.
  VOID *Slot3;
  PLATFORM_BACKEND_REQUEST Request; ///< Slot 4, called by ForwardRequest when set.
} PLATFORM_BACKEND_PROTOCOL;

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_BACKEND_PROTOCOL, FillOutput) ==
                                   16,
                               "backend slot 2");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_BACKEND_PROTOCOL, Request) == 32,
                               "backend slot 4");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_BACKEND_PROTOCOL) == 40,
                               "the driver reads no slot past 4");

// Protocols of other modules that the driver locates at start-up and keeps without
// calling them (AUX_PROTOCOL_B also gets an install notification).
// clang-format off
#define AUX_PROTOCOL_A_GUID \
  { 0xFD480A76, 0xB134, 0x4EF7, { 0xAD, 0xFE, 0xB0, 0xE0, 0x54, 0x63, 0x98, 0x07 } }
#define AUX_PROTOCOL_B_GUID \
  { 0x4A1D0E66, 0x5271, 0x4E22, { 0x83, 0xFE, 0x90, 0x92, 0x1B, 0x74, 0x82, 0x13 } }
#define AUX_PROTOCOL_C_GUID \
  { 0x8A91B1E1, 0x56C7, 0x4ADC, { 0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gAuxProtocolAGuid;
extern EFI_GUID gAuxProtocolBGuid;
extern EFI_GUID gAuxProtocolCGuid;
#endif

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_PLATFORM_BACKEND_PROTOCOL_H_
