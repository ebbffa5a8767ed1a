// Image entry point, start-up and tear-down sequences, and the firmware pointers.
#include "PlatformRuntimeDxe.h"
#include "DebugReport.h"
#include "RuntimePool.h"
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

// ---- Start-up steps -------------------------------------------------------------------
// Each step stores what it finds or creates in the driver's variables; none fails the
// load. What tear-down undoes is listed after the steps, in its own order. Creation
// statuses cast away are absorbed: an event whose creation failed stays NULL, and
// start-up goes on without it.

// 1. Guard copies of the service tables, and their exit-boot-services and virtual-address
// events (the first drops the guard boot-services copy).
static VOID KeepGuardCopies(EFI_SYSTEM_TABLE *SystemTable) {
  mGuardRuntimeServices = SystemTable->RuntimeServices;
  mGuardBootServices = SystemTable->BootServices;
  (VOID) CreateDriverEvent(mGuardBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                           GuardExitBootServicesNotify, &mGuardExitBootServicesEvent);
  (VOID) CreateDriverEvent(mGuardBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                           GuardVirtualAddressNotify, &mGuardVirtualAddressEvent);
}

// 2. Main pointers to the system table and its services, and their events. Every later
// boot-services call goes through mBootServices unless a step names another copy.
static VOID KeepMainPointers(EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mRuntimeServices = SystemTable->RuntimeServices;
  mBootServices = SystemTable->BootServices;
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                           ExitBootServicesNotify, &mExitBootServicesEvent);
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                           VirtualAddressChangeNotify, &mVirtualAddressChangeEvent);
}

// 3. DXE services table from the configuration tables.
static VOID FindDxeServices(VOID) {
  // Absorbed: NULL when absent, and the silicon data step then leaves the memory
  // attributes alone.
  if (EFI_ERROR(FindConfigurationTable(&gDxeServicesTableGuid, (VOID **)&mDxeServices))) {
    DEBUG_REPORT("no DXE services table: an adopted silicon data buffer is not marked "
                 "runtime memory");
  }
}

// 4. Runtime-services copy, converted by its virtual-address event.
static VOID KeepRuntimeServicesCopy(VOID) {
  mRuntimeServicesCopy = mRuntimeServices;
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                           RuntimeCopyAddressNotify, &mRuntimeCopyAddressEvent);
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                           RuntimeCopyExitNotify, &mRuntimeCopyExitEvent);
}

// 8. Virtual-address event of the conversion list; its notify converts nothing.
static VOID CreateConvertListEvent(VOID) {
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                           ConvertListNotify, &mConvertListEvent);
}

// 9 and 11. A protocol the engine reads, with its conversion event only when it is found.
static VOID LocateConvertedProtocol(const EFI_GUID *Guid, VOID **Protocol, EFI_EVENT_NOTIFY Notify,
                                    EFI_EVENT *Event) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(Guid, nullptr, &Interface))) {
    *Protocol = Interface;
    CreateAddressChangeGroupEvent(Notify, Event);
  }
}

// 10. CPU information HOB's data, unless already known.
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

// 12. S3 boot-script support, then the routine tables' conversion event, whatever came
// before; and the engine's exit-boot-services event, which keeps in its own data what it
// reads at boot time.
static VOID StartS3SupportAndEngineEvents(VOID) {
  (VOID) S3ScriptSupportStart(); // EFI_SUCCESS on every path
  CreateAddressChangeGroupEvent(AccessTablesAddressNotify, &mAccessTablesEvent);
  (VOID) CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                           EngineExitBootServicesNotify, &mEngineExitBootServicesEvent);
}

// 13. AUX_PROTOCOL_B now, or a notification for when it is installed.
static VOID LocateAuxProtocolB(EFI_SYSTEM_TABLE *SystemTable) {
  mClientBootServices = SystemTable->BootServices;
  if (!EFI_ERROR(
          mClientBootServices->LocateProtocol(&gAuxProtocolBGuid, nullptr, &mAuxProtocolB))) {
    return;
  }
  mAuxProtocolB = nullptr;
  DEBUG_REPORT("AUX_PROTOCOL_B not installed yet: located when it is");
  if (!EFI_ERROR(CreateDriverEvent(mClientBootServices, EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                   AuxProtocolBNotify, &mAuxProtocolBEvent))) {
    mClientBootServices->RegisterProtocolNotify(&gAuxProtocolBGuid, mAuxProtocolBEvent,
                                                &mAuxProtocolBRegistration);
  }
}

// 15 to 17. Protocols that are located and kept only: AUX_PROTOCOL_A unless already
// located, another module's platform service (this driver's is not installed yet),
// AUX_PROTOCOL_C, and the graphics output only with it.
// A lookup whose pointer is NULL when it fails: the firmware may leave anything in the
// out-parameter then, and NULL is what "not found" means to the rest of the driver.
static BOOLEAN LocateKept(EFI_BOOT_SERVICES *Services, const EFI_GUID *Guid, VOID **Interface) {
  if (EFI_ERROR(Services->LocateProtocol(Guid, nullptr, Interface))) {
    *Interface = nullptr;
    return FALSE;
  }
  return TRUE;
}

static VOID LocateKeptProtocols(EFI_SYSTEM_TABLE *SystemTable) {
  if (mAuxProtocolA == nullptr) {
    (VOID) LocateKept(mBootServices, &gAuxProtocolAGuid, &mAuxProtocolA);
  }
  // Taken from the system table again, as step 13 took it.
  mClientBootServices = SystemTable->BootServices;
  (VOID) LocateKept(mClientBootServices, &gPlatformServiceProtocolGuid, &mClientPlatformService);
  if (LocateKept(mBootServices, &gAuxProtocolCGuid, &mAuxProtocolC)) {
    (VOID) LocateKept(mBootServices, &gGraphicsOutputProtocolGuid, &mClientGraphicsOutput);
  } else {
    DEBUG_REPORT("no AUX_PROTOCOL_C: the graphics output is not looked up");
  }
}

