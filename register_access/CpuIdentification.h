// Processor identification: type code and stepping from CPUID, revision code from the
// stepping directory, and the per-socket die facts of the silicon data.
#pragma once

#include "AddressMap.h"

extern "C" {

#define CPU_ID_RECORD_SIGNATURE    0xFA9A3825U
#define CPU_ID_RECORD_SIZE         31
#define CPU_REVISION_ANY           0x1FF
#define CATEGORY_ANY               0xFF
#define CPU_INFO_HOB_RECORD_OFFSET 80
#define CPU_TYPE_CODE_COUNT        13
#define SOCKET_VALUE_NONE          255
#define MSR_IA32_PLATFORM_ID       0x17
#define MSR_DIE_CONFIGURATION      0x128

#pragma pack(push, 1)
typedef struct {
  EFI_GUID Name;
  UINT16 Size;
  UINT16 Reserved18;
  UINT8 TypeCode;
  UINT16 RevisionCode;
  UINT8 SteppingIndex;
  UINT8 Stepping;
  UINT8 PlatformVariant;
  UINT8 Reserved26;
  UINT32 Signature;
} CPU_ID_RECORD;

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

static_assert(sizeof(CPU_ID_RECORD) == CPU_ID_RECORD_SIZE, "CPU_ID_RECORD is 31 bytes");
static_assert(offsetof(CPU_ID_RECORD, Size) == 16, "Size");
static_assert(offsetof(CPU_ID_RECORD, TypeCode) == 20, "TypeCode");
static_assert(offsetof(CPU_ID_RECORD, RevisionCode) == 21, "RevisionCode is unaligned");
static_assert(offsetof(CPU_ID_RECORD, SteppingIndex) == 23, "SteppingIndex");
static_assert(offsetof(CPU_ID_RECORD, Stepping) == 24, "Stepping");
static_assert(offsetof(CPU_ID_RECORD, PlatformVariant) == 25, "PlatformVariant");
static_assert(offsetof(CPU_ID_RECORD, Signature) == 27, "Signature");
static_assert(sizeof(STEPPING_ENTRY) == 8, "STEPPING_ENTRY is 8 bytes");
static_assert(sizeof(STEPPING_TABLE) == 10, "STEPPING_TABLE is 10 bytes");

typedef struct {
  UINT16 RevisionCode;
  UINT8 Index;
} STEPPING_MATCH;

// Per-socket die record at the start of Region2 of the silicon data.
#define SOCKET_DIE_RECORD_SIZE           922
#define SOCKET_DIE_INSTANCE_ID_OFFSET    317
#define SOCKET_DIE_INSTANCE_ID_STRIDE    44
#define SOCKET_DIE_INSTANCE_COUNT        12
#define SOCKET_DIE_CATEGORY_VALID_OFFSET 918
#define SOCKET_DIE_CATEGORY_OFFSET       919
#define SOCKET_DIE_SUBCATEGORY_OFFSET    920
#define SOCKET_PRESENT_MASK_OFFSET       4243

extern const STEPPING_TABLE mSteppingDirectory[CPU_TYPE_CODE_COUNT];

BOOLEAN IsCpuTypeAndRevision(UINT8 TypeCode, UINT16 RevisionCode);
UINT8 GetSocketDieCategory(UINT8 Socket);
UINT8 GetSocketDieSubcategory(UINT8 Socket);
UINT8 GetSocketInstanceId(UINT8 Socket, UINT8 Index);

CPU_ID_RECORD *GetCpuIdRecord(VOID);
EFI_STATUS InitializeCpuIdRecord(VOID);
VOID DetermineRevisionCode(CPU_ID_RECORD *Record);
STEPPING_MATCH *FindSteppingEntry(STEPPING_MATCH *Match, UINT8 TypeCode, UINT8 Stepping,
                                  UINT8 Variant);
UINT32 ProbeDieCategory(UINT8 TypeCode);

// The engine's own copy of the identification record, kept at ExitBootServices and
// answered from afterwards; mEngineCpuIdRecordKept is FALSE when there was no
// CPU_INFO_HOB to identify the processor for.
extern CPU_ID_RECORD mEngineCpuIdRecord;
extern BOOLEAN mEngineCpuIdRecordKept;
VOID KeepCpuIdRecordForRuntime(VOID);

} // extern "C"
