// The protocol database: handles, their interfaces, and the notifications registered for
// a protocol's installation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ModelInternal.h"

namespace host {

// A handle is the address of an object that M.Handles owns. The value is only compared, not
// dereferenced, so a stale or made-up one gives null instead of being read through.
static FirmwareModel::Handle *ToHandle(EFI_HANDLE Handle) {
  for (auto &H : M.Handles) {
    if (H.get() == Handle) {
      return H.get();
    }
  }
  return nullptr;
}

// Each registration has its own queue, so two registrations for one protocol both receive the
// interface. The interface is queued before the event is signalled because a notify function run
// by the signal may call LocateProtocol with its registration at once, and would otherwise find
// nothing. If the event is closed, ToEvent gives null and the interface is queued without a
// signal.
void ServiceThunks::NotifyInstall(const EFI_GUID *Protocol, void *Interface) {
  for (auto &R : M.State->Registrations) {
    if (R->Event != nullptr && SameGuid(R->Protocol, *Protocol)) {
      R->Pending.push_back(Interface);
      ModelEvent *E = ToEvent(R->Event);
      if (E != nullptr) {
        M.SignalNow(E);
      }
    }
  }
}

// With *Handle null a new handle is made and returned through it; otherwise the protocol is added
// to the handle named, which must be one the model knows. Status carries the outcome through the
// nested checks, so that failures and successes alike reach the single Record call at the end.
EFI_STATUS EFIAPI ServiceThunks::BsInstallProtocolInterface(EFI_HANDLE *Handle,
                                                            const EFI_GUID *Protocol,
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
        // A new handle has no protocols yet, so the duplicate check below can refuse only an
        // existing handle. A refusal therefore leaves no empty handle behind.
        if (H == nullptr) {
          M.Handles.push_back(std::make_unique<FirmwareModel::Handle>());
          H = M.Handles.back().get();
        }
        // A handle holds a given GUID at most once, whatever the interface. The same GUID on
        // another handle is accepted.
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
  // This comes after *Handle is stored, so a new handle is recorded by its value, and before
  // NotifyInstall, so that calls made by notify functions are recorded after the install that set
  // them off.
  M.Record("InstallProtocolInterface", (uint64_t)(Handle ? *Handle : nullptr),
           Protocol ? Protocol->Data1 : 0, (uint64_t)Interface, Status);
  if (Status == EFI_SUCCESS) {
    NotifyInstall(Protocol, Interface);
  }
  return Status;
}

// Swaps the interface in place, so the protocol keeps its position on the handle. Both the GUID
// and the old pointer must match; a wrong OldInterface gives EFI_NOT_FOUND and changes nothing.
EFI_STATUS EFIAPI ServiceThunks::BsReinstallProtocolInterface(EFI_HANDLE Handle,
                                                              const EFI_GUID *Protocol,
                                                              VOID *OldInterface,
                                                              VOID *NewInterface) {
  FirmwareModel::Handle *H = ToHandle(Handle);
  if (H == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &P : H->Protocols) {
    if (SameGuid(P.first, *Protocol) && P.second == OldInterface) {
      P.second = NewInterface;
      // Registrations are told as for a first install. The new pointer is already stored, so a
      // notify function that looks the protocol up gets the new interface.
      NotifyInstall(Protocol, NewInterface);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Removes the entry whose GUID and interface pointer both match. The handle itself stays in
// M.Handles even when its last protocol goes, so its value still passes ToHandle and can take
// protocols again.
EFI_STATUS EFIAPI ServiceThunks::BsUninstallProtocolInterface(EFI_HANDLE Handle,
                                                              const EFI_GUID *Protocol,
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

// Tells a bad argument from a missing protocol: EFI_INVALID_PARAMETER leaves *Interface untouched,
// while a known handle without the protocol gives EFI_UNSUPPORTED and a null *Interface.
EFI_STATUS EFIAPI ServiceThunks::BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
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

// The token handed back is the address of the Registration, which BsLocateProtocol casts back. The
// object is held by unique_ptr so that this address survives growth of the vector. Pending starts
// empty: interfaces installed before this call are not queued, so a caller that needs them must
// look them up without a registration.
EFI_STATUS EFIAPI ServiceThunks::BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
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
      M.State->Registrations.push_back(std::move(R));
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Registration);
  }
  M.Record("RegisterProtocolNotify", Protocol ? Protocol->Data1 : 0, (uint64_t)Event, 0, Status);
  return Status;
}

EFI_STATUS EFIAPI ServiceThunks::BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                                  VOID **Interface) {
  M.NoteJunk("LocateProtocol", (uint64_t)Registration);
  M.LocatingProtocol = Protocol;
  EFI_STATUS Status = M.Fail("LocateProtocol");
  M.LocatingProtocol = nullptr;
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

// Follows the usual two-call pattern: the first call learns the size, the second fills the buffer.
// Search types other than ByProtocol are refused.
EFI_STATUS EFIAPI ServiceThunks::BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                const EFI_GUID *Protocol, VOID *SearchKey,
                                                UINTN *BufferSize, EFI_HANDLE *Buffer) {
  (void)SearchKey;
  if (SearchType != ByProtocol || Protocol == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found = M.HandlesWith(*Protocol);
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes, not handles. With three matches and 8-byte handles Need is 24; a caller
  // offering 16 gets 24 in *BufferSize and EFI_BUFFER_TOO_SMALL, and no handle is copied.
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need || Buffer == nullptr) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Need;
  return EFI_SUCCESS;
}

// The handles with a protocol, in a boot-services pool buffer the caller frees.
EFI_STATUS EFIAPI ServiceThunks::BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                      const EFI_GUID *Protocol, VOID *SearchKey,
                                                      UINTN *NoHandles, EFI_HANDLE **Buffer) {
  (void)SearchKey;
  EFI_STATUS Status = M.Fail("LocateHandleBuffer");
  UINTN Count = 0;
  if (Status == EFI_SUCCESS) {
    if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr ||
        Buffer == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      std::vector<EFI_HANDLE> Found = M.HandlesWith(*Protocol);
      ModelAllocation *A =
          Found.empty() ? nullptr
                        : M.NewAllocation(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE),
                                          false, false, ~0ULL);
      if (Found.empty()) {
        Status = EFI_NOT_FOUND;
      } else if (A == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        std::copy(Found.begin(), Found.end(), (EFI_HANDLE *)A->Address);
        Count = Found.size();
        *Buffer = (EFI_HANDLE *)A->Address;
        *NoHandles = Count;
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(NoHandles, NoHandles != nullptr ? sizeof(*NoHandles) : 0);
    M.Scribble((void **)Buffer);
  }
  M.Record("LocateHandleBuffer", Protocol ? Protocol->Data1 : 0, Count, 0, Status);
  return Status;
}

