// Processor identification: type code and stepping from CPUID, revision code from the
// stepping directory, and the per-socket die facts of the silicon data.
#pragma once

#include "RegisterAccess.h"
#include "../silicon_data/SiliconData.h"
#include "../include/PlatformHobs.h"

extern "C" {

#define CPU_REVISION_ANY      0x1FF
#define CATEGORY_ANY          0xFF
#define CPU_TYPE_CODE_COUNT   13
#define SOCKET_VALUE_NONE     255
#define MSR_IA32_PLATFORM_ID  0x17
#define MSR_DIE_CONFIGURATION 0x128

#pragma pack(push, 1)
typedef struct {
  UINT8 Stepping;
  UINT32 Category;
  UINT8 Variant;
  UINT16 RevisionCode;
} STEPPING_ENTRY;

typedef struct {
  UINT8 TypeCode;
  const STEPPING_ENTRY *Entries;
  UINT8 EntryCount;
} STEPPING_TABLE;
#pragma pack(pop)

static_assert(sizeof(STEPPING_ENTRY) == 8, "STEPPING_ENTRY is 8 bytes");
static_assert(sizeof(STEPPING_TABLE) == 10, "STEPPING_TABLE is 10 bytes");

typedef struct {
  UINT16 RevisionCode;
  UINT8 Index;
} STEPPING_MATCH;

extern const STEPPING_TABLE mSteppingDirectory[CPU_TYPE_CODE_COUNT];

// TRUE when the processor has the type code and the revision code; CPU_REVISION_ANY
// takes any revision, a code ending in 0xF any minor revision of its major one.
BOOLEAN IsCpuTypeAndRevision(UINT8 TypeCode, UINT16 RevisionCode);

// The identification record, created and filled on first use; NULL without one.
CPU_ID_RECORD *GetCpuIdRecord(VOID);
// Fills the record in use from CPUID(1): EFI_SUCCESS, EFI_DEVICE_ERROR for a signature
// the engine does not know (the record is left as it was), EFI_NOT_FOUND without a record.
[[nodiscard]] EFI_STATUS InitializeCpuIdRecord(VOID);
// Looks the record's revision code up in the stepping directory.
VOID DetermineRevisionCode(CPU_ID_RECORD *Record);
// The first entry of the type's table for the stepping and variant (and the die category
// where the entry names one); RevisionCode 0 when none matches.
STEPPING_MATCH *FindSteppingEntry(STEPPING_MATCH *Match, UINT8 TypeCode, UINT8 Stepping,
                                  UINT8 Variant);
// The primary socket's die category: from the silicon data, else from the die register
// itself; 255 without the address map.
UINT32 ProbeDieCategory(UINT8 TypeCode);

// Keeps the identification record in the engine's state (mEngine) when boot services end.
VOID KeepCpuIdRecordForRuntime(VOID);

// ---- Inline answers -------------------------------------------------------------------
// The box handlers ask these on every translation; answered inline, the common case
// costs no call.

// CpuIdRecord of the CPU_INFO_HOB; the HOB's alignment is not the engine's to assume.
inline CPU_ID_RECORD *ReadCpuInfoHobRecord(VOID) {
  CPU_ID_RECORD *Record;
  __builtin_memcpy(&Record, (UINT8 *)mCpuInfoHob + CPU_INFO_HOB_RECORD_OFFSET, sizeof(Record));
  return Record;
}

inline BOOLEAN IsCpuIdRecordValid(const CPU_ID_RECORD *Record) {
  return Record != nullptr && Record->Signature == CPU_ID_RECORD_SIGNATURE;
}

// The record the engine identifies the processor in: the HOB's while boot services
// exist, the engine's own copy afterwards; NULL when there is none. It may not be valid
// yet. The one place that decides which record is used.
inline CPU_ID_RECORD *CpuIdRecordInPlace(VOID) {
  if (mEngine.BootServicesEnded) {
    return mEngine.CpuIdRecordKept ? &mEngine.CpuIdRecord : nullptr;
  }
  return mCpuInfoHob == nullptr ? nullptr : ReadCpuInfoHobRecord();
}

// What GetCpuIdRecord answers. A valid record in place is taken without the call;
// anything else is left to GetCpuIdRecord, which may create or fill a record.
inline CPU_ID_RECORD *CurrentCpuIdRecord(VOID) {
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  return IsCpuIdRecordValid(Record) ? Record : GetCpuIdRecord();
}

// The die record of a socket at the start of Region2.
inline const UINT8 *SocketDieRecord(const UINT8 *Region2, UINT8 Socket) {
  return Region2 + (UINTN)Socket * SOCKET_DIE_RECORD_SIZE;
}

// The socket's DieCategory when DieCategoryValid is 1, else 255.
inline UINT8 GetSocketDieCategory(UINT8 Socket) {
  const UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr || Socket >= MAX_SOCKETS) {
    return SOCKET_VALUE_NONE;
  }
  const UINT8 *Record = SocketDieRecord(Region2, Socket);
  return Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] == 1 ? Record[SOCKET_DIE_CATEGORY_OFFSET]
                                                       : SOCKET_VALUE_NONE;
}

// The socket's DieSubcategory when SocketPresentMask has its bit, else 255.
inline UINT8 GetSocketDieSubcategory(UINT8 Socket) {
  const UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr || Socket >= MAX_SOCKETS) {
    return SOCKET_VALUE_NONE;
  }
  UINT32 PresentMask;
  __builtin_memcpy(&PresentMask, Region2 + SOCKET_PRESENT_MASK_OFFSET, sizeof(PresentMask));
  if (((PresentMask >> Socket) & 1) == 0) {
    return SOCKET_VALUE_NONE;
  }
  return SocketDieRecord(Region2, Socket)[SOCKET_DIE_SUBCATEGORY_OFFSET];
}

// The physical instance number of logical instance Index, 255 from Index 12 up.
inline UINT8 GetSocketInstanceId(UINT8 Socket, UINT8 Index) {
  const UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr || Socket >= MAX_SOCKETS || Index >= SOCKET_DIE_INSTANCE_COUNT) {
    return SOCKET_VALUE_NONE;
  }
  return SocketDieRecord(
      Region2,
      Socket)[SOCKET_DIE_INSTANCE_ID_OFFSET + (UINTN)Index * SOCKET_DIE_INSTANCE_ID_STRIDE];
}

} // extern "C"
