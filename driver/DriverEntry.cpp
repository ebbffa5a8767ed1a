// Image entry point, start-up and tear-down sequences, and the firmware pointers.
#include "PlatformRuntimeDxe.h"
#include "DebugReport.h"
#include "RuntimePool.h"
#include "StartUp.h"
#include "../platform_service/PlatformService.h"
#include "../register_access/CpuIdentification.h"
#include "../register_access/RegisterAccess.h"
#include "../s3_boot_script/S3BootScript.h"
#include "../silicon_data/SiliconData.h"

extern "C" {

EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;
DXE_SERVICES *mDxeServices;
EFI_BOOT_SERVICES *mGuardBootServices;
EFI_RUNTIME_SERVICES *mGuardRuntimeServices;
EFI_RUNTIME_SERVICES *mRuntimeServicesCopy;
EFI_BOOT_SERVICES *mClientBootServices;

VOID *mAddressMapProtocol;
VOID *mCpuInfoHob;
VOID *mRegisterIndexProtocol;
VOID *mAuxProtocolA;
VOID *mAuxProtocolB;
VOID *mAuxProtocolC;
VOID *mClientPlatformService;
VOID *mClientGraphicsOutput;
VOID *mPlatformBackend;
VOID *mPlatformService;
VOID *mAuxProtocolBRegistration;

EFI_EVENT mGuardExitBootServicesEvent;
EFI_EVENT mGuardVirtualAddressEvent;
EFI_EVENT mExitBootServicesEvent;
EFI_EVENT mVirtualAddressChangeEvent;
EFI_EVENT mRuntimeCopyAddressEvent;
EFI_EVENT mRuntimeCopyExitEvent;
EFI_EVENT mConvertListEvent;
EFI_EVENT mAddressMapEvent;
EFI_EVENT mRegisterIndexEvent;
EFI_EVENT mAccessTablesEvent;
EFI_EVENT mAuxProtocolBEvent;

[[nodiscard]] EFI_STATUS CreateDriverEvent(EFI_BOOT_SERVICES *Services, UINT32 Type,
                                           EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                           EFI_EVENT *Event) {
  EFI_STATUS Status = Services->CreateEvent(Type, NotifyTpl, Notify, nullptr, Event);
  if (EFI_ERROR(Status)) {
    *Event = nullptr;
    DEBUG_REPORT("CreateEvent failed: that event's notification never runs");
  }
  return Status;
}

VOID CreateAddressChangeGroupEvent(EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event) {
  if (EFI_ERROR(mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, nullptr,
                                             &gVirtualAddressChangeGroupGuid, Event))) {
    *Event = nullptr;
    DEBUG_REPORT("CreateEventEx failed: that pointer keeps its physical address at "
                 "SetVirtualAddressMap");
  }
}

// ---- What start-up keeps ----------------------------------------------------------------
// A row per located protocol and per event, in creation order (StartUp.h says what each
// field means). The steps below make their rows; TearDownSequence closes from them.

#if PRDXE_DEBUG_REPORTS
#define MISSING(Line) , .Missing = u"" Line
#else
#define MISSING(Line)
#endif

