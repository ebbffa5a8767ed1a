// Image entry point, start-up and tear-down sequences, and the firmware pointers.
#include "PlatformRuntimeDxe.h"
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

EFI_STATUS CreateDriverEvent(EFI_BOOT_SERVICES *Services, UINT32 Type, EFI_TPL NotifyTpl,
                             EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event) {
  EFI_STATUS Status = Services->CreateEvent(Type, NotifyTpl, Notify, nullptr, Event);
  if (EFI_ERROR(Status)) {
    *Event = nullptr;
  }
  return Status;
}

VOID CreateAddressChangeGroupEvent(EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event) {
  if (EFI_ERROR(mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, nullptr,
                                             &gVirtualAddressChangeGroupGuid, Event))) {
    *Event = nullptr;
  }
}

VOID StartUpSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;

  // 1. Guard copies of the service tables, and their exit-boot-services and
  // virtual-address events (the first drops the guard boot-services copy).
  mGuardRuntimeServices = SystemTable->RuntimeServices;
  mGuardBootServices = SystemTable->BootServices;
  CreateDriverEvent(mGuardBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                    GuardExitBootServicesNotify, &mGuardExitBootServicesEvent);
  CreateDriverEvent(mGuardBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                    GuardVirtualAddressNotify, &mGuardVirtualAddressEvent);

  // 2. Main pointers to the system table and its services, and their events.
  mSystemTable = SystemTable;
  mRuntimeServices = SystemTable->RuntimeServices;
  mBootServices = SystemTable->BootServices;
  CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                    ExitBootServicesNotify, &mExitBootServicesEvent);
  CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                    VirtualAddressChangeNotify, &mVirtualAddressChangeEvent);

  // 3. DXE services table from the configuration tables, NULL when absent.
  FindConfigurationTable(&gDxeServicesTableGuid, (VOID **)&mDxeServices);

  // 4. Runtime-services copy, converted by its virtual-address event.
  mRuntimeServicesCopy = mRuntimeServices;
  CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                    RuntimeCopyAddressNotify, &mRuntimeCopyAddressEvent);
  CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, RuntimeCopyExitNotify,
                    &mRuntimeCopyExitEvent);

  // 5. HOB list, found and cached for the later lookups.
  LocateHobList();

  // 6. Silicon data protocol, published unless another module has.
  PublishSiliconData();

  // 7. PCD protocol, cached from here on.
  GetPcdProtocol();

  // 8. Virtual-address event of the conversion list; its notify converts nothing.
  CreateDriverEvent(mBootServices, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertListNotify,
                    &mConvertListEvent);

  // 9. Address map, with its conversion event only when it is found.
  VOID *Interface = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gAddressMapProtocolGuid, nullptr, &Interface))) {
    mAddressMapProtocol = Interface;
    CreateAddressChangeGroupEvent(AddressMapAddressNotify, &mAddressMapEvent);
  }

  // 10. CPU information HOB's data, unless already known.
  if (mCpuInfoHob == nullptr) {
    UINT8 *Hob = (UINT8 *)FindFirstGuidHob(&gCpuInfoHobGuid);
    // Identification reads and writes the record pointer in the HOB's data: a HOB too
    // short to hold it counts as missing.
    if (Hob != nullptr && GuidHobDataSize(Hob) >= CPU_INFO_HOB_RECORD_OFFSET + sizeof(UINT64)) {
      mCpuInfoHob = Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
  }

  // 11. Register index, with its conversion event only when it is found.
  Interface = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gRegisterIndexProtocolGuid, nullptr, &Interface))) {
    mRegisterIndexProtocol = Interface;
    CreateAddressChangeGroupEvent(RegisterIndexAddressNotify, &mRegisterIndexEvent);
  }

  // 12. S3 boot-script support, then the routine tables' conversion.
  S3ScriptSupportStart();
  CreateAddressChangeGroupEvent(AccessTablesAddressNotify, &mAccessTablesEvent);
  // The engine keeps what it reads at boot time in its own data when boot services end.
  CreateDriverEvent(mBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                    EngineExitBootServicesNotify, &mEngineExitBootServicesEvent);

  // 13. AUX_PROTOCOL_B, now or when it is installed.
  mClientBootServices = SystemTable->BootServices;
  if (EFI_ERROR(mClientBootServices->LocateProtocol(&gAuxProtocolBGuid, nullptr, &mAuxProtocolB))) {
    mAuxProtocolB = nullptr;
    if (!EFI_ERROR(CreateDriverEvent(mClientBootServices, EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                     AuxProtocolBNotify, &mAuxProtocolBEvent))) {
      mClientBootServices->RegisterProtocolNotify(&gAuxProtocolBGuid, mAuxProtocolBEvent,
                                                  &mAuxProtocolBRegistration);
    }
  }

  // 14. Runtime pool and its conversion event, unless the allocation fails.
  InitializeRuntimePool();

  // 15. AUX_PROTOCOL_A, unless already located; kept only.
  if (mAuxProtocolA == nullptr) {
    mBootServices->LocateProtocol(&gAuxProtocolAGuid, nullptr, &mAuxProtocolA);
  }

  // 16. Another module's platform service, if any (this driver's is not installed
  // yet); kept only.
  mClientBootServices = SystemTable->BootServices;
  mClientBootServices->LocateProtocol(&gPlatformServiceProtocolGuid, nullptr,
                                      &mClientPlatformService);

  // 17. AUX_PROTOCOL_C, and the graphics output only with it; both kept only.
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gAuxProtocolCGuid, nullptr, &mAuxProtocolC))) {
    mBootServices->LocateProtocol(&gGraphicsOutputProtocolGuid, nullptr, &mClientGraphicsOutput);
  }
}

