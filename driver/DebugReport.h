// Reports of the debug image (PlatformRuntimeDxeDebug.efi): each input the driver does
// without and each start-up step it skips or loses, as one line on the firmware's console
// while boot services exist. The driver absorbs these by design, so without the reports a
// board just answers EFI_UNSUPPORTED later with nothing said.
//
// The console rather than the status code protocol: the reference firmware's OVMF build
// routes status codes to memory only, where nobody reads them, while console text reaches
// the serial port once the consoles are connected. Before that (a driver dispatched from
// the firmware volume runs before the boot manager connects them) the lines go to a
// console with no device behind it.
//
// The release image compiles every report out: the macros expand to nothing there, so
// its code, calls and budgets are those of a build without them.
#pragma once

#include "../firmware/Uefi.h"

#if PRDXE_DEBUG_REPORTS

extern "C" {

// The system table the entry point was given, for the console.
extern EFI_SYSTEM_TABLE *mDebugSystemTable;

// Writes "PlatformRuntimeDxe: <Line>" and a line break to the console, unless boot
// services have ended or there is no console.
VOID DebugReport(const CHAR16 *Line);

} // extern "C"

#define DEBUG_REPORT_START(SystemTable) (mDebugSystemTable = (SystemTable))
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

#define DEBUG_REPORT_START(SystemTable)
#define DEBUG_REPORT_STOP()
#define DEBUG_REPORT(Line)
#define DEBUG_REPORT_ONCE(Line)

#endif
