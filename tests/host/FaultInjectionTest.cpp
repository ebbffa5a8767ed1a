// Every fallible firmware call of a driver load, and of the operations that run after
// it, made to fail in turn: the driver either loads or fails with an error status, and
// a failed load leaves no event, SMM notification, PCD claim or allocation behind. Each
// runs twice: with failing calls that leave their outputs alone, and with failing calls
// that write junk into them (UEFI leaves them undefined), which the driver must never
// follow, free or hand back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FailureStatuses.h"
#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../platform_service/PlatformService.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

// Counts the fallible calls while armed and makes the one at FailAt fail.
struct Injector {
  explicit Injector(FirmwareModel &Fw) : Model(Fw) {
    Fw.InjectFailure = [this](const std::string &Service) -> EFI_STATUS {
      if (!Armed || host::IsInfallible(Service)) {
        return EFI_SUCCESS;
      }
      if (host::FailureStatuses().count(Service) == 0) {
        ADD_FAILURE() << "no failure status listed for " << Service;
        return EFI_SUCCESS;
      }
      Seen.push_back(Service);
      CallIndex.push_back(Model.Calls.size()); // where the model records this call
      return (int)Seen.size() - 1 == FailAt ? Status : EFI_SUCCESS;
    };
  }
  // The model's record of the failed call.
  const host::ServiceCall &FailedCall() const {
    return Model.Calls.at(CallIndex.at((size_t)FailAt));
  }
  FirmwareModel &Model;
  bool Armed = true;
  int FailAt = -1;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::string> Seen;
  std::vector<size_t> CallIndex;
};

// The two ways a failing call may treat its outputs.
struct FailureMode {
  const char *Name;
  bool Garbage;
};
const FailureMode kFailureModes[] = {{"failed calls leave their outputs", false},
                                     {"failed calls write junk into their outputs", true}};

// Another module's silicon data buffer, in memory not yet marked runtime.
void InstallForeignSiliconData(FirmwareModel &Fw) {
  void *Buffer = Fw.Allocate(EfiRuntimeServicesCode, SILICON_DATA_PAGES * EFI_PAGE_SIZE);
  Fw.SetMemoryAttributes((uint64_t)Buffer, 0xF);
  Fw.InstallProtocol(gSiliconDataProtocolGuid, Buffer);
}

struct Board {
  const char *Name;
  std::function<void(FirmwareModel &)> Shape;
};

const std::vector<Board> &Boards() {
  static const std::vector<Board> List = {
      {"sample board", [](FirmwareModel &) {}},
      {"sample board inside SMM", [](FirmwareModel &Fw) { Fw.EnableSmm(); }},
      {"SMM, AUX_PROTOCOL_B later, adopted silicon data",
       [](FirmwareModel &Fw) {
         Fw.EnableSmm();
         Fw.RemoveProtocol(gAuxProtocolBGuid);
         InstallForeignSiliconData(Fw);
       }},
      {"shared boot-script records of another module",
       [](FirmwareModel &Fw) {
         Fw.EnableSmm();
         Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE] = (uint64_t)Fw.Allocate(EfiReservedMemoryType, 32);
         Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_SMM] = (uint64_t)Fw.Allocate(EfiRuntimeServicesData, 32);
       }},
  };
  return List;
}

// The fallible calls of an undisturbed load of the board, in order.
std::vector<std::string> BaselineLoad(const Board &B) {
  FirmwareModel Fw;
  B.Shape(Fw);
  Injector Inject(Fw);
  auto Driver = Fw.LoadDriver();
  EXPECT_STATUS(Driver.EntryStatus, EFI_SUCCESS) << B.Name;
  return Inject.Seen;
}

// Position of the installation's first call: the PLATFORM_BACKEND_PROTOCOL lookup.
size_t InstallationStart(const Board &B) {
  FirmwareModel Fw;
  B.Shape(Fw);
  Injector Inject(Fw);
  Fw.LoadDriver();
  for (size_t Index = 0; Index < Inject.Seen.size(); Index++) {
    const host::ServiceCall &Call = Fw.Calls[Inject.CallIndex[Index]];
    if (Call.Service == "LocateProtocol" && Call.Arg0 == gPlatformBackendProtocolGuid.Data1) {
      return Index;
    }
  }
  ADD_FAILURE() << "the load never looked up the backend";
  return 0;
}

