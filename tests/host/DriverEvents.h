// The driver's events as the tests expect them, typed here by name and independently of
// the driver's own table (mKeptRows, driver/StartUp.h): what a load of the sample board
// creates, in creation order, and the order in which tear-down closes them. A new event
// of the driver is a row in each list:
// StartUp.StoresTheFirmwarePointersAndCreatesEachEventWithItsTypeAndTpl fails for an event
// created but not listed, and the tear-down tests of DriverFrameTest.cpp
// (StartUp.WithoutBackendTheLoadFailsAfterTheWholeStartUpAndTearsDown first) for one
// closed out of the listed order.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../../host/FirmwareModel.h"

#include "../../driver/RuntimePool.h"
#include "../../register_access/RegisterAccess.h"
#include "../../s3_boot_script/S3BootScript.h"
#include "../../silicon_data/SiliconData.h"

// The values UEFI gives the names below, checked against the firmware layer's.
static_assert(EVT_NOTIFY_SIGNAL == 0x00000200 && EVT_SIGNAL_EXIT_BOOT_SERVICES == 0x00000201 &&
                  EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE == 0x60000202,
              "event types");
static_assert(TPL_CALLBACK == 8 && TPL_NOTIFY == 16, "TPLs");

namespace host {

struct DriverEvent {
  const char *Name;
  EFI_EVENT *Variable;
  uint32_t Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  const EFI_GUID *Group; // the group it was made a member of (CreateEventEx), else nullptr
};

#define DRIVER_EVENT(Variable, Type, Tpl, Notify, Group)                                           \
  { #Variable, &Variable, Type, Tpl, Notify, Group }

// The virtual-address-change group, typed again here as UEFI defines it.
inline constexpr EFI_GUID kAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Every event a load of the sample board creates, in creation order. The AUX_PROTOCOL_B
// notification's event is made only when AUX_PROTOCOL_B is missing, so it is not here.
inline const std::vector<DriverEvent> &DriverEvents() {
  static const std::vector<DriverEvent> List = {
      DRIVER_EVENT(mGuardExitBootServicesEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                   GuardExitBootServicesNotify, nullptr),
      DRIVER_EVENT(mGuardVirtualAddressEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                   GuardVirtualAddressNotify, nullptr),
      DRIVER_EVENT(mExitBootServicesEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                   ExitBootServicesNotify, nullptr),
      DRIVER_EVENT(mVirtualAddressChangeEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK,
                   VirtualAddressChangeNotify, nullptr),
      DRIVER_EVENT(mRuntimeCopyAddressEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                   RuntimeCopyAddressNotify, nullptr),
      DRIVER_EVENT(mRuntimeCopyExitEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                   RuntimeCopyExitNotify, nullptr),
      DRIVER_EVENT(mSiliconDataEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SiliconDataAddressNotify,
                   &kAddressChangeGroup),
      DRIVER_EVENT(mConvertListEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                   ConvertListNotify, nullptr),
      DRIVER_EVENT(mAddressMapEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, AddressMapAddressNotify,
                   &kAddressChangeGroup),
      DRIVER_EVENT(mRegisterIndexEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RegisterIndexAddressNotify,
                   &kAddressChangeGroup),
      DRIVER_EVENT(mDxeSmmReadyToLockEvent, EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                   DxeSmmReadyToLockNotify, nullptr),
      DRIVER_EVENT(mAccessTablesEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, AccessTablesAddressNotify,
                   &kAddressChangeGroup),
      DRIVER_EVENT(mEngineExitBootServicesEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                   EngineExitBootServicesNotify, nullptr),
      DRIVER_EVENT(mRuntimePoolEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RuntimePoolAddressNotify,
                   &kAddressChangeGroup),
  };
  return List;
}

#undef DRIVER_EVENT

struct TearDownClose {
  EFI_EVENT *Variable;
  bool OnlyIfCreated; // else passed to CloseEvent as it is, NULL when never created
};

// The events tear-down closes, in its order, before those a successful load keeps (the
// AUX_PROTOCOL_B notification's and the runtime pool's, which it closes last and clears).
inline const std::vector<TearDownClose> &TearDownOrder() {
  static const std::vector<TearDownClose> List = {
      {&mAccessTablesEvent, false},         {&mEngineExitBootServicesEvent, true},
      {&mDxeSmmReadyToLockEvent, true},     {&mRegisterIndexEvent, false},
      {&mAddressMapEvent, false},           {&mConvertListEvent, false},
      {&mSiliconDataEvent, true},           {&mRuntimeCopyAddressEvent, false},
      {&mRuntimeCopyExitEvent, false},      {&mExitBootServicesEvent, false},
      {&mVirtualAddressChangeEvent, false}, {&mGuardExitBootServicesEvent, false},
      {&mGuardVirtualAddressEvent, false},
  };
  return List;
}

// Event handles in words, for comparisons whose failure should say which events: each by
// the name of the listed event with its notify and its handle ("mAccessTablesEvent
// 0x6020000001b0"), an event of another notify by its handle, 0 as NULL.
inline std::vector<std::string> EventNames(const FirmwareModel &Fw,
                                           const std::vector<uint64_t> &Handles) {
  std::vector<std::string> Names;
  for (uint64_t Handle : Handles) {
    char Hex[32];
    std::snprintf(Hex, sizeof(Hex), "0x%" PRIx64, Handle);
    std::string Name = Handle == 0 ? "NULL" : std::string("event ") + Hex;
    if (const ModelEvent *Event = Fw.FindEvent((EFI_EVENT)Handle)) {
      for (const DriverEvent &E : DriverEvents()) {
        if (E.Notify == Event->Notify) {
          Name = std::string(E.Name) + " " + Hex;
        }
      }
    }
    Names.push_back(Name);
  }
  return Names;
}

} // namespace host
