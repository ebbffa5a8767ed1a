// TOKEN_ANSWER_PROTOCOL: installed by the token answer module (PlatformRuntimeTokenDxe of
// the package) once its interface stands in the place of the platform's PCD protocol and
// answers the driver's five token numbers (PlatformPcd.h) to calls from inside the driver's
// image. A dependency expression that names it holds only from then on, so a driver that
// waits for it reads its tokens from the answer and never from the platform's PCD driver.
//
// The protocol tells what the answer has done, and answers as the driver is answered, for
// any caller: a module that checks the platform, or reads back the S3 records' addresses.
//
// The package's own PCDs, under PLATFORM_RUNTIME_TOKEN_SPACE_GUID, are what the module
// answers from; their numbers here are the package declaration's (PlatformRuntimeDxePkg.dec),
// the ones a DynamicEx PCD is read and set by (GetEx/SetEx with this token space).
#ifndef PLATFORM_RUNTIME_TOKEN_ANSWER_PROTOCOL_H_
#define PLATFORM_RUNTIME_TOKEN_ANSWER_PROTOCOL_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define TOKEN_ANSWER_PROTOCOL_GUID \
  { 0x132CAC7E, 0x8F69, 0x4DEF, { 0xB4, 0x04, 0x01, 0xAD, 0x30, 0x09, 0xD6, 0x09 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gTokenAnswerProtocolGuid;
#endif

// The token space of the package's PCDs.
// clang-format off
#define PLATFORM_RUNTIME_TOKEN_SPACE_GUID \
  { 0x82A96A53, 0xD91F, 0x41AD, { 0x9B, 0x16, 0x03, 0x3E, 0x80, 0xA6, 0x6A, 0x53 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformRuntimeTokenSpaceGuid;
#endif

// The package declaration's token numbers of its PCDs: what answers the driver's token 22
// (PcdMmcfgBase, UINT64: 0 answers the base package's PcdPciExpressBaseAddress), 269 and
// 271 (PcdPlatformString1 and PcdPlatformString2, CHAR16 strings), 301 and 302
// (PcdS3PrivateDxe and PcdS3PrivateSmm, UINT64, dynamic).
#define PLATFORM_RUNTIME_PCD_MMCFG_BASE        0x00000001
#define PLATFORM_RUNTIME_PCD_PLATFORM_STRING_1 0x00000002
#define PLATFORM_RUNTIME_PCD_PLATFORM_STRING_2 0x00000003
#define PLATFORM_RUNTIME_PCD_S3_PRIVATE_DXE    0x00000004
#define PLATFORM_RUNTIME_PCD_S3_PRIVATE_SMM    0x00000005

#define TOKEN_ANSWER_PROTOCOL_REVISION 0x00010000

// The driver's five numbers in the order of the counters below.
typedef enum {
  TokenAnswerMmcfgBase,       ///< 22, Get64
  TokenAnswerPlatformString1, ///< 269, GetPtr
  TokenAnswerPlatformString2, ///< 271, GetPtr
  TokenAnswerS3PrivateDxe,    ///< 301, Get64 and Set64
  TokenAnswerS3PrivateSmm,    ///< 302, Get64 and Set64
  TokenAnswerTokens
} TOKEN_ANSWER_INDEX;

typedef struct TOKEN_ANSWER_PROTOCOL TOKEN_ANSWER_PROTOCOL;

/**
  The value the driver gets for one of its UINT64 numbers, read from the platform now.

  @param[in]  This   The protocol.
  @param[in]  Token  22, 301 or 302.
  @param[out] Value  The value.

  @retval EFI_SUCCESS            *Value is the answer.
  @retval EFI_NOT_FOUND          Token is no UINT64 number of the driver; *Value is 0.
  @retval EFI_INVALID_PARAMETER  Value is NULL.
**/
typedef EFI_STATUS(EFIAPI *TOKEN_ANSWER_GET64)(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                               OUT UINT64 *Value);

/**
  The pointer the driver gets for one of its string numbers: a NUL-terminated CHAR16
  string, or NULL when the platform's value is none.

  @param[in]  This   The protocol.
  @param[in]  Token  269 or 271.
  @param[out] Value  The pointer.

  @retval EFI_SUCCESS            *Value is the answer.
  @retval EFI_NOT_FOUND          Token is no string number of the driver; *Value is NULL.
  @retval EFI_INVALID_PARAMETER  Value is NULL.
**/
typedef EFI_STATUS(EFIAPI *TOKEN_ANSWER_GET_PTR)(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                                 OUT VOID **Value);

/**
  Stores a value where the driver's Set64 stores it.

  @param[in] This   The protocol.
  @param[in] Token  301 or 302.
  @param[in] Value  The value.

  @retval EFI_SUCCESS    Stored.
  @retval EFI_NOT_FOUND  Token is neither 301 nor 302.
  @return                The platform's status for the store.
**/
typedef EFI_STATUS(EFIAPI *TOKEN_ANSWER_SET64)(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                               IN UINT64 Value);

struct TOKEN_ANSWER_PROTOCOL {
  UINT32 Revision; ///< TOKEN_ANSWER_PROTOCOL_REVISION.
  UINT32 Reserved;
  /// The driver's image as the answer found it by its FILE_GUID; 0 while it is not loaded.
  UINT64 DriverImageBase;
  UINT64 DriverImageSize;
  /// Calls from inside the driver's image answered, by TOKEN_ANSWER_INDEX: its Get64 of 22,
  /// 301 and 302 and its GetPtr of 269 and 271, and its Set64 of 301 and 302.
  UINT64 Reads[TokenAnswerTokens];
  UINT64 Writes[TokenAnswerTokens];
  /// Get64, GetPtr and Set64 calls passed to the platform's own functions, and of them
  /// those for one of the driver's numbers from outside its image.
  UINT64 PassedThrough;
  UINT64 OtherCallers;
  TOKEN_ANSWER_GET64 Get64;
  TOKEN_ANSWER_GET_PTR GetPtr;
  TOKEN_ANSWER_SET64 Set64;
};

PLATFORM_RUNTIME_STATIC_ASSERT(
    PLATFORM_RUNTIME_OFFSET_OF(TOKEN_ANSWER_PROTOCOL, DriverImageBase) == 8 &&
        PLATFORM_RUNTIME_OFFSET_OF(TOKEN_ANSWER_PROTOCOL, Reads) == 24 &&
        PLATFORM_RUNTIME_OFFSET_OF(TOKEN_ANSWER_PROTOCOL, Writes) == 64 &&
        PLATFORM_RUNTIME_OFFSET_OF(TOKEN_ANSWER_PROTOCOL, PassedThrough) == 104 &&
        PLATFORM_RUNTIME_OFFSET_OF(TOKEN_ANSWER_PROTOCOL, Get64) == 120,
    "TOKEN_ANSWER_PROTOCOL layout");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(TOKEN_ANSWER_PROTOCOL) == 144, "TOKEN_ANSWER_PROTOCOL size");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_TOKEN_ANSWER_PROTOCOL_H_