// Interfaces installed under a protocol, whoever installed them.
std::vector<uint64_t> InterfacesOf(const FirmwareModel &Fw, const EFI_GUID &Guid) {
  std::vector<uint64_t> Out;
  for (const auto &H : Fw.Handles) {
    for (const auto &P : H->Protocols) {
      if (host::SameGuid(P.first, Guid)) {
        Out.push_back((uint64_t)P.second);
      }
    }
  }
  return Out;
}

// What a failed load must not leave behind. Only the silicon data buffer outlives it: it
// is installed as a protocol for the whole platform and is never taken back. What the
// failed call itself should have released or reset (a refused CloseEvent, FreePool,
// FreePages, SmmFreePool, cancellation or token reset) may stay as the firmware left it;
// a token whose read failed was taken as 0, so the driver made and gave back its own.
void ExpectNothingLeftBehind(const FirmwareModel &Fw, const host::LoadedDriver &Driver,
                             const Injector &Inject, uint64_t InitialDxeCopy,
                             uint64_t InitialSmmCopy) {
  host::ServiceCall Failed;
  if (Inject.FailAt >= 0 && (size_t)Inject.FailAt < Inject.Seen.size()) {
    Failed = Inject.FailedCall();
  }
  const bool Free = Failed.Service == "FreePool" || Failed.Service == "FreePages" ||
                    Failed.Service == "SmmFreePool";
  for (EFI_EVENT Event : Fw.OpenEventsOf(Driver)) {
    EXPECT_TRUE(Failed.Service == "CloseEvent" && (uint64_t)Event == Failed.Arg0)
        << "event of type " << std::hex << Fw.FindEvent(Event)->Type << std::dec << " at TPL "
        << Fw.FindEvent(Event)->Tpl << " of the driver is still open";
  }
  const std::vector<uint64_t> SiliconData = InterfacesOf(Fw, gSiliconDataProtocolGuid);
  for (const auto &A : Fw.AllocationsOf(Driver)) {
    bool Installed =
        std::find(SiliconData.begin(), SiliconData.end(), A.Address) != SiliconData.end();
    EXPECT_TRUE(Installed || (Free && A.Address == Failed.Arg0))
        << "allocation of " << A.Size << " bytes, type " << A.Type << " is still held";
  }
  int Active = 0;
  for (const auto *N : Fw.SmmNotifications()) {
    Active += N->Cancelled ? 0 : 1;
  }
  const bool RefusedCancel = Failed.Service == "SmmRegisterProtocolNotify" && Failed.Arg1 == 0;
  EXPECT_LE(Active, RefusedCancel ? 1 : 0) << "SMM notifications stayed registered";
  EXPECT_TRUE(Fw.HandlesWith(gPlatformServiceProtocolGuid).empty());
  auto ExpectToken = [&](UINTN T, uint64_t Initial) {
    if (Failed.Service == "PcdSet64" && Failed.Arg0 == T && Failed.Arg1 == 0) {
      return; // the reset itself was refused
    }
    auto It = Fw.Pcd64.find(T);
    uint64_t Value = It == Fw.Pcd64.end() ? 0 : It->second;
    bool ReadFailed = Failed.Service == "PcdGet64" && Failed.Arg0 == T;
    EXPECT_EQ(Value, ReadFailed ? 0 : Initial) << "PCD token " << T;
  };
  ExpectToken(PCD_TOKEN_S3_PRIVATE_DXE, InitialDxeCopy);
  ExpectToken(PCD_TOKEN_S3_PRIVATE_SMM, InitialSmmCopy);
}

