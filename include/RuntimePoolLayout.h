// RUNTIME_POOL: the layout of the 614,400-byte block of runtime data the driver sets aside
// at start-up: a header, an index of 1163 slots and a data area up to the end of the block.
// At creation every slot is zero (its last four bytes 0xFF), the data area all 0xFF, and
// DataStart the block's address + 18,632; DataStart is converted with the block at the
// switch to virtual addresses.
#ifndef PLATFORM_RUNTIME_RUNTIME_POOL_LAYOUT_H_
#define PLATFORM_RUNTIME_RUNTIME_POOL_LAYOUT_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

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

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(RUNTIME_POOL_SLOT) == 16, "slot is 16 bytes");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(RUNTIME_POOL_SLOT, SlotLength) == 8,
                               "SlotLength");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(RUNTIME_POOL, SlotsUsed) == 8,
                               "SlotsUsed");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(RUNTIME_POOL, DataStart) == 16,
                               "DataStart");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(RUNTIME_POOL, Slots) == 24,
                               "index follows the header");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(RUNTIME_POOL) == 18632, "data area begins at 18,632");
PLATFORM_RUNTIME_STATIC_ASSERT(RUNTIME_POOL_SIZE == 150 * 4096, "150 pages");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_RUNTIME_POOL_LAYOUT_H_
