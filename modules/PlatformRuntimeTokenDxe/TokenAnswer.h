/** @file
  The token answer: an interface put in the place of the platform's PCD protocol, on the
  platform's own handle, whose Get64, GetPtr and Set64 answer PlatformRuntimeDxe's five
  token numbers (22, 269, 271, 301, 302 of PlatformPcd.h) when the call comes from inside
  the driver's image, and pass every other call to the platform's functions. The platform's
  modules keep their own numbers, which may be the same, through the same interface.

  The driver's image is known by its FILE_GUID: a loaded image whose FilePath starts with
  the firmware-volume file node naming it. Until one is loaded, or when none ever is,
  every call goes to the platform.

  Written against the base types of the package's include/ so that it builds as a module
  of the reference firmware's build (with the base package's types) and without that build
  too; what answers each number is the caller's, in TOKEN_ANSWER_SOURCES.
**/

#ifndef PLATFORM_RUNTIME_TOKEN_ANSWER_H_
#define PLATFORM_RUNTIME_TOKEN_ANSWER_H_

#include <PlatformPcd.h>
#include <TokenAnswerProtocol.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The platform's values for the driver's numbers, read at every answered call.
typedef struct {
  /// Token 22: the configuration-space base; only its low 32 bits are used by the driver.
  UINT64 (*MmcfgBase)(VOID);
  /// Tokens 269 (Index 0) and 271 (Index 1): a NUL-terminated CHAR16 string, or NULL.
  VOID *(*PlatformString)(UINTN Index);
  /// Tokens 301 (Index 0) and 302 (Index 1): the addresses of the S3 records, 0 while none.
  UINT64 (*S3Private)(UINTN Index);
  EFI_STATUS (*SetS3Private)(UINTN Index, UINT64 Value);
  /// Optional: told of every image the answer takes for the driver's.
  VOID (*DriverImageFound)(VOID *ImageBase, UINT64 ImageSize);
} TOKEN_ANSWER_SOURCES;

/**
  Puts the answer in the place of the platform's PCD protocol and installs
  TOKEN_ANSWER_PROTOCOL on a new handle. Images of the driver loaded from here on are
  recognised as they are loaded; one loaded before is looked for among the loaded images.

  @param[in] BootServices  The system table's boot services.
  @param[in] Sources       What answers the driver's numbers; kept, not copied.

  @retval EFI_SUCCESS          The answer is in place, TOKEN_ANSWER_PROTOCOL installed.
  @retval EFI_NOT_FOUND        No PCD protocol is installed.
  @retval EFI_UNSUPPORTED      More than one handle carries the PCD protocol.
  @retval EFI_ALREADY_STARTED  The answer is in place already.
  @return                      The status of the call that failed; the platform's interface
                               is then back in its place, and nothing stays installed.
**/
EFI_STATUS
TokenAnswerStart(IN VOID *BootServices, IN const TOKEN_ANSWER_SOURCES *Sources);

/**
  Takes the image at ImageBase for the driver's: for a platform that loads the driver
  itself (from a buffer, say) rather than from a firmware volume.
**/
VOID TokenAnswerSetDriverImage(IN VOID *ImageBase, IN UINT64 ImageSize);

/**
  Puts the platform's interface back in its place and uninstalls TOKEN_ANSWER_PROTOCOL. A
  caller that kept the answer's interface (the driver keeps the one it located) is still
  answered through it; images loaded from here on are not looked at.

  @retval EFI_SUCCESS    Both done.
  @retval EFI_NOT_READY  The answer was not in place.
  @return                The status of ReinstallProtocolInterface.
**/
EFI_STATUS
TokenAnswerStop(VOID);

/// The protocol the answer installs, with its counters; NULL before a successful start.
TOKEN_ANSWER_PROTOCOL *TokenAnswerProtocol(VOID);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_TOKEN_ANSWER_H_