// After a load that succeeded in spite of a failure, the service answers and the
// transitions run without reaching for boot services.
void ExerciseLoadedDriver(FirmwareModel &Fw) {
  auto *Service =
      static_cast<PLATFORM_SERVICE_PROTOCOL *>(Fw.FindProtocol(gPlatformServiceProtocolGuid));
  ASSERT_NE(Service, nullptr);
  PLATFORM_INFO Info;
  std::memset(&Info, 0, sizeof(Info));
  EXPECT_STATUS(Service->GetPlatformInfo(&Info), EFI_SUCCESS);
  EFI_STATUS Strings = Service->CheckPlatformStrings();
  EXPECT_TRUE(Strings == EFI_SUCCESS || EFI_ERROR(Strings));
  // A lookup that failed left its engine pointer NULL, never junk for the engine to follow.
  EXPECT_TRUE(mAddressMapProtocol == nullptr || mAddressMapProtocol == Fw.AddressMapInterface);
  EXPECT_TRUE(mRegisterIndexProtocol == nullptr ||
              mRegisterIndexProtocol == Fw.RegisterIndexInterface);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First{}, Second{};
  EFI_STATUS Colors = Service->GetSetupColors(nullptr, &First, &Second);
  EXPECT_TRUE(Colors == EFI_SUCCESS || EFI_ERROR(Colors));
  EXPECT_STATUS(Fw.ExitBootServices(), EFI_SUCCESS);
  // An empty map: every notification runs, and every conversion keeps its pointer.
  EFI_MEMORY_DESCRIPTOR None{};
  EXPECT_STATUS(Fw.RuntimeServices()->SetVirtualAddressMap(0, sizeof(None), 1, &None), EFI_SUCCESS);
  EXPECT_TRUE(Fw.LateBootServiceCalls.empty())
      << "first late call: " << (Fw.LateBootServiceCalls.empty() ? "" : Fw.LateBootServiceCalls[0]);
}

std::string Describe(const std::vector<std::string> &Calls, size_t Position, EFI_STATUS Status) {
  return "call " + std::to_string(Position) + " (" + Calls[Position] + ") fails with status " +
         std::to_string(Status & 0xFF);
}

} // namespace

// Each fallible call of start-up and installation fails in turn, with each status.
TEST(FaultInjection, EveryCallOfTheLoadFailsInTurn) {
  for (const FailureMode &Mode : kFailureModes) {
    SCOPED_TRACE(Mode.Name);
    for (const Board &B : Boards()) {
      SCOPED_TRACE(B.Name);
      const std::vector<std::string> Calls = BaselineLoad(B);
      const size_t Installation = InstallationStart(B);
      ASSERT_GT(Calls.size(), 30u) << "the load makes far fewer calls than expected";
      for (size_t Position = 0; Position < Calls.size(); Position++) {
        for (EFI_STATUS Status : host::FailureStatuses().at(Calls[Position])) {
          SCOPED_TRACE(Describe(Calls, Position, Status));
          FirmwareModel Fw;
          B.Shape(Fw);
          Fw.GarbageOnFailure = Mode.Garbage;
          const uint64_t DxeCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE];
          const uint64_t SmmCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_SMM];
          Injector Inject(Fw);
          Inject.FailAt = (int)Position;
          Inject.Status = Status;
          auto Driver = Fw.LoadDriver();
          Inject.Armed = false;

          ASSERT_GT(Inject.Seen.size(), Position);
          ASSERT_EQ(Inject.Seen[Position], Calls[Position]) << "the load took another path";
          EXPECT_TRUE(Fw.Cpu().MmioFaults.empty());

          // Only the installation can fail the load; start-up goes on after anything.
          if (Position < Installation) {
            EXPECT_STATUS(Driver.EntryStatus, EFI_SUCCESS);
          } else {
            EXPECT_TRUE(EFI_ERROR(Driver.EntryStatus));
            const std::string &Failed = Calls[Position];
            EXPECT_STATUS(Driver.EntryStatus,
                          Failed == "AllocatePool" ? EFI_OUT_OF_RESOURCES : Status);
          }
          if (EFI_ERROR(Driver.EntryStatus)) {
            ExpectNothingLeftBehind(Fw, Driver, Inject, DxeCopy, SmmCopy);
          } else {
            ExerciseLoadedDriver(Fw);
          }
          EXPECT_TRUE(Fw.JunkUses.empty()) << "junk handed to " << Fw.JunkUses[0];
        }
      }
    }
  }
}

