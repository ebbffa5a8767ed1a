/** @file
  The token answer (TokenAnswer.h): the interface in the PCD protocol's place, the test of
  the caller, and the recognition of the driver's image as it is loaded.
**/

#include "TokenAnswer.h"
#include <PlatformRuntimeImage.h>

#ifndef STATIC
#define STATIC static
#endif
#ifndef CONST
#define CONST const
#endif

//
// The firmware structures the answer uses: the base package's in a module of the reference
// firmware's build, else the same layouts, as the UEFI and PI specifications give them. The
// loaded image and its file path are PlatformRuntimeImage.h's.
//
#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
typedef EFI_BOOT_SERVICES ANSWER_BOOT_SERVICES;
typedef PCD_PROTOCOL ANSWER_PCD;
#else
typedef UINT64(EFIAPI *ANSWER_PCD_GET64)(IN UINTN TokenNumber);
typedef VOID *(EFIAPI *ANSWER_PCD_GET_PTR)(IN UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *ANSWER_PCD_SET64)(IN UINTN TokenNumber, IN UINT64 Value);

// PCD_PROTOCOL: 31 services; the three the driver calls by name.
typedef struct {
  VOID *SetSkuToGet32[4];
  ANSWER_PCD_GET64 Get64;
  ANSWER_PCD_GET_PTR GetPtr;
  VOID *GetBoolToSet32[12];
  ANSWER_PCD_SET64 Set64;
  VOID *SetPtrToGetNextTokenSpace[12];
} ANSWER_PCD;

typedef VOID(EFIAPI *ANSWER_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

// EFI_BOOT_SERVICES up to LocateProtocol; the services the answer calls by name.
typedef struct {
  UINT8 Hdr[24];
  VOID *RaiseTplToGetMemoryMap[5];
  EFI_STATUS(EFIAPI *AllocatePool)(IN UINT32 PoolType, IN UINTN Size, OUT VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(IN VOID *Buffer);
  EFI_STATUS(EFIAPI *CreateEvent)
  (IN UINT32 Type, IN UINTN NotifyTpl, IN ANSWER_EVENT_NOTIFY NotifyFunction,
   IN VOID *NotifyContext, OUT EFI_EVENT *Event);
  VOID *SetTimerToSignalEvent[3];
  EFI_STATUS(EFIAPI *CloseEvent)(IN EFI_EVENT Event);
  VOID *CheckEvent;
  EFI_STATUS(EFIAPI *InstallProtocolInterface)
  (IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol, IN UINT32 InterfaceType, IN VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)
  (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface, IN VOID *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)
  (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)
  (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)
  (IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration);
  EFI_STATUS(EFIAPI *LocateHandle)
  (IN UINT32 SearchType, IN EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
   IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
  VOID *LocateDevicePathToLocateHandleBuffer[17];
  EFI_STATUS(EFIAPI *LocateProtocol)
  (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);
} ANSWER_BOOT_SERVICES;

PLATFORM_RUNTIME_STATIC_ASSERT(
    PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, AllocatePool) == 0x40 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, FreePool) == 0x48 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, CreateEvent) == 0x50 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, CloseEvent) == 0x70 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, InstallProtocolInterface) == 0x80 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, ReinstallProtocolInterface) == 0x88 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, UninstallProtocolInterface) == 0x90 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, HandleProtocol) == 0x98 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, LocateHandle) == 0xB0 &&
        PLATFORM_RUNTIME_OFFSET_OF(ANSWER_BOOT_SERVICES, LocateProtocol) == 0x140,
    "the boot services the answer calls");
#endif

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ANSWER_PCD, Get64) == 4 * 8 &&
                                   PLATFORM_RUNTIME_OFFSET_OF(ANSWER_PCD, GetPtr) == 5 * 8 &&
                                   PLATFORM_RUNTIME_OFFSET_OF(ANSWER_PCD, Set64) == 18 * 8 &&
                                   sizeof(ANSWER_PCD) == 31 * 8,
                               "PCD_PROTOCOL: 31 services, Get64 4, GetPtr 5, Set64 18");

