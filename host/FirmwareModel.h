// The host firmware model: a stateful fake of the firmware the driver runs on. It keeps
// a protocol database with notifications, events with types, TPLs and groups, typed
// memory (below-4-GiB allocations really below 4 GiB), configuration tables, a HOB
// list, the PCD database, UEFI variables, DXE memory-space descriptors, SMM base and
// system table, and the processor model. ExitBootServices and SetVirtualAddressMap
// signal what real firmware signals, in TPL order. One model is active at a time; it
// is created by a test and torn down with it. Its services are in host/model/, one file
// per service; host/model/ModelInternal.h holds what they share.
//
//   FirmwareModel fw;                    // the sample board (SamplePlatform.cpp)
//   fw.RemoveProtocol(gPlatformBackendProtocolGuid);
//   auto driver = fw.LoadDriver();       // fresh module state, like a real load
//   EXPECT_EQ(driver.EntryStatus, EFI_NOT_FOUND);
//   EXPECT_TRUE(fw.OpenEventsOf(driver).empty());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../driver/PlatformRuntimeDxe.h"
#include "HostProcessor.h"

namespace host {

// Builds a PI HOB list: optionally the handoff information HOB first, GUID extension
// HOBs in order, then the end-of-list HOB.
class HobListBuilder {
public:
  // Starts the list with a handoff information HOB whose EfiEndOfHobList names the
  // end-of-list HOB, moved by EndAdjust bytes (negative: the list claims to end earlier).
  HobListBuilder &WithHandoff(int64_t EndAdjust = 0);
  HobListBuilder &WithoutHandoff();
  // Bytes placed in memory right after the end-of-list HOB: memory the list does not own.
  HobListBuilder &AfterEnd(const std::vector<uint8_t> &Bytes);
  HobListBuilder &AddGuidHob(const EFI_GUID &Name, const std::vector<uint8_t> &Data);
  // A raw HOB of any type and length (for malformed lists); Length includes the header.
  HobListBuilder &AddRawHob(uint16_t Type, uint16_t Length, const std::vector<uint8_t> &Body = {});
  HobListBuilder &Remove(const EFI_GUID &Name);
  std::vector<uint8_t> *Find(const EFI_GUID &Name);
  // The list's bytes; EfiEndOfHobList holds the end-of-list HOB's offset until Relocate.
  std::vector<uint8_t> Build() const;
  // Makes EfiEndOfHobList an address for a list copied to Base.
  void Relocate(uint8_t *Base) const;

private:
  bool Handoff = false;
  int64_t HandoffEndAdjust = 0;
  std::vector<uint8_t> Trailer;
  struct Entry {
    uint16_t Type;
    uint16_t Length; // 0: computed from the data
    EFI_GUID Name;
    std::vector<uint8_t> Data;
  };
  std::vector<Entry> Entries;
};

struct ModelEvent {
  uint32_t Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool HasGroup;
  EFI_GUID Group;
  bool Closed = false;
  bool Signaled = false;
  bool OwnedByDriver = false;
  uint64_t Load = 0; // the driver's load that created it (LoadedDriver::Generation)
  uint64_t Serial;
};

struct ModelAllocation {
  uint64_t Address;
  uint64_t Size;    // bytes asked for
  bool Pages;       // AllocatePages, else AllocatePool
  bool Smm = false; // SmmAllocatePool
  EFI_MEMORY_TYPE Type;
  bool OwnedByDriver = false;
  uint64_t Load = 0;   // the driver's load that made it (LoadedDriver::Generation)
  uint64_t Attributes; // GCD attributes of the range
  // Host mapping behind it.
  void *MapBase;
  size_t MapLength;
  int MemFd = -1;
};

struct ServiceCall {
  std::string Service;
  uint64_t Arg0 = 0;
  uint64_t Arg1 = 0;
  uint64_t Arg2 = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // AllocatePages: the address passed in (the limit of AllocateMaxAddress); else 0.
  uint64_t Arg3 = 0;
};

struct ConvertedPointer {
  uint64_t VariableAddress;
  uint64_t Before;
  uint64_t After;
  EFI_STATUS Status;
  UINTN DebugDisposition = 0;
};

struct SmmNotification {
  EFI_GUID Protocol;
  EFI_SMM_NOTIFY_FN Function;
  bool Cancelled = false;
};

// What a load of the driver left: its entry status and the image handle.
struct LoadedDriver {
  EFI_STATUS EntryStatus;
  EFI_HANDLE ImageHandle;
  uint64_t Generation;
};

// The sample platform's backend protocol: records what the driver handed it.
struct SampleBackend {
  void *SecondBlock = nullptr;
  void *BackendOutput = nullptr;
  int FillCalls = 0;
  int RequestCalls = 0;
  void *RequestArgs[4] = {};
  EFI_STATUS RequestStatus = EFI_SUCCESS;
};

class FirmwareModel {
public:
  enum class Board { Sample, Bare };
  explicit FirmwareModel(Board Kind = Board::Sample);
  ~FirmwareModel();
  FirmwareModel(const FirmwareModel &) = delete;
  FirmwareModel &operator=(const FirmwareModel &) = delete;