// The same start-up failures on a board without the backend: the load fails, and
// tear-down has to undo whatever part of start-up each failure left.
TEST(FaultInjection, EveryCallOfTheStartUpFailsInTurnBeforeAFailedInstallation) {
  for (const FailureMode &Mode : kFailureModes) {
    SCOPED_TRACE(Mode.Name);
    for (const Board &B : Boards()) {
      SCOPED_TRACE(B.Name);
      const std::vector<std::string> Calls = BaselineLoad(B);
      const size_t Installation = InstallationStart(B);
      for (size_t Position = 0; Position < Installation; Position++) {
        for (EFI_STATUS Status : host::FailureStatuses().at(Calls[Position])) {
          SCOPED_TRACE(Describe(Calls, Position, Status));
          FirmwareModel Fw;
          B.Shape(Fw);
          Fw.RemoveProtocol(gPlatformBackendProtocolGuid);
          Fw.GarbageOnFailure = Mode.Garbage;
          const uint64_t DxeCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE];
          const uint64_t SmmCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_SMM];
          Injector Inject(Fw);
          Inject.FailAt = (int)Position;
          Inject.Status = Status;
          auto Driver = Fw.LoadDriver();
          Inject.Armed = false;
          ASSERT_EQ(Inject.Seen[Position], Calls[Position]) << "the load took another path";
          EXPECT_STATUS(Driver.EntryStatus, EFI_NOT_FOUND);
          ExpectNothingLeftBehind(Fw, Driver, Inject, DxeCopy, SmmCopy);
          EXPECT_TRUE(Fw.JunkUses.empty()) << "junk handed to " << Fw.JunkUses[0];
        }
      }
    }
  }
}

// A load that fails for want of the backend runs the whole tear-down; each of its calls
// fails in turn, and tear-down still releases everything else.
TEST(FaultInjection, EveryCallOfTheTearDownFailsInTurn) {
  for (const FailureMode &Mode : kFailureModes) {
    SCOPED_TRACE(Mode.Name);
    for (const Board &B : Boards()) {
      SCOPED_TRACE(B.Name);
      auto Shape = [&](FirmwareModel &Fw) {
        B.Shape(Fw);
        Fw.RemoveProtocol(gPlatformBackendProtocolGuid);
        Fw.RemoveProtocol(gAuxProtocolBGuid);
      };
      std::vector<std::string> Calls;
      size_t TearDown = 0;
      {
        FirmwareModel Fw;
        Shape(Fw);
        Injector Inject(Fw);
        ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_NOT_FOUND);
        Calls = Inject.Seen;
        for (size_t Index = 0; Index < Calls.size(); Index++) {
          const host::ServiceCall &Call = Fw.Calls[Inject.CallIndex[Index]];
          if (Call.Service == "LocateProtocol" && Call.Arg0 == gPlatformBackendProtocolGuid.Data1) {
            TearDown = Index + 1;
          }
        }
      }
      ASSERT_GT(TearDown, 0u);
      ASSERT_GT(Calls.size(), TearDown + 10) << "tear-down makes far fewer calls than expected";
      for (size_t Position = TearDown; Position < Calls.size(); Position++) {
        for (EFI_STATUS Status : host::FailureStatuses().at(Calls[Position])) {
          SCOPED_TRACE(Describe(Calls, Position, Status));
          FirmwareModel Fw;
          Shape(Fw);
          Fw.GarbageOnFailure = Mode.Garbage;
          const uint64_t DxeCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE];
          const uint64_t SmmCopy = Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_SMM];
          Injector Inject(Fw);
          Inject.FailAt = (int)Position;
          Inject.Status = Status;
          auto Driver = Fw.LoadDriver();
          Inject.Armed = false;
          ASSERT_EQ(Inject.Seen[Position], Calls[Position]);
          EXPECT_STATUS(Driver.EntryStatus, EFI_NOT_FOUND);

          ExpectNothingLeftBehind(Fw, Driver, Inject, DxeCopy, SmmCopy);
          EXPECT_TRUE(Fw.JunkUses.empty()) << "junk handed to " << Fw.JunkUses[0];
        }
      }
    }
  }
}