#define ANSWER_EVT_NOTIFY_SIGNAL  0x00000200
#define ANSWER_TPL_NOTIFY         16
#define ANSWER_NATIVE_INTERFACE   0
#define ANSWER_BY_PROTOCOL        2
#define ANSWER_BOOT_SERVICES_DATA 4

// clang-format off
#define ANSWER_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
// clang-format on

STATIC EFI_GUID mAnswerPcdGuid = PCD_PROTOCOL_GUID;
STATIC EFI_GUID mAnswerLoadedImageGuid = ANSWER_LOADED_IMAGE_PROTOCOL_GUID;
STATIC EFI_GUID mAnswerProtocolGuid = TOKEN_ANSWER_PROTOCOL_GUID;

STATIC ANSWER_BOOT_SERVICES *mAnswerBootServices;
STATIC CONST TOKEN_ANSWER_SOURCES *mAnswerSources;
STATIC ANSWER_PCD *mPlatformPcd;
STATIC ANSWER_PCD mAnswerPcd;
STATIC EFI_HANDLE mPcdHandle;
STATIC EFI_HANDLE mAnswerHandle;
STATIC EFI_EVENT mLoadedImageEvent;
STATIC VOID *mLoadedImageRegistration;
STATIC TOKEN_ANSWER_PROTOCOL mAnswerProtocol;

/// The counter index of one of the driver's numbers, or TokenAnswerTokens for any other.
STATIC TOKEN_ANSWER_INDEX TokenIndex(IN UINTN Token) {
  switch (Token) {
  case PCD_TOKEN_MMCFG_BASE:
    return TokenAnswerMmcfgBase;
  case PCD_TOKEN_PLATFORM_STRING_1:
    return TokenAnswerPlatformString1;
  case PCD_TOKEN_PLATFORM_STRING_2:
    return TokenAnswerPlatformString2;
  case PCD_TOKEN_S3_PRIVATE_DXE:
    return TokenAnswerS3PrivateDxe;
  case PCD_TOKEN_S3_PRIVATE_SMM:
    return TokenAnswerS3PrivateSmm;
  default:
    return TokenAnswerTokens;
  }
}

STATIC BOOLEAN IsUint64Token(IN TOKEN_ANSWER_INDEX Index) {
  return Index == TokenAnswerMmcfgBase || Index == TokenAnswerS3PrivateDxe ||
         Index == TokenAnswerS3PrivateSmm;
}

STATIC BOOLEAN IsS3Token(IN TOKEN_ANSWER_INDEX Index) {
  return Index == TokenAnswerS3PrivateDxe || Index == TokenAnswerS3PrivateSmm;
}

STATIC BOOLEAN IsStringToken(IN TOKEN_ANSWER_INDEX Index) {
  return Index == TokenAnswerPlatformString1 || Index == TokenAnswerPlatformString2;
}

/**
  Whether a call is the driver's and gets the answer: one of its numbers, asked from a
  return address inside its image. Any other call is counted as passed through.
**/
STATIC BOOLEAN Answers(IN BOOLEAN Wanted, IN VOID *ReturnAddress) {
  UINT64 Offset;

  if (!Wanted) {
    mAnswerProtocol.PassedThrough++;
    return FALSE;
  }
  Offset = (UINT64)(UINTN)ReturnAddress - mAnswerProtocol.DriverImageBase;
  if (Offset < mAnswerProtocol.DriverImageSize) {
    return TRUE;
  }
  mAnswerProtocol.PassedThrough++;
  mAnswerProtocol.OtherCallers++;
  return FALSE;
}

STATIC UINT64 Answer64(IN TOKEN_ANSWER_INDEX Index) {
  if (Index == TokenAnswerMmcfgBase) {
    return mAnswerSources->MmcfgBase();
  }
  return mAnswerSources->S3Private(Index - TokenAnswerS3PrivateDxe);
}

