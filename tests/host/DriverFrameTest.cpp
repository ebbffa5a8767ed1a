// Start-up, installation and tear-down of the driver on the host firmware model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DriverEvents.h"
#include "FailedCall.h"
#include "Printers.h"
#include "../../driver/RuntimePool.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"
#include "../../register_access/RegisterAccess.h"
#include "../../s3_boot_script/S3BootScript.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

// The events of the driver as CloseEvent saw them, in call order.
std::vector<uint64_t> ClosedEvents(const FirmwareModel &fw) {
  std::vector<uint64_t> Closed;
  for (const auto &Call : fw.Calls) {
    if (Call.Service == "CloseEvent") {
      Closed.push_back(Call.Arg0);
    }
  }
  return Closed;
}

} // namespace

TEST(StartUp, SampleBoardLoadsAndInstallsTheServiceOnANewHandle) {
  FirmwareModel fw;
  auto driver = fw.LoadDriver();
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);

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
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);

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
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, gCpuInfoHobGuid);
  EXPECT_EQ(mAuxProtocolBEvent, nullptr) << "AUX_PROTOCOL_B was there: no notification";

  // Each event exists with its type, TPL and notify function, and they were created in
  // start-up order.
  uint64_t LastSerial = 0;
  for (const auto &E : host::DriverEvents()) {
    SCOPED_TRACE(E.Name);
    const host::ModelEvent *Event = fw.FindEvent(*E.Variable);
    ASSERT_NE(Event, nullptr);
    EXPECT_EQ(Event->Type, E.Type);
    EXPECT_EQ(Event->Tpl, E.Tpl);
    EXPECT_FUNCTION_EQ(Event->Notify, E.Notify);
    EXPECT_EQ(Event->HasGroup, E.Group != nullptr);
    EXPECT_EQ(Event->Context, nullptr);
    if (E.Group != nullptr) {
      EXPECT_EQ(Event->Group, *E.Group);
    }
    EXPECT_GE(Event->Serial, LastSerial);
    LastSerial = Event->Serial;
  }
  // And the driver created no event the list does not name.
  for (const host::ModelEvent *Event : fw.Events()) {
    if (!Event->OwnedByDriver) {
      continue;
    }
    bool Listed = false;
    for (const auto &E : host::DriverEvents()) {
      Listed = Listed || (const void *)*E.Variable == (const void *)Event;
    }
    EXPECT_TRUE(Listed) << "an event of type 0x" << std::hex << Event->Type
                        << " that tests/host/DriverEvents.h does not list";
  }
}

TEST(StartUp, WithoutBackendTheLoadFailsAfterTheWholeStartUpAndTearsDown) {
  FirmwareModel fw;
  fw.RemoveProtocol(gPlatformBackendProtocolGuid);
  fw.RemoveProtocol(gAuxProtocolBGuid); // so the AUX_PROTOCOL_B notification is registered
  auto driver = fw.LoadDriver();
  EXPECT_STATUS(driver.EntryStatus, EFI_NOT_FOUND);

  // The whole start-up ran: its last step looked up AUX_PROTOCOL_C and the graphics output.
  EXPECT_EQ(mClientGraphicsOutput, fw.FindProtocol(gGraphicsOutputProtocolGuid));
  EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
  EXPECT_EQ(mPlatformService, nullptr);

  // Tear-down closed every event of the driver, in its order, and nothing is left.
  EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
  std::vector<uint64_t> Closed = ClosedEvents(fw);
  std::vector<uint64_t> Expected;
  for (const host::TearDownClose &E : host::TearDownOrder()) {
    Expected.push_back((uint64_t)*E.Variable);
  }
  ASSERT_GE(Closed.size(), Expected.size());
  EXPECT_EQ(host::EventNames(
                fw, std::vector<uint64_t>(Closed.begin(), Closed.begin() + (long)Expected.size())),
            host::EventNames(fw, Expected));
  // Then what the image leaves behind otherwise: the AUX_PROTOCOL_B notification and
  // the runtime pool's event.
  EXPECT_EQ(mAuxProtocolBEvent, nullptr);
  EXPECT_EQ(mRuntimePoolEvent, nullptr);
  EXPECT_EQ(mRuntimePool, nullptr);
  // Only what lives as long as the system stays: the silicon data buffer.
  for (const auto &A : fw.AllocationsOf(driver)) {
    EXPECT_HEX_EQ(A.Address, (uint64_t)mSiliconData) << "left allocation of type " << A.Type;
  }
  EXPECT_EQ(fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE], 0u);
}

