// Publication or adoption of the silicon data buffer (its accessor is inline in the header).
#include "SiliconData.h"

extern "C" {

SILICON_DATA_PROTOCOL *mSiliconData;
EFI_EVENT mSiliconDataEvent;

static VOID MarkBufferRuntime(VOID) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  MemoryZero(&Descriptor, sizeof(Descriptor));
  if (EFI_ERROR(mDxeServices->GetMemorySpaceDescriptor((EFI_PHYSICAL_ADDRESS)(UINTN)mSiliconData,
                                                       &Descriptor))) {
    return;
  }
  if ((Descriptor.Attributes & EFI_MEMORY_RUNTIME) != 0) {
    return;
  }
  mDxeServices->SetMemorySpaceAttributes((EFI_PHYSICAL_ADDRESS)(UINTN)mSiliconData,
                                         SILICON_DATA_PAGES * EFI_PAGE_SIZE,
                                         Descriptor.Attributes | EFI_MEMORY_RUNTIME);
}

EFI_STATUS PublishSiliconData(VOID) {
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gSiliconDataProtocolGuid, nullptr,
                                               (VOID **)&mSiliconData))) {
    if (mDxeServices != nullptr) {
      MarkBufferRuntime();
    }
    // The engine reads an adopted buffer after the switch to virtual addresses as well.
    CreateAddressChangeGroupEvent(SiliconDataAddressNotify, &mSiliconDataEvent);
    return EFI_SUCCESS;
  }
  mSiliconData = nullptr;

  UINT8 *Hob1 = (UINT8 *)FindFirstGuidHob(&gSiliconRegion1HobGuid);
  UINT8 *Hob2 = (UINT8 *)FindFirstGuidHob(&gSiliconRegion2HobGuid);
  UINT8 *Hob3 = (UINT8 *)FindFirstGuidHob(&gSiliconRegion3HobGuid);
  if (Hob1 == nullptr || Hob2 == nullptr || Hob3 == nullptr) {
    return EFI_NOT_FOUND;
  }

  EFI_PHYSICAL_ADDRESS Address = BELOW_4GB_LIMIT;
  EFI_STATUS Status = mBootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode,
                                                   SILICON_DATA_PAGES, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)Address;
  MemoryCopy(Buffer + SILICON_REGION1_OFFSET, Hob1 + sizeof(EFI_HOB_GUID_TYPE),
             SILICON_REGION1_SIZE);
  MemoryCopy(Buffer + SILICON_REGION2_OFFSET, Hob2 + sizeof(EFI_HOB_GUID_TYPE),
             SILICON_REGION2_SIZE);
  MemoryCopy(Buffer + SILICON_REGION3_OFFSET, Hob3 + sizeof(EFI_HOB_GUID_TYPE),
             SILICON_REGION3_SIZE);

  EFI_HANDLE Handle = nullptr;
  Status = mBootServices->InstallProtocolInterface(&Handle, &gSiliconDataProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, Buffer);
  if (EFI_ERROR(Status)) {
    mBootServices->FreePages(Address, SILICON_DATA_PAGES);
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
  (VOID) Event;
  (VOID) Context;
  mRuntimeServices->ConvertPointer(0, (VOID **)&mSiliconData);
}

} // extern "C"
