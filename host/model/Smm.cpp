// SMM: EFI_SMM_BASE2_PROTOCOL, the SMM system table's pool and protocol notifications.
#include <algorithm>

#include "ModelInternal.h"

namespace host {

// The answer is the one EnableSmm was given, true by default. InSmram receives it only on success.
EFI_STATUS EFIAPI ServiceThunks::SmmInSmm(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  (void)This;
  EFI_STATUS Status = M.Fail("InSmm");
  if (Status == EFI_SUCCESS) {
    *InSmram = M.State->SmmInSmmAnswer ? TRUE : FALSE;
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(InSmram, sizeof(*InSmram));
  }
  M.Record("InSmm", 0, 0, 0, Status);
  return Status;
}

// There are two sources of failure: an injected one, which wins, and the status EnableSmm set. The
// second is consulted only when no failure was injected.
EFI_STATUS EFIAPI ServiceThunks::SmmGetSmstLocation(EFI_SMM_BASE2_PROTOCOL *This,
                                                    EFI_SMM_SYSTEM_TABLE2 **Smst) {
  (void)This;
  EFI_STATUS Status = M.Fail("GetSmstLocation");
  if (Status == EFI_SUCCESS) {
    Status = M.State->SmmGetSmstStatus;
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

// Takes memory from the same allocator as the rest of the model and marks it as SMM memory. Live
// blocks are listed in SmmAllocations as pairs of address and size.
EFI_STATUS EFIAPI ServiceThunks::SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                 VOID **Buffer) {
  EFI_STATUS Status = M.Fail("SmmAllocatePool");
  if (Status == EFI_SUCCESS) {
    if (Buffer == nullptr || PoolType >= EfiMaxMemoryType) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      ModelAllocation *A = M.NewAllocation(PoolType, Size, false, false, ~0ULL);
      if (A == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        // SmmFreePool refuses a block without this mark, so it must be set before the address is
        // handed out.
        A->Smm = true;
        *Buffer = (VOID *)A->Address;
        M.SmmAllocations.push_back({A->Address, Size});
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Buffer);
  }
  M.Record("SmmAllocatePool", PoolType, Size, 0, Status);
  return Status;
}

EFI_STATUS EFIAPI ServiceThunks::SmmFreePool(VOID *Buffer) {
  M.NoteJunk("SmmFreePool", (uint64_t)Buffer);
  EFI_STATUS Status = M.Fail("SmmFreePool");
  const ModelAllocation *A = M.FindAllocation((uint64_t)Buffer);
  if (Status == EFI_SUCCESS) {
    // The pointer must be the exact start of a marked block. An address further inside one, or an
    // allocation without the SMM mark, gives EFI_INVALID_PARAMETER and frees nothing.
    if (A == nullptr || !A->Smm || A->Address != (uint64_t)Buffer) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      M.FreeAllocation((uint64_t)Buffer);
      // SmmFrees keeps the history of frees, while the entry leaves SmmAllocations, so what
      // remains there is what has not been freed.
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

// One service for two jobs: with a Function it registers and returns a token through Registration;
// with a null Function it reads the token from Registration and cancels it.
EFI_STATUS EFIAPI ServiceThunks::SmmRegisterProtocolNotify(const EFI_GUID *Protocol,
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
      for (auto &N : M.State->SmmNotifies) {
        // Token and protocol must both match, and a second cancel of the same token gives
        // EFI_NOT_FOUND. The entry is marked instead of erased, so its address remains valid and
        // SmmNotifications still lists it.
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
      M.State->SmmNotifies.push_back(std::move(N));
    }
  }
  // When cancelling, *Registration is the caller's input, so a failed cancel leaves it alone.
  if (Status != EFI_SUCCESS && Function != nullptr) {
    M.Scribble(Registration);
  }
  M.Record("SmmRegisterProtocolNotify", Protocol ? Protocol->Data1 : 0, (uint64_t)Function,
           Registration ? (uint64_t)*Registration : 0, Status);
  return Status;
}

// Both answers are stored before the protocol is installed, because the install signals registered
// events, and a notify function may call InSmm or GetSmstLocation at once.
void FirmwareModel::EnableSmm(bool InSmmAnswer, EFI_STATUS GetSmstStatus) {
  State->SmmInSmmAnswer = InSmmAnswer;
  State->SmmGetSmstStatus = GetSmstStatus;
  InstallProtocol(gSmmBase2ProtocolGuid, &SmmBase);
}

// Lists the notifications in order of registration, cancelled ones included, so a caller must
// check Cancelled. The objects stay owned by State.
std::vector<SmmNotification *> FirmwareModel::SmmNotifications() const {
  std::vector<SmmNotification *> Out;
  for (auto &N : State->SmmNotifies) {
    Out.push_back(N.get());
  }
  return Out;
}

void FirmwareModel::SmmInstallProtocol(const EFI_GUID &Guid, void *Interface) {
  // Only the address matters: it gives the functions a non-null handle. It is not in M.Handles, so
  // the boot services do not know it.
  static int HandleTag;
  // Goes by index and reads the size again each time, because a called function may register
  // another notification and make the vector reallocate. One added this way for the same protocol
  // is called in the same pass. Cancelled is read just before each call, so a notification
  // cancelled by an earlier function is skipped.
  for (size_t Index = 0; Index < State->SmmNotifies.size(); Index++) {
    SmmNotification *N = State->SmmNotifies[Index].get();
    if (!N->Cancelled && SameGuid(N->Protocol, Guid)) {
      N->Function(&Guid, Interface, &HandleTag);
    }
  }
}

} // namespace host