  static FirmwareModel &Active();

  // ---- Loading the driver ------------------------------------------------------------
  // Gives the driver a fresh module state and calls DriverEntryPoint. The HOB list and
  // configuration tables built so far are put in place first.
  LoadedDriver LoadDriver();
  // When set, the image handle LoadDriver passes is a handle of the protocol database with
  // a loaded-image protocol whose FilePath is this device path (the first bytes of
  // EFI_LOADED_IMAGE_PROTOCOL up to it), as the core gives an image it loaded from there.
  const void *DriverFilePath = nullptr;
  // Events created by that load of the driver that are still open, and its outstanding
  // allocations. What the driver does outside a load counts as the latest load's (0
  // before any: a test that sets InDriverCall itself asks with LoadedDriver{}).
  std::vector<EFI_EVENT> OpenEventsOf(const LoadedDriver &Driver) const;
  std::vector<ModelAllocation> AllocationsOf(const LoadedDriver &Driver) const;

  // ---- Tables ------------------------------------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable() {
    return &St;
  }
  EFI_BOOT_SERVICES *BootServices() {
    return &Bs;
  }
  EFI_RUNTIME_SERVICES *RuntimeServices() {
    return &Rt;
  }
  DXE_SERVICES *DxeServices() {
    return &Ds;
  }
  // Puts a copy of the runtime services table in runtime memory, as real firmware keeps
  // it, and points the system table at it, so a converted pointer to it has a virtual
  // address. Call before LoadDriver; returns the copy.
  EFI_RUNTIME_SERVICES *MoveRuntimeServicesToRuntimeMemory();
  void InstallConfigurationTable(const EFI_GUID &Guid, void *Table);
  void RemoveConfigurationTable(const EFI_GUID &Guid);
  // Duplicates allowed: appends without replacing (for lookup-order tests).
  void AppendConfigurationTable(const EFI_GUID &Guid, void *Table);

  // ---- HOBs --------------------------------------------------------------------------
  HobListBuilder &Hobs() {
    return HobBuilder;
  }
  // Puts the HOB list in model memory now and installs it as the HOB list table.
  void *InstallHobList();
  // Loads without a HOB list table (LoadDriver then installs none).
  void WithoutHobList() {
    HobListWanted = false;
  }