// clang-format off
static const KEPT_ROW mKeptRows[] = {
    {.Step = StepKeepGuardCopies, .Kind = KeptEvent, .Services = ThroughGuardCopy,
     .Close = CloseAsItIs, .Tpl = TPL_CALLBACK, .EventType = EVT_SIGNAL_EXIT_BOOT_SERVICES,
     .Notify = GuardExitBootServicesNotify, .Event = &mGuardExitBootServicesEvent},
    {.Step = StepKeepGuardCopies, .Kind = KeptEvent, .Services = ThroughGuardCopy,
     .Close = CloseAsItIs, .Tpl = TPL_CALLBACK, .EventType = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
     .Notify = GuardVirtualAddressNotify, .Event = &mGuardVirtualAddressEvent},
    {.Step = StepKeepMainPointers, .Kind = KeptEvent, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_CALLBACK, .EventType = EVT_SIGNAL_EXIT_BOOT_SERVICES,
     .Notify = ExitBootServicesNotify, .Event = &mExitBootServicesEvent},
    {.Step = StepKeepMainPointers, .Kind = KeptEvent, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_CALLBACK, .EventType = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
     .Notify = VirtualAddressChangeNotify, .Event = &mVirtualAddressChangeEvent},
    // Converts mRuntimeServicesCopy.
    {.Step = StepKeepRuntimeServicesCopy, .Kind = KeptEvent, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_NOTIFY, .EventType = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
     .Notify = RuntimeCopyAddressNotify, .Event = &mRuntimeCopyAddressEvent},
    {.Step = StepKeepRuntimeServicesCopy, .Kind = KeptEvent, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_NOTIFY, .EventType = EVT_SIGNAL_EXIT_BOOT_SERVICES,
     .Notify = RuntimeCopyExitNotify, .Event = &mRuntimeCopyExitEvent},
    // Converts mSiliconData; PublishSiliconData creates it with the buffer, built or adopted.
    {.Step = StepPublishSiliconData, .Kind = KeptOwnEvent, .Services = ThroughBootServices,
     .Close = CloseIfCreated, .Tpl = TPL_NOTIFY,
     .Notify = SiliconDataAddressNotify, .Event = &mSiliconDataEvent},
    // Converts nothing (RuntimeTransition.cpp says why it is there).
    {.Step = StepCreateConvertListEvent, .Kind = KeptEvent, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_NOTIFY, .EventType = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
     .Notify = ConvertListNotify, .Event = &mConvertListEvent},
    {.Step = StepLocateAddressMap, .Kind = KeptConvertedProtocol, .Services = ThroughBootServices,
     .Close = CloseAsItIs, .Tpl = TPL_NOTIFY,
     .Notify = AddressMapAddressNotify, .Event = &mAddressMapEvent,
     .Protocol = &gAddressMapProtocolGuid, .Interface = &mAddressMapProtocol
     MISSING("no ADDRESS_MAP_PROTOCOL: CSR, BAR and bus-relative records answer EFI_UNSUPPORTED")},
    {.Step = StepLocateRegisterIndex, .Kind = KeptConvertedProtocol,
     .Services = ThroughBootServices, .Close = CloseAsItIs, .Tpl = TPL_NOTIFY,
     .Notify = RegisterIndexAddressNotify, .Event = &mRegisterIndexEvent,
     .Protocol = &gRegisterIndexProtocolGuid, .Interface = &mRegisterIndexProtocol
     MISSING("no REGISTER_INDEX_PROTOCOL: indexed CSR records answer EFI_UNSUPPORTED")},
    // Converts the three routine tables; created whatever the steps before found.
    {.Step = StepStartS3SupportAndEngineEvents, .Kind = KeptGroupEvent,
     .Services = ThroughBootServices, .Close = CloseAsItIs, .Tpl = TPL_NOTIFY,
     .Notify = AccessTablesAddressNotify, .Event = &mAccessTablesEvent},
    // The engine keeps in its own data what it reads at boot time.
    {.Step = StepStartS3SupportAndEngineEvents, .Kind = KeptEvent,
     .Services = ThroughBootServices, .Close = CloseIfCreated, .Tpl = TPL_NOTIFY,
     .EventType = EVT_SIGNAL_EXIT_BOOT_SERVICES,
     .Notify = EngineExitBootServicesNotify, .Event = &mEngineExitBootServicesEvent},
    {.Step = StepLocateAuxProtocolB, .Kind = KeptWatchedProtocol, .Services = ThroughSystemTable,
     .Close = CloseAndForget, .Tpl = TPL_CALLBACK, .EventType = EVT_NOTIFY_SIGNAL,
     .Notify = AuxProtocolBNotify, .Event = &mAuxProtocolBEvent,
     .Protocol = &gAuxProtocolBGuid, .Interface = &mAuxProtocolB,
     .Registration = &mAuxProtocolBRegistration
     MISSING("AUX_PROTOCOL_B not installed yet: located when it is")},
    // Converts the pool's DataStart, then mRuntimePool; InitializeRuntimePool creates it
    // with the pool.
    {.Step = StepInitializeRuntimePool, .Kind = KeptOwnEvent, .Services = ThroughBootServices,
     .Close = CloseAndForget, .Tpl = TPL_NOTIFY,
     .Notify = RuntimePoolAddressNotify, .Event = &mRuntimePoolEvent},
    {.Step = StepLocateKeptProtocols, .Kind = KeptProtocolUnlessLocated,
     .Services = ThroughBootServices,
     .Protocol = &gAuxProtocolAGuid, .Interface = &mAuxProtocolA},
    // This driver's own platform service is not installed yet: only another module's.
    {.Step = StepLocateKeptProtocols, .Kind = KeptProtocol, .Services = ThroughSystemTable,
     .Protocol = &gPlatformServiceProtocolGuid, .Interface = &mClientPlatformService},
    {.Step = StepLocateKeptProtocols, .Kind = KeptProtocol, .Services = ThroughBootServices,
     .Protocol = &gAuxProtocolCGuid, .Interface = &mAuxProtocolC
     MISSING("no AUX_PROTOCOL_C: the graphics output is not looked up")},
    {.Step = StepLocateKeptProtocols, .Kind = KeptProtocolIfPreviousFound,
     .Services = ThroughBootServices,
     .Protocol = &gGraphicsOutputProtocolGuid, .Interface = &mClientGraphicsOutput},
};
// clang-format on

