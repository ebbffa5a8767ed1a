// RUNTIME_POOL: a 614,400-byte block of runtime data with a 1163-slot index.
#pragma once

#include "PlatformRuntimeDxe.h"

extern "C" {

#define RUNTIME_POOL_SIZE       614400
#define RUNTIME_POOL_SLOT_COUNT 1163

typedef struct {
  UINT64 SlotAddress;
  UINT32 SlotLength;
  UINT32 Unwritten;
} RUNTIME_POOL_SLOT;

typedef struct {
  UINT64 SlotCount;
  UINT64 SlotsUsed;
  UINT64 DataStart;
  RUNTIME_POOL_SLOT Slots[RUNTIME_POOL_SLOT_COUNT];
} RUNTIME_POOL;

static_assert(sizeof(RUNTIME_POOL_SLOT) == 16, "slot is 16 bytes");
static_assert(offsetof(RUNTIME_POOL, DataStart) == 16, "DataStart");
static_assert(offsetof(RUNTIME_POOL, Slots) == 24, "index follows the header");
static_assert(sizeof(RUNTIME_POOL) == 18632, "data area begins at 18,632");

extern RUNTIME_POOL *mRuntimePool;
extern EFI_EVENT mRuntimePoolEvent;

VOID InitializeRuntimePool(VOID);
VOID EFIAPI RuntimePoolAddressNotify(EFI_EVENT Event, VOID *Context);

} // extern "C"
