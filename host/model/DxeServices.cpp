// DXE services: the GCD memory-space descriptor of a range and its attributes.
#include "ModelInternal.h"

namespace host {

// Answers GCD queries from the model's allocation list and stores attribute changes there. Both
// services note junk addresses, ask Fail for an injected error, act on success and then log the
// final status.
EFI_STATUS EFIAPI ServiceThunks::DsGetMemorySpaceDescriptor(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  M.NoteJunk("GetMemorySpaceDescriptor", BaseAddress);
  EFI_STATUS Status = M.Fail("GetMemorySpaceDescriptor");
  // The hook is asked after injection has passed, and can still refuse a particular address.
  if (Status == EFI_SUCCESS && M.GetMemorySpaceDescriptorHook) {
    Status = M.GetMemorySpaceDescriptorHook(BaseAddress);
  }
  if (Status == EFI_SUCCESS) {
    const ModelAllocation *A = M.FindAllocation(BaseAddress);
    if (A == nullptr || Descriptor == nullptr) {
      // An unknown address takes precedence over a null Descriptor.
      Status = A == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    } else {
      // Pool buffers start inside a page, so the range is widened to whole pages. A 0x100-byte
      // pool at 0x40001F00 reports base 0x40001000 and length 0x1000.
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
    // sizeof does not evaluate its operand, and Scribble ignores a null pointer, so a null
    // Descriptor is harmless here.
    M.Scribble(Descriptor, sizeof(*Descriptor));
  }
  M.Record("GetMemorySpaceDescriptor", BaseAddress, 0, 0, Status);
  return Status;
}

EFI_STATUS EFIAPI ServiceThunks::DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes) {
  M.NoteJunk("SetMemorySpaceAttributes", BaseAddress);
  EFI_STATUS Status = M.Fail("SetMemorySpaceAttributes");
  if (Status == EFI_SUCCESS) {
    // The attributes apply to the whole allocation that holds BaseAddress; Length goes just to the
    // log.
    M.SetMemoryAttributes(BaseAddress, Attributes);
  }
  M.Record("SetMemorySpaceAttributes", BaseAddress, Length, Attributes, Status);
  return Status;
}

} // namespace host