namespace {

// An operation of a loaded driver, with what it must do under a failed call.
struct Operation {
  const char *Name;
  std::function<void(FirmwareModel &)> Shape;
  std::function<void(FirmwareModel &, const std::string &Failed, EFI_STATUS Status)> Run;
};

const EFI_GRAPHICS_OUTPUT_BLT_PIXEL kUntouched = {0x11, 0x22, 0x33, 0x44};

bool SamePixel(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &A, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &B) {
  return std::memcmp(&A, &B, sizeof(A)) == 0;
}

size_t BootServicesPoolOfDriver(const FirmwareModel &Fw, const host::LoadedDriver &Driver) {
  size_t Count = 0;
  for (const auto &A : Fw.AllocationsOf(Driver)) {
    Count += (!A.Pages && A.Type == EfiBootServicesData) ? 1 : 0;
  }
  return Count;
}

const std::vector<Operation> &Operations() {
  static const std::vector<Operation> List = {
      {"GetSetupColors", [](FirmwareModel &) {},
       [](FirmwareModel &Fw, const std::string &Failed, EFI_STATUS Status) {
         EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = kUntouched, Second = kUntouched;
         EFI_STATUS Result = GetSetupColors(nullptr, &First, &Second);
         if (Failed == "GetVariable") {
           EXPECT_STATUS(Result, Status);
         } else if (Failed == "AllocatePool") {
           EXPECT_STATUS(Result, EFI_OUT_OF_RESOURCES);
         } else {
           EXPECT_STATUS(Result, EFI_SUCCESS); // a refused FreePool is not the caller's concern
         }
         bool Written = Result == EFI_SUCCESS;
         EXPECT_EQ(!SamePixel(First, kUntouched), Written);
         EXPECT_EQ(!SamePixel(Second, kUntouched), Written);
         (void)Fw;
       }},
      {"CheckPlatformStrings", [](FirmwareModel &) {},
       [](FirmwareModel &, const std::string &Failed, EFI_STATUS) {
         // A string the PCD database does not hold cannot be checked.
         EXPECT_EQ(CheckPlatformStrings(), Failed == "PcdGetPtr" ? EFI_NOT_FOUND : EFI_SUCCESS);
       }},
      {"identification without a record in the CPU information HOB",
       [](FirmwareModel &Fw) {
         std::vector<uint8_t> *Hob = Fw.Hobs().Find(gCpuInfoHobGuid);
         std::memset(Hob->data() + CPU_INFO_HOB_RECORD_OFFSET, 0, 8);
       },
       [](FirmwareModel &, const std::string &, EFI_STATUS) {
         // The answer may be either; the query must survive every failure.
         (void)IsCpuTypeAndRevision(6, 0x5F);
         (void)IsCpuTypeAndRevision(6, CPU_REVISION_ANY);
       }},
  };
  return List;
}

} // namespace

// After a clean load, each fallible call of an operation fails in turn.
TEST(FaultInjection, EveryCallOfTheServiceOperationsFailsInTurn) {
  for (const FailureMode &Mode : kFailureModes) {
    SCOPED_TRACE(Mode.Name);
    for (const Operation &Op : Operations()) {
      SCOPED_TRACE(Op.Name);
      std::vector<std::string> Calls;
      {
        FirmwareModel Fw;
        Op.Shape(Fw);
        Injector Inject(Fw);
        Inject.Armed = false;
        ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
        Inject.Armed = true;
        Op.Run(Fw, "", EFI_SUCCESS);
        Calls = Inject.Seen;
      }
      ASSERT_FALSE(Calls.empty()) << "the operation makes no firmware call";
      for (size_t Position = 0; Position < Calls.size(); Position++) {
        for (EFI_STATUS Status : host::FailureStatuses().at(Calls[Position])) {
          SCOPED_TRACE(Describe(Calls, Position, Status));
          FirmwareModel Fw;
          Op.Shape(Fw);
          Injector Inject(Fw);
          Inject.Armed = false;
          auto Driver = Fw.LoadDriver();
          ASSERT_STATUS(Driver.EntryStatus, EFI_SUCCESS);
          Fw.GarbageOnFailure = Mode.Garbage;
          const size_t PoolBefore = BootServicesPoolOfDriver(Fw, Driver);
          Inject.Armed = true;
          Inject.FailAt = (int)Position;
          Inject.Status = Status;
          // The operation's allocations count as the driver's, as those of the load do.
          Fw.InDriverCall = true;
          Op.Run(Fw, Calls[Position], Status);
          Fw.InDriverCall = false;
          Inject.Armed = false;
          ASSERT_EQ(Inject.Seen[Position], Calls[Position]);
          EXPECT_TRUE(Fw.Cpu().MmioFaults.empty());
          // Temporary buffers go back, unless the firmware refused to take one.
          if (Calls[Position] != "FreePool" && std::string(Op.Name) == "GetSetupColors") {
            EXPECT_EQ(BootServicesPoolOfDriver(Fw, Driver), PoolBefore);
          }
          EXPECT_TRUE(Fw.JunkUses.empty()) << "junk handed to " << Fw.JunkUses[0];
        }
      }
    }
  }
}
