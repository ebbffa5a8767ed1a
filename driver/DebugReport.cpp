// The debug image's reports (DebugReport.h). Only the debug image and its host build
// compile this file.
#include "DebugReport.h"
#include "../firmware/StatusCode.h"
#include "../include/PlatformRuntimeImage.h"
#include "PlatformRuntimeDxe.h"

#if PRDXE_DEBUG_REPORTS

extern "C" {

EFI_SYSTEM_TABLE *mDebugSystemTable;
static BOOLEAN mDebugDispatched;

static const CHAR16 mReportPrefix[] = u"PlatformRuntimeDxe: ";
static const CHAR16 mReportEnd[] = u"\r\n";
static const EFI_GUID mStatusCodeProtocolGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
static const EFI_GUID mStringDataGuid = EFI_STATUS_CODE_DATA_TYPE_STRING_GUID;
static const EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
// The driver's FILE_GUID, the caller a status code names.
static const EFI_GUID mDriverFileGuid = PLATFORM_RUNTIME_DXE_FILE_GUID;

VOID DebugReportStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mDebugSystemTable = SystemTable;
  mDebugDispatched = FALSE;
  PLATFORM_RUNTIME_LOADED_IMAGE *Loaded = nullptr;
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr ||
      EFI_ERROR(SystemTable->BootServices->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid,
                                                          (VOID **)&Loaded)) ||
      Loaded == nullptr || Loaded->FilePath == nullptr) {
    return;
  }
  mDebugDispatched = PlatformRuntimeNamesVolumeFile(Loaded->FilePath);
}

// The line as ASCII text (the lines are ASCII), with the prefix and the line break, cut
// to the buffer.
static VOID AsciiLine(const CHAR16 *Line, char *Text, UINTN Size) {
  const CHAR16 *const Parts[] = {mReportPrefix, Line, mReportEnd};
  UINTN At = 0;
  for (const CHAR16 *Part : Parts) {
    for (UINTN Index = 0; Part[Index] != 0 && At + 1 < Size; Index++) {
      Text[At++] = Part[Index] < 0x80 ? (char)Part[Index] : '?';
    }
  }
  Text[At] = 0;
}

// Through the status code protocol: EFI_DEBUG_CODE with the ASCII string data.
static BOOLEAN ReportStatusCode(const CHAR16 *Line) {
  EFI_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  if (EFI_ERROR(mDebugSystemTable->BootServices->LocateProtocol(&mStatusCodeProtocolGuid, nullptr,
                                                                (VOID **)&StatusCode)) ||
      StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return FALSE;
  }
  char Text[256];
  AsciiLine(Line, Text, sizeof(Text));
  EFI_STATUS_CODE_STRING_DATA Data;
  Data.DataHeader.HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Data.DataHeader.Size = (UINT16)(sizeof(Data) - sizeof(EFI_STATUS_CODE_DATA));
  Data.DataHeader.Type = mStringDataGuid;
  Data.StringType = EFI_STRING_ASCII;
  Data.String.Ascii = Text;
  StatusCode->ReportStatusCode(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_RT_DRIVER | EFI_DC_UNSPECIFIED, 0,
                               &mDriverFileGuid, &Data.DataHeader);
  return TRUE;
}

VOID DebugReport(const CHAR16 *Line) {
  // The exit-boot-services notifications clear mDebugSystemTable; the firmware clears
  // the table's console and boot-services fields then too.
  if (mDebugSystemTable == nullptr || mDebugSystemTable->BootServices == nullptr) {
    return;
  }
  if (mDebugDispatched && ReportStatusCode(Line)) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = mDebugSystemTable->ConOut;
  if (Console == nullptr || Console->OutputString == nullptr) {
    return;
  }
  Console->OutputString(Console, mReportPrefix);
  Console->OutputString(Console, Line);
  Console->OutputString(Console, mReportEnd);
}

} // extern "C"

#endif
