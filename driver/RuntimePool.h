// The runtime pool: its creation and conversion. The layout is the public header's.
#pragma once

#include "PlatformRuntimeDxe.h"
#include "../include/RuntimePoolLayout.h"

extern "C" {

extern RUNTIME_POOL *mRuntimePool;
extern EFI_EVENT mRuntimePoolEvent;

VOID InitializeRuntimePool(VOID);
VOID EFIAPI RuntimePoolAddressNotify(EFI_EVENT Event, VOID *Context);

} // extern "C"
