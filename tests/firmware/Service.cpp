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

// Fills the record with 0xCC first, so a byte that still reads 0xCC afterwards was not written by
// the driver. The checked pieces run on from one another: a word at 0, ten bytes at 2, ten at 12,
// nineteen at 22, one at 41, then a gap at 42 and a dword at 43..46.
static VOID CheckPlatformInfo(SERVICE *Service) {
  UINT8 Record[64];
  FillBytes(Record, sizeof(Record), 0xCC);
  UINTN FillsBefore = gPlatform->FillCalls;
  EFI_STATUS Status = Service->GetPlatformInfo(Record);
  CheckStatus("service.GetPlatformInfo.status", EFI_SUCCESS, Status);
  CheckValue("service.GetPlatformInfo.InfoWord", 0x1234, Read16(Record, 0));
  // Each flag gathers a whole block into one result, so a block gives one PASS or FAIL line
  // however many of its bytes differ.
  BOOLEAN First = TRUE, Second = TRUE, Output = TRUE;
  for (UINTN Index = 0; Index < 10; Index++) {
    First = First && Record[2 + Index] == 0x10 + Index;
    Second = Second && Record[12 + Index] == 0x20 + Index;
  }
  // Expected bytes run from 0xB0 to 0xB0 + 18 = 0xC2, which stays below the 0xCC filler, so an
  // unwritten byte cannot pass as backend output.
  for (UINTN Index = 0; Index < 19; Index++) {
    Output = Output && Record[22 + Index] == 0xB0 + Index;
  }
  Check(First, "service.GetPlatformInfo.FirstBlock", "bytes 2..11 from HOB data 2..11");
  Check(Second, "service.GetPlatformInfo.SecondBlock", "bytes 12..21 from HOB data 12..21");
  Check(Output, "service.GetPlatformInfo.BackendOutput", "bytes 22..40 as backend slot 2 wrote");
  CheckValue("service.GetPlatformInfo.InfoByte", 0x5C, Record[41]);
  CheckValue("service.GetPlatformInfo.byte42-untouched", 0xCC, Record[42]);
  // Offset 43 is not aligned for a dword. Read32 puts the value together byte by byte, so the
  // packed position needs no special handling here.
  CheckValue("service.GetPlatformInfo.InfoDword", 0xCAFEF00D, Read32(Record, 43));
  CheckValue("service.GetPlatformInfo.byte47-untouched", 0xCC, Record[47]);
  // Besides the single call, this pins down the pointers: the backend must be handed addresses
  // inside the caller's own record, the second block at +12 and the output area at +22, not those
  // of a temporary copy.
  Check(gPlatform->FillCalls == FillsBefore + 1 && gPlatform->FillArgs[0] == Record + 12 &&
            gPlatform->FillArgs[1] == Record + 22,
        "service.GetPlatformInfo.backend-slot2", "%llu call(s) with (record+%lld, record+%lld)",
        (UINT64)(gPlatform->FillCalls - FillsBefore),
        (INT64)((UINT8 *)gPlatform->FillArgs[0] - Record),
        (INT64)((UINT8 *)gPlatform->FillArgs[1] - Record));
}

