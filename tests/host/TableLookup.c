// FindPlatformRuntimeTables as a module's C99 unit compiles it, with the header's own
// firmware layouts, for TableLookupTest.cpp.
#include "../../include/PlatformRuntimeImage.h"

EFI_STATUS HostFindPlatformRuntimeTables(VOID *BootServices, PLATFORM_RUNTIME_TABLES *Tables) {
  return FindPlatformRuntimeTables((PLATFORM_RUNTIME_BOOT_SERVICES *)BootServices, Tables);
}
