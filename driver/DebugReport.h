// Reports of the debug image (PlatformRuntimeDxeDebug.efi): each input the driver does
// without and each start-up step it skips or loses, as one line while boot services
// exist. The driver absorbs these by design, so without the reports a board just answers
// EFI_UNSUPPORTED later with nothing said.
//
// Where a line goes depends on how the image was started. Dispatched from a firmware
// volume, it runs before the boot manager connects the consoles, whose text would reach no
// device: its lines go through the status code protocol, as a debug code with the ASCII
// string data the platform's status code handlers print (on the serial port when the
// platform routes status codes there). Loaded from the shell or a boot option, or with no
// status code protocol installed, they go to the system table's console, which by then
// reaches the serial port.
//
// The release image compiles every report out: the macros expand to nothing there, so
// its code, calls and budgets are those of a build without them.
#pragma once

#include "../firmware/Uefi.h"

#if PRDXE_DEBUG_REPORTS

extern "C" {

// The system table the entry point was given, for the console and the boot services.
extern EFI_SYSTEM_TABLE *mDebugSystemTable;

// Notes the system table and whether the image was dispatched from a firmware volume (its
// loaded image's FilePath starts with a firmware-volume file node).
VOID DebugReportStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Reports "PlatformRuntimeDxe: <Line>" and a line break, unless boot services have ended:
// through the status code protocol when the image was dispatched and the protocol is
// there, else to the console when there is one.
VOID DebugReport(const CHAR16 *Line);

} // extern "C"

#define DEBUG_REPORT_START(ImageHandle, SystemTable) DebugReportStart((ImageHandle), (SystemTable))
// At ExitBootServices: no console from here on.
#define DEBUG_REPORT_STOP() (mDebugSystemTable = nullptr)
#define DEBUG_REPORT(Line)  DebugReport(u"" Line)
// For a gap that a query meets again on each call: reported the first time only.
#define DEBUG_REPORT_ONCE(Line)                                                                    \
  do {                                                                                             \
    static BOOLEAN Reported;                                                                       \
    if (!Reported) {                                                                               \
      Reported = TRUE;                                                                             \
      DebugReport(u"" Line);                                                                       \
    }                                                                                              \
  } while (0)

#else

#define DEBUG_REPORT_START(ImageHandle, SystemTable)
#define DEBUG_REPORT_STOP()
#define DEBUG_REPORT(Line)
#define DEBUG_REPORT_ONCE(Line)

#endif
