// The debug image's console reports (DebugReport.h). Only the debug image and its host
// build compile this file.
#include "DebugReport.h"
#include "PlatformRuntimeDxe.h"

#if PRDXE_DEBUG_REPORTS

extern "C" {

EFI_SYSTEM_TABLE *mDebugSystemTable;

static const CHAR16 mReportPrefix[] = u"PlatformRuntimeDxe: ";
static const CHAR16 mReportEnd[] = u"\r\n";

VOID DebugReport(const CHAR16 *Line) {
  // The exit-boot-services notifications clear mDebugSystemTable; the firmware clears
  // the table's console and boot-services fields then too.
  if (mDebugSystemTable == nullptr) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = mDebugSystemTable->ConOut;
  if (mDebugSystemTable->BootServices == nullptr || Console == nullptr ||
      Console->OutputString == nullptr) {
    return;
  }
  Console->OutputString(Console, mReportPrefix);
  Console->OutputString(Console, Line);
  Console->OutputString(Console, mReportEnd);
}

} // extern "C"

#endif
