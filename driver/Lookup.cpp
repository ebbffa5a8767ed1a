// Lookups in the configuration tables and the HOB list, the PCD protocol accessor and
// the zeroed pool allocation. They work while boot services exist.
#include "PlatformRuntimeDxe.h"

extern "C" {

VOID *mHobList;
PCD_PROTOCOL *mPcdProtocol;

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  UINT64 A[2];
  UINT64 B[2];
  MemoryCopy(A, Guid1, sizeof(A));
  MemoryCopy(B, Guid2, sizeof(B));
  return A[0] == B[0] && A[1] == B[1];
}

[[nodiscard]] EFI_STATUS FindConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &mSystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, TableGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *LocateHobList(VOID) {
  if (mHobList == nullptr) {
    // Absorbed: a failed lookup leaves NULL, so the next call searches again.
    (VOID) FindConfigurationTable(&gHobListGuid, &mHobList);
  }
  return mHobList;
}

VOID *FindGuidHobInList(VOID *HobList, const EFI_GUID *Guid) {
  UINT8 *Hob = (UINT8 *)HobList;
  if (Hob == nullptr) {
    return nullptr;
  }
  // Headers are read through a copy: a length that is not a multiple of 8 leaves the next
  // header unaligned.
  EFI_HOB_GENERIC_HEADER Header;
  MemoryCopy(&Header, Hob, sizeof(Header));
  // A list that starts with the handoff information HOB ends where that HOB says; nothing
  // at or past that address is read, whatever a length claims. An end before the end of
  // the handoff HOB itself cannot be right (a list copied elsewhere may still name the
  // old list's end): such a list is walked to its end-of-list HOB alone.
  UINTN End = ~(UINTN)0;
  if (Header.HobType == EFI_HOB_TYPE_HANDOFF &&
      Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    UINTN Named;
    MemoryCopy(&Named, Hob + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), sizeof(Named));
    if (Named >= (UINTN)Hob + Header.HobLength) {
      End = Named;
    }
  }
  for (;;) {
    UINTN Left = (UINTN)Hob < End ? End - (UINTN)Hob : 0;
    if (Left < sizeof(Header)) {
      return nullptr;
    }
    MemoryCopy(&Header, Hob, sizeof(Header));
    // A length shorter than the header would never advance, one longer than what is left
    // runs past the list: either ends the walk.
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Header.HobLength > Left) {
      return nullptr;
    }
    // A GUID HOB too short to hold its name has none.
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid((const EFI_GUID *)(Hob + sizeof(EFI_HOB_GENERIC_HEADER)), Guid)) {
      return Hob;
    }
    Hob += Header.HobLength;
  }
}

VOID *FindFirstGuidHob(const EFI_GUID *Guid) {
  return FindGuidHobInList(LocateHobList(), Guid);
}

UINTN GuidHobDataSize(const VOID *GuidHob) {
  EFI_HOB_GENERIC_HEADER Header;
  MemoryCopy(&Header, GuidHob, sizeof(Header));
  return (UINTN)Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
}

PCD_PROTOCOL *GetPcdProtocol(VOID) {
  // A failed lookup may leave anything in its output: NULL then, so the next call searches
  // again.
  if (mPcdProtocol == nullptr && EFI_ERROR(mBootServices->LocateProtocol(&gPcdProtocolGuid, nullptr,
                                                                         (VOID **)&mPcdProtocol))) {
    mPcdProtocol = nullptr;
  }
  return mPcdProtocol;
}

VOID *AllocateZeroedPool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  if (Size != 0) {
    MemoryZero(Buffer, Size);
  }
  return Buffer;
}

} // extern "C"
