// Start-up, installation and tear-down of the driver on the host firmware model.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../driver/RuntimePool.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"
#include "../../register_access/RegisterAccess.h"
#include "../../s3_boot_script/S3BootScript.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

// The driver's event variables with their expected type and TPL, in creation order.
struct EventExpectation {
  const char *Name;
  EFI_EVENT *Variable;
  uint32_t Type;
  EFI_TPL Tpl;
  bool Group;
};

std::vector<EventExpectation> FrameEvents() {
  return {
      {"mGuardExitBootServicesEvent", &mGuardExitBootServicesEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES,
       TPL_CALLBACK, false},
      {"mGuardVirtualAddressEvent", &mGuardVirtualAddressEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
       TPL_CALLBACK, false},
      {"mExitBootServicesEvent", &mExitBootServicesEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES,
       TPL_CALLBACK, false},
      {"mVirtualAddressChangeEvent", &mVirtualAddressChangeEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
       TPL_CALLBACK, false},
      {"mRuntimeCopyAddressEvent", &mRuntimeCopyAddressEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
       TPL_NOTIFY, false},
      {"mRuntimeCopyExitEvent", &mRuntimeCopyExitEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
       false},
      {"mSiliconDataEvent", &mSiliconDataEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true},
      {"mConvertListEvent", &mConvertListEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
       false},
      {"mAddressMapEvent", &mAddressMapEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true},
      {"mRegisterIndexEvent", &mRegisterIndexEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true},
      {"mDxeSmmReadyToLockEvent", &mDxeSmmReadyToLockEvent, EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {"mAccessTablesEvent", &mAccessTablesEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true},
      {"mRuntimePoolEvent", &mRuntimePoolEvent, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true},
  };
}

} // namespace

TEST(StartUp, SampleBoardLoadsAndInstallsTheServiceOnANewHandle) {
  FirmwareModel fw;
  auto driver = fw.LoadDriver();
  ASSERT_EQ(driver.EntryStatus, EFI_SUCCESS);

  auto Handles = fw.HandlesWith(gPlatformServiceProtocolGuid);
  ASSERT_EQ(Handles.size(), 1u);
  EXPECT_NE(Handles[0], driver.ImageHandle);
  auto *Service =
      static_cast<PLATFORM_SERVICE_PROTOCOL *>(fw.FindProtocol(gPlatformServiceProtocolGuid));
  ASSERT_EQ(Service, mPlatformService);
  EXPECT_EQ(Service->GetPlatformInfo, &GetPlatformInfo);
  EXPECT_EQ(Service->ForwardRequest, &ForwardRequest);
  EXPECT_EQ(Service->CheckPlatformStrings, &CheckPlatformStrings);
  EXPECT_EQ(Service->GetSetupColors, &GetSetupColors);
  const host::ModelAllocation *Interface = fw.FindAllocation((uint64_t)mPlatformService);
  ASSERT_NE(Interface, nullptr);
  EXPECT_EQ(Interface->Type, EfiBootServicesData);
  EXPECT_EQ(Interface->Size, 32u);
}