STATIC UINT64 EFIAPI AnswerPcdGet64(IN UINTN TokenNumber) {
  VOID *ReturnAddress = __builtin_return_address(0);
  TOKEN_ANSWER_INDEX Index = TokenIndex(TokenNumber);

  if (!Answers(IsUint64Token(Index), ReturnAddress)) {
    return mPlatformPcd->Get64(TokenNumber);
  }
  mAnswerProtocol.Reads[Index]++;
  return Answer64(Index);
}

STATIC VOID *EFIAPI AnswerPcdGetPtr(IN UINTN TokenNumber) {
  VOID *ReturnAddress = __builtin_return_address(0);
  TOKEN_ANSWER_INDEX Index = TokenIndex(TokenNumber);

  if (!Answers(IsStringToken(Index), ReturnAddress)) {
    return mPlatformPcd->GetPtr(TokenNumber);
  }
  mAnswerProtocol.Reads[Index]++;
  return mAnswerSources->PlatformString(Index - TokenAnswerPlatformString1);
}

STATIC EFI_STATUS EFIAPI AnswerPcdSet64(IN UINTN TokenNumber, IN UINT64 Value) {
  VOID *ReturnAddress = __builtin_return_address(0);
  TOKEN_ANSWER_INDEX Index = TokenIndex(TokenNumber);

  if (!Answers(IsS3Token(Index), ReturnAddress)) {
    return mPlatformPcd->Set64(TokenNumber, Value);
  }
  mAnswerProtocol.Writes[Index]++;
  return mAnswerSources->SetS3Private(Index - TokenAnswerS3PrivateDxe, Value);
}

// ---- TOKEN_ANSWER_PROTOCOL: the answers for any caller ---------------------------------

STATIC EFI_STATUS EFIAPI ProtocolGet64(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                       OUT UINT64 *Value) {
  TOKEN_ANSWER_INDEX Index = TokenIndex(Token);

  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsUint64Token(Index)) {
    *Value = 0;
    return EFI_NOT_FOUND;
  }
  *Value = Answer64(Index);
  return EFI_SUCCESS;
}

STATIC EFI_STATUS EFIAPI ProtocolGetPtr(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                        OUT VOID **Value) {
  TOKEN_ANSWER_INDEX Index = TokenIndex(Token);

  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsStringToken(Index)) {
    *Value = NULL;
    return EFI_NOT_FOUND;
  }
  *Value = mAnswerSources->PlatformString(Index - TokenAnswerPlatformString1);
  return EFI_SUCCESS;
}

STATIC EFI_STATUS EFIAPI ProtocolSet64(IN TOKEN_ANSWER_PROTOCOL *This, IN UINTN Token,
                                       IN UINT64 Value) {
  TOKEN_ANSWER_INDEX Index = TokenIndex(Token);

  if (!IsS3Token(Index)) {
    return EFI_NOT_FOUND;
  }
  return mAnswerSources->SetS3Private(Index - TokenAnswerS3PrivateDxe, Value);
}

// ---- The driver's image ----------------------------------------------------------------

/// The image is the driver's when its FilePath starts with the firmware-volume file node
/// of the driver's FILE_GUID.
STATIC VOID NoteImage(IN CONST PLATFORM_RUNTIME_LOADED_IMAGE *Loaded) {
  if (Loaded == NULL ||
      !PlatformRuntimeNamesDriverFile((CONST PLATFORM_RUNTIME_DEVICE_PATH *)Loaded->FilePath)) {
    return;
  }
  TokenAnswerSetDriverImage(Loaded->ImageBase, Loaded->ImageSize);
  if (mAnswerSources->DriverImageFound != NULL) {
    mAnswerSources->DriverImageFound(Loaded->ImageBase, Loaded->ImageSize);
  }
}

