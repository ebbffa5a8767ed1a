// PLATFORM_SERVICE_PROTOCOL as other modules meet it: where the driver installed it,
// and what its four operations answer against the platform the app plays.
#include "FirmwareTest.h"

extern "C" {

// The operations are called through pointers the driver supplies, so each type carries EFIAPI:
// caller and driver must agree on the UEFI calling convention or the arguments arrive in the wrong
// registers.
typedef EFI_STATUS(EFIAPI *GET_PLATFORM_INFO)(VOID *Record);
typedef EFI_STATUS(EFIAPI *FORWARD_REQUEST)(VOID *A1, VOID *A2, VOID *A3, VOID *A4);
typedef EFI_STATUS(EFIAPI *CHECK_PLATFORM_STRINGS)(VOID);
typedef EFI_STATUS(EFIAPI *GET_SETUP_COLORS)(VOID *Unused, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second);

// Laid over the interface that HandleProtocol returns, so the order of the members is the binary
// contract. Swapping two of them would still compile but would call the wrong driver function.
typedef struct {
  GET_PLATFORM_INFO GetPlatformInfo;
  FORWARD_REQUEST ForwardRequest;
  CHECK_PLATFORM_STRINGS CheckPlatformStrings;
  GET_SETUP_COLORS GetSetupColors;
} SERVICE;

// Two test cases point at this text, and the near misses in CheckStrings differ from it by one
// character or by case only.
static const CHAR16 mPlaceholder[] = u"To be filled by O.E.M.";

// Count bytes of Record from First on, each expected to be its place in the block plus
// Base (the platform's test pattern).
static VOID CheckBlock(const char *Name, const char *Statement, const UINT8 *Record, UINTN First,
                       UINTN Count, UINT8 Base) {
  UINTN At = 0;
  while (At < Count && Record[First + At] == (UINT8)(Base + At)) {
    At++;
  }
  CheckThat(At == Count, Name, Statement, "byte %llu is 0x%02x, not 0x%02x", (UINT64)(First + At),
            At < Count ? Record[First + At] : 0, (UINT8)(Base + At));
}

static VOID CheckPlatformInfo(SERVICE *Service) {
  UINT8 Record[64];
  FillBytes(Record, sizeof(Record), 0xCC);
  UINTN FillsBefore = gPlatform->FillCalls;
  EFI_STATUS Status = Service->GetPlatformInfo(Record);
  CheckStatus("service.GetPlatformInfo.status", EFI_SUCCESS, Status);
  CheckValue("service.GetPlatformInfo.InfoWord", 0x1234, Read16(Record, 0));
  CheckBlock("service.GetPlatformInfo.FirstBlock", "bytes 2..11 from HOB data 2..11", Record, 2, 10,
             0x10);
  CheckBlock("service.GetPlatformInfo.SecondBlock", "bytes 12..21 from HOB data 12..21", Record, 12,
             10, 0x20);
  CheckBlock("service.GetPlatformInfo.BackendOutput", "bytes 22..40 as backend slot 2 wrote",
             Record, 22, 19, 0xB0);
  CheckValue("service.GetPlatformInfo.InfoByte", 0x5C, Record[41]);
  CheckValue("service.GetPlatformInfo.byte42-untouched", 0xCC, Record[42]);
  CheckValue("service.GetPlatformInfo.InfoDword", 0xCAFEF00D, Read32(Record, 43));
  CheckValue("service.GetPlatformInfo.byte47-untouched", 0xCC, Record[47]);
  Check(gPlatform->FillCalls == FillsBefore + 1 && gPlatform->FillArgs[0] == Record + 12 &&
            gPlatform->FillArgs[1] == Record + 22,
        "service.GetPlatformInfo.backend-slot2", "1 call with (record+12, record+22)",
        "%llu call(s) with (record+%lld, record+%lld)",
        (UINT64)(gPlatform->FillCalls - FillsBefore),
        (INT64)((UINT8 *)gPlatform->FillArgs[0] - Record),
        (INT64)((UINT8 *)gPlatform->FillArgs[1] - Record));
}

static VOID CheckForwardRequest(SERVICE *Service) {
  VOID *A1 = (VOID *)0x1111, *A2 = (VOID *)0x2222, *A3 = (VOID *)0x3333, *A4 = (VOID *)0x4444;
  UINTN Before = gPlatform->RequestCalls;
  EFI_STATUS Status = Service->ForwardRequest(A1, A2, A3, A4);
  CheckStatus("service.ForwardRequest.status-despite-backend-error", EFI_SUCCESS, Status);
  Check(gPlatform->RequestCalls == Before + 1 && gPlatform->RequestArgs[0] == A1 &&
            gPlatform->RequestArgs[2] == A3 && gPlatform->RequestArgs[3] == A4,
        "service.ForwardRequest.backend-slot4",
        Formatted("1 call with (%p, <any>, %p, %p)", A1, A3, A4),
        "%llu call(s) with (%p, %p, %p, %p)", (UINT64)(gPlatform->RequestCalls - Before),
        gPlatform->RequestArgs[0], gPlatform->RequestArgs[1], gPlatform->RequestArgs[2],
        gPlatform->RequestArgs[3]);
}

typedef struct {
  const char *Name;
  const CHAR16 *String1;
  const CHAR16 *String2;
  EFI_STATUS Expected;
  // How often the second string may be fetched in this case. It is 0 when the first string is
  // already refused, which proves that the operation stops early.
  UINTN String2Reads;
} STRINGS_CASE;

// A NUL-terminated CHAR16 string copied into Copy (at most Size characters with the NUL).
static VOID CopyString(CHAR16 *Copy, const CHAR16 *String, UINTN Size) {
  UINTN Index = 0;
  for (; String != nullptr && Index + 1 < Size && String[Index] != 0; Index++) {
    Copy[Index] = String[Index];
  }
  Copy[Index] = 0;
}

static UINTN StringBytes(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return (Length + 1) * sizeof(CHAR16);
}

// Sets the platform's two identity strings: the values the companion or the app answers
// from, or on a platform whose own token answer module answers, the DynamicEx PCDs of its
// description, through the PCD protocol with the package's token space.
static EFI_STATUS SetPlatformStrings(const CHAR16 *String1, const CHAR16 *String2) {
  if (PlatformAnswersTokens()) {
    gPlatform->String1 = String1;
    gPlatform->String2 = String2;
    return EFI_SUCCESS;
  }
  VOID **Pcd = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, (VOID **)&Pcd);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TEST_PCD_SET_PTR_EX SetPtrEx = (TEST_PCD_SET_PTR_EX)Pcd[TEST_PCD_SET_PTR_EX_SLOT];
  EFI_GUID Space = PLATFORM_RUNTIME_TOKEN_SPACE_GUID;
  UINTN Size = StringBytes(String1);
  Status = SetPtrEx(&Space, PLATFORM_RUNTIME_PCD_PLATFORM_STRING_1, &Size, (VOID *)String1);
  if (!EFI_ERROR(Status)) {
    Size = StringBytes(String2);
    Status = SetPtrEx(&Space, PLATFORM_RUNTIME_PCD_PLATFORM_STRING_2, &Size, (VOID *)String2);
  }
  return Status;
}

