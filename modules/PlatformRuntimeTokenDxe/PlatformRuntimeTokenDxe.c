/** @file
  PlatformRuntimeTokenDxe: answers PlatformRuntimeDxe's five token numbers from PCDs of
  the platform's description, and passes every other PCD call to the platform's own PCD
  driver (TokenAnswer.h).

  What answers each number is the platform description's to set, with no code change:
  - 22, the configuration-space base: gPlatformRuntimeTokenSpaceGuid.PcdMmcfgBase, or
    while it is 0 (its default) the base package's PcdPciExpressBaseAddress;
  - 269 and 271, the identity strings: PcdPlatformString1 and PcdPlatformString2, CHAR16
    strings (a description that gives one as an ASCII string or as bytes stops the build
    here, naming it);
  - 301 and 302, the addresses of the S3 records: PcdS3PrivateDxe and PcdS3PrivateSmm,
    dynamic, 0 until the driver sets them, readable by any later module.

  The module installs TOKEN_ANSWER_PROTOCOL once its interface is in place; a driver whose
  dependency expression names that protocol starts only then. A DEBUG build says what token
  22 is answered from, when the platform has no memory-mapped configuration space (a base
  of MAX_UINT64 or 0), when the driver's image is loaded, and at the end of DXE what it
  answered, or that the driver's image never came.
**/

#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "TokenAnswer.h"

//
// A string PCD given a value of another type: the driver would read it as CHAR16 text.
// The description's value is known here when the PCD is fixed or patchable; a dynamic
// one is checked when it is read.
//
#if defined(_PCD_VALUE_PcdPlatformString1) || defined(_PCD_PATCHABLE_VALUE_PcdPlatformString1)
STATIC_ASSERT(
    sizeof(_PCD_GET_MODE_PTR_PcdPlatformString1[0]) == sizeof(CHAR16),
    "gPlatformRuntimeTokenSpaceGuid.PcdPlatformString1 is no CHAR16 string: give it as L\"...\"");
#endif
#if defined(_PCD_VALUE_PcdPlatformString2) || defined(_PCD_PATCHABLE_VALUE_PcdPlatformString2)
STATIC_ASSERT(
    sizeof(_PCD_GET_MODE_PTR_PcdPlatformString2[0]) == sizeof(CHAR16),
    "gPlatformRuntimeTokenSpaceGuid.PcdPlatformString2 is no CHAR16 string: give it as L\"...\"");
#endif

STATIC EFI_EVENT mEndOfDxeEvent;
// The last base of no configuration space said (1, which is never one, before any).
STATIC UINT64 mNoneReported = 1;
STATIC BOOLEAN mBadStringReported[2];

/**
  The answer for token 22. A base that says the platform has no memory-mapped
  configuration space, MAX_UINT64 (a description's "no MMCONFIG") or 0 (what a platform's
  code sets once it found none), is said once each time it becomes the answer.

  @return PcdMmcfgBase, or PcdPciExpressBaseAddress while PcdMmcfgBase is 0.
**/
STATIC
UINT64
MmcfgBase(VOID) {
  UINT64 Base;

  Base = PcdGet64(PcdMmcfgBase);
  if (Base == 0) {
    Base = PcdGet64(PcdPciExpressBaseAddress);
  }

  if (((Base == MAX_UINT64) || (Base == 0)) && (Base != mNoneReported)) {
    mNoneReported = Base;
    DEBUG((DEBUG_WARN,
           "PlatformRuntimeTokenDxe: token 22 is 0x%lx, no memory-mapped configuration space: "
           "the driver's types 0 and 1 and its die probe compose from 0x%08x\n",
           Base, (UINT32)Base));
  }

  return Base;
}

/**
  Whether a PCD's value is a CHAR16 string that ends within its size.
**/
STATIC
BOOLEAN
IsChar16String(IN CONST VOID *Value, IN UINTN Size) {
  CONST UINT8 *Bytes;
  UINTN Index;

  if ((Value == NULL) || (Size < sizeof(CHAR16)) || ((Size % sizeof(CHAR16)) != 0)) {
    return FALSE;
  }

  Bytes = Value;
  for (Index = 0; Index < Size; Index += sizeof(CHAR16)) {
    if ((Bytes[Index] == 0) && (Bytes[Index + 1] == 0)) {
      return TRUE;
    }
  }

  return FALSE;
}

/**
  The answer for token 269 (Index 0) or 271 (Index 1): the PCD's string, or NULL when its
  value is none (the driver's string check then answers EFI_NOT_FOUND).
**/
STATIC
VOID *PlatformString(IN UINTN Index) {
  VOID *Value;
  UINTN Size;

  //
  // A fixed PCD's value is constant data; the driver only reads the string.
  //
  if (Index == 0) {
    Value = (VOID *)PcdGetPtr(PcdPlatformString1);
    Size = PcdGetSize(PcdPlatformString1);
  } else {
    Value = (VOID *)PcdGetPtr(PcdPlatformString2);
    Size = PcdGetSize(PcdPlatformString2);
  }

  if (IsChar16String(Value, Size)) {
    return Value;
  }

  if (!mBadStringReported[Index]) {
    mBadStringReported[Index] = TRUE;
    DEBUG((DEBUG_ERROR,
           "PlatformRuntimeTokenDxe: PcdPlatformString%u holds no NUL-terminated CHAR16 string "
           "(%u bytes): token %u answers NULL\n",
           (UINT32)Index + 1, (UINT32)Size,
           Index == 0 ? PCD_TOKEN_PLATFORM_STRING_1 : PCD_TOKEN_PLATFORM_STRING_2));
  }

  return NULL;
}

