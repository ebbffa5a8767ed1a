// Loads the driver on the host firmware model's sample board and prints what it did.
#include <cinttypes>
#include <cstdio>

#include "../driver/RuntimePool.h"
#include "../platform_service/PlatformService.h"
#include "../register_access/RegisterAccess.h"
#include "../silicon_data/SiliconData.h"
#include "FirmwareModel.h"
#include "../firmware/StatusName.h"

// Loads the driver into a fresh model, finds the platform service it installed, calls the
// service's four functions and prints their results. The exit code reflects the driver's entry
// status and whether the service exists, while the statuses of the individual calls are just
// printed.
int main() {
  host::FirmwareModel fw;
  auto Driver = fw.LoadDriver();
  std::printf("PlatformRuntimeDxe on the host firmware model (sample board)\n");
  std::printf("  entry status                %s\n", StatusName(Driver.EntryStatus));
  auto *Service =
      static_cast<PLATFORM_SERVICE_PROTOCOL *>(fw.FindProtocol(gPlatformServiceProtocolGuid));
  std::printf("  platform service installed  %s\n", Service != nullptr ? "yes" : "no");
  // The calls below go through this pointer, so a missing service ends the run here with exit code
  // 1.
  if (Service == nullptr) {
    return 1;
  }
  PLATFORM_INFO Info{};
  EFI_STATUS Status = Service->GetPlatformInfo(&Info);
  UINT16 InfoWord = Info.InfoWord;
  UINT32 InfoDword = Info.InfoDword;
  std::printf("  GetPlatformInfo             %s  InfoWord 0x%04X InfoDword 0x%08X\n",
              StatusName(Status), InfoWord, InfoDword);
  // Null arguments will do, because the sample backend records them without following them. The
  // call stands apart from the printf so that RequestCalls is read after it has gone up; the order
  // in which arguments are evaluated is not fixed.
  Status = Service->ForwardRequest(nullptr, nullptr, nullptr, nullptr);
  std::printf("  ForwardRequest              %s  (backend called %d time)\n", StatusName(Status),
              fw.Backend.RequestCalls);
  std::printf("  CheckPlatformStrings        %s\n", StatusName(Service->CheckPlatformStrings()));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First{}, Second{};
  Status = Service->GetSetupColors(nullptr, &First, &Second);
  std::printf(
      "  GetSetupColors              %s  first B%02X G%02X R%02X, second B%02X G%02X R%02X\n",
      StatusName(Status), First.Blue, First.Green, First.Red, Second.Blue, Second.Green,
      Second.Red);
  std::printf("  silicon data buffer         0x%" PRIx64 "\n", (uint64_t)mSiliconData);
  // The pool pointer may be null when the driver did not get that far, and DataStart then prints
  // as 0.
  std::printf("  runtime pool                0x%" PRIx64 "  DataStart 0x%" PRIx64 "\n",
              (uint64_t)mRuntimePool, mRuntimePool ? mRuntimePool->DataStart : 0);
  return Driver.EntryStatus == EFI_SUCCESS ? 0 : 1;
}
