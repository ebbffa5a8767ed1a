// The firmware model's internals, shared by its service files (host/model/*.cpp) and by
// nothing else: the EFIAPI thunks the firmware tables point to, and the state only they
// touch. Tests and tools use host/FirmwareModel.h alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../FirmwareModel.h"

namespace host {

struct FirmwareModel::Registration {
  EFI_GUID Protocol;
  EFI_EVENT Event;
  std::vector<void *> Pending;
};

struct FirmwareModel::Variable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

// What the services keep that no test looks at.
struct FirmwareModel::ServiceState {
  std::vector<std::unique_ptr<Registration>> Registrations;
  std::vector<std::unique_ptr<ModelEvent>> EventList;
  std::vector<ModelEvent *> PendingNotifies;
  std::vector<Variable> Variables;
  std::vector<std::unique_ptr<SmmNotification>> SmmNotifies;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_CONFIGURATION_TABLE *ConfigTableMemory = nullptr; // what the system table points at
  bool SmmInSmmAnswer = true;
  EFI_STATUS SmmGetSmstStatus = EFI_SUCCESS;
  std::vector<std::unique_ptr<std::u16string>> PcdStrings; // storage for SetPcdString
  bool InSetVirtualAddressMap = false;
  uint64_t Generation = 0; // loads of the driver so far
};

// mprotect, or the end of the run: a protection that did not take would leave a guard
// page or an unmapped view readable, and the faults the tests rely on would not come.
void ProtectOrAbort(void *Address, size_t Length, int Protection, const char *What);

// Bytes of whole pages that hold Size bytes.
inline size_t RoundPages(uint64_t Size) {
  return (size_t)((Size + 0xFFF) & ~0xFFFULL);
}

inline bool IsRuntimeType(EFI_MEMORY_TYPE Type) {
  return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
}

// The services behind the model's tables, grouped by the file that defines them. Each
// reaches the active model as M; a friend of FirmwareModel, so they share its state.
struct ServiceThunks {
  // Memory.cpp
  static EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                           UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  static EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI BsFreePool(VOID *Buffer);

  // Event.cpp
  static ModelEvent *ToEvent(EFI_EVENT Event); // null when unknown or closed
  static EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl);
  static VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl);
  static EFI_STATUS CreateModelEvent(const char *Service, UINT32 Type, EFI_TPL NotifyTpl,
                                     EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                     const EFI_GUID *Group, EFI_EVENT *Event);
  static EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                         VOID *Context, EFI_EVENT *Event);
  static EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                           const VOID *Context, const EFI_GUID *Group,
                                           EFI_EVENT *Event);
  static EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event);

  // Protocol.cpp
  static void NotifyInstall(const EFI_GUID *Protocol, void *Interface);
  static EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                      EFI_INTERFACE_TYPE InterfaceType,
                                                      VOID *Interface);
  static EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                        VOID *OldInterface, VOID *NewInterface);
  static EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                        VOID *Interface);
  static EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                            VOID **Interface);
  static EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                    VOID **Registration);
  static EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                            VOID **Interface);
  static EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                          const EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  static EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                const EFI_GUID *Protocol, VOID *SearchKey,
                                                UINTN *NoHandles, EFI_HANDLE **Buffer);

  // BootServices.cpp
  static EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  static EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
  static VOID EFIAPI BsCopyMem(VOID *Destination, const VOID *Source, UINTN Length);
  static VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value);
  static EFI_STATUS EFIAPI ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           const CHAR16 *String);

  // RuntimeServices.cpp
  static EFI_STATUS EFIAPI RtConvertPointer(UINTN DebugDisposition, VOID **Address);
  static FirmwareModel::Variable *FindVariable(const CHAR16 *Name, const EFI_GUID *Guid);
  static EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, const VOID *Data);
  static EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                  UINT32 DescriptorVersion,
                                                  EFI_MEMORY_DESCRIPTOR *VirtualMap);

  // DxeServices.cpp
  static EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
  static EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      UINT64 Length, UINT64 Attributes);

  // Pcd.cpp
  static UINT64 EFIAPI PcdGet64(UINTN Token);
  static VOID *EFIAPI PcdGetPtr(UINTN Token);
  static EFI_STATUS EFIAPI PcdSet64(UINTN Token, UINT64 Value);

  // Smm.cpp
  static EFI_STATUS EFIAPI SmmInSmm(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI SmmGetSmstLocation(EFI_SMM_BASE2_PROTOCOL *This,
                                              EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol,
                                                     EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration);
};

// The active model, as every thunk reaches it.
#define M FirmwareModel::Active()

} // namespace host