static VOID CheckStrings(SERVICE *Service) {
  static const STRINGS_CASE Cases[] = {
      {"service.CheckPlatformStrings.customised", u"Example Board Inc.", u"EX-1234 Rev 2",
       EFI_SUCCESS, 1},
      {"service.CheckPlatformStrings.first-placeholder", mPlaceholder, u"EX-1234 Rev 2",
       EFI_INVALID_PARAMETER, 0},
      {"service.CheckPlatformStrings.second-placeholder", u"Example Board Inc.", mPlaceholder,
       EFI_INVALID_PARAMETER, 1},
      {"service.CheckPlatformStrings.one-less-one-more", u"To be filled by O.E.M",
       u"To be filled by O.E.M..", EFI_SUCCESS, 1},
      {"service.CheckPlatformStrings.other-case-and-empty", u"to be filled by o.e.m.", u"",
       EFI_SUCCESS, 1},
  };
  TOKEN_ANSWER_PROTOCOL *Answer = TokenAnswer();
  if (!Check(Answer != nullptr, "service.CheckPlatformStrings.token-answer",
             "a TOKEN_ANSWER_PROTOCOL", "TOKEN_ANSWER_PROTOCOL %p", Answer)) {
    return;
  }
  // The platform's strings as they are: what the driver's check answers for them.
  VOID *Value1 = nullptr, *Value2 = nullptr;
  Answer->GetPtr(Answer, TOKEN_STRING_1, &Value1);
  Answer->GetPtr(Answer, TOKEN_STRING_2, &Value2);
  CHAR16 Saved1[64], Saved2[64];
  CopyString(Saved1, (const CHAR16 *)Value1, 64);
  CopyString(Saved2, (const CHAR16 *)Value2, 64);
  BOOLEAN Placeholder =
      (Value1 != nullptr && SameBytes(Saved1, mPlaceholder, sizeof(mPlaceholder))) ||
      (Value2 != nullptr && SameBytes(Saved2, mPlaceholder, sizeof(mPlaceholder)));
  EFI_STATUS Own = Value1 == nullptr || Value2 == nullptr
                       ? EFI_NOT_FOUND
                       : (Placeholder ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
  UINT64 Reads1 = Answer->Reads[TokenAnswerPlatformString1];
  EFI_STATUS Status = Service->CheckPlatformStrings();
  Check(Status == Own && Answer->Reads[TokenAnswerPlatformString1] == Reads1 + 1,
        "service.CheckPlatformStrings.the-platforms",
        Formatted("%s, token 269 answered once", StatusName(Own)),
        "%s for the platform's strings, token 269 answered %llu time(s)", StatusName(Status),
        Answer->Reads[TokenAnswerPlatformString1] - Reads1);

  for (const STRINGS_CASE &Case : Cases) {
    EFI_STATUS Set = SetPlatformStrings(Case.String1, Case.String2);
    if (EFI_ERROR(Set)) {
      NotApplicable(Case.Name, "the platform's strings are no DynamicEx PCDs that can be set (%s)",
                    StatusName(Set));
      continue;
    }
    UINT64 Before1 = Answer->Reads[TokenAnswerPlatformString1];
    UINT64 Before2 = Answer->Reads[TokenAnswerPlatformString2];
    Status = Service->CheckPlatformStrings();
    UINT64 Got1 = Answer->Reads[TokenAnswerPlatformString1] - Before1;
    UINT64 Got2 = Answer->Reads[TokenAnswerPlatformString2] - Before2;
    Check(Status == Case.Expected && Got1 == 1 && Got2 == Case.String2Reads, Case.Name,
          Formatted("%s, 1, %llu", StatusName(Case.Expected), (UINT64)Case.String2Reads),
          "%s with token 269 read %llu time(s), token 271 %llu time(s) (expected %s, 1, %llu)",
          StatusName(Status), Got1, Got2, StatusName(Case.Expected), (UINT64)Case.String2Reads);
  }
  if (PlatformAnswersTokens()) {
    gPlatform->String1 = (const CHAR16 *)Value1;
    gPlatform->String2 = (const CHAR16 *)Value2;
  } else {
    SetPlatformStrings(Saved1, Saved2);
  }
}

// The sixteen text colours, typed again: number, then blue, green, red.
static const UINT8 mPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x98, 0x00, 0x00}, {0x00, 0x98, 0x00}, {0x98, 0x98, 0x00},
    {0x00, 0x00, 0x98}, {0x98, 0x00, 0x98}, {0x00, 0x40, 0x80}, {0x98, 0x98, 0x98},
    {0x10, 0x10, 0x10}, {0xFF, 0x10, 0x10}, {0x10, 0xFF, 0x10}, {0xFF, 0xFF, 0xE0},
    {0x10, 0x10, 0xFF}, {0xF0, 0x10, 0xFF}, {0x10, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}};