  // ---- Protocols ---------------------------------------------------------------------
  // Installs through InstallProtocolInterface (notifications run); a refused install ends
  // the run with a message, as the board would not be what the test asked for.
  EFI_HANDLE InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle = nullptr);
  void RemoveProtocol(const EFI_GUID &Guid);
  void *FindProtocol(const EFI_GUID &Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;

  // ---- Memory ------------------------------------------------------------------------
  // Allocations made by the model for the test (counted as firmware's, not the driver's).
  void *Allocate(EFI_MEMORY_TYPE Type, size_t Size, bool Below4G = false);
  const ModelAllocation *FindAllocation(uint64_t Address) const;
  // Attributes the GCD descriptor reports for a range (default 0xF: UC|WC|WT|WB).
  void SetMemoryAttributes(uint64_t Address, uint64_t Attributes);
  std::function<EFI_STATUS(uint64_t Address)> GetMemorySpaceDescriptorHook;

  // ---- Events and transitions --------------------------------------------------------
  const ModelEvent *FindEvent(EFI_EVENT Event) const;
  std::vector<const ModelEvent *> Events() const;
  // Signals the exit-boot-services events; boot services are gone afterwards.
  // UnmapBootServicesMemory: make boot-services allocations unreadable, so a later
  // read of them crashes the test.
  EFI_STATUS ExitBootServices(bool UnmapBootServicesMemory = false);
  // Builds a virtual map of every runtime allocation (and, with IncludeDriverImage, of
  // the driver's code, mapped identity so routines stay callable), moves runtime data
  // to Physical + Offset (aliased, so converted pointers can be dereferenced), and
  // calls SetVirtualAddressMap.
  static constexpr uint64_t kDefaultVirtualOffset = 0x500000000000ULL;
  EFI_STATUS SetVirtualAddressMap(uint64_t Offset = kDefaultVirtualOffset,
                                  bool IncludeDriverImage = true, uint64_t DriverImageOffset = 0);
  std::vector<EFI_MEMORY_DESCRIPTOR> VirtualMap;
  std::vector<ConvertedPointer> Conversions;
  bool BootServicesEnded = false;
  bool VirtualMode = false;
  // Boot services called after ExitBootServices (real firmware would crash).
  std::vector<std::string> LateBootServiceCalls;
  uint64_t ToVirtual(uint64_t Physical) const;

  // ---- PCD, variables, SMM -----------------------------------------------------------
  std::map<UINTN, uint64_t> Pcd64;
  std::map<UINTN, void *> PcdPtr;
  std::map<UINTN, int> PcdGets;
  std::vector<std::pair<UINTN, uint64_t>> PcdSets;
  PCD_PROTOCOL *PcdProtocol() {
    return &Pcd;
  }
  void SetPcdString(UINTN Token, const std::u16string &Text);

  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid,
                   const std::vector<uint8_t> &Data, uint32_t Attributes = 7);
  void RemoveVariable(const std::u16string &Name, const EFI_GUID &Guid);

  // Installs EFI_SMM_BASE2_PROTOCOL; InSmm answers InSmmAnswer.
  void EnableSmm(bool InSmmAnswer = true, EFI_STATUS GetSmstStatus = EFI_SUCCESS);
  EFI_SMM_SYSTEM_TABLE2 *Smst() {
    return &Smm;
  }
  std::vector<SmmNotification *> SmmNotifications() const;
  // Installs an SMM protocol and runs the SMM notifications registered for it.
  void SmmInstallProtocol(const EFI_GUID &Guid, void *Interface = nullptr);
  std::vector<std::pair<uint64_t, size_t>> SmmAllocations; // address, size (live)
  std::vector<uint64_t> SmmFrees;

  // ---- Console -----------------------------------------------------------------------
  // Everything written to the system table's console (ConOut) while boot services exist.
  std::u16string ConsoleOutput;

  // ---- Calls, failures ---------------------------------------------------------------
  std::vector<ServiceCall> Calls;
  int CallCount(const std::string &Service) const;
  // Return a status other than EFI_SUCCESS to make that call fail (fault injection).
  // Called with the service name on every fallible firmware call.
  std::function<EFI_STATUS(const std::string &Service)> InjectFailure;
  // The protocol a LocateProtocol call asks for, while InjectFailure is called for it:
  // a hook can fail one lookup by what it looks up, wherever it stands.
  const EFI_GUID *LocatingProtocol = nullptr;
  // The size an AllocatePool call asks for, while InjectFailure is called for it.
  UINTN AllocatingSize = 0;
  // UEFI leaves a failed call's outputs undefined: in this mode every failing call
  // writes junk into them (pointers that fault when followed, bytes of 0xA7), and a
  // junk value handed back to a service is noted in JunkUses.
  bool GarbageOnFailure = false;
  std::vector<std::string> JunkUses;
  // Runs after GetVariable has done its work and may change what it reports: the status,
  // *DataSize and the data (GivenSize is the size the caller passed in).
  std::function<void(EFI_STATUS &Status, UINTN GivenSize, UINTN *DataSize, VOID *Data)>
      GetVariableHook;

  // ---- Sample board ------------------------------------------------------------------
  SampleBackend Backend;
  void *BackendInterface = nullptr;
  void *AddressMapInterface = nullptr;    // 0x12 + sizeof(ADDRESS_MAP_DATA) bytes, runtime
  void *RegisterIndexInterface = nullptr; // runtime
  void *CpuIdRecordMemory = nullptr;      // where the CPU information HOB points, or null

  HostProcessor &Cpu() {
    return Processor();
  }

  // Model state tests reach into: the TPL and the dispatch of queued notifications,
  // whether a call counts as the driver's, the protocol database, the allocations and
  // the virtual aliases of runtime memory.
  bool InDriverCall = false;
  EFI_TPL CurrentTpl = TPL_APPLICATION;
  void DispatchPending();
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> Protocols;
  };
  std::vector<std::unique_ptr<Handle>> Handles;
  std::map<uint64_t, ModelAllocation> Allocations;
  std::vector<std::pair<void *, size_t>> Aliases;

