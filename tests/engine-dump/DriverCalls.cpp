// The driver's firmware calls, written out in full for a comparison of two builds: on
// every board variant below, a load, ExitBootServices and SetVirtualAddressMap; then the
// same again once for each fallible call of that run made to fail, with each status it
// may fail with, once leaving its outputs alone and once writing junk into them. Each
// run gives every call with its arguments and status, the events the driver created
// (type, TPL, notify function, group, closed), the SMM notifications, the PCD writes, the
// driver's allocations, the entry status and the driver's pointers; in the debug build
// also the console lines, each where it was written among the calls.
//
//   driver-calls FILE         (the release driver)
//   driver-calls-debug FILE   (the debug image's driver, with its reports)
//
// Addresses of the driver's variables and functions and of the model's tables are named,
// events by their creation number and notify function; other addresses (the model's
// memory) are written as they are, the same twice under setarch -R. Nothing here judges
// the calls: the host suite does. What this gives is a file that stays byte-identical
// for a change meant to move code without changing what the driver does.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/RuntimePool.h"
#include "host/FirmwareModel.h"
#include "platform_service/PlatformService.h"
#include "register_access/RegisterAccess.h"
#include "s3_boot_script/S3BootScript.h"
#include "silicon_data/SiliconData.h"
#include "tests/host/FailureStatuses.h"

using host::FirmwareModel;

// The driver's sections in the host build (host/DriverSections.h).
extern "C" {
extern char __start_prdxe_bss[] __attribute__((weak));
extern char __stop_prdxe_bss[] __attribute__((weak));
extern char __start_prdxe_data[] __attribute__((weak));
extern char __stop_prdxe_data[] __attribute__((weak));
extern char __start_prdxe_text[] __attribute__((weak));
extern char __stop_prdxe_text[] __attribute__((weak));
}

