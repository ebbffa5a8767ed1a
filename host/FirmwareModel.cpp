// The host firmware model's services. Every boot, runtime, DXE, PCD and SMM service the
// driver can reach is an EFIAPI thunk onto the active model.
#include "FirmwareModel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DriverState.h"

extern "C" {
extern char __start_prdxe_text[] __attribute__((weak));
extern char __stop_prdxe_text[] __attribute__((weak));
}

namespace host {

static FirmwareModel *gActive = nullptr;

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

// ---- HOB list builder --------------------------------------------------------------

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &Name, const std::vector<uint8_t> &Data) {
  Entries.push_back({EFI_HOB_TYPE_GUID_EXTENSION, 0, Name, Data});
  return *this;
}

HobListBuilder &HobListBuilder::AddRawHob(uint16_t Type, uint16_t Length,
                                          const std::vector<uint8_t> &Body) {
  Entries.push_back({Type, Length, EFI_GUID{}, Body});
  return *this;
}

HobListBuilder &HobListBuilder::WithHandoff(int64_t EndAdjust) {
  Handoff = true;
  HandoffEndAdjust = EndAdjust;
  return *this;
}

HobListBuilder &HobListBuilder::WithoutHandoff() {
  Handoff = false;
  return *this;
}

HobListBuilder &HobListBuilder::AfterEnd(const std::vector<uint8_t> &Bytes) {
  Trailer = Bytes;
  return *this;
}

HobListBuilder &HobListBuilder::Remove(const EFI_GUID &Name) {
  Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                               [&](const Entry &E) {
                                 return E.Type == EFI_HOB_TYPE_GUID_EXTENSION &&
                                        SameGuid(E.Name, Name);
                               }),
                Entries.end());
  return *this;
}

std::vector<uint8_t> *HobListBuilder::Find(const EFI_GUID &Name) {
  for (auto &E : Entries) {
    if (E.Type == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(E.Name, Name)) {
      return &E.Data;
    }
  }
  return nullptr;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> Out;
  auto Put = [&](uint16_t Type, uint16_t Length, const void *Body, size_t BodyLength) {
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    const uint8_t *H = reinterpret_cast<const uint8_t *>(&Header);
    Out.insert(Out.end(), H, H + sizeof(Header));
    const uint8_t *B = static_cast<const uint8_t *>(Body);
    Out.insert(Out.end(), B, B + BodyLength);
  };
  if (Handoff) {
    EFI_HOB_HANDOFF_INFO_TABLE Table{};
    Table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Table), 0};
    Table.Version = 9;
    const uint8_t *T = reinterpret_cast<const uint8_t *>(&Table);
    Out.insert(Out.end(), T, T + sizeof(Table));
  }
  for (const auto &E : Entries) {
    if (E.Type == EFI_HOB_TYPE_GUID_EXTENSION && E.Length == 0) {
      std::vector<uint8_t> Body(sizeof(EFI_GUID) + E.Data.size());
      std::memcpy(Body.data(), &E.Name, sizeof(EFI_GUID));
      std::copy(E.Data.begin(), E.Data.end(), Body.begin() + sizeof(EFI_GUID));
      // HOB lengths are multiples of 8.
      Body.resize((Body.size() + 8 + 7) / 8 * 8 - 8, 0);
      Put(E.Type, (uint16_t)(Body.size() + 8), Body.data(), Body.size());
    } else {
      Put(E.Type, E.Length, E.Data.data(), E.Data.size());
    }
  }
  if (Handoff) {
    uint64_t End = (uint64_t)((int64_t)Out.size() + HandoffEndAdjust);
    std::memcpy(Out.data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &End, 8);
  }
  Put(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), nullptr, 0);
  Out.insert(Out.end(), Trailer.begin(), Trailer.end());
  return Out;
}

void HobListBuilder::Relocate(uint8_t *Base) const {
  if (!Handoff) {
    return;
  }
  uint8_t *Field = Base + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  uint64_t End;
  std::memcpy(&End, Field, 8);
  End += (uint64_t)Base;
  std::memcpy(Field, &End, 8);
}

// ---- Memory ------------------------------------------------------------------------

static size_t RoundPages(uint64_t Size) {
  return (size_t)((Size + 0xFFF) & ~0xFFFULL);
}

static bool IsRuntimeType(EFI_MEMORY_TYPE Type) {
  return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
}

ModelAllocation *FirmwareModel::NewAllocation(EFI_MEMORY_TYPE Type, uint64_t Size, bool Pages,
                                              bool Below4G, uint64_t MaxAddress) {
  ModelAllocation A{};
  A.Size = Size;
  A.Pages = Pages;
  A.Type = Type;
  A.Attributes = 0xF;
  A.OwnedByDriver = InDriverCall;
  // Pool buffers sit at the end of their pages, 8-byte aligned, with a guard page after
  // them, so an overrun faults at once.
  size_t Body = RoundPages(Size == 0 ? 1 : Size);
  A.MapLength = Body + 0x1000;
  // All model memory lies in the low 2 GiB, so that Physical + kDefaultVirtualOffset is
  // a free user address for the virtual aliases; callers that asked for memory below
  // 4 GiB are checked through their AllocateMaxAddress limit.
  (void)Below4G;
  int Flags = MAP_32BIT;
  void *Base;
  if (IsRuntimeType(Type)) {
    // Runtime memory is backed by a memfd so SetVirtualAddressMap can alias it.
    A.MemFd = memfd_create("prdxe-runtime", 0);
    if (A.MemFd < 0 || ftruncate(A.MemFd, (off_t)A.MapLength) != 0) {
      return nullptr;
    }
    Base = mmap(nullptr, A.MapLength, PROT_READ | PROT_WRITE, MAP_SHARED | Flags, A.MemFd, 0);
  } else {
    Base = mmap(nullptr, A.MapLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | Flags,
                -1, 0);
  }
  if (Base == MAP_FAILED) {
    if (A.MemFd >= 0) {
      close(A.MemFd);
    }
    return nullptr;
  }
  mprotect(static_cast<uint8_t *>(Base) + Body, 0x1000, PROT_NONE);
  A.MapBase = Base;
  A.Address = Pages ? (uint64_t)Base : (uint64_t)Base + ((Body - Size) & ~7ULL);
  if (A.Address + (Size == 0 ? 1 : Size) - 1 > MaxAddress) {
    munmap(Base, A.MapLength);
    if (A.MemFd >= 0) {
      close(A.MemFd);
    }
    return nullptr;
  }
  // Fresh memory holds a pattern, not zeros, so a missing initialisation shows.
  std::memset(Base, 0xA5, Body);
  auto [It, Inserted] = Allocations.emplace(A.Address, A);
  return &It->second;
}