#undef MISSING

#if PRDXE_DEBUG_REPORTS
#define REPORT_MISSING(Row)                                                                        \
  do {                                                                                             \
    if ((Row)->Missing != nullptr) {                                                               \
      DebugReport((Row)->Missing);                                                                 \
    }                                                                                              \
  } while (0)
#else
#define REPORT_MISSING(Row)
#endif

static EFI_BOOT_SERVICES *ServicesOf(const KEPT_ROW *Row) {
  if (Row->Services == ThroughGuardCopy) {
    return mGuardBootServices;
  }
  return Row->Services == ThroughSystemTable ? mClientBootServices : mBootServices;
}

// Looks a row's protocol up into its variable, which is NULL when the lookup fails: the
// firmware may leave anything in the out-parameter then, and NULL is what "not found"
// means to the rest of the driver. Whether it was found.
static BOOLEAN LocateKept(const KEPT_ROW *Row) {
  if (EFI_ERROR(ServicesOf(Row)->LocateProtocol(Row->Protocol, nullptr, Row->Interface))) {
    *Row->Interface = nullptr;
    REPORT_MISSING(Row);
    return FALSE;
  }
  return TRUE;
}

// Makes one row's thing; whether its protocol was found. Creation statuses cast away are
// absorbed: an event whose creation failed stays NULL, and start-up goes on without it.
static BOOLEAN KeepRow(const KEPT_ROW *Row, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN PreviousFound) {
  if (Row->Services == ThroughSystemTable) {
    mClientBootServices = SystemTable->BootServices;
  }
  EFI_BOOT_SERVICES *Services = ServicesOf(Row);
  switch (Row->Kind) {
  case KeptEvent:
    (VOID) CreateDriverEvent(Services, Row->EventType, Row->Tpl, Row->Notify, Row->Event);
    return FALSE;
  case KeptGroupEvent:
    CreateAddressChangeGroupEvent(Row->Notify, Row->Event);
    return FALSE;
  case KeptOwnEvent:
    return FALSE;
  case KeptConvertedProtocol: {
    VOID *Interface = nullptr;
    BOOLEAN Found = !EFI_ERROR(Services->LocateProtocol(Row->Protocol, nullptr, &Interface));
    if (Found) {
      *Row->Interface = Interface;
      CreateAddressChangeGroupEvent(Row->Notify, Row->Event);
    }
    if (*Row->Interface == nullptr) {
      REPORT_MISSING(Row);
    }
    return Found;
  }
  case KeptWatchedProtocol:
    if (LocateKept(Row)) {
      return TRUE;
    }
    if (!EFI_ERROR(
            CreateDriverEvent(Services, Row->EventType, Row->Tpl, Row->Notify, Row->Event))) {
      Services->RegisterProtocolNotify(Row->Protocol, *Row->Event, Row->Registration);
    }
    return FALSE;
  case KeptProtocolUnlessLocated:
    return *Row->Interface == nullptr && LocateKept(Row);
  case KeptProtocolIfPreviousFound:
    return PreviousFound && LocateKept(Row);
  case KeptProtocol:
    return LocateKept(Row);
  }
  return FALSE;
}