VOID StartUpSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepGuardCopies(SystemTable);
  KeepMainPointers(SystemTable);
  FindDxeServices();
  KeepRuntimeServicesCopy();
  // 5. HOB list, found and cached for the later lookups.
  if (LocateHobList() == nullptr) {
    DEBUG_REPORT("no HOB list: no silicon data regions, CPU information or platform "
                 "information");
  }
  // 6. Silicon data, published unless another module has. Absorbed: without a buffer the
  // engine's die queries answer 255.
  (VOID) PublishSiliconData();
  // 7. PCD protocol, cached from here on.
  if (GetPcdProtocol() == nullptr) {
    DEBUG_REPORT("no PCD protocol: token reads answer 0, and no S3 boot-script record is "
                 "shared");
  }
  CreateConvertListEvent();
  LocateConvertedProtocol(&gAddressMapProtocolGuid, &mAddressMapProtocol, AddressMapAddressNotify,
                          &mAddressMapEvent);
  if (mAddressMapProtocol == nullptr) {
    DEBUG_REPORT("no ADDRESS_MAP_PROTOCOL: CSR, BAR and bus-relative records answer "
                 "EFI_UNSUPPORTED");
  }
  FindCpuInfoHob();
  LocateConvertedProtocol(&gRegisterIndexProtocolGuid, &mRegisterIndexProtocol,
                          RegisterIndexAddressNotify, &mRegisterIndexEvent);
  if (mRegisterIndexProtocol == nullptr) {
    DEBUG_REPORT("no REGISTER_INDEX_PROTOCOL: indexed CSR records answer EFI_UNSUPPORTED");
  }
  StartS3SupportAndEngineEvents();
  LocateAuxProtocolB(SystemTable);
  InitializeRuntimePool(); // 14. no pool and no event when the allocation fails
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

// How tear-down closes one event variable.
typedef enum : UINT8 {
  // Passed to CloseEvent whatever it holds: NULL when the step never created it.
  CloseAsItIs,
  // Closed only when it was created.
  CloseIfCreated,
  // Closed only when it was created, then NULL: a successful load keeps these events,
  // and the image that goes after a failed one must leave none registered.
  CloseAndForget
} EVENT_CLOSE_RULE;

typedef struct {
  EFI_EVENT *Event;
  EVENT_CLOSE_RULE Rule;
} EVENT_CLOSE;

// Closes a run of the list through one copy of the boot services; CloseEvent's result is
// not acted on.
static VOID CloseEvents(EFI_BOOT_SERVICES *Services, const EVENT_CLOSE *List, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_EVENT *Event = List[Index].Event;
    if (List[Index].Rule != CloseAsItIs && *Event == nullptr) {
      continue;
    }
    Services->CloseEvent(*Event);
    if (List[Index].Rule == CloseAndForget) {
      *Event = nullptr;
    }
  }
}

// The routine tables' event (step 12) and the engine's; the S3 support's own tear-down
// follows them.
static const EVENT_CLOSE mEngineEventCloses[] = {
    {&mAccessTablesEvent, CloseAsItIs},
    {&mEngineExitBootServicesEvent, CloseIfCreated},
};
// Then, through mBootServices, back towards step 2.
static const EVENT_CLOSE mFrameEventCloses[] = {
    {&mRegisterIndexEvent, CloseAsItIs},        // step 11
    {&mAddressMapEvent, CloseAsItIs},           // step 9
    {&mConvertListEvent, CloseAsItIs},          // step 8
    {&mSiliconDataEvent, CloseIfCreated},       // step 6
    {&mRuntimeCopyAddressEvent, CloseAsItIs},   // step 4
    {&mRuntimeCopyExitEvent, CloseAsItIs},      // step 4
    {&mExitBootServicesEvent, CloseAsItIs},     // step 2
    {&mVirtualAddressChangeEvent, CloseAsItIs}, // step 2
};
// Step 1's, through the guard copy that created them.
static const EVENT_CLOSE mGuardEventCloses[] = {
    {&mGuardExitBootServicesEvent, CloseAsItIs},
    {&mGuardVirtualAddressEvent, CloseAsItIs},
};
// What a successful load keeps registered: the AUX_PROTOCOL_B notification (step 13) and
// the runtime pool's conversion (step 14).
static const EVENT_CLOSE mKeptEventCloses[] = {
    {&mAuxProtocolBEvent, CloseAndForget},
    {&mRuntimePoolEvent, CloseAndForget},
};

#define EVENT_CLOSE_COUNT(List) (sizeof(List) / sizeof(List[0]))

VOID TearDownSequence(VOID) {
  CloseEvents(mBootServices, mEngineEventCloses, EVENT_CLOSE_COUNT(mEngineEventCloses));
  S3ScriptSupportTearDown();
  CloseEvents(mBootServices, mFrameEventCloses, EVENT_CLOSE_COUNT(mFrameEventCloses));
  CloseEvents(mGuardBootServices, mGuardEventCloses, EVENT_CLOSE_COUNT(mGuardEventCloses));
  // The image is unloaded after a failed entry, so nothing of it may stay behind: the
  // events a load keeps, the runtime pool and the interface that was never installed.
  CloseEvents(mBootServices, mKeptEventCloses, EVENT_CLOSE_COUNT(mKeptEventCloses));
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
