// The runtime pool: its creation and conversion. The layout is the public header's.
#pragma once

#include "PlatformRuntimeDxe.h"
#include "../include/RuntimePoolLayout.h"

extern "C" {

extern RUNTIME_POOL *mRuntimePool;
extern EFI_EVENT mRuntimePoolEvent;

// Allocates and lays out the pool and creates its conversion event; neither exists when
// the allocation fails.
VOID InitializeRuntimePool(VOID);
// Gives the pool back: only the tear-down of a failed load does, once the pool's event
// is closed.
VOID FreeRuntimePool(VOID);
VOID EFIAPI RuntimePoolAddressNotify(EFI_EVENT Event, VOID *Context);

} // extern "C"
