// Runtime services: SetVirtualAddressMap and ConvertPointer, and the variable store.
#include <algorithm>
#include <cstring>

#include "ModelInternal.h"

namespace host {

// Translates *Address through the map given to SetVirtualAddressMap. *Address is written only when
// a descriptor matches; on the other paths the caller's pointer keeps its value.
EFI_STATUS EFIAPI ServiceThunks::RtConvertPointer(UINTN DebugDisposition, VOID **Address) {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Before = Address ? (uint64_t)*Address : 0;
  M.NoteJunk("ConvertPointer", Before);
  uint64_t After = Before;
  if (!M.State->InSetVirtualAddressMap) {
    // Only the notifications inside SetVirtualAddressMap may convert.
    Status = EFI_UNSUPPORTED;
  } else if (Address == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Address == nullptr) {
    // A null pointer has nothing to translate. It is accepted and stays null when the caller marks
    // it optional, and is refused otherwise.
    Status = (DebugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else {
    Status = EFI_NOT_FOUND;
    for (const auto &D : M.VirtualMap) {
      // Only runtime descriptors count, and the end of a range is exclusive. With PhysicalStart
      // 0x1000, two pages and VirtualStart 0x9000, 0x1800 becomes 0x9800, while 0x3000 is already
      // outside. The first match ends the search.
      if ((D.Attribute & EFI_MEMORY_RUNTIME) != 0 && Before >= D.PhysicalStart &&
          Before < D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE) {
        After = Before - D.PhysicalStart + D.VirtualStart;
        *Address = (VOID *)After;
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  // Refused conversions are logged as well; for them After equals Before.
  M.Conversions.push_back({(uint64_t)Address, Before, After, Status, DebugDisposition});
  M.Record("ConvertPointer", (uint64_t)Address, Before, After, Status);
  return Status;
}

// Name and GUID must both match. The result points into the Variables vector, so it must not be
// kept across SetVariable or RemoveVariable, which move or erase entries. Both arguments must be
// non-null, which RtGetVariable checks first.
FirmwareModel::Variable *ServiceThunks::FindVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (auto &V : M.State->Variables) {
    if (V.Name == std::u16string(Name) && SameGuid(V.Guid, *Guid)) {
      return &V;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI ServiceThunks::RtGetVariable(const CHAR16 *VariableName,
                                               const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                               UINTN *DataSize, VOID *Data) {
  M.NoteJunk("GetVariable", (uint64_t)Data);
  // Saved now because the too-small path overwrites *DataSize with the size needed. With a 4-byte
  // buffer and a 16-byte variable, *DataSize becomes 16 but the Scribble of Data must still cover
  // just the caller's 4 bytes.
  const UINTN GivenSize = DataSize != nullptr ? *DataSize : 0;
  EFI_STATUS Status = M.Fail("GetVariable");
  if (Status == EFI_SUCCESS) {
    if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      FirmwareModel::Variable *V = FindVariable(VariableName, VendorGuid);
      if (V == nullptr) {
        Status = EFI_NOT_FOUND;
      } else if (*DataSize < V->Data.size()) {
        *DataSize = V->Data.size();
        // The size is tested before Data, so a caller may pass size 0 and a null Data to learn the
        // size of a non-empty variable, instead of getting EFI_INVALID_PARAMETER.
        Status = EFI_BUFFER_TOO_SMALL;
      } else if (Data == nullptr) {
        Status = EFI_INVALID_PARAMETER;
      } else {
        std::memcpy(Data, V->Data.data(), V->Data.size());
        *DataSize = V->Data.size();
        if (Attributes != nullptr) {
          *Attributes = V->Attributes;
        }
      }
    }
  }
  if (Status != EFI_SUCCESS) {
    // Only the size needed is defined when the buffer was too small.
    if (Status != EFI_BUFFER_TOO_SMALL) {
      M.Scribble(DataSize, sizeof(*DataSize));
      M.Scribble(Attributes, sizeof(*Attributes));
    }
    M.Scribble(Data, GivenSize);
  }
  // The hook runs after the outputs are settled and before the record, so a change it makes to
  // *DataSize shows in the record.
  if (M.GetVariableHook) {
    M.GetVariableHook(Status, GivenSize, DataSize, Data);
  }
  M.Record("GetVariable", DataSize ? *DataSize : 0, (uint64_t)Data, 0, Status);
  return Status;
}

// The bytes are copied into a vector, so the store does not depend on the caller's buffer
// afterwards.
EFI_STATUS EFIAPI ServiceThunks::RtSetVariable(const CHAR16 *VariableName,
                                               const EFI_GUID *VendorGuid, UINT32 Attributes,
                                               UINTN DataSize, const VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  M.SetVariable(VariableName, *VendorGuid, std::vector<uint8_t>(Bytes, Bytes + DataSize),
                Attributes);
  return EFI_SUCCESS;
}

// Succeeds once, and only after boot services have ended: VirtualMode, set at the end, refuses a
// second call.
EFI_STATUS EFIAPI ServiceThunks::RtSetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  (void)DescriptorVersion;
  if (M.VirtualMode || !M.BootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  M.VirtualMap.clear();
  // Steps by the caller's DescriptorSize, which may be larger than the structure. A 144-byte map
  // of 48-byte descriptors is read at offsets 0, 48 and 96; a partial descriptor at the end is
  // ignored.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MemoryMapSize; Offset += DescriptorSize) {
    M.VirtualMap.push_back(
        *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>((uint8_t *)VirtualMap + Offset));
  }
  // The map must be complete by now, as the notifications convert their pointers through it. The
  // flag is up only around the signal, so ConvertPointer is refused before and after. VirtualMode
  // is set last, so it is still false while they run.
  M.State->InSetVirtualAddressMap = true;
  M.SignalGroup(gVirtualAddressChangeGroupGuid, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  M.State->InSetVirtualAddressMap = false;
  M.VirtualMode = true;
  return EFI_SUCCESS;
}

// The system table is pointed at a copy, while Rt stays as it is. A later change to Rt does not
// reach the copy, so changes to the services must be made through the returned table.
EFI_RUNTIME_SERVICES *FirmwareModel::MoveRuntimeServicesToRuntimeMemory() {
  auto *Table = static_cast<EFI_RUNTIME_SERVICES *>(Allocate(EfiRuntimeServicesData, sizeof(Rt)));
  std::memcpy(Table, &Rt, sizeof(Rt));
  St.RuntimeServices = Table;
  return Table;
}

// Removing first keeps one entry for each name and GUID. Data and attributes are both replaced,
// not merged, and the entry moves to the end of the store.
void FirmwareModel::SetVariable(const std::u16string &Name, const EFI_GUID &Guid,
                                const std::vector<uint8_t> &Data, uint32_t Attributes) {
  RemoveVariable(Name, Guid);
  State->Variables.push_back({Name, Guid, Attributes, Data});
}

// Does nothing when the variable does not exist, which SetVariable relies on for a first write.
void FirmwareModel::RemoveVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  State->Variables.erase(
      std::remove_if(State->Variables.begin(), State->Variables.end(),
                     [&](auto &V) { return V.Name == Name && SameGuid(V.Guid, Guid); }),
      State->Variables.end());
}

} // namespace host