private:
  // The service thunks and the state only they share (host/model/ModelInternal.h).
  friend struct ServiceThunks;
  EFI_STATUS Fail(const char *Service);
  void Record(const char *Service, uint64_t A0 = 0, uint64_t A1 = 0, uint64_t A2 = 0,
              EFI_STATUS Status = EFI_SUCCESS);
  void SignalNow(ModelEvent *Event);
  void SignalGroup(const EFI_GUID &Group, uint32_t LegacyType);
  ModelAllocation *NewAllocation(EFI_MEMORY_TYPE Type, uint64_t Size, bool Pages, bool Below4G,
                                 uint64_t MaxAddress);
  void FreeAllocation(uint64_t Address);
  bool IsModelMemory(uint64_t Address, uint64_t Length) const;
  // The junk a failing call leaves in its outputs (GarbageOnFailure), and the check of
  // a value handed back to a service.
  static constexpr uint64_t kJunkTag = 0xBAD0000000000000ULL;
  static bool IsJunk(uint64_t Value) {
    return (Value >> 48) == (kJunkTag >> 48);
  }
  void Scribble(void **Pointer);
  void Scribble(void *Bytes, size_t Length);
  void NoteJunk(const char *Service, uint64_t Value);
  void PublishConfigTables();
  void BuildSampleBoard();

  struct Registration;
  struct Variable;
  struct ServiceState;
  std::unique_ptr<ServiceState> State;

  EFI_SYSTEM_TABLE St{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  DXE_SERVICES Ds{};
  PCD_PROTOCOL Pcd{};
  EFI_SMM_SYSTEM_TABLE2 Smm{};
  EFI_SMM_BASE2_PROTOCOL SmmBase{};
  HobListBuilder HobBuilder;
  bool HobListWanted = true;
};

// The bytes of a value, for building HOB data and variables.
template <typename T> std::vector<uint8_t> BytesOf(const T &Value) {
  const uint8_t *Begin = reinterpret_cast<const uint8_t *>(&Value);
  return std::vector<uint8_t>(Begin, Begin + sizeof(T));
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

// The sample board's contents, shared by tests and the host demo.
namespace sample {
inline constexpr uint64_t kMmcfgBase = 0x80000000ULL;
inline constexpr uint64_t kPcdMmcfgBase = 0xE0000000ULL;
extern const char16_t kPlatformString1[];
extern const char16_t kPlatformString2[];
// The "Setup" variable: 16 bytes, colour numbers 1 and 15 at bytes 8 and 9.
std::vector<uint8_t> SetupVariable();
// Region HOB data: byte i of Region N is (7 * i + 0x40 * N) ^ (i >> 8), taken modulo 256,
// so that a test can tell the bytes apart. Region 2 also holds the die records (sockets 0
// and 1 with a die category, 2 and 3 without) and the socket-present mask (sockets 0 and
// 1). Each HOB carries 16 bytes more than its region takes.
std::vector<uint8_t> RegionHobData(int Region);
std::vector<uint8_t> PlatformInfoHobData();
} // namespace sample

} // namespace host