namespace {

FILE *gOut;
// Addresses of the driver's variables and functions the lists below do not name: written
// as such, and the run fails, since their values would differ between two builds.
size_t gUnnamed;

// ---- Names ---------------------------------------------------------------------------

struct NamedRange {
  const char *Name;
  uint64_t Start;
  uint64_t Size;
};

#define DATA(Name)                                                                                 \
  { #Name, (uint64_t)(const void *)&Name, sizeof(Name) }
const NamedRange kDriverData[] = {
    DATA(mSystemTable),
    DATA(mBootServices),
    DATA(mRuntimeServices),
    DATA(mDxeServices),
    DATA(mGuardBootServices),
    DATA(mGuardRuntimeServices),
    DATA(mRuntimeServicesCopy),
    DATA(mClientBootServices),
    DATA(mHobList),
    DATA(mPcdProtocol),
    DATA(mAddressMapProtocol),
    DATA(mCpuInfoHob),
    DATA(mRegisterIndexProtocol),
    DATA(mAuxProtocolA),
    DATA(mAuxProtocolB),
    DATA(mAuxProtocolC),
    DATA(mClientPlatformService),
    DATA(mClientGraphicsOutput),
    DATA(mPlatformBackend),
    DATA(mPlatformService),
    DATA(mAuxProtocolBRegistration),
    DATA(mGuardExitBootServicesEvent),
    DATA(mGuardVirtualAddressEvent),
    DATA(mExitBootServicesEvent),
    DATA(mVirtualAddressChangeEvent),
    DATA(mRuntimeCopyAddressEvent),
    DATA(mRuntimeCopyExitEvent),
    DATA(mConvertListEvent),
    DATA(mAddressMapEvent),
    DATA(mRegisterIndexEvent),
    DATA(mAccessTablesEvent),
    DATA(mAuxProtocolBEvent),
    DATA(mEngineExitBootServicesEvent),
    DATA(mSiliconDataEvent),
    DATA(mRuntimePoolEvent),
    DATA(mDxeSmmReadyToLockEvent),
    DATA(mSiliconData),
    DATA(mRuntimePool),
    DATA(mS3ScriptPrivate),
    DATA(mS3ScriptPrivateSmm),
    DATA(mS3ScriptPrivateAllocated),
    DATA(mS3ScriptPrivateSmmAllocated),
    DATA(mSmst),
    DATA(mSmmExitBootServicesRegistration),
    DATA(mSmmLegacyBootRegistration),
    DATA(mSmmReadyToLockRegistration),
    DATA(mAddressTranslateTable),
    DATA(mRegisterReadTable),
    DATA(mRegisterWriteTable),
    DATA(mEngine),
};
#undef DATA

struct NamedFunction {
  const char *Name;
  uint64_t Address;
};

#define FUNCTION(Name)                                                                             \
  { #Name, (uint64_t)(void *)&Name }
const NamedFunction kDriverFunctions[] = {
    FUNCTION(GuardExitBootServicesNotify),
    FUNCTION(GuardVirtualAddressNotify),
    FUNCTION(ExitBootServicesNotify),
    FUNCTION(VirtualAddressChangeNotify),
    FUNCTION(RuntimeCopyAddressNotify),
    FUNCTION(RuntimeCopyExitNotify),
    FUNCTION(ConvertListNotify),
    FUNCTION(AddressMapAddressNotify),
    FUNCTION(RegisterIndexAddressNotify),
    FUNCTION(AccessTablesAddressNotify),
    FUNCTION(EngineExitBootServicesNotify),
    FUNCTION(AuxProtocolBNotify),
    FUNCTION(RuntimePoolAddressNotify),
    FUNCTION(SiliconDataAddressNotify),
    FUNCTION(DxeSmmReadyToLockNotify),
    FUNCTION(SmmReadyToLockNotify),
    FUNCTION(SmmRuntimeEntryNotify),
    FUNCTION(GetPlatformInfo),
    FUNCTION(ForwardRequest),
    FUNCTION(CheckPlatformStrings),
    FUNCTION(GetSetupColors),
    FUNCTION(MmioRegisterRead),
    FUNCTION(MmioRegisterWrite),
    FUNCTION(PortConfigRead),
    FUNCTION(PortConfigWrite),
    FUNCTION(TranslateMmcfgAddress),
    FUNCTION(TranslateSiliconAddress),
    FUNCTION(TranslateConfigPortAddress),
    FUNCTION(TranslateBarAddress),
    FUNCTION(TranslateBusConfigAddress),
};
#undef FUNCTION

std::string Name(FirmwareModel &Fw, uint64_t Value);

// An event by its notify, and when several events have that notify, by its place among
// them in creation order ("event(ConvertListNotify)", "event(0)#2"): an event a change
// adds renames no other.
std::string EventName(FirmwareModel &Fw, const host::ModelEvent *Event) {
  unsigned Same = 0, Place = 0;
  for (const host::ModelEvent *E : Fw.Events()) {
    if (E->Notify == Event->Notify) {
      Same++;
      Place += E->Serial < Event->Serial;
    }
  }
  std::string Text = "event(" + Name(Fw, (uint64_t)(void *)Event->Notify) + ")";
  return Same > 1 ? Text + "#" + std::to_string(Place + 1) : Text;
}

// A value as the log writes it: a named address, an event, junk, or the value in hex.
std::string Name(FirmwareModel &Fw, uint64_t Value) {
  char Text[96];
  if (Value == 0) {
    return "0";
  }
  if ((Value >> 48) == 0xBAD0) {
    return "junk";
  }
  for (const NamedFunction &F : kDriverFunctions) {
    if (Value == F.Address) {
      return F.Name;
    }
  }
  for (const NamedRange &R : kDriverData) {
    if (Value >= R.Start && Value < R.Start + R.Size) {
      if (Value == R.Start) {
        return R.Name;
      }
      std::snprintf(Text, sizeof(Text), "%s+%" PRIu64, R.Name, Value - R.Start);
      return Text;
    }
  }
  const std::pair<const char *, const void *> Tables[] = {
      {"SystemTable", Fw.SystemTable()},         {"BootServices", Fw.BootServices()},
      {"RuntimeServices", Fw.RuntimeServices()}, {"DxeServices", Fw.DxeServices()},
      {"PcdProtocol", Fw.PcdProtocol()},         {"Smst", Fw.Smst()},
  };
  for (const auto &[TableName, Table] : Tables) {
    if (Value == (uint64_t)Table) {
      return TableName;
    }
  }
  if (const host::ModelEvent *Event = Fw.FindEvent((EFI_EVENT)Value)) {
    return EventName(Fw, Event);
  }
  for (size_t Index = 0; Index < Fw.Handles.size(); Index++) {
    const FirmwareModel::Handle &H = *Fw.Handles[Index];
    if (Value == (uint64_t)&H) {
      std::snprintf(Text, sizeof(Text), "handle%zu", Index);
      return Text;
    }
    for (const auto &[Guid, Interface] : H.Protocols) {
      if (Value == (uint64_t)Interface) {
        std::snprintf(Text, sizeof(Text), "interface(%08x)", Guid.Data1);
        return Text;
      }
    }
  }
  const std::vector<host::SmmNotification *> Smm = Fw.SmmNotifications();
  for (size_t Index = 0; Index < Smm.size(); Index++) {
    if (Value == (uint64_t)Smm[Index]) {
      std::snprintf(Text, sizeof(Text), "smm-registration%zu", Index);
      return Text;
    }
  }
  struct Section {
    const char *Start, *Stop, *What;
  };
  const Section Sections[] = {
      {__start_prdxe_bss, __stop_prdxe_bss, "an unnamed driver variable"},
      {__start_prdxe_data, __stop_prdxe_data, "an unnamed driver variable"},
      {__start_prdxe_text, __stop_prdxe_text, "an unnamed driver function"}};
  for (const Section &S : Sections) {
    if (S.Start != nullptr && Value >= (uint64_t)S.Start && Value < (uint64_t)S.Stop) {
      gUnnamed++;
      return S.What;
    }
  }
  std::snprintf(Text, sizeof(Text), "%" PRIx64, Value);
  return Text;
}

// ---- One run -------------------------------------------------------------------------

void WriteCalls(FirmwareModel &Fw, size_t From) {
  for (size_t Index = From; Index < Fw.Calls.size(); Index++) {
    const host::ServiceCall &C = Fw.Calls[Index];
    if (C.Service.rfind("OutputString ", 0) == 0) {
      std::fprintf(gOut, "  %s\n", C.Service.c_str());
      continue;
    }
    std::fprintf(gOut, "  %s(%s, %s, %s, %s) = %" PRIx64 "\n", C.Service.c_str(),
                 Name(Fw, C.Arg0).c_str(), Name(Fw, C.Arg1).c_str(), Name(Fw, C.Arg2).c_str(),
                 Name(Fw, C.Arg3).c_str(), (uint64_t)C.Status);
  }
}

void WriteState(FirmwareModel &Fw, const host::LoadedDriver &Driver) {
  for (const host::ModelEvent *E : Fw.Events()) {
    if (!E->OwnedByDriver) {
      continue;
    }
    std::fprintf(gOut, "  %s type %x tpl %u group %d closed %d\n", EventName(Fw, E).c_str(),
                 E->Type, (unsigned)E->Tpl, E->HasGroup ? (int)E->Group.Data1 : 0,
                 E->Closed ? 1 : 0);
  }
  for (const host::SmmNotification *N : Fw.SmmNotifications()) {
    std::fprintf(gOut, "  smm %08x %s cancelled %d\n", N->Protocol.Data1,
                 Name(Fw, (uint64_t)(void *)N->Function).c_str(), N->Cancelled ? 1 : 0);
  }
  for (const auto &[Token, Value] : Fw.PcdSets) {
    std::fprintf(gOut, "  pcd-set %u %s\n", (unsigned)Token, Name(Fw, Value).c_str());
  }
  for (const host::ModelAllocation &A : Fw.AllocationsOf(Driver)) {
    std::fprintf(gOut, "  allocation %" PRIx64 " size %" PRIu64 " type %d pages %d smm %d\n",
                 A.Address, A.Size, (int)A.Type, A.Pages ? 1 : 0, A.Smm ? 1 : 0);
  }
  for (const NamedRange &R : kDriverData) {
    if (R.Start == (uint64_t)&mAuxProtocolBRegistration) {
      // A key the model allocates on its heap, whose address differs between two builds.
      std::fprintf(gOut, "  %s = %s\n", R.Name,
                   mAuxProtocolBRegistration == nullptr                      ? "0"
                   : Name(Fw, (uint64_t)mAuxProtocolBRegistration) == "junk" ? "junk"
                                                                             : "a key");
    } else if (R.Size == sizeof(void *)) {
      uint64_t Value;
      std::memcpy(&Value, (const void *)R.Start, sizeof(Value));
      std::fprintf(gOut, "  %s = %s\n", R.Name, Name(Fw, Value).c_str());
    } else if (R.Size == sizeof(BOOLEAN)) {
      std::fprintf(gOut, "  %s = %u\n", R.Name, *(const BOOLEAN *)R.Start);
    }
  }
  for (const std::string &Use : Fw.JunkUses) {
    std::fprintf(gOut, "  junk handed to %s\n", Use.c_str());
  }
  for (const std::string &Late : Fw.LateBootServiceCalls) {
    std::fprintf(gOut, "  late boot service %s\n", Late.c_str());
  }
}

struct Board {
  const char *Name;
  std::function<void(FirmwareModel &)> Shape;
};

void ForeignSiliconData(FirmwareModel &Fw) {
  void *Buffer = Fw.Allocate(EfiRuntimeServicesCode, SILICON_DATA_PAGES * EFI_PAGE_SIZE);
  Fw.SetMemoryAttributes((uint64_t)Buffer, 0xF);
  Fw.InstallProtocol(gSiliconDataProtocolGuid, Buffer);
}

const std::vector<Board> &Boards() {
  static uint8_t OtherService;
  static const std::vector<Board> List = {
      {"sample", [](FirmwareModel &) {}},
      {"runtime services in runtime memory",
       [](FirmwareModel &Fw) { Fw.MoveRuntimeServicesToRuntimeMemory(); }},
      {"no backend", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gPlatformBackendProtocolGuid); }},
      {"no backend, AUX_PROTOCOL_B later",
       [](FirmwareModel &Fw) {
         Fw.RemoveProtocol(gPlatformBackendProtocolGuid);
         Fw.RemoveProtocol(gAuxProtocolBGuid);
       }},
      {"AUX_PROTOCOL_B later", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gAuxProtocolBGuid); }},
      {"no AUX_PROTOCOL_A", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gAuxProtocolAGuid); }},
      {"no AUX_PROTOCOL_C", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gAuxProtocolCGuid); }},
      {"no graphics output",
       [](FirmwareModel &Fw) { Fw.RemoveProtocol(gGraphicsOutputProtocolGuid); }},
      {"another module's platform service",
       [](FirmwareModel &Fw) { Fw.InstallProtocol(gPlatformServiceProtocolGuid, &OtherService); }},
      {"no address map", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gAddressMapProtocolGuid); }},
      {"no register index",
       [](FirmwareModel &Fw) { Fw.RemoveProtocol(gRegisterIndexProtocolGuid); }},
      {"no CPU information HOB", [](FirmwareModel &Fw) { Fw.Hobs().Remove(gCpuInfoHobGuid); }},
      {"no silicon region HOB",
       [](FirmwareModel &Fw) { Fw.Hobs().Remove(gSiliconRegion2HobGuid); }},
      {"adopted silicon data", ForeignSiliconData},
      {"no HOB list", [](FirmwareModel &Fw) { Fw.WithoutHobList(); }},
      {"no DXE services table",
       [](FirmwareModel &Fw) { Fw.RemoveConfigurationTable(gDxeServicesTableGuid); }},
      {"no PCD protocol", [](FirmwareModel &Fw) { Fw.RemoveProtocol(gPcdProtocolGuid); }},
      {"boot-script record of another module",
       [](FirmwareModel &Fw) {
         Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE] = (uint64_t)Fw.Allocate(EfiReservedMemoryType, 32);
       }},
      {"inside SMM", [](FirmwareModel &Fw) { Fw.EnableSmm(); }},
      {"inside SMM, no backend",
       [](FirmwareModel &Fw) {
         Fw.EnableSmm();
         Fw.RemoveProtocol(gPlatformBackendProtocolGuid);
       }},
      {"inside SMM, records of another module",
       [](FirmwareModel &Fw) {
         Fw.EnableSmm();
         Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_DXE] = (uint64_t)Fw.Allocate(EfiReservedMemoryType, 32);
         Fw.Pcd64[PCD_TOKEN_S3_PRIVATE_SMM] = (uint64_t)Fw.Allocate(EfiRuntimeServicesData, 32);
       }},
      {"SMM base, not inside SMM", [](FirmwareModel &Fw) { Fw.EnableSmm(false); }},
      {"SMM base, no system table", [](FirmwareModel &Fw) { Fw.EnableSmm(true, EFI_UNSUPPORTED); }},
      {"bare", nullptr},
  };
  return List;
}

