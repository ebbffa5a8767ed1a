// The runtime pool: one block of runtime data in its initial layout, converted with the
// rest of the runtime pointers.
#include "RuntimePool.h"
#include "DebugReport.h"

extern "C" {

RUNTIME_POOL *mRuntimePool;
EFI_EVENT mRuntimePoolEvent;

VOID InitializeRuntimePool(VOID) {
  VOID *Block = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiRuntimeServicesData, RUNTIME_POOL_SIZE, &Block)) ||
      Block == nullptr) {
    DEBUG_REPORT("the runtime pool could not be allocated: there is none, nor its conversion");
    return;
  }
  mRuntimePool = (RUNTIME_POOL *)Block;
  MemoryFill(mRuntimePool, RUNTIME_POOL_SIZE, 0xFF);
  mRuntimePool->SlotCount = RUNTIME_POOL_SLOT_COUNT;
  mRuntimePool->SlotsUsed = 0;
  for (UINT64 Slot = 0; Slot < mRuntimePool->SlotCount; Slot++) {
    mRuntimePool->Slots[Slot].SlotLength = 0;
    mRuntimePool->Slots[Slot].SlotAddress = 0;
  }
  // The data area follows the header and the index.
  mRuntimePool->DataStart = (UINT64)(UINTN)mRuntimePool +
                            PLATFORM_RUNTIME_OFFSET_OF(RUNTIME_POOL, Slots) +
                            mRuntimePool->SlotCount * sizeof(RUNTIME_POOL_SLOT);
  CreateAddressChangeGroupEvent(RuntimePoolAddressNotify, &mRuntimePoolEvent);
}

VOID FreeRuntimePool(VOID) {
  if (mRuntimePool != nullptr) {
    mBootServices->FreePool(mRuntimePool);
    mRuntimePool = nullptr;
  }
}

VOID EFIAPI RuntimePoolAddressNotify(EFI_EVENT Event, VOID *Context) {
  // The field inside the block first, reached through the still physical pointer.
  ConvertModulePointer((VOID **)&mRuntimePool->DataStart);
  ConvertModulePointer((VOID **)&mRuntimePool);
}

} // extern "C"