static VOID CheckForwardRequest(SERVICE *Service) {
  // Four distinct marker values rather than real buffers, so a swapped or dropped argument shows
  // up in the recorded call.
  VOID *A1 = (VOID *)0x1111, *A2 = (VOID *)0x2222, *A3 = (VOID *)0x3333, *A4 = (VOID *)0x4444;
  UINTN Before = gPlatform->RequestCalls;
  EFI_STATUS Status = Service->ForwardRequest(A1, A2, A3, A4);
  CheckStatus("service.ForwardRequest.status-despite-backend-error", EFI_SUCCESS, Status);
  // Compares the first, third and fourth recorded arguments; the second is only printed. The call
  // count is measured against Before, so earlier requests do not matter.
  Check(gPlatform->RequestCalls == Before + 1 && gPlatform->RequestArgs[0] == A1 &&
            gPlatform->RequestArgs[2] == A3 && gPlatform->RequestArgs[3] == A4,
        "service.ForwardRequest.backend-slot4", "%llu call(s) with (%p, %p, %p, %p)",
        (UINT64)(gPlatform->RequestCalls - Before), gPlatform->RequestArgs[0],
        gPlatform->RequestArgs[1], gPlatform->RequestArgs[2], gPlatform->RequestArgs[3]);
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

static VOID CheckStrings(SERVICE *Service) {
  // The placeholder has 22 characters. The near misses have 21 and 23, so a comparison of prefixes
  // in either direction would be caught, and the last case shows that lower case and an empty
  // string are both accepted.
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
  // The strings belong to the shared platform state, so they are saved here and put back after the
  // loop; otherwise later checks would run with the last case's texts.
  const CHAR16 *Saved1 = gPlatform->String1;
  const CHAR16 *Saved2 = gPlatform->String2;
  for (const STRINGS_CASE &Case : Cases) {
    gPlatform->String1 = Case.String1;
    gPlatform->String2 = Case.String2;
    // The read counters keep growing over the whole run, so each case takes its own starting
    // values and judges only the difference.
    UINTN Reads1 = gPlatform->String1Reads;
    UINTN Reads2 = gPlatform->String2Reads;
    EFI_STATUS Status = Service->CheckPlatformStrings();
    UINTN Got1 = gPlatform->String1Reads - Reads1;
    UINTN Got2 = gPlatform->String2Reads - Reads2;
    Check(Status == Case.Expected && Got1 == 1 && Got2 == Case.String2Reads, Case.Name,
          "%s with token 269 read %llu time(s), token 271 %llu time(s) (expected %s, 1, %llu)",
          StatusName(Status), (UINT64)Got1, (UINT64)Got2, StatusName(Case.Expected),
          (UINT64)Case.String2Reads);
  }
  gPlatform->String1 = Saved1;
  gPlatform->String2 = Saved2;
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

// Relies on the variable holding colours 1 and 15 on entry and leaves it that way. The order
// matters: stored pair first, then the whole palette, then the missing variable.
static VOID CheckSetupColors(SERVICE *Service) {
  // "Setup" as set up: colour numbers 1 and 15.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = {0x11, 0x22, 0x33, 0x44};
  // The reserved bytes 0x44 and 0x88 are set only once and expected again after every successful
  // call below, so a driver that cleared them even once would fail from then on.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Second = {0x55, 0x66, 0x77, 0x88};
  EFI_STATUS Status = Service->GetSetupColors(nullptr, &First, &Second);
  Check(Status == EFI_SUCCESS && PixelIs(&First, 1, 0x44) && PixelIs(&Second, 15, 0x88),
        "service.GetSetupColors.1-and-15",
        "%s, first B%02x G%02x R%02x r%02x, second B%02x G%02x R%02x r%02x", StatusName(Status),
        First.Blue, First.Green, First.Red, First.Reserved, Second.Blue, Second.Green, Second.Red,
        Second.Reserved);

  // Every palette entry, two at a time.
  BOOLEAN AllMatch = TRUE;
  // Walks the pairs 0/1, 2/3 and so on to 14/15, so even numbers are tested through the first
  // pixel and odd ones through the second.
  for (UINT8 Number = 0; Number < 16; Number += 2) {
    SetSetupColors(Number, (UINT8)(Number + 1));
    Status = Service->GetSetupColors(nullptr, &First, &Second);
    if (Status != EFI_SUCCESS || !PixelIs(&First, Number, 0x44) ||
        !PixelIs(&Second, (UINT8)(Number + 1), 0x88)) {
      AllMatch = FALSE;
      Print("INFO colour %u/%u: %s B%02x G%02x R%02x / B%02x G%02x R%02x", Number, Number + 1,
            StatusName(Status), First.Blue, First.Green, First.Red, Second.Blue, Second.Green,
            Second.Red);
    }
  }
  Check(AllMatch, "service.GetSetupColors.palette", "all 16 colour numbers give their pixels");

  // With no variable the operation must report EFI_NOT_FOUND and must not write default colours
  // into the caller's pixels.
  DeleteSetupVariable();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Untouched1 = {1, 2, 3, 4}, Untouched2 = {5, 6, 7, 8};
  Status = Service->GetSetupColors(nullptr, &Untouched1, &Untouched2);
  Check(Status == EFI_NOT_FOUND && Untouched1.Blue == 1 && Untouched1.Red == 3 &&
            Untouched2.Blue == 5 && Untouched2.Red == 7,
        "service.GetSetupColors.no-variable", "%s, pixels left alone", StatusName(Status));
  // The loop ended on 14 and 15 and the deletion left nothing, so the starting pair is written
  // back.
  SetSetupColors(1, 15);
}

VOID CheckServiceProtocol(VOID) {
  Section("PLATFORM_SERVICE_PROTOCOL");
  EFI_HANDLE Handle = nullptr;
  UINTN Count = CountHandles(&gPlatformServiceProtocolGuid, &Handle);
  // The protocol must exist exactly once and on a handle of its own, neither the driver's image
  // handle nor the one this application runs under.
  Check(Count == 1 && Handle != nullptr && Handle != gDriver.Handle && Handle != gImageHandle,
        "service.handle", "%llu instance(s), on handle %p (image handle %p)", (UINT64)Count, Handle,
        gDriver.Handle);
  // Everything below goes through the interface, so without an instance the failed check above is
  // all that can be reported.
  if (Count == 0) {
    return;
  }
  SERVICE *Service = nullptr;
  gBS->HandleProtocol(Handle, &gPlatformServiceProtocolGuid, (VOID **)&Service);
  // Kept in the shared driver record, so the handle and interface outlast this function.
  gDriver.ServiceHandle = Handle;
  gDriver.Service = Service;
  // Boot services data is free for the operating system after ExitBootServices, so this check also
  // fixes how long the interface may be used.
  UINT32 Type = MemoryTypeAt((UINT64)(UINTN)Service);
  Check(Type == EfiBootServicesData, "service.interface-memory", "interface %p in %s", Service,
        MemoryTypeName(Type));
  // Checks where all four pointers lead before the first of them is called.
  Check(InDriverImage((UINT64)(UINTN)Service->GetPlatformInfo) &&
            InDriverImage((UINT64)(UINTN)Service->ForwardRequest) &&
            InDriverImage((UINT64)(UINTN)Service->CheckPlatformStrings) &&
            InDriverImage((UINT64)(UINTN)Service->GetSetupColors),
        "service.slots", "four operations in the driver image: %p %p %p %p",
        (VOID *)Service->GetPlatformInfo, (VOID *)Service->ForwardRequest,
        (VOID *)Service->CheckPlatformStrings, (VOID *)Service->GetSetupColors);
  CheckPlatformInfo(Service);
  CheckForwardRequest(Service);
  CheckStrings(Service);
  CheckSetupColors(Service);
  // Runs last so that it covers the calls made by all four checks above. The counter is compared
  // with zero itself, not with an earlier reading.
  CheckValue("service.backend-other-slots-never-called", 0, gPlatform->UnexpectedBackendCalls);
}

} // extern "C"
