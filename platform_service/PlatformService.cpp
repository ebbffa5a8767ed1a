// The four operations of PLATFORM_SERVICE_PROTOCOL.
#include "PlatformService.h"
#include "../driver/DebugReport.h"

extern "C" {

const CHAR16 mPlaceholderString[] = u"To be filled by O.E.M.";

// Indexed by the UEFI text colour numbers.
const EFI_GRAPHICS_OUTPUT_BLT_PIXEL mSetupColorPalette[SETUP_COLOR_COUNT] = {
    {0x00, 0x00, 0x00, 0}, // black
    {0x98, 0x00, 0x00, 0}, // blue
    {0x00, 0x98, 0x00, 0}, // green
    {0x98, 0x98, 0x00, 0}, // cyan
    {0x00, 0x00, 0x98, 0}, // red
    {0x98, 0x00, 0x98, 0}, // magenta
    {0x00, 0x40, 0x80, 0}, // brown
    {0x98, 0x98, 0x98, 0}, // light grey
    {0x10, 0x10, 0x10, 0}, // dark grey
    {0xFF, 0x10, 0x10, 0}, // light blue
    {0x10, 0xFF, 0x10, 0}, // light green
    {0xFF, 0xFF, 0xE0, 0}, // light cyan
    {0x10, 0x10, 0xFF, 0}, // light red
    {0xF0, 0x10, 0xFF, 0}, // light magenta
    {0x10, 0xFF, 0xFF, 0}, // yellow
    {0xFF, 0xFF, 0xFF, 0}, // white
};

static_assert(sizeof(mPlaceholderString) / sizeof(CHAR16) == 23, "22 characters and a NUL");

EFI_STATUS EFIAPI GetPlatformInfo(PLATFORM_INFO *Info) {
  VOID *HobList = nullptr;
  if (EFI_ERROR(FindConfigurationTable(&gHobListGuid, &HobList))) {
    DEBUG_REPORT("GetPlatformInfo: no HOB list: the record is left as it was");
    return EFI_SUCCESS;
  }
  UINT8 *Hob = (UINT8 *)FindGuidHobInList(HobList, &gPlatformInfoHobGuid);
  // A HOB too short for the fields read from it counts as missing.
  if (Hob == nullptr || GuidHobDataSize(Hob) < sizeof(PLATFORM_INFO_HOB)) {
    DEBUG_REPORT("GetPlatformInfo: no platform information HOB, or one too short: the record "
                 "is left as it was");
    return EFI_SUCCESS;
  }

  const PLATFORM_INFO_HOB *Data = (const PLATFORM_INFO_HOB *)(Hob + sizeof(EFI_HOB_GUID_TYPE));
  mBootServices->CopyMem(Info->SecondBlock, Data->SecondBlock, sizeof(Info->SecondBlock));
  mBootServices->CopyMem(Info->FirstBlock, Data->FirstBlock, sizeof(Info->FirstBlock));
  Info->InfoWord = Data->InfoWord;
  Info->InfoByte = Data->InfoByte;
  Info->InfoDword = Data->InfoDword;

  PLATFORM_BACKEND_PROTOCOL *Backend = (PLATFORM_BACKEND_PROTOCOL *)mPlatformBackend;
  // A backend without slot 2 leaves BackendOutput as the caller had it.
  if (Backend->FillOutput != nullptr) {
    Backend->FillOutput(Info->SecondBlock, Info->BackendOutput);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ForwardRequest(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4) {
  PLATFORM_BACKEND_PROTOCOL *Backend = (PLATFORM_BACKEND_PROTOCOL *)mPlatformBackend;
  if (Backend->Request != nullptr) {
    // The second position carries no defined value; pass nothing there.
    Backend->Request(Arg1, nullptr, Arg3, Arg4);
  }
  return EFI_SUCCESS;
}

INT64 ComparePlaceholder(const CHAR16 *String) {
  UINTN Index = 0;
  while (String[Index] != 0 && String[Index] == mPlaceholderString[Index]) {
    Index++;
  }
  return (INT64)(INT32)((UINT32)(UINT16)String[Index] - (UINT32)(UINT16)mPlaceholderString[Index]);
}

// A string the PCD database does not hold cannot be checked: EFI_NOT_FOUND.
[[nodiscard]] static EFI_STATUS CheckPlatformString(UINTN Token) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  const CHAR16 *String = Pcd == nullptr ? nullptr : (const CHAR16 *)Pcd->GetPtr(Token);
  if (String == nullptr) {
    return EFI_NOT_FOUND;
  }
  return ComparePlaceholder(String) == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckPlatformStrings(VOID) {
  EFI_STATUS Status = CheckPlatformString(PCD_TOKEN_PLATFORM_STRING_1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CheckPlatformString(PCD_TOKEN_PLATFORM_STRING_2);
}

static VOID SetPixel(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel, UINT8 ColorNumber) {
  // Numbers past the palette leave the pixel as the caller had it.
  if (ColorNumber >= SETUP_COLOR_COUNT) {
    return;
  }
  Pixel->Blue = mSetupColorPalette[ColorNumber].Blue;
  Pixel->Green = mSetupColorPalette[ColorNumber].Green;
  Pixel->Red = mSetupColorPalette[ColorNumber].Red;
}

EFI_STATUS EFIAPI GetSetupColors(VOID *Unused, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second) {
  UINTN DataSize = 0;
  EFI_STATUS Status = mRuntimeServices->GetVariable(
      PLATFORM_SETUP_VARIABLE_NAME, &mSetupVariableGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  UINT8 *Buffer = (UINT8 *)AllocateZeroedPool(DataSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN BufferSize = DataSize;
  Status = mRuntimeServices->GetVariable(PLATFORM_SETUP_VARIABLE_NAME, &mSetupVariableGuid, nullptr,
                                         &DataSize, Buffer);
  if (!EFI_ERROR(Status)) {
    // Both colour numbers must lie inside what the variable holds.
    if (DataSize <= SETUP_SECOND_COLOR_BYTE || DataSize > BufferSize) {
      Status = EFI_BAD_BUFFER_SIZE;
    } else {
      SetPixel(First, Buffer[SETUP_FIRST_COLOR_BYTE]);
      SetPixel(Second, Buffer[SETUP_SECOND_COLOR_BYTE]);
    }
  }
  MemoryZero(Buffer, BufferSize);
  mBootServices->FreePool(Buffer);
  return Status;
}

} // extern "C"
