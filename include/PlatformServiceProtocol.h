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
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformServiceProtocolGuid;
#endif

// The caller's record of GetPlatformInfo, packed: InfoDword lies at an odd offset.
// InfoWord, FirstBlock, SecondBlock, InfoByte and InfoDword are copies of the fields of
// the same names of the platform information HOB (PLATFORM_INFO_HOB, PlatformHobs.h),
// whose meaning is the platform's; BackendOutput is the backend's to write; byte 42 is
// not written. Without the HOB the whole record is left as the caller filled it, and
// GetPlatformInfo still answers EFI_SUCCESS: a caller that must tell fills it first.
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

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO, FirstBlock) == 2,
                               "record FirstBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO, SecondBlock) == 12,
                               "record SecondBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO, BackendOutput) == 22,
                               "record BackendOutput");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO, InfoByte) == 41,
                               "record InfoByte");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO, InfoDword) == 43,
                               "record InfoDword is unaligned");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_INFO) == 47, "record is 47 bytes");

/**
  Fills a caller's platform record from the platform information HOB, then lets the
  backend write BackendOutput (PLATFORM_BACKEND_PROTOCOL, slot 2). The HOB list is looked
  up at every call. Without the HOB, or with a HOB shorter than PLATFORM_INFO_HOB, the
  record is left as it was and the backend is not called. Byte 42 is never written.

  @param[out] PlatformInfo  The caller's record, at least sizeof (PLATFORM_INFO) bytes.

  @retval EFI_SUCCESS  Always: the record is filled, or left as it was without the HOB.
**/
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_PLATFORM_INFO)(OUT PLATFORM_INFO *PlatformInfo);

/**
  Hands a request to the backend (PLATFORM_BACKEND_PROTOCOL, slot 4) when the backend has
  that slot set, with Arg1, Arg3 and Arg4 in the same positions; the second position
  carries no defined value. What the backend returns is not passed back.

  @param[in] Arg1  Passed on unchanged.
  @param[in] Arg2  Not passed on.
  @param[in] Arg3  Passed on unchanged.
  @param[in] Arg4  Passed on unchanged.

  @retval EFI_SUCCESS  Always, whether the backend was called or not and whatever it returned.
**/
typedef EFI_STATUS(EFIAPI *PLATFORM_FORWARD_REQUEST)(IN VOID *Arg1 OPTIONAL, IN VOID *Arg2 OPTIONAL,
                                                     IN VOID *Arg3 OPTIONAL,
                                                     IN VOID *Arg4 OPTIONAL);

/**
  Checks that the two platform identity strings, PCD tokens PCD_TOKEN_PLATFORM_STRING_1
  and PCD_TOKEN_PLATFORM_STRING_2 (PlatformPcd.h), no longer hold the placeholder
  "To be filled by O.E.M." (compared exactly: case, spaces and length count). The second
  string is read only when the first one passed.

  @retval EFI_SUCCESS            Both strings differ from the placeholder.
  @retval EFI_INVALID_PARAMETER  The first string, or the second one, equals the placeholder.
  @retval EFI_NOT_FOUND          The PCD protocol is not there, or it holds no string for
                                 the first token (or, the first one passing, for the second).
**/
typedef EFI_STATUS(EFIAPI *PLATFORM_CHECK_PLATFORM_STRINGS)(VOID);

/**
  Turns the colour numbers of bytes SETUP_FIRST_COLOR_BYTE and SETUP_SECOND_COLOR_BYTE
  of the "Setup" variable (PLATFORM_SETUP_VARIABLE_NAME, PLATFORM_SETUP_VARIABLE_GUID)
  into pixel colours: Blue, Green and Red of palette entry n, the UEFI text colours 0 to
  15, go into First and Second. Their Reserved bytes are left as they are, and so is a
  pixel whose number is SETUP_COLOR_COUNT or more. The variable is read twice, its size
  first, into a boot-services buffer that is cleared and freed before the return. Nothing
  is written on an error.

  @param[in]  Unused  Not read.
  @param[out] First   Receives the colour of the first number.
  @param[out] Second  Receives the colour of the second number.

  @retval EFI_SUCCESS             The variable was read; First and Second are written. Also
                                  when the first read, which asks for the size only, gives
                                  EFI_SUCCESS itself: that is returned, nothing is written.
  @retval EFI_NOT_FOUND           There is no "Setup" variable.
  @retval EFI_OUT_OF_RESOURCES    The buffer for the variable could not be allocated.
  @retval EFI_BAD_BUFFER_SIZE     The variable holds no byte SETUP_SECOND_COLOR_BYTE (fewer
                                  than 10 bytes), or its second read gave more bytes than
                                  its first.
  @retval EFI_BUFFER_TOO_SMALL    The variable grew between its two reads.
  @retval EFI_DEVICE_ERROR        The variable store failed a read (either of the two).
  @retval EFI_SECURITY_VIOLATION  The variable store refused a read (either of the two).
**/
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_SETUP_COLORS)(IN VOID *Unused OPTIONAL,
                                                      OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                                      OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);

/// The interface the driver installs under PLATFORM_SERVICE_PROTOCOL_GUID on a handle of
/// its own, in boot-services pool: it serves callers while boot services exist. No
/// operation reads the interface itself.
typedef struct {
  PLATFORM_GET_PLATFORM_INFO GetPlatformInfo;           ///< Slot 0, offset 0.
  PLATFORM_FORWARD_REQUEST ForwardRequest;              ///< Slot 1, offset 8.
  PLATFORM_CHECK_PLATFORM_STRINGS CheckPlatformStrings; ///< Slot 2, offset 16.
  PLATFORM_GET_SETUP_COLORS GetSetupColors;             ///< Slot 3, offset 24.
} PLATFORM_SERVICE_PROTOCOL;

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_SERVICE_PROTOCOL,
                                                          GetPlatformInfo) == 0,
                               "slot 0");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_SERVICE_PROTOCOL,
                                                          ForwardRequest) == 8,
                               "slot 1");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_SERVICE_PROTOCOL,
                                                          CheckPlatformStrings) == 16,
                               "slot 2");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_SERVICE_PROTOCOL,
                                                          GetSetupColors) == 24,
                               "slot 3");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_SERVICE_PROTOCOL) == 32, "32-byte interface");

// The "Setup" variable: GetSetupColors reads bytes 8 and 9, colour numbers 0 to 15 in the
// order of the UEFI text colours; the rest of the variable is its owner's.
// The name is a u"" literal: a C++ build whose CHAR16 is not char16_t spells it L"Setup".
#define PLATFORM_SETUP_VARIABLE_NAME u"Setup"
// clang-format off
#define PLATFORM_SETUP_VARIABLE_GUID \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformSetupVariableGuid;
#endif
#define SETUP_FIRST_COLOR_BYTE  8
#define SETUP_SECOND_COLOR_BYTE 9
#define SETUP_COLOR_COUNT       16

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_PLATFORM_SERVICE_PROTOCOL_H_