void FirmwareModel::FreeAllocation(uint64_t Address) {
  auto It = Allocations.find(Address);
  if (It == Allocations.end()) {
    return;
  }
  munmap(It->second.MapBase, It->second.MapLength);
  if (It->second.MemFd >= 0) {
    close(It->second.MemFd);
  }
  Allocations.erase(It);
}

void *FirmwareModel::Allocate(EFI_MEMORY_TYPE Type, size_t Size, bool Below4G) {
  bool Saved = InDriverCall;
  InDriverCall = false;
  ModelAllocation *A = NewAllocation(Type, Size, false, Below4G, ~0ULL);
  InDriverCall = Saved;
  if (A == nullptr) {
    std::abort();
  }
  std::memset((void *)A->Address, 0, Size);
  return (void *)A->Address;
}

const ModelAllocation *FirmwareModel::FindAllocation(uint64_t Address) const {
  auto It = Allocations.upper_bound(Address);
  if (It == Allocations.begin()) {
    return nullptr;
  }
  --It;
  const ModelAllocation &A = It->second;
  // A zero-byte pool still has its address, so it can be found and freed.
  uint64_t End = A.Pages ? A.Address + RoundPages(A.Size) : A.Address + (A.Size == 0 ? 1 : A.Size);
  return Address < End ? &A : nullptr;
}

bool FirmwareModel::IsModelMemory(uint64_t Address, uint64_t Length) const {
  const ModelAllocation *A = FindAllocation(Address);
  return A != nullptr && FindAllocation(Address + Length - 1) == A;
}

void FirmwareModel::SetMemoryAttributes(uint64_t Address, uint64_t Attributes) {
  const ModelAllocation *A = FindAllocation(Address);
  if (A != nullptr) {
    Allocations[A->Address].Attributes = Attributes;
  }
}

// ---- Bookkeeping -------------------------------------------------------------------

void FirmwareModel::Record(const char *Service, uint64_t A0, uint64_t A1, uint64_t A2,
                           EFI_STATUS Status) {
  Calls.push_back({Service, A0, A1, A2, Status});
}

EFI_STATUS FirmwareModel::Fail(const char *Service) {
  if (BootServicesEnded) {
    std::string Name(Service);
    bool Runtime = Name == "GetVariable" || Name == "ConvertPointer" || Name == "SetVariable";
    if (!Runtime) {
      LateBootServiceCalls.push_back(Name);
    }
  }
  return InjectFailure ? InjectFailure(Service) : EFI_SUCCESS;
}

void FirmwareModel::Scribble(void **Pointer) {
  if (GarbageOnFailure && Pointer != nullptr) {
    static uint64_t Serial;
    *Pointer = (void *)(kJunkTag | (++Serial << 4));
  }
}

void FirmwareModel::Scribble(void *Bytes, size_t Length) {
  if (GarbageOnFailure && Bytes != nullptr) {
    std::memset(Bytes, 0xA7, Length);
  }
}

void FirmwareModel::NoteJunk(const char *Service, uint64_t Value) {
  if (IsJunk(Value)) {
    JunkUses.push_back(Service);
  }
}

int FirmwareModel::CallCount(const std::string &Service) const {
  return (int)std::count_if(Calls.begin(), Calls.end(),
                            [&](const ServiceCall &C) { return C.Service == Service; });
}

// ---- Events ------------------------------------------------------------------------

static ModelEvent *ToEvent(EFI_EVENT Event) {
  auto &M = FirmwareModel::Active();
  for (auto &E : M.EventList) {
    if (E.get() == Event && !E->Closed) {
      return E.get();
    }
  }
  return nullptr;
}

const ModelEvent *FirmwareModel::FindEvent(EFI_EVENT Event) const {
  for (auto &E : EventList) {
    if (E.get() == Event) {
      return E.get();
    }
  }
  return nullptr;
}

std::vector<const ModelEvent *> FirmwareModel::Events() const {
  std::vector<const ModelEvent *> Out;
  for (auto &E : EventList) {
    Out.push_back(E.get());
  }
  return Out;
}

void FirmwareModel::SignalNow(ModelEvent *Event) {
  if (Event->Closed || Event->Notify == nullptr || (Event->Type & EVT_NOTIFY_SIGNAL) == 0) {
    return;
  }
  if (std::find(PendingNotifies.begin(), PendingNotifies.end(), Event) == PendingNotifies.end()) {
    PendingNotifies.push_back(Event);
  }
  DispatchPending();
}

// Runs queued notifications whose TPL is above the current one: highest TPL first,
// in the order they were queued within a TPL.
void FirmwareModel::DispatchPending() {
  for (;;) {
    ModelEvent *Next = nullptr;
    for (ModelEvent *E : PendingNotifies) {
      if (E->Tpl > CurrentTpl && (Next == nullptr || E->Tpl > Next->Tpl)) {
        Next = E;
      }
    }
    if (Next == nullptr) {
      return;
    }
    PendingNotifies.erase(std::find(PendingNotifies.begin(), PendingNotifies.end(), Next));
    EFI_TPL Saved = CurrentTpl;
    CurrentTpl = Next->Tpl;
    if (!Next->Closed) {
      Next->Notify(Next, Next->Context);
    }
    CurrentTpl = Saved;
  }
}

