// The remaining boot services: configuration tables, ExitBootServices, CopyMem and SetMem.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ModelInternal.h"

namespace host {

// Keeps the system table's configuration array in step with the model's own list, ends boot
// services and carries out the logged memory copies and fills. The table services change
// State->ConfigTables and then call PublishConfigTables, which rebuilds the array that the driver
// sees. ExitBootServices runs the notifications first and then sets BootServicesEnded, the flag
// that makes later boot-service use count as late.
EFI_STATUS EFIAPI ServiceThunks::BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Table == nullptr) {
    M.RemoveConfigurationTable(*Guid);
  } else {
    M.InstallConfigurationTable(*Guid, Table);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceThunks::BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  (void)ImageHandle;
  (void)MapKey;
  // The map key is not compared with anything. Passing false leaves boot-services memory mapped,
  // while a direct call with true makes it fault on access.
  return M.ExitBootServices(false);
}

// The console is a boot-time interface: text written once boot services have ended is
// noted as a late call, and kept apart from what was written before.
EFI_STATUS EFIAPI ServiceThunks::ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 const CHAR16 *String) {
  (void)This;
  if (M.BootServicesEnded) {
    M.LateBootServiceCalls.push_back("OutputString");
    return EFI_UNSUPPORTED;
  }
  // String must be non-null and end in a zero character, since its length is found by scanning.
  M.ConsoleOutput += std::u16string(reinterpret_cast<const char16_t *>(String));
  return EFI_SUCCESS;
}

VOID EFIAPI ServiceThunks::BsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // CopyMem returns no status, so the injected result is dropped; the call still matters because
  // Fail notes use after boot services have ended.
  M.Fail("CopyMem");
  M.Record("CopyMem", (uint64_t)Destination, (uint64_t)Source, Length);
  // memmove keeps overlapping ranges correct.
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI ServiceThunks::BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  M.Fail("SetMem");
  M.Record("SetMem", (uint64_t)Buffer, Size, Value);
  std::memset(Buffer, Value, Size);
}

void FirmwareModel::PublishConfigTables() {
  // The old array is freed on each change, so a pointer saved from St.ConfigurationTable goes
  // stale and must be read again.
  std::free(State->ConfigTableMemory);
  // The extra zeroed entry keeps the array non-empty even with no tables, and NumberOfTableEntries
  // does not count it.
  State->ConfigTableMemory = static_cast<EFI_CONFIGURATION_TABLE *>(
      std::calloc(State->ConfigTables.size() + 1, sizeof(EFI_CONFIGURATION_TABLE)));
  std::copy(State->ConfigTables.begin(), State->ConfigTables.end(), State->ConfigTableMemory);
  St.NumberOfTableEntries = State->ConfigTables.size();
  St.ConfigurationTable = State->ConfigTableMemory;
}

// A known GUID has its pointer replaced in place, which keeps its position in the table. A new one
// goes to the end.
void FirmwareModel::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  for (auto &T : State->ConfigTables) {
    if (SameGuid(T.VendorGuid, Guid)) {
      T.VendorTable = Table;
      PublishConfigTables();
      return;
    }
  }
  AppendConfigurationTable(Guid, Table);
}

// Makes no duplicate check, so a test can build a table with the same GUID twice.
// InstallConfigurationTable would then update the first of them, and RemoveConfigurationTable
// would drop both.
void FirmwareModel::AppendConfigurationTable(const EFI_GUID &Guid, void *Table) {
  State->ConfigTables.push_back({Guid, Table});
  PublishConfigTables();
}

void FirmwareModel::RemoveConfigurationTable(const EFI_GUID &Guid) {
  State->ConfigTables.erase(std::remove_if(State->ConfigTables.begin(), State->ConfigTables.end(),
                                           [&](auto &T) { return SameGuid(T.VendorGuid, Guid); }),
                            State->ConfigTables.end());
  PublishConfigTables();
}

static constexpr EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

EFI_STATUS FirmwareModel::ExitBootServices(bool UnmapBootServicesMemory) {
  if (BootServicesEnded) {
    return EFI_INVALID_PARAMETER;
  }
  // The flag is still false here, so boot services called from the notifications are not noted as
  // late.
  SignalGroup(kExitBootServicesGroup, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  BootServicesEnded = true;
  // As firmware does once the notifications have run: no console from here on.
  St.ConOut = nullptr;
  if (UnmapBootServicesMemory) {
    for (auto &[Address, A] : Allocations) {
      // Runtime memory is left out because the driver may go on using it. The protected ranges
      // stay listed in Allocations.
      if (A.Type == EfiBootServicesData || A.Type == EfiBootServicesCode ||
          A.Type == EfiLoaderData || A.Type == EfiLoaderCode) {
        ProtectOrAbort(A.MapBase, A.MapLength, PROT_NONE, "boot-services memory");
      }
    }
  }
  return EFI_SUCCESS;
}

} // namespace host