VOID EFIAPI AuxProtocolBNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (EFI_ERROR(mClientBootServices->LocateProtocol(&gAuxProtocolBGuid, nullptr, &mAuxProtocolB))) {
    mAuxProtocolB = nullptr;
  }
}

EFI_STATUS InstallPlatformService(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;

  EFI_STATUS Status =
      mBootServices->LocateProtocol(&gPlatformBackendProtocolGuid, nullptr, &mPlatformBackend);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof(PLATFORM_SERVICE_PROTOCOL),
                                       &mPlatformService);
  if (EFI_ERROR(Status) || mPlatformService == nullptr) {
    mPlatformService = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  PLATFORM_SERVICE_PROTOCOL *Service = (PLATFORM_SERVICE_PROTOCOL *)mPlatformService;
  Service->GetPlatformInfo = GetPlatformInfo;
  Service->ForwardRequest = ForwardRequest;
  Service->CheckPlatformStrings = CheckPlatformStrings;
  Service->GetSetupColors = GetSetupColors;

  EFI_HANDLE Handle = nullptr;
  return mBootServices->InstallProtocolInterface(&Handle, &gPlatformServiceProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, mPlatformService);
}

VOID TearDownSequence(VOID) {
  // 1. The routine tables' conversion event and the engine's exit-boot-services event.
  if (mBootServices != nullptr) {
    mBootServices->CloseEvent(mAccessTablesEvent);
    if (mEngineExitBootServicesEvent != nullptr) {
      mBootServices->CloseEvent(mEngineExitBootServicesEvent);
    }
  }
  // 2. What the S3 support claimed.
  S3ScriptSupportTearDown();
  // 3. The conversion events of the register index and the address map.
  if (mBootServices != nullptr) {
    mBootServices->CloseEvent(mRegisterIndexEvent);
    if (mBootServices != nullptr) {
      mBootServices->CloseEvent(mAddressMapEvent);
    }
  }
  // 4. The conversion list's event.
  mBootServices->CloseEvent(mConvertListEvent);
  // 5. The silicon data's conversion event, if it was created.
  if (mSiliconDataEvent != nullptr && mBootServices != nullptr) {
    mBootServices->CloseEvent(mSiliconDataEvent);
  }
  // 6. The events of the runtime-services copy and of the main pointers.
  mBootServices->CloseEvent(mRuntimeCopyAddressEvent);
  mBootServices->CloseEvent(mRuntimeCopyExitEvent);
  mBootServices->CloseEvent(mExitBootServicesEvent);
  mBootServices->CloseEvent(mVirtualAddressChangeEvent);
  // 7. The guard copies' events, through the guard copy.
  mGuardBootServices->CloseEvent(mGuardExitBootServicesEvent);
  mGuardBootServices->CloseEvent(mGuardVirtualAddressEvent);

  // The image is unloaded after a failed entry, so nothing of it may stay registered:
  // the AUX_PROTOCOL_B notification, the runtime pool with its event and an
  // interface that was never installed go as well.
  if (mAuxProtocolBEvent != nullptr) {
    mBootServices->CloseEvent(mAuxProtocolBEvent);
    mAuxProtocolBEvent = nullptr;
  }
  if (mRuntimePoolEvent != nullptr) {
    mBootServices->CloseEvent(mRuntimePoolEvent);
    mRuntimePoolEvent = nullptr;
  }
  if (mRuntimePool != nullptr) {
    mBootServices->FreePool(mRuntimePool);
    mRuntimePool = nullptr;
  }
  if (mPlatformService != nullptr) {
    mBootServices->FreePool(mPlatformService);
    mPlatformService = nullptr;
  }
}

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  StartUpSequence(ImageHandle, SystemTable);
  EFI_STATUS Status = InstallPlatformService(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    TearDownSequence();
  }
  return Status;
}

} // extern "C"