// Makes the rows of one step, in their order.
static VOID KeepRowsOf(START_UP_STEP Step, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN Found = FALSE;
  for (const KEPT_ROW &Row : mKeptRows) {
    if (Row.Step == Step) {
      Found = KeepRow(&Row, SystemTable, Found);
    }
  }
}

// ---- Start-up steps -------------------------------------------------------------------
// Each step stores what it finds or creates in the driver's variables; none fails the
// load. StartUp.h lists them in their order.

static VOID KeepGuardCopies(EFI_SYSTEM_TABLE *SystemTable) {
  mGuardRuntimeServices = SystemTable->RuntimeServices;
  mGuardBootServices = SystemTable->BootServices;
  KeepRowsOf(StepKeepGuardCopies, SystemTable);
}

// Every later boot-services call goes through mBootServices unless a row names another
// copy.
static VOID KeepMainPointers(EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mRuntimeServices = SystemTable->RuntimeServices;
  mBootServices = SystemTable->BootServices;
  KeepRowsOf(StepKeepMainPointers, SystemTable);
}

static VOID FindDxeServices(VOID) {
  // Absorbed: NULL when absent, and PublishSiliconData then leaves the memory
  // attributes alone.
  if (EFI_ERROR(FindConfigurationTable(&gDxeServicesTableGuid, (VOID **)&mDxeServices))) {
    DEBUG_REPORT("no DXE services table: an adopted silicon data buffer is not marked "
                 "runtime memory");
  }
}

static VOID KeepRuntimeServicesCopy(EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServicesCopy = mRuntimeServices;
  KeepRowsOf(StepKeepRuntimeServicesCopy, SystemTable);
}

static VOID CreateConvertListEvent(EFI_SYSTEM_TABLE *SystemTable) {
  KeepRowsOf(StepCreateConvertListEvent, SystemTable);
}

static VOID LocateAddressMap(EFI_SYSTEM_TABLE *SystemTable) {
  KeepRowsOf(StepLocateAddressMap, SystemTable);
}

static VOID FindCpuInfoHob(VOID) {
  if (mCpuInfoHob != nullptr) {
    return;
  }
  UINT8 *Hob = (UINT8 *)FindFirstGuidHob(&gCpuInfoHobGuid);
  // Identification reads and writes the record pointer in the HOB's data: a HOB too short
  // to hold it counts as missing.
  if (Hob != nullptr && GuidHobDataSize(Hob) >= CPU_INFO_HOB_RECORD_OFFSET + sizeof(UINT64)) {
    mCpuInfoHob = Hob + sizeof(EFI_HOB_GUID_TYPE);
  } else {
    DEBUG_REPORT("no CPU_INFO_HOB, or one too short for its record pointer: the processor is "
                 "not identified, and registers that depend on it are not found");
  }
}

static VOID LocateRegisterIndex(EFI_SYSTEM_TABLE *SystemTable) {
  KeepRowsOf(StepLocateRegisterIndex, SystemTable);
}

static VOID StartS3SupportAndEngineEvents(EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) S3ScriptSupportStart(); // EFI_SUCCESS on every path
  KeepRowsOf(StepStartS3SupportAndEngineEvents, SystemTable);
}

static VOID LocateAuxProtocolB(EFI_SYSTEM_TABLE *SystemTable) {
  KeepRowsOf(StepLocateAuxProtocolB, SystemTable);
}

// AUX_PROTOCOL_A unless already located, another module's platform service (this
// driver's is not installed yet), AUX_PROTOCOL_C and, only with it, the graphics output:
// kept only.
static VOID LocateKeptProtocols(EFI_SYSTEM_TABLE *SystemTable) {
  KeepRowsOf(StepLocateKeptProtocols, SystemTable);
}

VOID StartUpSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepGuardCopies(SystemTable);
  KeepMainPointers(SystemTable);
  FindDxeServices();
  KeepRuntimeServicesCopy(SystemTable);
  if (LocateHobList() == nullptr) {
    DEBUG_REPORT("no HOB list: no silicon data regions, CPU information or platform "
                 "information");
  }
  // Absorbed: without a buffer the engine's die queries answer 255.
  (VOID) PublishSiliconData();
  if (GetPcdProtocol() == nullptr) {
    DEBUG_REPORT("no PCD protocol: token reads answer 0, and no S3 boot-script record is "
                 "shared");
  }
  CreateConvertListEvent(SystemTable);
  LocateAddressMap(SystemTable);
  FindCpuInfoHob();
  LocateRegisterIndex(SystemTable);
  StartS3SupportAndEngineEvents(SystemTable);
  LocateAuxProtocolB(SystemTable);
  InitializeRuntimePool(); // no pool and no event when the allocation fails
  LocateKeptProtocols(SystemTable);
}