TEST(StartUp, AuxProtocolBInstalledLaterIsPickedUpByItsNotification) {
  FirmwareModel fw;
  static uint8_t Late;
  void *Early = fw.FindProtocol(gAuxProtocolBGuid);
  fw.RemoveProtocol(gAuxProtocolBGuid);
  auto driver = fw.LoadDriver();
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mAuxProtocolB, nullptr);
  const host::ModelEvent *Event = fw.FindEvent(mAuxProtocolBEvent);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(Event->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Event->Tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_NE(mAuxProtocolBRegistration, nullptr);

  fw.InstallProtocol(gAuxProtocolBGuid, &Late);
  EXPECT_EQ(mAuxProtocolB, &Late);
  EXPECT_FALSE(fw.FindEvent(mAuxProtocolBEvent)->Closed) << "the event stays registered";
  (void)Early;
}

// Without its notification event nothing is registered for AUX_PROTOCOL_B: no
// RegisterProtocolNotify with whatever the failed creation left in the event variable.
TEST(StartUp, AFailedAuxProtocolBEventRegistersNoNotification) {
  for (const host::FailedCall &Mode : host::CreationFailures()) {
    SCOPED_TRACE(Mode.Name());
    FirmwareModel fw;
    fw.RemoveProtocol(gAuxProtocolBGuid);
    // The event is created right after the failed AUX_PROTOCOL_B lookup.
    auto Failed = host::FailFirstCall(fw, Mode, "CreateEvent", [&] {
      return !fw.Calls.empty() && fw.Calls.back().Service == "LocateProtocol" &&
             fw.Calls.back().Arg0 == gAuxProtocolBGuid.Data1;
    });
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    ASSERT_TRUE(*Failed);
    EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(mAuxProtocolBEvent, nullptr);
    EXPECT_EQ(mAuxProtocolBRegistration, nullptr);
    for (const auto &C : fw.Calls) {
      EXPECT_FALSE(C.Service == "RegisterProtocolNotify" && C.Arg0 == gAuxProtocolBGuid.Data1)
          << "registered with event " << std::hex << C.Arg1;
    }
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
    static uint8_t Late;
    fw.InstallProtocol(gAuxProtocolBGuid, &Late);
    EXPECT_EQ(mAuxProtocolB, nullptr) << "nothing watches for it";
  }
}

// A failed AUX_PROTOCOL_B lookup leaves mAuxProtocolB NULL, whatever junk the firmware
// wrote into it: at start-up and in the notification.
TEST(StartUp, AFailedAuxProtocolBLookupLeavesItsPointerNull) {
  enum class Where { StartUp, NotifiedWhileAbsent, NotifiedLookupRefused };
  struct Case {
    const char *Name;
    Where When;
  };
  const Case Cases[] = {
      {"at start-up, AUX_PROTOCOL_B absent", Where::StartUp},
      {"in the notification, signalled while AUX_PROTOCOL_B is absent", Where::NotifiedWhileAbsent},
      {"in the notification of its installation, the lookup refused", Where::NotifiedLookupRefused},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    fw.RemoveProtocol(gAuxProtocolBGuid);
    fw.GarbageOnFailure = true;
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    ASSERT_NE(mAuxProtocolBEvent, nullptr);
    const int Lookups = fw.CallCount("LocateProtocol");
    if (C.When == Where::NotifiedWhileAbsent) {
      ASSERT_STATUS(fw.BootServices()->SignalEvent(mAuxProtocolBEvent), EFI_SUCCESS);
    } else if (C.When == Where::NotifiedLookupRefused) {
      fw.InjectFailure = [](const std::string &S) {
        return S == "LocateProtocol" ? EFI_NOT_FOUND : EFI_SUCCESS;
      };
      static uint8_t Late;
      fw.InstallProtocol(gAuxProtocolBGuid, &Late);
      fw.InjectFailure = nullptr;
    }
    if (C.When != Where::StartUp) {
      ASSERT_EQ(fw.CallCount("LocateProtocol"), Lookups + 1) << "the notification ran";
      EXPECT_TRUE(EFI_ERROR(fw.Calls.back().Status));
    }
    EXPECT_EQ(mAuxProtocolB, nullptr);
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
  }
}