static const EFI_GUID kExitBootServicesGroup = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

// Signals every member of a group, and the events created with the legacy type that
// stands for it.
void FirmwareModel::SignalGroup(const EFI_GUID &Group, uint32_t LegacyType) {
  std::vector<ModelEvent *> Members;
  for (auto &E : EventList) {
    if (E->Closed) {
      continue;
    }
    if ((E->HasGroup && SameGuid(E->Group, Group)) || (LegacyType != 0 && E->Type == LegacyType)) {
      Members.push_back(E.get());
    }
  }
  // Queue all first, then dispatch: TPL order across the whole group.
  EFI_TPL Saved = CurrentTpl;
  CurrentTpl = TPL_HIGH_LEVEL;
  for (ModelEvent *E : Members) {
    SignalNow(E);
  }
  CurrentTpl = Saved;
  DispatchPending();
}

std::vector<EFI_EVENT> FirmwareModel::OpenEventsOf(const LoadedDriver &Driver) const {
  (void)Driver;
  std::vector<EFI_EVENT> Out;
  for (auto &E : EventList) {
    if (E->OwnedByDriver && !E->Closed) {
      Out.push_back(E.get());
    }
  }
  return Out;
}

std::vector<ModelAllocation> FirmwareModel::AllocationsOf(const LoadedDriver &Driver) const {
  (void)Driver;
  std::vector<ModelAllocation> Out;
  for (auto &[Address, A] : Allocations) {
    if (A.OwnedByDriver) {
      Out.push_back(A);
    }
  }
  return Out;
}

// ---- Boot services thunks ----------------------------------------------------------

#define M FirmwareModel::Active()

static EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = M.CurrentTpl;
  M.CurrentTpl = NewTpl;
  return Old;
}

static VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  M.CurrentTpl = OldTpl;
  M.DispatchPending();
}

static EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  uint64_t Requested = Memory != nullptr ? *Memory : 0;
  EFI_STATUS Status = M.Fail("AllocatePages");
  if (Status == EFI_SUCCESS) {
    if (Memory == nullptr || Type >= MaxAllocateType || Type == AllocateAddress ||
        MemoryType >= EfiMaxMemoryType) {
      Status = Type == AllocateAddress ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    } else {
      uint64_t Max = Type == AllocateMaxAddress ? *Memory : ~0ULL;
      ModelAllocation *A = M.NewAllocation(MemoryType, Pages * EFI_PAGE_SIZE, true,
                                           Type == AllocateMaxAddress && Max <= 0xFFFFFFFFULL, Max);
      if (A == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        *Memory = A->Address;
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(reinterpret_cast<void **>(Memory));
  }
  M.Record("AllocatePages", Type, MemoryType, Pages, Status);
  M.Calls.back().Arg3 = Requested;
  return Status;
}

static EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  M.NoteJunk("FreePages", Memory);
  EFI_STATUS Status = M.Fail("FreePages");
  const ModelAllocation *A = M.FindAllocation(Memory);
  if (Status == EFI_SUCCESS) {
    if (A == nullptr || !A->Pages || A->Address != Memory ||
        RoundPages(A->Size) != Pages * EFI_PAGE_SIZE) {
      Status = EFI_NOT_FOUND;
    } else {
      M.FreeAllocation(Memory);
    }
  }
  M.Record("FreePages", Memory, Pages, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = M.Fail("AllocatePool");
  if (Status == EFI_SUCCESS) {
    if (Buffer == nullptr || PoolType >= EfiMaxMemoryType) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      ModelAllocation *A = M.NewAllocation(PoolType, Size, false, false, ~0ULL);
      if (A == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        *Buffer = (VOID *)A->Address;
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Buffer);
  }
  M.Record("AllocatePool", PoolType, Size, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  M.NoteJunk("FreePool", (uint64_t)Buffer);
  EFI_STATUS Status = M.Fail("FreePool");
  const ModelAllocation *A = M.FindAllocation((uint64_t)Buffer);
  // The log notes whether the buffer was all zero when it was freed.
  bool AllZero = A != nullptr && A->Address == (uint64_t)Buffer &&
                 std::all_of((const uint8_t *)Buffer, (const uint8_t *)Buffer + A->Size,
                             [](uint8_t Byte) { return Byte == 0; });
  if (Status == EFI_SUCCESS) {
    if (A == nullptr || A->Pages || A->Address != (uint64_t)Buffer) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      M.FreeAllocation((uint64_t)Buffer);
    }
  }
  M.Record("FreePool", (uint64_t)Buffer, AllZero ? 1 : 0, 0, Status);
  return Status;
}

static EFI_STATUS CreateModelEvent(const char *Service, UINT32 Type, EFI_TPL NotifyTpl,
                                   EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                   const EFI_GUID *Group, EFI_EVENT *Event) {
  EFI_STATUS Status = M.Fail(Service);
  if (Status == EFI_SUCCESS) {
    bool Signal = (Type & EVT_NOTIFY_SIGNAL) != 0;
    bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
    bool TplOk = NotifyTpl == TPL_APPLICATION || NotifyTpl == TPL_CALLBACK ||
                 NotifyTpl == TPL_NOTIFY || NotifyTpl == TPL_HIGH_LEVEL;
    bool LegacyGroup =
        Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    if (Event == nullptr || (Signal && Wait) ||
        ((Signal || Wait) && (Notify == nullptr || !TplOk)) || (Group != nullptr && LegacyGroup)) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      auto E = std::make_unique<ModelEvent>();
      E->Type = Type;
      E->Tpl = NotifyTpl;
      E->Notify = Notify;
      E->Context = const_cast<VOID *>(Context);
      E->HasGroup = Group != nullptr;
      E->Group = Group != nullptr ? *Group : EFI_GUID{};
      E->OwnedByDriver = M.InDriverCall;
      E->Serial = M.EventList.size();
      *Event = E.get();
      M.EventList.push_back(std::move(E));
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Event);
  }
  M.Record(Service, Type, NotifyTpl, (uint64_t)(Event ? *Event : nullptr), Status);
  return Status;
}

static EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                       VOID *Context, EFI_EVENT *Event) {
  return CreateModelEvent("CreateEvent", Type, NotifyTpl, Notify, Context, nullptr, Event);
}

static EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                         const VOID *Context, const EFI_GUID *Group,
                                         EFI_EVENT *Event) {
  return CreateModelEvent("CreateEventEx", Type, NotifyTpl, Notify, Context, Group, Event);
}

static EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  M.NoteJunk("SignalEvent", (uint64_t)Event);
  EFI_STATUS Status = M.Fail("SignalEvent");
  ModelEvent *E = ToEvent(Event);
  M.Record("SignalEvent", (uint64_t)Event, 0, 0, E ? Status : EFI_INVALID_PARAMETER);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (E->HasGroup) {
    M.SignalGroup(E->Group, 0);
  } else {
    E->Signaled = true;
    M.SignalNow(E);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  M.NoteJunk("CloseEvent", (uint64_t)Event);
  EFI_STATUS Status = M.Fail("CloseEvent");
  ModelEvent *E = ToEvent(Event);
  if (Status == EFI_SUCCESS) {
    if (E == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      E->Closed = true;
      auto &P = M.PendingNotifies;
      P.erase(std::remove(P.begin(), P.end(), E), P.end());
      for (auto &R : M.Registrations) {
        if (R->Event == Event) {
          R->Event = nullptr;
        }
      }
    }
  }
  M.Record("CloseEvent", (uint64_t)Event, 0, 0, Status);
  return Status;
}

static FirmwareModel::Handle *ToHandle(EFI_HANDLE Handle) {
  for (auto &H : M.Handles) {
    if (H.get() == Handle) {
      return H.get();
    }
  }
  return nullptr;
}

static void NotifyInstall(const EFI_GUID *Protocol, void *Interface) {
  for (auto &R : M.Registrations) {
    if (R->Event != nullptr && SameGuid(R->Protocol, *Protocol)) {
      R->Pending.push_back(Interface);
      ModelEvent *E = ToEvent(R->Event);
      if (E != nullptr) {
        M.SignalNow(E);
      }
    }
  }
}

static EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface) {
  M.NoteJunk("InstallProtocolInterface", (uint64_t)Interface);
  M.NoteJunk("InstallProtocolInterface", Handle != nullptr ? (uint64_t)*Handle : 0);
  EFI_STATUS Status = M.Fail("InstallProtocolInterface");
  if (Status == EFI_SUCCESS) {
    if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      FirmwareModel::Handle *H = *Handle == nullptr ? nullptr : ToHandle(*Handle);
      if (*Handle != nullptr && H == nullptr) {
        Status = EFI_INVALID_PARAMETER;
      } else {
        if (H == nullptr) {
          M.Handles.push_back(std::make_unique<FirmwareModel::Handle>());
          H = M.Handles.back().get();
        }
        for (auto &P : H->Protocols) {
          if (SameGuid(P.first, *Protocol)) {
            Status = EFI_INVALID_PARAMETER;
          }
        }
        if (Status == EFI_SUCCESS) {
          H->Protocols.push_back({*Protocol, Interface});
          *Handle = H;
        }
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Handle);
  }
  M.Record("InstallProtocolInterface", (uint64_t)(Handle ? *Handle : nullptr),
           Protocol ? Protocol->Data1 : 0, (uint64_t)Interface, Status);
  if (Status == EFI_SUCCESS) {
    NotifyInstall(Protocol, Interface);
  }
  return Status;
}

static EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *OldInterface, VOID *NewInterface) {
  FirmwareModel::Handle *H = ToHandle(Handle);
  if (H == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &P : H->Protocols) {
    if (SameGuid(P.first, *Protocol) && P.second == OldInterface) {
      P.second = NewInterface;
      NotifyInstall(Protocol, NewInterface);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *Interface) {
  FirmwareModel::Handle *H = ToHandle(Handle);
  if (H == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto It = H->Protocols.begin(); It != H->Protocols.end(); ++It) {
    if (SameGuid(It->first, *Protocol) && It->second == Interface) {
      H->Protocols.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface) {
  FirmwareModel::Handle *H = ToHandle(Handle);
  if (H == nullptr || Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &P : H->Protocols) {
    if (SameGuid(P.first, *Protocol)) {
      *Interface = P.second;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                  VOID **Registration) {
  M.NoteJunk("RegisterProtocolNotify", (uint64_t)Event);
  EFI_STATUS Status = M.Fail("RegisterProtocolNotify");
  if (Status == EFI_SUCCESS) {
    if (Protocol == nullptr || Registration == nullptr || ToEvent(Event) == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      auto R = std::make_unique<FirmwareModel::Registration>();
      R->Protocol = *Protocol;
      R->Event = Event;
      *Registration = R.get();
      M.Registrations.push_back(std::move(R));
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Registration);
  }
  M.Record("RegisterProtocolNotify", Protocol ? Protocol->Data1 : 0, (uint64_t)Event, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface) {
  M.NoteJunk("LocateProtocol", (uint64_t)Registration);
  EFI_STATUS Status = M.Fail("LocateProtocol");
  if (Status == EFI_SUCCESS) {
    if (Protocol == nullptr || Interface == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else if (Registration != nullptr) {
      auto *R = static_cast<FirmwareModel::Registration *>(Registration);
      if (R->Pending.empty()) {
        Status = EFI_NOT_FOUND;
      } else {
        *Interface = R->Pending.front();
        R->Pending.erase(R->Pending.begin());
      }
    } else {
      void *Found = M.FindProtocol(*Protocol);
      bool Present = false;
      for (auto &H : M.Handles) {
        for (auto &P : H->Protocols) {
          Present = Present || SameGuid(P.first, *Protocol);
        }
      }
      if (!Present) {
        Status = EFI_NOT_FOUND;
      } else {
        *Interface = Found;
      }
    }
  }
  if (Status != EFI_SUCCESS && Interface != nullptr) {
    *Interface = nullptr;
    M.Scribble(Interface);
  }
  M.Record("LocateProtocol", Protocol ? Protocol->Data1 : 0, 0, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  (void)SearchKey;
  if (SearchType != ByProtocol || Protocol == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found = M.HandlesWith(*Protocol);
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need || Buffer == nullptr) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Need;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Table == nullptr) {
    M.RemoveConfigurationTable(*Guid);
  } else {
    M.InstallConfigurationTable(*Guid, Table);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  (void)ImageHandle;
  (void)MapKey;
  return M.ExitBootServices(false);
}

static VOID EFIAPI BsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  M.Fail("CopyMem");
  M.Record("CopyMem", (uint64_t)Destination, (uint64_t)Source, Length);
  std::memmove(Destination, Source, Length);
}

static VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  M.Fail("SetMem");
  M.Record("SetMem", (uint64_t)Buffer, Size, Value);
  std::memset(Buffer, Value, Size);
}

// ---- Runtime services thunks -------------------------------------------------------

static EFI_STATUS EFIAPI RtConvertPointer(UINTN DebugDisposition, VOID **Address) {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Before = Address ? (uint64_t)*Address : 0;
  M.NoteJunk("ConvertPointer", Before);
  uint64_t After = Before;
  if (!M.InSetVirtualAddressMap) {
    // Only the notifications inside SetVirtualAddressMap may convert.
    Status = EFI_UNSUPPORTED;
  } else if (Address == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Address == nullptr) {
    Status = (DebugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else {
    Status = EFI_NOT_FOUND;
    for (const auto &D : M.VirtualMap) {
      if ((D.Attribute & EFI_MEMORY_RUNTIME) != 0 && Before >= D.PhysicalStart &&
          Before < D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE) {
        After = Before - D.PhysicalStart + D.VirtualStart;
        *Address = (VOID *)After;
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  M.Conversions.push_back({(uint64_t)Address, Before, After, Status, DebugDisposition});
  M.Record("ConvertPointer", (uint64_t)Address, Before, After, Status);
  return Status;
}

static FirmwareModel::Variable *FindVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (auto &V : M.Variables) {
    if (V.Name == std::u16string(Name) && SameGuid(V.Guid, *Guid)) {
      return &V;
    }
  }
  return nullptr;
}

static EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  M.NoteJunk("GetVariable", (uint64_t)Data);
  const UINTN GivenSize = DataSize != nullptr ? *DataSize : 0;
  EFI_STATUS Status = M.Fail("GetVariable");
  if (Status == EFI_SUCCESS) {
    if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      FirmwareModel::Variable *V = FindVariable(VariableName, VendorGuid);
      if (V == nullptr) {
        Status = EFI_NOT_FOUND;
      } else if (*DataSize < V->Data.size()) {
        *DataSize = V->Data.size();
        Status = EFI_BUFFER_TOO_SMALL;
      } else if (Data == nullptr) {
        Status = EFI_INVALID_PARAMETER;
      } else {
        std::memcpy(Data, V->Data.data(), V->Data.size());
        *DataSize = V->Data.size();
        if (Attributes != nullptr) {
          *Attributes = V->Attributes;
        }
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    // Only the size needed is defined when the buffer was too small.
    if (Status != EFI_BUFFER_TOO_SMALL) {
      M.Scribble(DataSize, sizeof(*DataSize));
      M.Scribble(Attributes, sizeof(*Attributes));
    }
    M.Scribble(Data, GivenSize);
  }
  if (M.GetVariableHook) {
    M.GetVariableHook(Status, GivenSize, DataSize, Data);
  }
  M.Record("GetVariable", DataSize ? *DataSize : 0, (uint64_t)Data, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  M.SetVariable(VariableName, *VendorGuid, std::vector<uint8_t>(Bytes, Bytes + DataSize),
                Attributes);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                UINT32 DescriptorVersion,
                                                EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  (void)DescriptorVersion;
  if (M.VirtualMode || !M.BootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  M.VirtualMap.clear();
  for (UINTN Offset = 0; Offset + DescriptorSize <= MemoryMapSize; Offset += DescriptorSize) {
    M.VirtualMap.push_back(
        *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>((uint8_t *)VirtualMap + Offset));
  }
  static const EFI_GUID kVirtualAddressChangeGroup = {
      0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
  M.InSetVirtualAddressMap = true;
  M.SignalGroup(kVirtualAddressChangeGroup, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  M.InSetVirtualAddressMap = false;
  M.VirtualMode = true;
  return EFI_SUCCESS;
}

// ---- DXE services thunks -----------------------------------------------------------

static EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  M.NoteJunk("GetMemorySpaceDescriptor", BaseAddress);
  EFI_STATUS Status = M.Fail("GetMemorySpaceDescriptor");
  if (Status == EFI_SUCCESS && M.GetMemorySpaceDescriptorHook) {
    Status = M.GetMemorySpaceDescriptorHook(BaseAddress);
  }
  if (Status == EFI_SUCCESS) {
    const ModelAllocation *A = M.FindAllocation(BaseAddress);
    if (A == nullptr || Descriptor == nullptr) {
      Status = A == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    } else {
      Descriptor->BaseAddress = A->Address & ~0xFFFULL;
      Descriptor->Length = RoundPages(A->Size);
      Descriptor->Capabilities = 0x800000000000000FULL;
      Descriptor->Attributes = A->Attributes;
      Descriptor->GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
      Descriptor->ImageHandle = nullptr;
      Descriptor->DeviceHandle = nullptr;
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Descriptor, sizeof(*Descriptor));
  }
  M.Record("GetMemorySpaceDescriptor", BaseAddress, 0, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                    UINT64 Attributes) {
  M.NoteJunk("SetMemorySpaceAttributes", BaseAddress);
  EFI_STATUS Status = M.Fail("SetMemorySpaceAttributes");
  if (Status == EFI_SUCCESS) {
    M.SetMemoryAttributes(BaseAddress, Attributes);
  }
  M.Record("SetMemorySpaceAttributes", BaseAddress, Length, Attributes, Status);
  return Status;
}

// ---- PCD thunks --------------------------------------------------------------------

// The PCD getters have no status: an injected failure stands for a token the database
// does not hold, which reads as 0 or NULL.
static UINT64 EFIAPI PcdGet64(UINTN Token) {
  EFI_STATUS Status = M.Fail("PcdGet64");
  M.PcdGets[Token]++;
  M.Record("PcdGet64", Token, 0, 0, Status);
  if (Status != EFI_SUCCESS) {
    return 0;
  }
  auto It = M.Pcd64.find(Token);
  return It == M.Pcd64.end() ? 0 : It->second;
}

static VOID *EFIAPI PcdGetPtr(UINTN Token) {
  EFI_STATUS Status = M.Fail("PcdGetPtr");
  M.PcdGets[Token]++;
  M.Record("PcdGetPtr", Token, 0, 0, Status);
  if (Status != EFI_SUCCESS) {
    return nullptr;
  }
  auto It = M.PcdPtr.find(Token);
  return It == M.PcdPtr.end() ? nullptr : It->second;
}

static EFI_STATUS EFIAPI PcdSet64(UINTN Token, UINT64 Value) {
  M.NoteJunk("PcdSet64", Value);
  EFI_STATUS Status = M.Fail("PcdSet64");
  if (Status == EFI_SUCCESS) {
    M.Pcd64[Token] = Value;
    M.PcdSets.push_back({Token, Value});
  }
  M.Record("PcdSet64", Token, Value, 0, Status);
  return Status;
}

// ---- SMM thunks --------------------------------------------------------------------

static EFI_STATUS EFIAPI SmmInSmm(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  (void)This;
  EFI_STATUS Status = M.Fail("InSmm");
  if (Status == EFI_SUCCESS) {
    *InSmram = M.SmmInSmmAnswer ? TRUE : FALSE;
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(InSmram, sizeof(*InSmram));
  }
  M.Record("InSmm", 0, 0, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI SmmGetSmstLocation(EFI_SMM_BASE2_PROTOCOL *This,
                                            EFI_SMM_SYSTEM_TABLE2 **Smst) {
  (void)This;
  EFI_STATUS Status = M.Fail("GetSmstLocation");
  if (Status == EFI_SUCCESS) {
    Status = M.SmmGetSmstStatus;
  }
  if (Status == EFI_SUCCESS) {
    *Smst = M.Smst();
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(reinterpret_cast<void **>(Smst));
  }
  M.Record("GetSmstLocation", 0, 0, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = M.Fail("SmmAllocatePool");
  if (Status == EFI_SUCCESS) {
    ModelAllocation *A = M.NewAllocation(PoolType, Size, false, false, ~0ULL);
    if (A == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      A->Smm = true;
      *Buffer = (VOID *)A->Address;
      M.SmmAllocations.push_back({A->Address, Size});
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Buffer);
  }
  M.Record("SmmAllocatePool", PoolType, Size, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  M.NoteJunk("SmmFreePool", (uint64_t)Buffer);
  EFI_STATUS Status = M.Fail("SmmFreePool");
  const ModelAllocation *A = M.FindAllocation((uint64_t)Buffer);
  if (Status == EFI_SUCCESS) {
    if (A == nullptr || !A->Smm || A->Address != (uint64_t)Buffer) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      M.FreeAllocation((uint64_t)Buffer);
      M.SmmFrees.push_back((uint64_t)Buffer);
      auto &L = M.SmmAllocations;
      L.erase(
          std::remove_if(L.begin(), L.end(), [&](auto &P) { return P.first == (uint64_t)Buffer; }),
          L.end());
    }
  }
  M.Record("SmmFreePool", (uint64_t)Buffer, 0, 0, Status);
  return Status;
}

static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol,
                                                   EFI_SMM_NOTIFY_FN Function,
                                                   VOID **Registration) {
  if (Function == nullptr && Registration != nullptr) {
    M.NoteJunk("SmmRegisterProtocolNotify", (uint64_t)*Registration);
  }
  EFI_STATUS Status = M.Fail("SmmRegisterProtocolNotify");
  if (Status == EFI_SUCCESS) {
    if (Protocol == nullptr || Registration == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else if (Function == nullptr) {
      // Cancels the registration it names.
      Status = EFI_NOT_FOUND;
      for (auto &N : M.SmmNotifies) {
        if (N.get() == *Registration && SameGuid(N->Protocol, *Protocol) && !N->Cancelled) {
          N->Cancelled = true;
          Status = EFI_SUCCESS;
        }
      }
    } else {
      auto N = std::make_unique<SmmNotification>();
      N->Protocol = *Protocol;
      N->Function = Function;
      *Registration = N.get();
      M.SmmNotifies.push_back(std::move(N));
    }
  }
  if (Status != EFI_SUCCESS && Function != nullptr) {
    M.Scribble(Registration);
  }
  M.Record("SmmRegisterProtocolNotify", Protocol ? Protocol->Data1 : 0, (uint64_t)Function,
           Registration ? (uint64_t)*Registration : 0, Status);
  return Status;
}

#undef M

// ---- The model ---------------------------------------------------------------------

FirmwareModel::FirmwareModel(Board Kind) {
  if (gActive != nullptr) {
    std::fprintf(stderr, "firmware model: only one model may be active\n");
    std::abort();
  }
  gActive = this;
  ResetProcessor();
  Processor().HostMemoryCheck = [this](uint64_t Address, unsigned Bytes) {
    return IsModelMemory(Address, Bytes);
  };

  Bs.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  Bs.Hdr.HeaderSize = sizeof(Bs);
  Bs.RaiseTPL = BsRaiseTpl;
  Bs.RestoreTPL = BsRestoreTpl;
  Bs.AllocatePages = BsAllocatePages;
  Bs.FreePages = BsFreePages;
  Bs.AllocatePool = BsAllocatePool;
  Bs.FreePool = BsFreePool;
  Bs.CreateEvent = BsCreateEvent;
  Bs.SignalEvent = BsSignalEvent;
  Bs.CloseEvent = BsCloseEvent;
  Bs.InstallProtocolInterface = BsInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  Bs.HandleProtocol = BsHandleProtocol;
  Bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  Bs.LocateHandle = BsLocateHandle;
  Bs.InstallConfigurationTable = BsInstallConfigurationTable;
  Bs.ExitBootServices = BsExitBootServices;
  Bs.LocateProtocol = BsLocateProtocol;
  Bs.CopyMem = BsCopyMem;
  Bs.SetMem = BsSetMem;
  Bs.CreateEventEx = BsCreateEventEx;

  Rt.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  Rt.Hdr.HeaderSize = sizeof(Rt);
  Rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt.ConvertPointer = RtConvertPointer;
  Rt.GetVariable = RtGetVariable;
  Rt.SetVariable = RtSetVariable;

  Ds.Hdr.Signature = 0x565245535f455844ULL; // "DXE_SERV"
  Ds.GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  Ds.SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;

  Pcd.Get64 = PcdGet64;
  Pcd.GetPtr = PcdGetPtr;
  Pcd.Set64 = PcdSet64;

  Smm.Hdr.Signature = 0x5453525453444d53ULL; // "SMST"
  Smm.SmmAllocatePool = SmmAllocatePool;
  Smm.SmmFreePool = SmmFreePool;
  Smm.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  SmmBase.InSmm = SmmInSmm;
  SmmBase.GetSmstLocation = SmmGetSmstLocation;

  St.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  St.Hdr.HeaderSize = sizeof(St);
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;

  InstallConfigurationTable(gDxeServicesTableGuid, &Ds);
  InstallProtocol(gPcdProtocolGuid, &Pcd);
  if (Kind == Board::Sample) {
    BuildSampleBoard();
  }
}

FirmwareModel::~FirmwareModel() {
  for (auto &[Address, A] : Allocations) {
    munmap(A.MapBase, A.MapLength);
    if (A.MemFd >= 0) {
      close(A.MemFd);
    }
  }
  for (auto &[Base, Length] : Aliases) {
    munmap(Base, Length);
  }
  if (ConfigTableMemory != nullptr) {
    std::free(ConfigTableMemory);
  }
  Processor().HostMemoryCheck = nullptr;
  gActive = nullptr;
}

EFI_RUNTIME_SERVICES *FirmwareModel::MoveRuntimeServicesToRuntimeMemory() {
  auto *Table = static_cast<EFI_RUNTIME_SERVICES *>(Allocate(EfiRuntimeServicesData, sizeof(Rt)));
  std::memcpy(Table, &Rt, sizeof(Rt));
  St.RuntimeServices = Table;
  return Table;
}

void FirmwareModel::PublishConfigTables() {
  std::free(ConfigTableMemory);
  ConfigTableMemory = static_cast<EFI_CONFIGURATION_TABLE *>(
      std::calloc(ConfigTables.size() + 1, sizeof(EFI_CONFIGURATION_TABLE)));
  std::copy(ConfigTables.begin(), ConfigTables.end(), ConfigTableMemory);
  St.NumberOfTableEntries = ConfigTables.size();
  St.ConfigurationTable = ConfigTableMemory;
}

void FirmwareModel::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  for (auto &T : ConfigTables) {
    if (SameGuid(T.VendorGuid, Guid)) {
      T.VendorTable = Table;
      PublishConfigTables();
      return;
    }
  }
  AppendConfigurationTable(Guid, Table);
}

void FirmwareModel::AppendConfigurationTable(const EFI_GUID &Guid, void *Table) {
  ConfigTables.push_back({Guid, Table});
  PublishConfigTables();
}

void FirmwareModel::RemoveConfigurationTable(const EFI_GUID &Guid) {
  ConfigTables.erase(std::remove_if(ConfigTables.begin(), ConfigTables.end(),
                                    [&](auto &T) { return SameGuid(T.VendorGuid, Guid); }),
                     ConfigTables.end());
  PublishConfigTables();
}

void *FirmwareModel::InstallHobList() {
  std::vector<uint8_t> Bytes = HobBuilder.Build();
  void *List = Allocate(EfiBootServicesData, Bytes.size());
  std::memcpy(List, Bytes.data(), Bytes.size());
  HobBuilder.Relocate(static_cast<uint8_t *>(List));
  InstallConfigurationTable(gHobListGuid, List);
  return List;
}

EFI_HANDLE FirmwareModel::InstallProtocol(const EFI_GUID &Guid, void *Interface,
                                          EFI_HANDLE Handle) {
  bool Saved = InDriverCall;
  InDriverCall = false;
  EFI_HANDLE H = Handle;
  BsInstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface);
  InDriverCall = Saved;
  return H;
}

void FirmwareModel::RemoveProtocol(const EFI_GUID &Guid) {
  for (auto &H : Handles) {
    H->Protocols.erase(std::remove_if(H->Protocols.begin(), H->Protocols.end(),
                                      [&](auto &P) { return SameGuid(P.first, Guid); }),
                       H->Protocols.end());
  }
}

void *FirmwareModel::FindProtocol(const EFI_GUID &Guid) const {
  for (auto &H : Handles) {
    for (auto &P : H->Protocols) {
      if (SameGuid(P.first, Guid)) {
        return P.second;
      }
    }
  }
  return nullptr;
}

std::vector<EFI_HANDLE> FirmwareModel::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Out;
  for (auto &H : Handles) {
    for (auto &P : H->Protocols) {
      if (SameGuid(P.first, Guid)) {
        Out.push_back(H.get());
      }
    }
  }
  return Out;
}

void FirmwareModel::SetPcdString(UINTN Token, const std::u16string &Text) {
  // The driver keeps no copy; the string stays put as long as the model lives.
  PcdStrings.push_back(std::make_unique<std::u16string>(Text));
  PcdPtr[Token] = PcdStrings.back()->data();
}

void FirmwareModel::SetVariable(const std::u16string &Name, const EFI_GUID &Guid,
                                const std::vector<uint8_t> &Data, uint32_t Attributes) {
  RemoveVariable(Name, Guid);
  Variables.push_back({Name, Guid, Attributes, Data});
}

void FirmwareModel::RemoveVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  Variables.erase(std::remove_if(Variables.begin(), Variables.end(),
                                 [&](auto &V) { return V.Name == Name && SameGuid(V.Guid, Guid); }),
                  Variables.end());
}

void FirmwareModel::EnableSmm(bool InSmmAnswer, EFI_STATUS GetSmstStatus) {
  SmmInSmmAnswer = InSmmAnswer;
  SmmGetSmstStatus = GetSmstStatus;
  InstallProtocol(gSmmBase2ProtocolGuid, &SmmBase);
}

std::vector<SmmNotification *> FirmwareModel::SmmNotifications() const {
  std::vector<SmmNotification *> Out;
  for (auto &N : SmmNotifies) {
    Out.push_back(N.get());
  }
  return Out;
}

void FirmwareModel::SmmInstallProtocol(const EFI_GUID &Guid, void *Interface) {
  static int HandleTag;
  for (size_t Index = 0; Index < SmmNotifies.size(); Index++) {
    SmmNotification *N = SmmNotifies[Index].get();
    if (!N->Cancelled && SameGuid(N->Protocol, Guid)) {
      N->Function(&Guid, Interface, &HandleTag);
    }
  }
}

LoadedDriver FirmwareModel::LoadDriver() {
  bool HaveHobList = false;
  for (auto &T : ConfigTables) {
    HaveHobList = HaveHobList || SameGuid(T.VendorGuid, gHobListGuid);
  }
  if (HobListWanted && !HaveHobList) {
    InstallHobList();
  }
  ResetDriverState();
  static int ImageTag;
  Generation++;
  InDriverCall = true;
  EFI_STATUS Status = DriverEntryPoint(&ImageTag, &St);
  InDriverCall = false;
  return {Status, &ImageTag, Generation};
}

EFI_STATUS FirmwareModel::ExitBootServices(bool UnmapBootServicesMemory) {
  if (BootServicesEnded) {
    return EFI_INVALID_PARAMETER;
  }
  SignalGroup(kExitBootServicesGroup, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  BootServicesEnded = true;
  if (UnmapBootServicesMemory) {
    for (auto &[Address, A] : Allocations) {
      if (A.Type == EfiBootServicesData || A.Type == EfiBootServicesCode ||
          A.Type == EfiLoaderData || A.Type == EfiLoaderCode) {
        mprotect(A.MapBase, A.MapLength, PROT_NONE);
      }
    }
  }
  return EFI_SUCCESS;
}

uint64_t FirmwareModel::ToVirtual(uint64_t Physical) const {
  for (const auto &D : VirtualMap) {
    if (Physical >= D.PhysicalStart &&
        Physical < D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE) {
      return Physical - D.PhysicalStart + D.VirtualStart;
    }
  }
  return Physical;
}

EFI_STATUS FirmwareModel::SetVirtualAddressMap(uint64_t Offset, bool IncludeDriverImage,
                                               uint64_t DriverImageOffset) {
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  for (auto &[Address, A] : Allocations) {
    if (!IsRuntimeType(A.Type)) {
      continue;
    }
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = A.Type;
    D.PhysicalStart = (uint64_t)A.MapBase;
    D.NumberOfPages = (A.MapLength - 0x1000) / EFI_PAGE_SIZE;
    D.VirtualStart = D.PhysicalStart + Offset;
    D.Attribute = EFI_MEMORY_RUNTIME | 0xF;
    // The alias: the same pages at the virtual address.
    void *Alias = mmap((void *)D.VirtualStart, D.NumberOfPages * EFI_PAGE_SIZE,
                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, A.MemFd, 0);
    if (Alias == MAP_FAILED) {
      return EFI_OUT_OF_RESOURCES;
    }
    Aliases.push_back({Alias, D.NumberOfPages * EFI_PAGE_SIZE});
    Map.push_back(D);
  }
  if (IncludeDriverImage && __start_prdxe_text != nullptr) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = EfiRuntimeServicesCode;
    D.PhysicalStart = (uint64_t)__start_prdxe_text & ~0xFFFULL;
    D.NumberOfPages = (((uint64_t)__stop_prdxe_text + 0xFFF) & ~0xFFFULL) / EFI_PAGE_SIZE -
                      D.PhysicalStart / EFI_PAGE_SIZE;
    D.VirtualStart = D.PhysicalStart + DriverImageOffset;
    D.Attribute = EFI_MEMORY_RUNTIME | 0xF;
    Map.push_back(D);
  }
  return Rt.SetVirtualAddressMap(Map.size() * sizeof(EFI_MEMORY_DESCRIPTOR),
                                 sizeof(EFI_MEMORY_DESCRIPTOR), 1, Map.data());
}

} // namespace host