/// Runs for every image the core loads, before it is started.
STATIC VOID EFIAPI LoadedImageNotify(IN EFI_EVENT Event, IN VOID *Context) {
  VOID *Interface;

  for (;;) {
    Interface = NULL;
    if (EFI_ERROR(mAnswerBootServices->LocateProtocol(&mAnswerLoadedImageGuid,
                                                      mLoadedImageRegistration, &Interface))) {
      return;
    }
    NoteImage((CONST PLATFORM_RUNTIME_LOADED_IMAGE *)Interface);
  }
}

/// The images loaded before the answer: a driver started among them reads the platform's
/// PCD driver, and the protocol then says where it lies.
STATIC VOID NoteLoadedImages(VOID) {
  EFI_HANDLE *Handles;
  UINTN Size;
  UINTN Index;
  VOID *Interface;

  Size = 0;
  if (mAnswerBootServices->LocateHandle(ANSWER_BY_PROTOCOL, &mAnswerLoadedImageGuid, NULL, &Size,
                                        NULL) != EFI_BUFFER_TOO_SMALL ||
      Size == 0) {
    return;
  }
  Handles = NULL;
  if (EFI_ERROR(
          mAnswerBootServices->AllocatePool(ANSWER_BOOT_SERVICES_DATA, Size, (VOID **)&Handles)) ||
      Handles == NULL) {
    return;
  }
  if (!EFI_ERROR(mAnswerBootServices->LocateHandle(ANSWER_BY_PROTOCOL, &mAnswerLoadedImageGuid,
                                                   NULL, &Size, Handles))) {
    for (Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
      Interface = NULL;
      if (!EFI_ERROR(mAnswerBootServices->HandleProtocol(Handles[Index], &mAnswerLoadedImageGuid,
                                                         &Interface))) {
        NoteImage((CONST PLATFORM_RUNTIME_LOADED_IMAGE *)Interface);
      }
    }
  }
  mAnswerBootServices->FreePool(Handles);
}

VOID TokenAnswerSetDriverImage(IN VOID *ImageBase, IN UINT64 ImageSize) {
  mAnswerProtocol.DriverImageBase = (UINT64)(UINTN)ImageBase;
  mAnswerProtocol.DriverImageSize = ImageSize;
}

// ---- Start and stop --------------------------------------------------------------------

/// The platform's interface with the driver's three services in their place. The copy is
/// made slot by slot through a volatile pointer, so that no compiler turns it into a call.
STATIC VOID BuildAnswerPcd(VOID) {
  CONST VOID *CONST *From = (CONST VOID * CONST *)mPlatformPcd;
  VOID *volatile *To = (VOID *volatile *)&mAnswerPcd;
  UINTN Index;

  for (Index = 0; Index < sizeof(ANSWER_PCD) / sizeof(VOID *); Index++) {
    To[Index] = (VOID *)From[Index];
  }
  mAnswerPcd.Get64 = AnswerPcdGet64;
  mAnswerPcd.GetPtr = AnswerPcdGetPtr;
  mAnswerPcd.Set64 = AnswerPcdSet64;
}

STATIC VOID ForgetStart(VOID) {
  if (mLoadedImageEvent != NULL) {
    mAnswerBootServices->CloseEvent(mLoadedImageEvent);
  }
  mLoadedImageEvent = NULL;
  mLoadedImageRegistration = NULL;
  mPlatformPcd = NULL;
  mPcdHandle = NULL;
  mAnswerHandle = NULL;
  mAnswerSources = NULL;
  mAnswerBootServices = NULL;
}