// LocateKeptProtocols keeps what it finds; a lookup that fails (here one that writes junk
// into its out-parameter, as UEFI allows) leaves NULL, "not found", behind.
TEST(StartUp, KeptProtocolsThatAreNotFoundLeaveTheirPointersNull) {
  struct Case {
    const char *Name;
    const EFI_GUID *Removed; // nullptr: as the sample board has it
    VOID **Pointer;
  };
  const Case Cases[] = {
      {"AUX_PROTOCOL_A", &gAuxProtocolAGuid, &mAuxProtocolA},
      {"another module's platform service (none on the board)", nullptr, &mClientPlatformService},
      {"AUX_PROTOCOL_C", &gAuxProtocolCGuid, &mAuxProtocolC},
      {"the graphics output, AUX_PROTOCOL_C present", &gGraphicsOutputProtocolGuid,
       &mClientGraphicsOutput},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    if (C.Removed != nullptr) {
      fw.RemoveProtocol(*C.Removed);
    }
    fw.GarbageOnFailure = true;
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(*C.Pointer, nullptr);
  }
}

TEST(StartUp, WithoutAuxProtocolCTheGraphicsOutputIsNotLookedUp) {
  FirmwareModel fw;
  fw.RemoveProtocol(gAuxProtocolCGuid);
  auto driver = fw.LoadDriver();
  ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mAuxProtocolC, nullptr);
  EXPECT_EQ(mClientGraphicsOutput, nullptr);
  for (const auto &C : fw.Calls) {
    EXPECT_FALSE(C.Service == "LocateProtocol" && C.Arg0 == gGraphicsOutputProtocolGuid.Data1);
  }
}

TEST(StartUp, MissingEngineInputsLeaveTheirPointersAndEventsOut) {
  struct Case {
    const char *Name;
    std::function<void(FirmwareModel &)> Remove;
    VOID **Pointer;
    EFI_EVENT *Event;
  };
  const Case Cases[] = {
      {"address map", [](FirmwareModel &F) { F.RemoveProtocol(gAddressMapProtocolGuid); },
       &mAddressMapProtocol, &mAddressMapEvent},
      {"register index", [](FirmwareModel &F) { F.RemoveProtocol(gRegisterIndexProtocolGuid); },
       &mRegisterIndexProtocol, &mRegisterIndexEvent},
      {"CPU information HOB", [](FirmwareModel &F) { F.Hobs().Remove(gCpuInfoHobGuid); },
       &mCpuInfoHob, nullptr},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    C.Remove(fw);
    auto driver = fw.LoadDriver();
    EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(*C.Pointer, nullptr);
    if (C.Event != nullptr) {
      EXPECT_EQ(*C.Event, nullptr);
    }
    EXPECT_NE(fw.FindEvent(mAccessTablesEvent), nullptr) << "created all the same";
    EXPECT_NE(mRuntimePool, nullptr) << "start-up went on";
  }
}

TEST(StartUp, FailedRuntimePoolAllocationLeavesNoPoolAndLoadsNormally) {
  FirmwareModel fw;
  // The runtime pool is the pool allocation of its size.
  bool Failed = false;
  fw.InjectFailure = [&](const std::string &S) {
    if (S == "AllocatePool" && !Failed && fw.AllocatingSize == RUNTIME_POOL_SIZE) {
      Failed = true;
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  };
  auto driver = fw.LoadDriver();
  fw.InjectFailure = nullptr;
  ASSERT_TRUE(Failed);
  EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mRuntimePool, nullptr);
  EXPECT_EQ(mRuntimePoolEvent, nullptr);
  EXPECT_NE(mClientGraphicsOutput, nullptr) << "the rest of start-up ran";
}