// The console as a call of the log, so that a debug report shows where it was made.
EFI_STATUS EFIAPI RecordOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  std::string Text = "OutputString ";
  for (const CHAR16 *Char = String; *Char != 0; Char++) {
    Text.push_back(*Char == u'\n' ? '|' : *Char == u'\r' ? '<' : (char)*Char);
  }
  FirmwareModel::Active().Calls.push_back({Text});
  return EFI_SUCCESS;
}

// Which fallible call of the run fails, how, and what the run saw of them.
struct Failure {
  int At = -1; // -1: none
  EFI_STATUS Status = EFI_SUCCESS;
  bool Garbage = false;
  std::vector<std::string> Seen;
};

// One run on a fresh model: the load, then, when it succeeded, ExitBootServices and
// SetVirtualAddressMap.
void Run(const Board &B, Failure &F) {
  auto Fw = std::make_unique<FirmwareModel>(B.Shape ? FirmwareModel::Board::Sample
                                                    : FirmwareModel::Board::Bare);
  if (B.Shape) {
    B.Shape(*Fw);
  }
  Fw->Calls.clear();
  Fw->SystemTable()->ConOut->OutputString = RecordOutput;
  Fw->GarbageOnFailure = F.Garbage;
  Fw->InjectFailure = [&F](const std::string &Service) {
    if (host::IsInfallible(Service)) {
      return EFI_SUCCESS;
    }
    F.Seen.push_back(Service);
    return (int)F.Seen.size() - 1 == F.At ? F.Status : EFI_SUCCESS;
  };
  host::LoadedDriver Driver = Fw->LoadDriver();
  std::fprintf(gOut, " load = %" PRIx64 "\n", (uint64_t)Driver.EntryStatus);
  WriteCalls(*Fw, 0);
  WriteState(*Fw, Driver);
  if (EFI_ERROR(Driver.EntryStatus)) {
    Fw->InjectFailure = nullptr;
    return;
  }
  size_t Mark = Fw->Calls.size();
  EFI_STATUS Exit = Fw->ExitBootServices();
  EFI_STATUS Switch = Fw->SetVirtualAddressMap();
  Fw->InjectFailure = nullptr;
  std::fprintf(gOut, " exit = %" PRIx64 ", switch = %" PRIx64 "\n", (uint64_t)Exit,
               (uint64_t)Switch);
  WriteCalls(*Fw, Mark);
  WriteState(*Fw, Driver);
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: driver-calls FILE\n");
    return 2;
  }
  gOut = std::fopen(Argv[1], "w");
  if (gOut == nullptr) {
    std::perror(Argv[1]);
    return 1;
  }
  size_t Runs = 0;
  for (const Board &B : Boards()) {
    Failure Undisturbed;
    std::fprintf(gOut, "== %s\n", B.Name);
    Run(B, Undisturbed);
    Runs++;
    const std::vector<std::string> Fallible = Undisturbed.Seen;
    for (int At = 0; At < (int)Fallible.size(); At++) {
      auto Statuses = host::FailureStatuses().find(Fallible[(size_t)At]);
      if (Statuses == host::FailureStatuses().end()) {
        std::fprintf(stderr, "driver-calls: no failure status listed for %s\n",
                     Fallible[(size_t)At].c_str());
        return 1;
      }
      for (EFI_STATUS Status : Statuses->second) {
        for (bool Garbage : {false, true}) {
          Failure F;
          F.At = At;
          F.Status = Status;
          F.Garbage = Garbage;
          std::fprintf(gOut, "== %s, call %d (%s) fails with %" PRIx64 ", %s\n", B.Name, At,
                       Fallible[(size_t)At].c_str(), (uint64_t)Status,
                       Garbage ? "junk written" : "outputs left");
          Run(B, F);
          Runs++;
        }
      }
    }
  }
  std::fclose(gOut);
  std::printf("driver-calls: %zu runs on %zu boards\n", Runs, Boards().size());
  if (gUnnamed != 0) {
    std::fprintf(stderr,
                 "driver-calls: %zu values are addresses of driver variables or functions that "
                 "kDriverData and kDriverFunctions do not name: add them there\n",
                 gUnnamed);
    return 1;
  }
  return 0;
}