EFI_STATUS
TokenAnswerStart(IN VOID *BootServices, IN const TOKEN_ANSWER_SOURCES *Sources) {
  EFI_STATUS Status;
  UINTN Size;
  VOID *Located;

  if (mAnswerHandle != NULL) {
    return EFI_ALREADY_STARTED;
  }
  if (BootServices == NULL || Sources == NULL || Sources->MmcfgBase == NULL ||
      Sources->PlatformString == NULL || Sources->S3Private == NULL ||
      Sources->SetS3Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  mAnswerBootServices = (ANSWER_BOOT_SERVICES *)BootServices;
  mAnswerSources = Sources;

  //
  // The platform's interface and the one handle that carries it.
  //
  Size = sizeof(mPcdHandle);
  Status = mAnswerBootServices->LocateHandle(ANSWER_BY_PROTOCOL, &mAnswerPcdGuid, NULL, &Size,
                                             &mPcdHandle);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR(Status)) {
    Status =
        mAnswerBootServices->HandleProtocol(mPcdHandle, &mAnswerPcdGuid, (VOID **)&mPlatformPcd);
  }
  if (!EFI_ERROR(Status) && mPlatformPcd == NULL) {
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    ForgetStart();
    return Status;
  }
  mAnswerProtocol.Revision = TOKEN_ANSWER_PROTOCOL_REVISION;
  mAnswerProtocol.Get64 = ProtocolGet64;
  mAnswerProtocol.GetPtr = ProtocolGetPtr;
  mAnswerProtocol.Set64 = ProtocolSet64;
  BuildAnswerPcd();

  //
  // Every image loaded from here on is looked at before it starts; one of the driver's
  // loaded before is looked for now.
  //
  Status = mAnswerBootServices->CreateEvent(ANSWER_EVT_NOTIFY_SIGNAL, ANSWER_TPL_NOTIFY,
                                            LoadedImageNotify, NULL, &mLoadedImageEvent);
  if (!EFI_ERROR(Status)) {
    Status = mAnswerBootServices->RegisterProtocolNotify(&mAnswerLoadedImageGuid, mLoadedImageEvent,
                                                         &mLoadedImageRegistration);
  }
  if (EFI_ERROR(Status)) {
    ForgetStart();
    return Status;
  }
  NoteLoadedImages();

  Status = mAnswerBootServices->ReinstallProtocolInterface(mPcdHandle, &mAnswerPcdGuid,
                                                           mPlatformPcd, &mAnswerPcd);
  if (!EFI_ERROR(Status)) {
    Located = NULL;
    Status = mAnswerBootServices->LocateProtocol(&mAnswerPcdGuid, NULL, &Located);
    if (!EFI_ERROR(Status) && Located != &mAnswerPcd) {
      Status = EFI_UNSUPPORTED;
    }
    if (!EFI_ERROR(Status)) {
      Status = mAnswerBootServices->InstallProtocolInterface(
          &mAnswerHandle, &mAnswerProtocolGuid, ANSWER_NATIVE_INTERFACE, &mAnswerProtocol);
    }
    if (EFI_ERROR(Status)) {
      mAnswerBootServices->ReinstallProtocolInterface(mPcdHandle, &mAnswerPcdGuid, &mAnswerPcd,
                                                      mPlatformPcd);
    }
  }
  if (EFI_ERROR(Status)) {
    ForgetStart();
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
TokenAnswerStop(VOID) {
  EFI_STATUS Status;

  if (mAnswerHandle == NULL) {
    return EFI_NOT_READY;
  }
  Status = mAnswerBootServices->ReinstallProtocolInterface(mPcdHandle, &mAnswerPcdGuid, &mAnswerPcd,
                                                           mPlatformPcd);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mAnswerBootServices->UninstallProtocolInterface(mAnswerHandle, &mAnswerProtocolGuid,
                                                  &mAnswerProtocol);
  mAnswerBootServices->CloseEvent(mLoadedImageEvent);
  mLoadedImageEvent = NULL;
  mAnswerHandle = NULL;
  return EFI_SUCCESS;
}

TOKEN_ANSWER_PROTOCOL *TokenAnswerProtocol(VOID) {
  return mAnswerHandle != NULL ? &mAnswerProtocol : NULL;
}