TEST(Installation, FailuresReturnTheirStatusAndTearDown) {
  struct Case {
    const char *Name;
    const char *Service; // the call that fails: the last one of its kind in the load
    EFI_STATUS Injected;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"interface allocation", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"protocol installation", "InstallProtocolInterface", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Count the calls of that service in a good load, then fail the last one.
    int Total = 0;
    {
      FirmwareModel Probe;
      Probe.Calls.clear();
      Probe.LoadDriver();
      Total = Probe.CallCount(C.Service);
    }
    FirmwareModel fw;
    int Seen = 0;
    fw.InjectFailure = [&](const std::string &S) {
      return S == C.Service && ++Seen == Total ? C.Injected : EFI_SUCCESS;
    };
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    EXPECT_STATUS(driver.EntryStatus, C.Expected);
    EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
    EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
    for (const auto &A : fw.AllocationsOf(driver)) {
      EXPECT_HEX_EQ(A.Address, (uint64_t)mSiliconData) << "left allocation of type " << A.Type;
    }
  }
}

// With AUX_PROTOCOL_B absent its notification event shows where LocateAuxProtocolB runs:
// after the S3 support and the engine's events of StartS3SupportAndEngineEvents, before
// the runtime pool of InitializeRuntimePool.
TEST(StartUp, TheAuxProtocolBStepRunsBetweenTheS3StepAndTheRuntimePool) {
  FirmwareModel fw;
  fw.RemoveProtocol(gAuxProtocolBGuid);
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  const host::ModelEvent *Ready = fw.FindEvent(mDxeSmmReadyToLockEvent);
  const host::ModelEvent *Tables = fw.FindEvent(mAccessTablesEvent);
  const host::ModelEvent *Engine = fw.FindEvent(mEngineExitBootServicesEvent);
  const host::ModelEvent *Aux = fw.FindEvent(mAuxProtocolBEvent);
  const host::ModelEvent *Pool = fw.FindEvent(mRuntimePoolEvent);
  ASSERT_TRUE(Ready && Tables && Engine && Aux && Pool);
  EXPECT_LT(Ready->Serial, Aux->Serial);
  EXPECT_LT(Tables->Serial, Aux->Serial);
  EXPECT_LT(Engine->Serial, Aux->Serial);
  EXPECT_LT(Aux->Serial, Pool->Serial);
}

// The installation's lookup of the backend, told by the protocol it asks for.
static bool IsBackendLookup(const FirmwareModel &fw) {
  return fw.LocatingProtocol != nullptr &&
         host::SameGuid(*fw.LocatingProtocol, gPlatformBackendProtocolGuid);
}

// Firmware that answers with a warning is not an error, but only EFI_SUCCESS counts: a
// backend lookup that warns ends the installation with that status (no interface, nothing
// installed), while the entry point, which tears down only after an error, keeps the load.
TEST(Installation, ABackendLookupThatWarnsIsReturnedAndNothingIsInstalled) {
  const EFI_STATUS Warning = 4; // EFI_WARN_BUFFER_TOO_SMALL
  FirmwareModel fw;
  bool Warned = false;
  fw.InjectFailure = [&](const std::string &S) {
    if (S == "LocateProtocol" && !Warned && IsBackendLookup(fw)) {
      Warned = true;
      return Warning;
    }
    return EFI_SUCCESS;
  };
  auto driver = fw.LoadDriver();
  fw.InjectFailure = nullptr;
  ASSERT_TRUE(Warned);
  bool BackendWarned = false;
  for (const auto &C : fw.Calls) {
    BackendWarned =
        BackendWarned || (C.Service == "LocateProtocol" &&
                          C.Arg0 == gPlatformBackendProtocolGuid.Data1 && C.Status == Warning);
  }
  ASSERT_TRUE(BackendWarned) << "the warning went to the backend lookup";
  EXPECT_STATUS(driver.EntryStatus, Warning);
  EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
  EXPECT_EQ(mPlatformService, nullptr);
  for (const auto &C : fw.Calls) {
    EXPECT_FALSE(C.Service == "AllocatePool" && C.Arg1 == sizeof(PLATFORM_SERVICE_PROTOCOL))
        << "the interface was allocated";
  }
}