TEST(StartUp, StoresTheFirmwarePointersAndCreatesEachEventWithItsTypeAndTpl) {
  FirmwareModel fw;
  auto driver = fw.LoadDriver();
  ASSERT_EQ(driver.EntryStatus, EFI_SUCCESS);

  EXPECT_EQ(mSystemTable, fw.SystemTable());
  EXPECT_EQ(mBootServices, fw.BootServices());
  EXPECT_EQ(mGuardBootServices, fw.BootServices());
  EXPECT_EQ(mRuntimeServices, fw.RuntimeServices());
  EXPECT_EQ(mGuardRuntimeServices, fw.RuntimeServices());
  EXPECT_EQ(mRuntimeServicesCopy, fw.RuntimeServices());
  EXPECT_EQ(mClientBootServices, fw.BootServices());
  EXPECT_EQ(mDxeServices, fw.DxeServices());
  EXPECT_EQ(mPcdProtocol, fw.PcdProtocol());
  EXPECT_EQ(mAddressMapProtocol, fw.AddressMapInterface);
  EXPECT_EQ(mRegisterIndexProtocol, fw.RegisterIndexInterface);
  EXPECT_EQ(mAuxProtocolA, fw.FindProtocol(gAuxProtocolAGuid));
  EXPECT_EQ(mAuxProtocolB, fw.FindProtocol(gAuxProtocolBGuid));
  EXPECT_EQ(mAuxProtocolC, fw.FindProtocol(gAuxProtocolCGuid));
  EXPECT_EQ(mClientGraphicsOutput, fw.FindProtocol(gGraphicsOutputProtocolGuid));
  EXPECT_EQ(mClientPlatformService, nullptr) << "the driver's own instance is not there yet";
  EXPECT_EQ(mPlatformBackend, fw.BackendInterface);
  ASSERT_NE(mCpuInfoHob, nullptr);
  const uint8_t *Hob = static_cast<const uint8_t *>(mCpuInfoHob) - sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Header.HobType,
            EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_TRUE(
      host::SameGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, gCpuInfoHobGuid));
  EXPECT_EQ(mAuxProtocolBEvent, nullptr) << "AUX_PROTOCOL_B was there: no notification";

  // Each event exists with its type and TPL, and they were created in start-up order.
  uint64_t LastSerial = 0;
  for (const auto &E : FrameEvents()) {
    SCOPED_TRACE(E.Name);
    const host::ModelEvent *Event = fw.FindEvent(*E.Variable);
    ASSERT_NE(Event, nullptr);
    EXPECT_EQ(Event->Type, E.Type);
    EXPECT_EQ(Event->Tpl, E.Tpl);
    EXPECT_EQ(Event->HasGroup, E.Group);
    EXPECT_EQ(Event->Context, nullptr);
    if (E.Group) {
      EXPECT_TRUE(host::SameGuid(Event->Group, gVirtualAddressChangeGroupGuid));
    }
    EXPECT_GE(Event->Serial, LastSerial);
    LastSerial = Event->Serial;
  }
}

TEST(StartUp, WithoutBackendTheLoadFailsAfterTheWholeStartUpAndTearsDown) {
  FirmwareModel fw;
  fw.RemoveProtocol(gPlatformBackendProtocolGuid);
  fw.RemoveProtocol(gAuxProtocolBGuid); // so the AUX_PROTOCOL_B notification is registered
  auto driver = fw.LoadDriver();
  EXPECT_EQ(driver.EntryStatus, EFI_NOT_FOUND);

  // The whole start-up ran: its last step looked up AUX_PROTOCOL_C and the graphics output.
  EXPECT_EQ(mClientGraphicsOutput, fw.FindProtocol(gGraphicsOutputProtocolGuid));
  EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
  EXPECT_EQ(mPlatformService, nullptr);

  // Tear-down closed every event of the driver, in its order, and nothing is left.
  EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
  std::vector<uint64_t> Closed;
  for (const auto &C : fw.Calls) {
    if (C.Service == "CloseEvent") {
      Closed.push_back(C.Arg0);
    }
  }
  std::vector<uint64_t> Expected;
  for (EFI_EVENT *E :
       {&mAccessTablesEvent, &mDxeSmmReadyToLockEvent, &mRegisterIndexEvent, &mAddressMapEvent,
        &mConvertListEvent, &mSiliconDataEvent, &mRuntimeCopyAddressEvent, &mRuntimeCopyExitEvent,
        &mExitBootServicesEvent, &mVirtualAddressChangeEvent, &mGuardExitBootServicesEvent,
        &mGuardVirtualAddressEvent}) {
    Expected.push_back((uint64_t)*E);
  }
  ASSERT_GE(Closed.size(), Expected.size());
  EXPECT_EQ(std::vector<uint64_t>(Closed.begin(), Closed.begin() + (long)Expected.size()),
            Expected);
  // Then what the image leaves behind otherwise: the AUX_PROTOCOL_B notification and
  // the runtime pool's event.
  EXPECT_EQ(mAuxProtocolBEvent, nullptr);
  EXPECT_EQ(mRuntimePoolEvent, nullptr);
  EXPECT_EQ(mRuntimePool, nullptr);
  // Only what lives as long as the system stays: the silicon data buffer.
  for (const auto &A : fw.AllocationsOf(driver)) {
    EXPECT_EQ(A.Address, (uint64_t)mSiliconData) << "left allocation of type " << A.Type;
  }
  EXPECT_EQ(fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE], 0u);
}
