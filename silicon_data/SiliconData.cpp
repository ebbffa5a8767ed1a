// Publication or adoption of the silicon data buffer (its accessor is inline in the header).
#include "SiliconData.h"
#include "../driver/DebugReport.h"

extern "C" {

// Gives the register engine one silicon data buffer, whose address is kept in mSiliconData and
// read through the inline accessor in the header. PublishSiliconData adopts a buffer already
// installed as a protocol; otherwise it gathers three HOB regions into newly allocated pages and
// installs those. Both successful paths end by registering SiliconDataAddressNotify, so the
// pointer is set before its conversion event exists. On failure the pointer stays NULL and the
// accessor returns NULL.
SILICON_DATA_PROTOCOL *mSiliconData;
EFI_EVENT mSiliconDataEvent;

// Needed only for an adopted buffer, whose memory type is unknown here; failure is reported but
// does not stop the adoption.
static VOID MarkBufferRuntime(VOID) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  MemoryZero(&Descriptor, sizeof(Descriptor));
  if (EFI_ERROR(mDxeServices->GetMemorySpaceDescriptor((EFI_PHYSICAL_ADDRESS)(UINTN)mSiliconData,
                                                       &Descriptor))) {
    DEBUG_REPORT("no memory-space descriptor for the adopted silicon data buffer: it is not "
                 "marked runtime memory");
    return;
  }
  if ((Descriptor.Attributes & EFI_MEMORY_RUNTIME) != 0) {
    return;
  }
  // The call replaces the whole attribute set, so the runtime bit is ORed into the attributes just
  // read; passing the bit alone would drop the others.
  if (EFI_ERROR(mDxeServices->SetMemorySpaceAttributes(
          (EFI_PHYSICAL_ADDRESS)(UINTN)mSiliconData, SILICON_DATA_PAGES * EFI_PAGE_SIZE,
          Descriptor.Attributes | EFI_MEMORY_RUNTIME))) {
    DEBUG_REPORT("the adopted silicon data buffer could not be marked runtime memory");
  }
}

// The data of a region HOB, or NULL when the HOB is missing or holds less than the region.
static UINT8 *FindRegionData(const EFI_GUID *Name, UINTN Size) {
  // Only the first HOB with this name is examined: if it is too short, a later one is not tried.
  UINT8 *Hob = (UINT8 *)FindFirstGuidHob(Name);
  if (Hob == nullptr || GuidHobDataSize(Hob) < Size) {
    return nullptr;
  }
  return Hob + sizeof(EFI_HOB_GUID_TYPE);
}

[[nodiscard]] EFI_STATUS PublishSiliconData(VOID) {
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gSiliconDataProtocolGuid, nullptr,
                                               (VOID **)&mSiliconData))) {
    if (mDxeServices != nullptr) {
      MarkBufferRuntime();
    }
    // The engine reads an adopted buffer after the switch to virtual addresses as well.
    CreateAddressChangeGroupEvent(SiliconDataAddressNotify, &mSiliconDataEvent);
    return EFI_SUCCESS;
  }
  // A failed lookup may leave anything in its output, and the accessor tests this pointer for
  // NULL.
  mSiliconData = nullptr;

  UINT8 *Region1 = FindRegionData(&gSiliconRegion1HobGuid, SILICON_REGION1_SIZE);
  UINT8 *Region2 = FindRegionData(&gSiliconRegion2HobGuid, SILICON_REGION2_SIZE);
  UINT8 *Region3 = FindRegionData(&gSiliconRegion3HobGuid, SILICON_REGION3_SIZE);
  if (Region1 == nullptr || Region2 == nullptr || Region3 == nullptr) {
    if (Region1 == nullptr) {
      DEBUG_REPORT("no silicon region 1 HOB, or one too short");
    }
    if (Region2 == nullptr) {
      DEBUG_REPORT("no silicon region 2 HOB, or one too short");
    }
    if (Region3 == nullptr) {
      DEBUG_REPORT("no silicon region 3 HOB, or one too short");
    }
    DEBUG_REPORT("no silicon data buffer: the die queries answer 255");
    return EFI_NOT_FOUND;
  }

  // With AllocateMaxAddress this is the upper limit on input and the allocated address on output.
  EFI_PHYSICAL_ADDRESS Address = BELOW_4GB_LIMIT;
  EFI_STATUS Status = mBootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode,
                                                   SILICON_DATA_PAGES, &Address);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT("the silicon data buffer could not be allocated: the die queries answer 255");
    return Status;
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)Address;
  MemoryCopy(Buffer + SILICON_REGION1_OFFSET, Region1, SILICON_REGION1_SIZE);
  MemoryCopy(Buffer + SILICON_REGION2_OFFSET, Region2, SILICON_REGION2_SIZE);
  MemoryCopy(Buffer + SILICON_REGION3_OFFSET, Region3, SILICON_REGION3_SIZE);

  // A NULL handle makes the installation create a new one.
  EFI_HANDLE Handle = nullptr;
  Status = mBootServices->InstallProtocolInterface(&Handle, &gSiliconDataProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, Buffer);
  if (EFI_ERROR(Status)) {
    // mSiliconData is still NULL here, so nothing refers to the freed pages.
    mBootServices->FreePages(Address, SILICON_DATA_PAGES);
    DEBUG_REPORT("SILICON_DATA_PROTOCOL could not be installed: the die queries answer 255");
    return Status;
  }
  // The lookup finds the instance just installed; should it fail, the buffer is still ours.
  if (EFI_ERROR(mBootServices->LocateProtocol(&gSiliconDataProtocolGuid, nullptr,
                                              (VOID **)&mSiliconData))) {
    mSiliconData = (SILICON_DATA_PROTOCOL *)Buffer;
  }
  CreateAddressChangeGroupEvent(SiliconDataAddressNotify, &mSiliconDataEvent);
  return EFI_SUCCESS;
}

VOID EFIAPI SiliconDataAddressNotify(EFI_EVENT Event, VOID *Context) {
  // Converts the base in place; region addresses are computed from it on each accessor call, but a
  // region pointer saved earlier would keep its physical address.
  ConvertModulePointer((VOID **)&mSiliconData);
}

} // extern "C"