VOID EFIAPI AuxProtocolBNotify(EFI_EVENT Event, VOID *Context) {
  if (EFI_ERROR(mClientBootServices->LocateProtocol(&gAuxProtocolBGuid, nullptr, &mAuxProtocolB))) {
    mAuxProtocolB = nullptr;
  }
}

// ---- Installation ----------------------------------------------------------------------

[[nodiscard]] EFI_STATUS InstallPlatformService(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status =
      mBootServices->LocateProtocol(&gPlatformBackendProtocolGuid, nullptr, &mPlatformBackend);
  // Not EFI_ERROR: anything but EFI_SUCCESS, a warning too, is handed back at once.
  if (Status != EFI_SUCCESS) {
    DEBUG_REPORT("no PLATFORM_BACKEND_PROTOCOL: the load fails");
    return Status;
  }

  Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof(PLATFORM_SERVICE_PROTOCOL),
                                       &mPlatformService);
  if (EFI_ERROR(Status) || mPlatformService == nullptr) {
    mPlatformService = nullptr;
    DEBUG_REPORT("the service interface could not be allocated: the load fails");
    return EFI_OUT_OF_RESOURCES;
  }

  PLATFORM_SERVICE_PROTOCOL *Service = (PLATFORM_SERVICE_PROTOCOL *)mPlatformService;
  Service->GetPlatformInfo = GetPlatformInfo;
  Service->ForwardRequest = ForwardRequest;
  Service->CheckPlatformStrings = CheckPlatformStrings;
  Service->GetSetupColors = GetSetupColors;

  EFI_HANDLE Handle = nullptr;
  Status = mBootServices->InstallProtocolInterface(&Handle, &gPlatformServiceProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, mPlatformService);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT("PLATFORM_SERVICE_PROTOCOL could not be installed: the load fails");
  }
  return Status;
}

// The interface of an installation that failed; it was never installed.
static VOID FreePlatformService(VOID) {
  if (mPlatformService != nullptr) {
    mBootServices->FreePool(mPlatformService);
    mPlatformService = nullptr;
  }
}

// ---- Tear-down -------------------------------------------------------------------------

// Closes the events of one step's rows, or with StepNone those a successful load keeps
// (CloseAndForget), in row order, each as its rule says and through the copy of the boot
// services that created it (mBootServices for the system table's); CloseEvent's result is
// not acted on.
static VOID CloseEvents(START_UP_STEP Step) {
  for (const KEPT_ROW &Row : mKeptRows) {
    EFI_EVENT *Event = Row.Event;
    BOOLEAN Kept = Row.Close == CloseAndForget;
    if (Event == nullptr || (Step == StepNone ? !Kept : Kept || Row.Step != Step)) {
      continue;
    }
    if (Row.Close != CloseAsItIs && *Event == nullptr) {
      continue;
    }
    (Row.Services == ThroughGuardCopy ? mGuardBootServices : mBootServices)->CloseEvent(*Event);
    if (Kept) {
      *Event = nullptr;
    }
  }
}

VOID TearDownSequence(VOID) {
  // Back from the last step to the first; the S3 support's own tear-down follows its
  // step's events.
  for (UINT8 Step = StepLast; Step != StepNone; Step--) {
    CloseEvents((START_UP_STEP)Step);
    if (Step == StepStartS3SupportAndEngineEvents) {
      S3ScriptSupportTearDown();
    }
  }
  // The image is unloaded after a failed entry, so nothing of it may stay behind: the
  // events a load keeps, the runtime pool and the interface that was never installed.
  CloseEvents(StepNone);
  FreeRuntimePool();
  FreePlatformService();
}

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DEBUG_REPORT_START(ImageHandle, SystemTable);
  StartUpSequence(ImageHandle, SystemTable);
  EFI_STATUS Status = InstallPlatformService(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    TearDownSequence();
  }
  return Status;
}

} // extern "C"