// Compares in the palette's blue, green, red order. Number must be below 16. Reserved is passed
// apart from the colour because callers expect that byte to keep what they put there before the
// call.
static BOOLEAN PixelIs(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel, UINT8 Number, UINT8 Reserved) {
  return Pixel->Blue == mPalette[Number][0] && Pixel->Green == mPalette[Number][1] &&
         Pixel->Red == mPalette[Number][2] && Pixel->Reserved == Reserved;
}

static VOID CheckSetupColors(SERVICE *Service) {
  // "Setup" as set up: colour numbers 1 and 15.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = {0x11, 0x22, 0x33, 0x44};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Second = {0x55, 0x66, 0x77, 0x88};
  EFI_STATUS Status = Service->GetSetupColors(nullptr, &First, &Second);
  Check(Status == EFI_SUCCESS && PixelIs(&First, 1, 0x44) && PixelIs(&Second, 15, 0x88),
        "service.GetSetupColors.1-and-15",
        "EFI_SUCCESS, first B98 G00 R00 r44, second BFF GFF RFF r88",
        "%s, first B%02x G%02x R%02x r%02x, second B%02x G%02x R%02x r%02x", StatusName(Status),
        First.Blue, First.Green, First.Red, First.Reserved, Second.Blue, Second.Green, Second.Red,
        Second.Reserved);

  // Every palette entry, two at a time.
  UINTN Wrong = 0;
  UINT8 FirstWrong = 0;
  for (UINT8 Number = 0; Number < 16; Number += 2) {
    SetSetupColors(Number, (UINT8)(Number + 1));
    Status = Service->GetSetupColors(nullptr, &First, &Second);
    if (Status != EFI_SUCCESS || !PixelIs(&First, Number, 0x44) ||
        !PixelIs(&Second, (UINT8)(Number + 1), 0x88)) {
      FirstWrong = Wrong++ == 0 ? Number : FirstWrong;
      Print("INFO colour %u/%u: %s B%02x G%02x R%02x / B%02x G%02x R%02x", Number, Number + 1,
            StatusName(Status), First.Blue, First.Green, First.Red, Second.Blue, Second.Green,
            Second.Red);
    }
  }
  CheckThat(Wrong == 0, "service.GetSetupColors.palette", "all 16 colour numbers give their pixels",
            "%llu of 8 pairs otherwise, the first colours %u and %u", (UINT64)Wrong, FirstWrong,
            FirstWrong + 1);

  DeleteSetupVariable();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Untouched1 = {1, 2, 3, 4}, Untouched2 = {5, 6, 7, 8};
  Status = Service->GetSetupColors(nullptr, &Untouched1, &Untouched2);
  Check(Status == EFI_NOT_FOUND && Untouched1.Blue == 1 && Untouched1.Red == 3 &&
            Untouched2.Blue == 5 && Untouched2.Red == 7,
        "service.GetSetupColors.no-variable", "EFI_NOT_FOUND, pixels left alone", "%s, pixels %s",
        StatusName(Status),
        Untouched1.Blue == 1 && Untouched1.Red == 3 && Untouched2.Blue == 5 && Untouched2.Red == 7
            ? "left alone"
            : "written");
  SetSetupColors(1, 15);
}

