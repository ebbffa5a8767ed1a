// Entry point of the firmware test application: one boot runs one scenario, named by
// the runner through QEMU's firmware configuration (opt/prdxe/scenario).
#include "FirmwareTest.h"

extern "C" {

// The scenario the runner named, "full" when it named none.
static VOID ReadScenario(VOID) {
  char Name[32];
  if (!ReadFwCfgString("opt/prdxe/scenario", Name, sizeof(Name))) {
    CopyBytes(Name, "full", 5);
  }
  const SCENARIO *Found = FindScenario(Name);
  if (Found == nullptr) {
    gScenario.Name = "unknown";
    Abort("unknown scenario \"%s\"", Name);
  }
  gScenario = *Found;
}

static VOID DescribeFirmware(VOID) {
  Section("firmware");
  Print("INFO firmware revision 0x%08x, UEFI 0x%08x", gST->FirmwareRevision, gST->Hdr.Revision);
  Print("INFO CPUID(1).EAX 0x%08x", CpuidEax(1));
  Print("INFO system table %p, boot services %p, runtime services %p, DXE services %p", gST, gBS,
        gRT, gDS);
  Print("INFO scenario %s (processor type %u expected, record %s)", gScenario.Name,
        gScenario.TypeCode, gScenario.PrefilledCpuRecord ? "left by an earlier phase" : "none");
}

EFI_STATUS EFIAPI TestAppEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetFirmwarePointers(ImageHandle, SystemTable);
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  ReadScenario();
  Print("== firmware test application, scenario %s", gScenario.Name);
  DescribeFirmware();
  if (gDS == nullptr) {
    Abort("no DXE services table");
  }

  if (gScenario.Dispatched) {
    // The platform was set up in the DXE phase by the companion, and the dispatcher
    // started the driver long before this app.
    AttachCompanion();
    InstallTrapHandlers();
    CheckSmmBase();
    FindDispatchedDriver();
    CheckDispatchOrder();
    if (!gScenario.InstallBackend) {
      // Without the backend the driver's dependency never held.
      CheckNotDispatched();
      FinishTest();
    }
  } else {
    SetUpPlatform();
    RemoveReadyToLock();
    InstallTrapHandlers();
    LoadDriver();
    if (!gScenario.InstallBackend) {
      // Without the backend the driver's entry fails and the firmware unloads it.
      CheckFailedLoad();
      PrepareVirtualAlias();
      SwitchToRuntime();
      CheckUnloadedAfterSwitch();
      FinishTest();
    }
    if (!CheckStatus("image.entry-status", EFI_SUCCESS, gDriver.StartStatus)) {
      FinishTest();
    }
  }
  CheckTableLookup();
  CheckServiceProtocol();
  CheckSiliconData();
  CheckRuntimePool();
  CheckS3Record();
  CheckTranslations(FALSE);
  CheckCpuRecord();
  CheckExampleConsumer();

  PrepareVirtualAlias();
  SurveyDriverPointers();
  SwitchToRuntime();
  CheckAfterSwitch();
  CheckTranslations(TRUE);
  CheckExampleConsumerAfterSwitch();
  PrintTranslationReport();
  FinishTest();
}

} // extern "C"