// Uses the same service as the driver does, so registered notifications fire here too.
// InDriverCall is cleared for the install and then given back its saved value, so a call nested
// inside a driver call leaves the flag as it was.
EFI_HANDLE FirmwareModel::InstallProtocol(const EFI_GUID &Guid, void *Interface,
                                          EFI_HANDLE Handle) {
  bool Saved = InDriverCall;
  InDriverCall = false;
  EFI_HANDLE H = Handle;
  EFI_STATUS Status =
      ServiceThunks::BsInstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface);
  InDriverCall = Saved;
  // A board without the protocol it was given is not the board the test describes.
  if (Status != EFI_SUCCESS) {
    std::fprintf(
        stderr,
        "firmware model: installing protocol %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
        " failed with status 0x%llX\n",
        Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
        Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7],
        (unsigned long long)Status);
    std::abort();
  }
  return H;
}

// Takes the protocol off each handle, whatever its interface, and signals nobody. Interfaces
// already queued in a registration's Pending stay there.
void FirmwareModel::RemoveProtocol(const EFI_GUID &Guid) {
  for (auto &H : Handles) {
    H->Protocols.erase(std::remove_if(H->Protocols.begin(), H->Protocols.end(),
                                      [&](auto &P) { return SameGuid(P.first, Guid); }),
                       H->Protocols.end());
  }
}

// Handles are searched in the order they were created, so with several installs the oldest
// handle's interface is returned.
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

// A handle appears at most once, because the install refuses a second copy of a GUID on the same
// handle. The order is that of creation.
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

} // namespace host