/**
  The answer for token 301 (Index 0) or 302 (Index 1).
**/
STATIC
UINT64
S3Private(IN UINTN Index) {
  return Index == 0 ? PcdGet64(PcdS3PrivateDxe) : PcdGet64(PcdS3PrivateSmm);
}

/**
  The driver's Set64 of token 301 (Index 0) or 302 (Index 1).
**/
STATIC
EFI_STATUS
SetS3Private(IN UINTN Index, IN UINT64 Value) {
  EFI_STATUS Status;

  Status = Index == 0 ? PcdSet64S(PcdS3PrivateDxe, Value) : PcdSet64S(PcdS3PrivateSmm, Value);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "PlatformRuntimeTokenDxe: PcdS3Private%a could not be set to 0x%lx: %r\n",
           Index == 0 ? "Dxe" : "Smm", Value, Status));
  }

  return Status;
}

STATIC
VOID DriverImageFound(IN VOID *ImageBase, IN UINT64 ImageSize) {
  DEBUG((DEBUG_INFO,
         "PlatformRuntimeTokenDxe: PlatformRuntimeDxe's image at 0x%lx (0x%lx bytes): its calls "
         "for tokens 22, 269, 271, 301 and 302 are answered\n",
         (UINT64)(UINTN)ImageBase, ImageSize));
}

STATIC CONST TOKEN_ANSWER_SOURCES mSources = {MmcfgBase, PlatformString, S3Private, SetS3Private,
                                              DriverImageFound};

/**
  The end of DXE: what was answered, or that the driver's image never came.
**/
STATIC
VOID EFIAPI EndOfDxe(IN EFI_EVENT Event, IN VOID *Context) {
  TOKEN_ANSWER_PROTOCOL *Answer;

  gBS->CloseEvent(Event);
  Answer = TokenAnswerProtocol();
  if (Answer == NULL) {
    return;
  }

  if (Answer->DriverImageSize == 0) {
    DEBUG((DEBUG_WARN,
           "PlatformRuntimeTokenDxe: no image of PlatformRuntimeDxe was loaded: all %lu PCD calls "
           "went to the platform's PCD driver\n",
           Answer->PassedThrough));
    return;
  }

  DEBUG((DEBUG_INFO,
         "PlatformRuntimeTokenDxe: answered the driver's reads of 22 %lu, 269 %lu, 271 %lu, "
         "301 %lu, 302 %lu times and its sets of 301 %lu, 302 %lu times; %lu calls passed to the "
         "platform's PCD driver, %lu of them for these numbers from other modules\n",
         Answer->Reads[TokenAnswerMmcfgBase], Answer->Reads[TokenAnswerPlatformString1],
         Answer->Reads[TokenAnswerPlatformString2], Answer->Reads[TokenAnswerS3PrivateDxe],
         Answer->Reads[TokenAnswerS3PrivateSmm], Answer->Writes[TokenAnswerS3PrivateDxe],
         Answer->Writes[TokenAnswerS3PrivateSmm], Answer->PassedThrough, Answer->OtherCallers));
}

/**
  The entry point: says where the answers come from, puts the answer in place.

  @param[in] ImageHandle  The image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The answer is in place and TOKEN_ANSWER_PROTOCOL installed.
  @return              The status of TokenAnswerStart; the module is then unloaded, and a
                       driver waiting for TOKEN_ANSWER_PROTOCOL is never started.
**/
EFI_STATUS
EFIAPI
TokenAnswerEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  UINT64 Base;
  TOKEN_ANSWER_PROTOCOL *Answer;

  Base = PcdGet64(PcdMmcfgBase) != 0 ? PcdGet64(PcdMmcfgBase) : PcdGet64(PcdPciExpressBaseAddress);
  DEBUG((DEBUG_INFO, "PlatformRuntimeTokenDxe: token 22 from %a: 0x%lx\n",
         PcdGet64(PcdMmcfgBase) != 0 ? "PcdMmcfgBase" : "PcdPciExpressBaseAddress", Base));
  MmcfgBase();

  Status = TokenAnswerStart(gBS, &mSources);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR,
           "PlatformRuntimeTokenDxe: the answer could not be put in the PCD protocol's place: %r\n",
           Status));
    return Status;
  }

  Answer = TokenAnswerProtocol();
  if (Answer->DriverImageSize != 0) {
    DEBUG(
        (DEBUG_WARN,
         "PlatformRuntimeTokenDxe: PlatformRuntimeDxe was loaded before the answer was in place "
         "and reads the platform's PCD driver: give it the dependency on gTokenAnswerProtocolGuid "
         "(PlatformRuntimeDxeTokenAnswer.inf)\n"));
  }

  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxe, NULL, &gEfiEndOfDxeEventGroupGuid,
                     &mEndOfDxeEvent);
  return EFI_SUCCESS;
}