// An allocation that hands back no buffer fails, whatever status came with it: the
// interface pool (the load fails with EFI_OUT_OF_RESOURCES and tears down) and the
// runtime pool (start-up goes on without it). A warning with no buffer stands for
// firmware that reports success and leaves the output NULL.
TEST(Installation, AnAllocationWithoutABufferCountsAsFailed) {
  const EFI_STATUS Warning = 4; // EFI_WARN_BUFFER_TOO_SMALL
  struct Case {
    const char *Name;
    UINT64 Size;         // of the AllocatePool call that fails
    EFI_STATUS Injected; // what it returns, with its output left NULL
    EFI_STATUS Expected; // of the entry point
  };
  const Case Cases[] = {
      {"interface, warning", sizeof(PLATFORM_SERVICE_PROTOCOL), Warning, EFI_OUT_OF_RESOURCES},
      {"interface, another error", sizeof(PLATFORM_SERVICE_PROTOCOL), EFI_INVALID_PARAMETER,
       EFI_OUT_OF_RESOURCES},
      {"runtime pool, warning", RUNTIME_POOL_SIZE, Warning, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    bool Failed = false;
    // The runtime pool is told by its size, the interface as the allocation after the
    // backend lookup.
    fw.InjectFailure = [&](const std::string &S) {
      if (S != "AllocatePool" || Failed) {
        return EFI_SUCCESS;
      }
      bool Ready = C.Size == RUNTIME_POOL_SIZE ? fw.AllocatingSize == RUNTIME_POOL_SIZE
                                               : mPlatformBackend != nullptr;
      if (!Ready) {
        return EFI_SUCCESS;
      }
      Failed = true;
      return C.Injected;
    };
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    ASSERT_TRUE(Failed);
    EXPECT_STATUS(driver.EntryStatus, C.Expected);
    EXPECT_EQ(mRuntimePool, nullptr);
    EXPECT_EQ(mRuntimePoolEvent, nullptr);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(fw.HandlesWith(gPlatformServiceProtocolGuid).size(), 1u);
      EXPECT_NE(mClientGraphicsOutput, nullptr) << "the rest of start-up ran";
    } else {
      EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
      EXPECT_EQ(mPlatformService, nullptr);
      EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
    }
  }
}

// Tear-down passes the events of its list to CloseEvent as they are, NULL for one that
// was never created, except those it closes only when they exist: the engine's, the S3
// ready-to-lock event and the silicon data conversion.
TEST(StartUp, TearDownClosesNeverCreatedEventsOnlyWhereItsListSays) {
  struct Case {
    const char *Name;
    std::function<void(FirmwareModel &)> Prepare;
    EFI_EVENT *Missing; // an event of the case that must be NULL after the load
  };
  const Case Cases[] = {
      {"no address map, no register index",
       [](FirmwareModel &F) {
         F.RemoveProtocol(gAddressMapProtocolGuid);
         F.RemoveProtocol(gRegisterIndexProtocolGuid);
       },
       &mAddressMapEvent},
      {"no silicon region HOB, so no silicon data event",
       [](FirmwareModel &F) { F.Hobs().Remove(gSiliconRegion1HobGuid); }, &mSiliconDataEvent},
      {"an S3 record another module created, so no ready-to-lock event",
       [](FirmwareModel &F) {
         F.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE] =
             (uint64_t)F.Allocate(EfiReservedMemoryType, sizeof(S3_SCRIPT_PRIVATE), true);
       },
       &mDxeSmmReadyToLockEvent},
      {"every group event's creation fails",
       [](FirmwareModel &F) {
         F.InjectFailure = [](const std::string &S) {
           return S == "CreateEventEx" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
         };
       },
       &mAccessTablesEvent},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    fw.RemoveProtocol(gPlatformBackendProtocolGuid);
    C.Prepare(fw);
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    EXPECT_STATUS(driver.EntryStatus, EFI_NOT_FOUND);
    ASSERT_EQ(*C.Missing, nullptr);

    std::vector<uint64_t> Closed = ClosedEvents(fw);
    std::vector<uint64_t> Expected;
    for (const host::TearDownClose &E : host::TearDownOrder()) {
      if (!E.OnlyIfCreated || *E.Variable != nullptr) {
        Expected.push_back((uint64_t)*E.Variable);
      }
    }
    ASSERT_GE(Closed.size(), Expected.size());
    EXPECT_EQ(host::EventNames(fw, std::vector<uint64_t>(Closed.begin(),
                                                         Closed.begin() + (long)Expected.size())),
              host::EventNames(fw, Expected));
    EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
  }
}

