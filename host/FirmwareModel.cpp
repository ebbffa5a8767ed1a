// The host firmware model: its construction, the tables it hands the driver, and loading
// the driver. The services themselves live in host/model/, one file per service, as EFIAPI
// thunks onto the active model (host/model/ModelInternal.h).
#include "FirmwareModel.h"
#include "../firmware/StatusCode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DriverState.h"
#include "model/ModelInternal.h"

namespace host {

// Set by the constructor and cleared by the destructor. The service thunks are plain functions
// without a this pointer, so they find their model through it.
static FirmwareModel *gActive = nullptr;

// A bytewise compare is exact here: EFI_GUID's 4 + 2 + 2 + 8 bytes leave no padding.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

FirmwareModel &FirmwareModel::Active() {
  if (gActive == nullptr) {
    std::fprintf(stderr, "firmware model: a service was called with no model active\n");
    std::abort();
  }
  return *gActive;
}

// Table members not assigned below stay null from their {} initialisers, so a driver that starts
// using another service needs its thunk added here.
FirmwareModel::FirmwareModel(Board Kind) : State(std::make_unique<ServiceState>()) {
  if (gActive != nullptr) {
    std::fprintf(stderr, "firmware model: only one model may be active\n");
    std::abort();
  }
  // Set before the installs at the end of the constructor, because those go through services that
  // look up the active model.
  gActive = this;
  // Reset first, then hook: the fresh processor must end up with this model's memory check.
  ResetProcessor();
  Processor().HostMemoryCheck = [this](uint64_t Address, unsigned Bytes) {
    return IsModelMemory(Address, Bytes);
  };

  // Signatures are stored little-endian, so the low byte comes first in memory: 0x42 is 'B', then
  // 0x4f 'O'.
  Bs.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  Bs.Hdr.HeaderSize = sizeof(Bs);
  Bs.RaiseTPL = ServiceThunks::BsRaiseTpl;
  Bs.RestoreTPL = ServiceThunks::BsRestoreTpl;
  Bs.AllocatePages = ServiceThunks::BsAllocatePages;
  Bs.FreePages = ServiceThunks::BsFreePages;
  Bs.AllocatePool = ServiceThunks::BsAllocatePool;
  Bs.FreePool = ServiceThunks::BsFreePool;
  Bs.CreateEvent = ServiceThunks::BsCreateEvent;
  Bs.SignalEvent = ServiceThunks::BsSignalEvent;
  Bs.CloseEvent = ServiceThunks::BsCloseEvent;
  Bs.InstallProtocolInterface = ServiceThunks::BsInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = ServiceThunks::BsReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = ServiceThunks::BsUninstallProtocolInterface;
  Bs.HandleProtocol = ServiceThunks::BsHandleProtocol;
  Bs.RegisterProtocolNotify = ServiceThunks::BsRegisterProtocolNotify;
  Bs.LocateHandle = ServiceThunks::BsLocateHandle;
  Bs.LocateHandleBuffer = ServiceThunks::BsLocateHandleBuffer;
  Bs.InstallConfigurationTable = ServiceThunks::BsInstallConfigurationTable;
  Bs.ExitBootServices = ServiceThunks::BsExitBootServices;
  Bs.LocateProtocol = ServiceThunks::BsLocateProtocol;
  Bs.CopyMem = ServiceThunks::BsCopyMem;
  Bs.SetMem = ServiceThunks::BsSetMem;
  Bs.CreateEventEx = ServiceThunks::BsCreateEventEx;

  Rt.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  Rt.Hdr.HeaderSize = sizeof(Rt);
  Rt.SetVirtualAddressMap = ServiceThunks::RtSetVirtualAddressMap;
  Rt.ConvertPointer = ServiceThunks::RtConvertPointer;
  Rt.GetVariable = ServiceThunks::RtGetVariable;
  Rt.SetVariable = ServiceThunks::RtSetVariable;

  Ds.Hdr.Signature = 0x565245535f455844ULL; // "DXE_SERV"
  Ds.GetMemorySpaceDescriptor = ServiceThunks::DsGetMemorySpaceDescriptor;
  Ds.SetMemorySpaceAttributes = ServiceThunks::DsSetMemorySpaceAttributes;

  Pcd.Get64 = ServiceThunks::PcdGet64;
  Pcd.GetPtr = ServiceThunks::PcdGetPtr;
  Pcd.Set64 = ServiceThunks::PcdSet64;

  Smm.Hdr.Signature = 0x5453525453444d53ULL; // "SMST"
  Smm.SmmAllocatePool = ServiceThunks::SmmAllocatePool;
  Smm.SmmFreePool = ServiceThunks::SmmFreePool;
  Smm.SmmRegisterProtocolNotify = ServiceThunks::SmmRegisterProtocolNotify;
  // Filling this in does not publish it; EnableSmm installs the protocol.
  SmmBase.InSmm = ServiceThunks::SmmInSmm;
  SmmBase.GetSmstLocation = ServiceThunks::SmmGetSmstLocation;

  St.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  St.Hdr.HeaderSize = sizeof(St);
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;
  ConOut.OutputString = ServiceThunks::ConOutputString;
  St.ConOut = &ConOut;

  // Even a bare board gets the DXE services table and the PCD protocol; the sample board adds its
  // contents on top.
  InstallConfigurationTable(gDxeServicesTableGuid, &Ds);
  InstallProtocol(gPcdProtocolGuid, &Pcd);
  if (Kind == Board::Sample) {
    BuildSampleBoard();
  }
}

FirmwareModel::~FirmwareModel() {
  for (auto &[Address, A] : Allocations) {
    munmap(A.MapBase, A.MapLength);
    // -1 marks an allocation with no descriptor behind it; 0 would be a valid one.
    if (A.MemFd >= 0) {
      close(A.MemFd);
    }
  }
  for (auto &[Base, Length] : Aliases) {
    munmap(Base, Length);
  }
  if (State->ConfigTableMemory != nullptr) {
    std::free(State->ConfigTableMemory);
  }
  // The processor outlives the model, and the hook captured this, so it must not stay behind.
  Processor().HostMemoryCheck = nullptr;
  gActive = nullptr;
}

// Order matters: tables first, then fresh module state, then the entry point.
LoadedDriver FirmwareModel::LoadDriver() {
  bool HaveHobList = false;
  for (auto &T : State->ConfigTables) {
    HaveHobList = HaveHobList || SameGuid(T.VendorGuid, gHobListGuid);
  }
  // A HOB list table already present is kept. A second load therefore reuses the first one's list,
  // and later changes to Hobs() need an explicit InstallHobList.
  if (HobListWanted && !HaveHobList) {
    InstallHobList();
  }
  ResetDriverState();
  // Its address serves as a unique non-null handle, the same for each load and not in the protocol
  // database.
  static int ImageTag;
  EFI_HANDLE Image = &ImageTag;
  // Done before InDriverCall is set, so this allocation counts as the firmware's and not as a
  // driver leak.
  if (DriverFilePath != nullptr) {
    // Revision, ParentHandle, SystemTable, DeviceHandle, FilePath.
    auto *Loaded = static_cast<void **>(Allocate(EfiBootServicesData, 5 * sizeof(void *)));
    // Pointer-sized slots match the protocol's 64-bit layout: the 4-byte Revision is padded to 8,
    // which puts FilePath at offset 4 * 8 = 32. Nothing past FilePath is backed.
    Loaded[0] = nullptr;
    Loaded[1] = nullptr;
    Loaded[2] = &St;
    Loaded[3] = nullptr;
    Loaded[4] = const_cast<void *>(DriverFilePath);
    static constexpr EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    Image = InstallProtocol(kLoadedImage, Loaded);
  }
  // Raised before the entry point runs, so that what the driver creates there carries this load's
  // number and OpenEventsOf and AllocationsOf can tell loads apart.
  State->Generation++;
  InDriverCall = true;
  EFI_STATUS Status = DriverEntryPoint(Image, &St);
  InDriverCall = false;
  // A failing entry status is passed back as it is, leaving the test to check what the driver left
  // open.
  return {Status, Image, State->Generation};
}

} // namespace host
