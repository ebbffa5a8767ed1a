// Memory: pages and pools with a guard page after each buffer, the GCD attributes of a
// range, and the virtual aliases of runtime memory that SetVirtualAddressMap sets up.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ModelInternal.h"

extern "C" {
// Backs firmware memory with real mappings, so that overruns, use after free and access to ended
// boot memory fault in the host process. NewAllocation creates the buffers and enters them in
// Allocations, ordered by address; FindAllocation relies on that order to map an address back to
// its buffer. The page and pool services add fault injection, argument checks, junk outputs and
// logging around these two. SetVirtualAddressMap later maps runtime buffers a second time at their
// virtual addresses and passes the descriptors to the runtime service.
extern char __start_prdxe_text[] __attribute__((weak));
// The linker defines this pair when the section exists. Weak linkage leaves them null otherwise,
// which SetVirtualAddressMap tests before describing the driver image.
extern char __stop_prdxe_text[] __attribute__((weak));
}

namespace host {

// Stops the process on failure, because a missing guard would let an overrun pass unnoticed.
void ProtectOrAbort(void *Address, size_t Length, int Protection, const char *What) {
  if (mprotect(Address, Length, Protection) != 0) {
    std::fprintf(stderr, "firmware model: protecting %s (%zu bytes at %p) failed: %s\n", What,
                 Length, Address, std::strerror(errno));
    std::abort();
  }
}

// Returns null when the mapping fails or its address breaks MaxAddress. The returned pointer stays
// valid until the buffer is freed, as map entries do not move.
ModelAllocation *FirmwareModel::NewAllocation(EFI_MEMORY_TYPE Type, uint64_t Size, bool Pages,
                                              bool Below4G, uint64_t MaxAddress) {
  ModelAllocation A{};
  A.Size = Size;
  A.Pages = Pages;
  A.Type = Type;
  A.Attributes = 0xF;
  // AllocationsOf uses the owner and load number to list what a given load of the driver holds.
  A.OwnedByDriver = InDriverCall;
  A.Load = State->Generation;
  // Pool buffers sit at the end of their pages, 8-byte aligned, with a guard page after
  // them, so an overrun faults at once.
  size_t Body = RoundPages(Size == 0 ? 1 : Size);
  // The extra page is the guard. It counts in MapLength but not in Size.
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
    // The mapping has to be shared: a private one would not show writes made through the virtual
    // alias.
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
  ProtectOrAbort(static_cast<uint8_t *>(Base) + Body, 0x1000, PROT_NONE, "a guard page");
  A.MapBase = Base;
  // A pool of 0x1234 bytes has a Body of 0x2000 and starts at offset 0xDCC rounded down to 0xDC8.
  // It ends 4 bytes before the guard, and the gap is never more than 7 bytes.
  A.Address = Pages ? (uint64_t)Base : (uint64_t)Base + ((Body - Size) & ~7ULL);
  // The limit is inclusive and applies to the last byte. It is checked after mapping because the
  // kernel picks the address.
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
  // Unmapping makes a later access through a stale pointer fault, as long as nothing else has been
  // mapped there.
  munmap(It->second.MapBase, It->second.MapLength);
  if (It->second.MemFd >= 0) {
    close(It->second.MemFd);
  }
  Allocations.erase(It);
}

void *FirmwareModel::Allocate(EFI_MEMORY_TYPE Type, size_t Size, bool Below4G) {
  bool Saved = InDriverCall;
  // Cleared so that a buffer the model makes for itself during a driver call is not charged to the
  // driver.
  InDriverCall = false;
  ModelAllocation *A = NewAllocation(Type, Size, false, Below4G, ~0ULL);
  InDriverCall = Saved;
  if (A == nullptr) {
    std::abort();
  }
  // Memory handed out this way is zeroed, unlike the 0xA5 pattern the driver gets from the boot
  // services.
  std::memset((void *)A->Address, 0, Size);
  return (void *)A->Address;
}

const ModelAllocation *FirmwareModel::FindAllocation(uint64_t Address) const {
  // Finds the first buffer above Address and steps back one. With buffers at 0x1000 and 0x5000,
  // address 0x1800 leads to the one at 0x1000, and the end check below decides whether it lies
  // inside.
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
  // The first and last byte must fall in the same buffer. Length must be at least 1.
  return A != nullptr && FindAllocation(Address + Length - 1) == A;
}

void FirmwareModel::SetMemoryAttributes(uint64_t Address, uint64_t Attributes) {
  const ModelAllocation *A = FindAllocation(Address);
  if (A != nullptr) {
    // FindAllocation returns a const pointer, so the entry is reached again through its key.
    Allocations[A->Address].Attributes = Attributes;
  }
}

std::vector<ModelAllocation> FirmwareModel::AllocationsOf(const LoadedDriver &Driver) const {
  std::vector<ModelAllocation> Out;
  for (auto &[Address, A] : Allocations) {
    if (A.OwnedByDriver && A.Load == Driver.Generation) {
      Out.push_back(A);
    }
  }
  return Out;
}

EFI_STATUS EFIAPI ServiceThunks::BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                 UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // Read before the call overwrites *Memory, so the log can show the limit that was asked for.
  uint64_t Requested = Memory != nullptr ? *Memory : 0;
  EFI_STATUS Status = M.Fail("AllocatePages");
  if (Status == EFI_SUCCESS) {
    if (Memory == nullptr || Type >= MaxAllocateType || Type == AllocateAddress ||
        MemoryType >= EfiMaxMemoryType) {
      // Allocation at a fixed address is not modelled and reports that the range was not found.
      Status = Type == AllocateAddress ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    } else {
      // For AllocateMaxAddress the input value of *Memory is the highest address allowed;
      // otherwise there is no limit.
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
  // Completes the entry just added, so nothing may be recorded between these two lines.
  M.Calls.back().Arg3 = Requested;
  return Status;
}

EFI_STATUS EFIAPI ServiceThunks::BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  M.NoteJunk("FreePages", Memory);
  EFI_STATUS Status = M.Fail("FreePages");
  const ModelAllocation *A = M.FindAllocation(Memory);
  if (Status == EFI_SUCCESS) {
    // Pages are freed as a whole: the address must be the start and the count must match the
    // allocation. Pool buffers are refused.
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

EFI_STATUS EFIAPI ServiceThunks::BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                VOID **Buffer) {
  M.AllocatingSize = Size;
  EFI_STATUS Status = M.Fail("AllocatePool");
  M.AllocatingSize = 0;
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

EFI_STATUS EFIAPI ServiceThunks::BsFreePool(VOID *Buffer) {
  M.NoteJunk("FreePool", (uint64_t)Buffer);
  EFI_STATUS Status = M.Fail("FreePool");
  // The zero check below has to read the buffer before it is unmapped, and does so only if Buffer
  // is the start of an allocation. A zero-byte pool counts as all zero.
  const ModelAllocation *A = M.FindAllocation((uint64_t)Buffer);
  // The log notes whether the buffer was all zero when it was freed.
  bool AllZero = A != nullptr && A->Address == (uint64_t)Buffer &&
                 std::all_of((const uint8_t *)Buffer, (const uint8_t *)Buffer + A->Size,
                             [](uint8_t Byte) { return Byte == 0; });
  if (Status == EFI_SUCCESS) {
    // Memory obtained as pages cannot be released here, nor can a pointer into the middle of a
    // pool.
    if (A == nullptr || A->Pages || A->Address != (uint64_t)Buffer) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      M.FreeAllocation((uint64_t)Buffer);
    }
  }
  // The second argument is 1 for a buffer that was cleared before it was freed.
  M.Record("FreePool", (uint64_t)Buffer, AllZero ? 1 : 0, 0, Status);
  return Status;
}

uint64_t FirmwareModel::ToVirtual(uint64_t Physical) const {
  for (const auto &D : VirtualMap) {
    // The end is exclusive. An address 0x10 bytes into a range becomes VirtualStart + 0x10; one
    // outside all ranges comes back unchanged.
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
    // Boot-services memory gets no descriptor and no alias. It also has no memfd to map a second
    // time.
    if (!IsRuntimeType(A.Type)) {
      continue;
    }
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = A.Type;
    D.PhysicalStart = (uint64_t)A.MapBase;
    // Leaves out the guard page at the end of the mapping.
    D.NumberOfPages = (A.MapLength - 0x1000) / EFI_PAGE_SIZE;
    D.VirtualStart = D.PhysicalStart + Offset;
    D.Attribute = EFI_MEMORY_RUNTIME | 0xF;
    // The alias: the same pages at the virtual address.
    void *Alias = mmap((void *)D.VirtualStart, D.NumberOfPages * EFI_PAGE_SIZE,
                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, A.MemFd, 0);
    // The mapping flag refuses to replace an existing mapping, so an occupied address ends up
    // here, before the runtime service has been called.
    if (Alias == MAP_FAILED) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Remembers the address and length of the second mapping, which is separate from the
    // allocation's own.
    Aliases.push_back({Alias, D.NumberOfPages * EFI_PAGE_SIZE});
    Map.push_back(D);
  }
  if (IncludeDriverImage && __start_prdxe_text != nullptr) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = EfiRuntimeServicesCode;
    // The start is rounded down and the end up, so partly used pages are covered. A section from
    // 0x401234 to 0x403010 gives base 0x401000 and 3 pages.
    D.PhysicalStart = (uint64_t)__start_prdxe_text & ~0xFFFULL;
    D.NumberOfPages = (((uint64_t)__stop_prdxe_text + 0xFFF) & ~0xFFFULL) / EFI_PAGE_SIZE -
                      D.PhysicalStart / EFI_PAGE_SIZE;
    // The image gets a descriptor but no alias, so its code is not mapped at this address here.
    D.VirtualStart = D.PhysicalStart + DriverImageOffset;
    D.Attribute = EFI_MEMORY_RUNTIME | 0xF;
    Map.push_back(D);
  }
  return Rt.SetVirtualAddressMap(Map.size() * sizeof(EFI_MEMORY_DESCRIPTOR),
                                 sizeof(EFI_MEMORY_DESCRIPTOR), 1, Map.data());
}

} // namespace host