// A lookup of a protocol the engine reads fails and writes junk into its output, as UEFI
// allows: the pointer stays NULL and no conversion event is made for it, so the engine
// answers as it does without the protocol instead of following the junk.
TEST(StartUp, AFailedEngineProtocolLookupLeavesItsPointerNullWhateverItWrote) {
  struct Case {
    const char *Name;
    const EFI_GUID *Guid;
    VOID **Pointer;
    EFI_EVENT *Event;
    REGISTER_ADDRESS Record; // a record that needs the protocol
  };
  REGISTER_ADDRESS Bar{};
  Bar.Address = 0x10;
  Bar.Attributes = REGISTER_ATTRIBUTES(AddressTypeBar, 0);
  REGISTER_ADDRESS Indexed{};
  Indexed.Address = CSR_ADDRESS_WORD(17, 2, AccessWidthUint32, 0) | CSR_INDEXED;
  Indexed.Attributes = REGISTER_ATTRIBUTES(AddressTypeCsr, 0);
  const Case Cases[] = {
      {"ADDRESS_MAP_PROTOCOL", &gAddressMapProtocolGuid, &mAddressMapProtocol, &mAddressMapEvent,
       Bar},
      {"REGISTER_INDEX_PROTOCOL", &gRegisterIndexProtocolGuid, &mRegisterIndexProtocol,
       &mRegisterIndexEvent, Indexed},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    fw.RemoveProtocol(*C.Guid);
    fw.GarbageOnFailure = true;
    auto driver = fw.LoadDriver();
    ASSERT_STATUS(driver.EntryStatus, EFI_SUCCESS);
    bool Refused = false;
    for (const auto &Call : fw.Calls) {
      Refused = Refused || (Call.Service == "LocateProtocol" && Call.Arg0 == C.Guid->Data1 &&
                            EFI_ERROR(Call.Status));
    }
    ASSERT_TRUE(Refused) << "the lookup was made and failed";
    ASSERT_EQ(*C.Pointer, nullptr);
    EXPECT_EQ(*C.Event, nullptr);
    REGISTER_ADDRESS Record = C.Record;
    UINT64 Flat = 0x5A5A;
    EXPECT_STATUS(
        mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(Record.Attributes)](&Record, &Flat),
        EFI_UNSUPPORTED);
    EXPECT_HEX_EQ(Flat, 0u);
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
  }
}

namespace {

// The model's event with this notify function, created by the driver (0 when none).
uint64_t EventWithNotify(const FirmwareModel &fw, EFI_EVENT_NOTIFY Notify) {
  for (const host::ModelEvent *Event : fw.Events()) {
    if (Event->Notify == Notify && Event->OwnedByDriver) {
      return (uint64_t)Event;
    }
  }
  return 0;
}

} // namespace

