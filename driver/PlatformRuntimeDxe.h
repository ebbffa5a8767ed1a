// Driver-wide declarations: firmware service pointers, kept interface pointers, the
// driver's events, the lookup helpers and the memory routines.
#pragma once

#include "../firmware/Uefi.h"
#include "../include/PlatformPcd.h"
#include "Guids.h"
#include "Processor.h"

extern "C" {

// Firmware service pointers.
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;
extern DXE_SERVICES *mDxeServices;
extern EFI_BOOT_SERVICES *mGuardBootServices;
extern EFI_RUNTIME_SERVICES *mGuardRuntimeServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServicesCopy;
extern EFI_BOOT_SERVICES *mClientBootServices;

// Cached by the lookup helpers.
extern VOID *mHobList;
extern PCD_PROTOCOL *mPcdProtocol;

// What start-up finds of other modules. The register engine reads the address map, the
// CPU information HOB's data and the register index; the platform service forwards to
// the backend. Nothing of this driver reads the auxiliary protocols, the other module's
// platform service or the graphics output: they are located and kept only, and not
// converted at the virtual-address change.
extern VOID *mAddressMapProtocol;
extern VOID *mCpuInfoHob;
extern VOID *mRegisterIndexProtocol;
extern VOID *mAuxProtocolA;
extern VOID *mAuxProtocolB;
extern VOID *mAuxProtocolC;
extern VOID *mClientPlatformService;
extern VOID *mClientGraphicsOutput;
extern VOID *mPlatformBackend;
// This driver's own PLATFORM_SERVICE_PROTOCOL interface, in boot-services pool.
extern VOID *mPlatformService;
// Registration key of the AUX_PROTOCOL_B notification.
extern VOID *mAuxProtocolBRegistration;

// Events of the frame, in the order start-up creates them.
extern EFI_EVENT mGuardExitBootServicesEvent;
extern EFI_EVENT mGuardVirtualAddressEvent;
extern EFI_EVENT mExitBootServicesEvent;
extern EFI_EVENT mVirtualAddressChangeEvent;
extern EFI_EVENT mRuntimeCopyAddressEvent;
extern EFI_EVENT mRuntimeCopyExitEvent;
extern EFI_EVENT mConvertListEvent;
extern EFI_EVENT mAddressMapEvent;
extern EFI_EVENT mRegisterIndexEvent;
extern EFI_EVENT mAccessTablesEvent;
extern EFI_EVENT mAuxProtocolBEvent;

// Entry and lifecycle. The entry runs start-up (which never fails the load), then the
// installation, and tears down when the installation fails, returning its status.
EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID StartUpSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS InstallPlatformService(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);
VOID TearDownSequence(VOID);
VOID EFIAPI AuxProtocolBNotify(EFI_EVENT Event, VOID *Context);

// Runtime transition notifications: the guard's exit-boot-services notify drops
// mGuardBootServices, the three converting ones convert their pointer (below), the
// rest do nothing.
VOID EFIAPI GuardExitBootServicesNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI GuardVirtualAddressNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ExitBootServicesNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI VirtualAddressChangeNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RuntimeCopyAddressNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RuntimeCopyExitNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ConvertListNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI AddressMapAddressNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RegisterIndexAddressNotify(EFI_EVENT Event, VOID *Context);

// ---- What SetVirtualAddressMap converts -------------------------------------------------
// The events that convert are rows of mKeptRows (StartUp.h); each notify converts its
// pointers through ConvertModulePointer, in the order it gives: mRuntimeServicesCopy,
// mSiliconData, mAddressMapProtocol and mRegisterIndexProtocol (each where its event
// exists), the three routine tables entry by entry, and the runtime pool's DataStart, then
// mRuntimePool.
//
// Everything else keeps its physical value: mSystemTable, mBootServices, mRuntimeServices
// (which makes the conversions), mDxeServices, the guard copies, mHobList, mPcdProtocol,
// mCpuInfoHob, the pointers that are kept only, the S3 records and the engine's copies.
// The box handler table and the stepping directory are constant tables the firmware's
// relocation of the image adjusts.

// ConvertPointer of mRuntimeServices, debug disposition 0, on the variable that holds the
// pointer; its status is not acted on (an unconvertible pointer keeps its value).
inline VOID ConvertModulePointer(VOID **Pointer) {
  mRuntimeServices->ConvertPointer(0, Pointer);
}

// Event creation. UEFI leaves the event output undefined when a creation fails; these
// leave it NULL then, so that nothing closes or signals what the firmware wrote there.
[[nodiscard]] EFI_STATUS CreateDriverEvent(EFI_BOOT_SERVICES *Services, UINT32 Type,
                                           EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                           EFI_EVENT *Event);
// A member of the virtual-address-change group at TPL_NOTIFY, through mBootServices.
VOID CreateAddressChangeGroupEvent(EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event);

// Lookup helpers.
BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
[[nodiscard]] EFI_STATUS FindConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);
VOID *LocateHobList(VOID);
VOID *FindFirstGuidHob(const EFI_GUID *Guid);
// The first GUID HOB of the name in a given list, with FindFirstGuidHob's walk.
VOID *FindGuidHobInList(VOID *HobList, const EFI_GUID *Guid);
// Bytes of data a GUID HOB that a walk returned holds after its name.
UINTN GuidHobDataSize(const VOID *GuidHob);
PCD_PROTOCOL *GetPcdProtocol(VOID);
VOID *AllocateZeroedPool(UINTN Size);

// Memory routines; they hold no pointers and work at any time.
VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID *MemoryZero(VOID *Buffer, UINTN Length);
VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value);

// Below-4-GiB page allocations preset the address to this limit.
#define BELOW_4GB_LIMIT 0xFFFFFFFFULL

} // extern "C"
