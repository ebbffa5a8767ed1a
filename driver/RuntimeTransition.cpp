// Notify functions for ExitBootServices and SetVirtualAddressMap. The converting ones
// call nothing but ConvertPointer; the guard's exit-boot-services notify drops the guard
// copy of the boot services; the others only mark their place in the event list.
#include "PlatformRuntimeDxe.h"
#include "DebugReport.h"

extern "C" {

VOID EFIAPI GuardExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {
  mGuardBootServices = nullptr;
  DEBUG_REPORT_STOP();
}

VOID EFIAPI GuardVirtualAddressNotify(EFI_EVENT Event, VOID *Context) {}

VOID EFIAPI ExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {}

VOID EFIAPI VirtualAddressChangeNotify(EFI_EVENT Event, VOID *Context) {}

VOID EFIAPI RuntimeCopyAddressNotify(EFI_EVENT Event, VOID *Context) {
  ConvertModulePointer((VOID **)&mRuntimeServicesCopy);
}

VOID EFIAPI RuntimeCopyExitNotify(EFI_EVENT Event, VOID *Context) {}

// Converts nothing, despite its name: every pointer the driver converts has a notify of its
// own (mKeptRows, StartUp.h); this event only holds its place among the virtual-address
// events.
VOID EFIAPI ConvertListNotify(EFI_EVENT Event, VOID *Context) {}

VOID EFIAPI AddressMapAddressNotify(EFI_EVENT Event, VOID *Context) {
  ConvertModulePointer(&mAddressMapProtocol);
}

VOID EFIAPI RegisterIndexAddressNotify(EFI_EVENT Event, VOID *Context) {
  ConvertModulePointer(&mRegisterIndexProtocol);
}

} // extern "C"