// A load without the backend whose engine exit-boot-services event could not be created:
// tear-down passes CloseEvent exactly the events that exist, in its order, never NULL for
// the missing one nor what its failed creation wrote.
TEST(StartUp, TearDownWithoutTheEngineExitEventClosesOnlyTheEventsThatExist) {
  for (const host::FailedCall &Mode : host::CreationFailures()) {
    SCOPED_TRACE(Mode.Name());
    FirmwareModel fw;
    fw.RemoveProtocol(gPlatformBackendProtocolGuid);
    // The engine's event is the first CreateEvent after the routine tables' event.
    auto Failed =
        host::FailFirstCall(fw, Mode, "CreateEvent", [] { return mAccessTablesEvent != nullptr; });
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    ASSERT_TRUE(*Failed);
    EXPECT_STATUS(driver.EntryStatus, EFI_NOT_FOUND);
    ASSERT_EQ(mEngineExitBootServicesEvent, nullptr);
    EXPECT_EQ(EventWithNotify(fw, EngineExitBootServicesNotify), 0u) << "its creation failed";

    std::vector<uint64_t> Expected;
    for (const host::TearDownClose &E : host::TearDownOrder()) {
      if (E.Variable == &mEngineExitBootServicesEvent) {
        continue; // the one whose creation failed
      }
      ASSERT_NE(*E.Variable, nullptr);
      Expected.push_back((uint64_t)*E.Variable);
    }
    // Then the runtime pool's event, which tear-down sets to NULL after closing it
    // (AUX_PROTOCOL_B is on the board: no notification event of its own).
    Expected.push_back(EventWithNotify(fw, RuntimePoolAddressNotify));
    ASSERT_NE(Expected.back(), 0u);
    EXPECT_EQ(host::EventNames(fw, ClosedEvents(fw)), host::EventNames(fw, Expected));
    EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
    EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
  }
}

// Only an error (negative as a signed 64-bit value) runs tear-down: a backend lookup or
// an installation that answers with a warning ends the entry with that warning, and
// every event of the load stays registered, with the S3 record and the runtime pool.
TEST(Installation, AWarningFromTheBackendLookupOrTheInstallationTearsNothingDown) {
  const EFI_STATUS WarnUnknownGlyph = 1, WarnBufferTooSmall = 4;
  struct Case {
    const char *Name;
    const char *Service;
    EFI_STATUS Warning;
  };
  const Case Cases[] = {
      {"backend lookup, EFI_WARN_BUFFER_TOO_SMALL", "LocateProtocol", WarnBufferTooSmall},
      {"backend lookup, EFI_WARN_UNKNOWN_GLYPH", "LocateProtocol", WarnUnknownGlyph},
      {"installation, EFI_WARN_BUFFER_TOO_SMALL", "InstallProtocolInterface", WarnBufferTooSmall},
      {"installation, EFI_WARN_UNKNOWN_GLYPH", "InstallProtocolInterface", WarnUnknownGlyph},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const bool Backend = std::string(C.Service) == "LocateProtocol";
    FirmwareModel fw;
    // The installation is the only one after the interface is allocated.
    bool Warned = false;
    fw.InjectFailure = [&](const std::string &S) {
      bool Target = S == C.Service && !Warned &&
                    (Backend ? IsBackendLookup(fw) : mPlatformService != nullptr);
      Warned = Warned || Target;
      return Target ? C.Warning : EFI_SUCCESS;
    };
    auto driver = fw.LoadDriver();
    fw.InjectFailure = nullptr;
    ASSERT_TRUE(Warned);
    ASSERT_STATUS(fw.Calls.back().Status, C.Warning)
        << "the warning was the installation's last call";
    EXPECT_STATUS(driver.EntryStatus, C.Warning);

    EXPECT_EQ(fw.CallCount("CloseEvent"), 0);
    for (const auto &E : host::DriverEvents()) {
      SCOPED_TRACE(E.Name);
      const host::ModelEvent *Event = fw.FindEvent(*E.Variable);
      ASSERT_NE(Event, nullptr);
      EXPECT_FALSE(Event->Closed);
    }
    EXPECT_NE(mRuntimePool, nullptr);
    EXPECT_NE(fw.FindAllocation((uint64_t)mRuntimePool), nullptr);
    EXPECT_TRUE(mS3ScriptPrivateAllocated);
    EXPECT_EQ(fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE], (uint64_t)mS3ScriptPrivate);
    EXPECT_NE(fw.FindAllocation((uint64_t)mS3ScriptPrivate), nullptr);
    EXPECT_TRUE(fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
    // The interface: never allocated after a warning of the backend lookup; after one of
    // the installation it stays as it was, not freed.
    if (Backend) {
      EXPECT_EQ(mPlatformService, nullptr);
    } else {
      ASSERT_NE(mPlatformService, nullptr);
      EXPECT_NE(fw.FindAllocation((uint64_t)mPlatformService), nullptr);
    }
  }
}