VOID CheckServiceProtocol(VOID) {
  Section("PLATFORM_SERVICE_PROTOCOL");
  EFI_HANDLE Handle = nullptr;
  UINTN Count = CountHandles(&gPlatformServiceProtocolGuid, &Handle);
  Check(Count == 1 && Handle != nullptr && Handle != gDriver.Handle && Handle != gImageHandle,
        "service.handle", "1 instance, on a handle of its own",
        "%llu instance(s), on handle %p (image handle %p)", (UINT64)Count, Handle, gDriver.Handle);
  if (Count == 0) {
    return;
  }
  SERVICE *Service = nullptr;
  gBS->HandleProtocol(Handle, &gPlatformServiceProtocolGuid, (VOID **)&Service);
  gDriver.ServiceHandle = Handle;
  gDriver.Service = Service;
  UINT32 Type = MemoryTypeAt((UINT64)(UINTN)Service);
  Check(Type == EfiBootServicesData, "service.interface-memory", "EfiBootServicesData",
        "interface %p in %s", Service, MemoryTypeName(Type));
  Check(InDriverImage((UINT64)(UINTN)Service->GetPlatformInfo) &&
            InDriverImage((UINT64)(UINTN)Service->ForwardRequest) &&
            InDriverImage((UINT64)(UINTN)Service->CheckPlatformStrings) &&
            InDriverImage((UINT64)(UINTN)Service->GetSetupColors),
        "service.slots", "each in the driver image", "four operations %s: %p %p %p %p",
        InDriverImage((UINT64)(UINTN)Service->GetPlatformInfo) &&
                InDriverImage((UINT64)(UINTN)Service->ForwardRequest) &&
                InDriverImage((UINT64)(UINTN)Service->CheckPlatformStrings) &&
                InDriverImage((UINT64)(UINTN)Service->GetSetupColors)
            ? "in the driver image"
            : "not all in the driver image",
        (VOID *)Service->GetPlatformInfo, (VOID *)Service->ForwardRequest,
        (VOID *)Service->CheckPlatformStrings, (VOID *)Service->GetSetupColors);
  CheckPlatformInfo(Service);
  CheckForwardRequest(Service);
  CheckStrings(Service);
  CheckSetupColors(Service);
  CheckValue("service.backend-other-slots-never-called", 0, gPlatform->UnexpectedBackendCalls);
}

} // extern "C"