// KeepGuardCopies, KeepMainPointers and KeepRuntimeServicesCopy each create two events:
// when the first one's creation fails, the second is created all the same (one absorbed
// failure does not skip what follows it).
TEST(StartUp, AFailedEventCreationDoesNotSkipTheNextEventOfItsStep) {
  struct Case {
    const char *Name;
    int Ordinal; // of the failing CreateEvent in the load, from 0
    EFI_EVENT *Failed;
    uint32_t FailedType;
    EFI_TPL FailedTpl;
    EFI_EVENT *Next;
    uint32_t NextType;
    EFI_TPL NextTpl;
  };
  const Case Cases[] = {
      {"KeepGuardCopies: the guard exit-boot-services event", 0, &mGuardExitBootServicesEvent,
       EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, &mGuardVirtualAddressEvent,
       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK},
      {"KeepMainPointers: the exit-boot-services event", 2, &mExitBootServicesEvent,
       EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, &mVirtualAddressChangeEvent,
       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK},
      {"KeepRuntimeServicesCopy: the runtime copy's address-change event", 4,
       &mRuntimeCopyAddressEvent, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
       &mRuntimeCopyExitEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY},
  };
  for (const Case &C : Cases) {
    for (bool Garbage : {false, true}) {
      SCOPED_TRACE(std::string(C.Name) + (Garbage ? ", junk written" : ", outputs left"));
      FirmwareModel fw;
      fw.GarbageOnFailure = Garbage;
      int Seen = 0;
      fw.InjectFailure = [&](const std::string &S) {
        return S == "CreateEvent" && Seen++ == C.Ordinal ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
      };
      auto driver = fw.LoadDriver();
      fw.InjectFailure = nullptr;
      EXPECT_STATUS(driver.EntryStatus, EFI_SUCCESS);
      std::vector<host::ServiceCall> Creations;
      for (const auto &Call : fw.Calls) {
        if (Call.Service == "CreateEvent") {
          Creations.push_back(Call);
        }
      }
      ASSERT_GT(Creations.size(), (size_t)C.Ordinal + 1);
      const host::ServiceCall &Refused = Creations[(size_t)C.Ordinal];
      EXPECT_STATUS(Refused.Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Refused.Arg0, C.FailedType) << "the failed creation is the step's first event";
      EXPECT_EQ(Refused.Arg1, C.FailedTpl);
      EXPECT_EQ(*C.Failed, nullptr);

      const host::ServiceCall &After = Creations[(size_t)C.Ordinal + 1];
      EXPECT_STATUS(After.Status, EFI_SUCCESS);
      EXPECT_EQ(After.Arg2, (uint64_t)*C.Next) << "the next creation is the step's second event";
      const host::ModelEvent *Next = fw.FindEvent(*C.Next);
      ASSERT_NE(Next, nullptr);
      EXPECT_EQ(Next->Type, C.NextType);
      EXPECT_EQ(Next->Tpl, C.NextTpl);
      EXPECT_FALSE(Next->Closed);
      EXPECT_NE(mRuntimePool, nullptr) << "start-up went on";
      EXPECT_TRUE(fw.JunkUses.empty()) << "junk handed to " << fw.JunkUses[0];
    }
  }
}
