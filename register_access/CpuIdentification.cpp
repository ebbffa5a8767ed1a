// Processor identification for the box handlers: the type code and stepping from the
// CPUID(1) signature and the revision code from the stepping directory. The die facts
// each socket's record in Region2 of the silicon data carries are read by the inline
// queries of the header.
#include "CpuIdentification.h"
#include "RegisterAccess.h"
#include "../driver/DebugReport.h"
#include "../silicon_data/SiliconData.h"

extern "C" {

// ---- Stepping directory ---------------------------------------------------------------

#define ANY CATEGORY_ANY

// Each entry: stepping, die category, platform variant, revision code; in search order.
static const STEPPING_ENTRY mSteppingType0[] = {
    {0, ANY, 0, 0x10}, {1, ANY, 0, 0x12}, {2, 3, 0, 0x20},  {2, 10, 0, 0xC0},
    {3, ANY, 0, 0x21}, {4, 3, 0, 0x80},   {4, 10, 0, 0xD0}, {4, 0, 0, 0x150}};
static const STEPPING_ENTRY mSteppingType1[] = {
    {5, ANY, 0, 0x10}, {6, 3, 0, 0x20},  {6, 10, 0, 0xE0}, {6, 0, 0, 0x160},
    {7, 3, 0, 0x21},   {7, 10, 0, 0xE1}, {7, 0, 0, 0x161}};
static const STEPPING_ENTRY mSteppingType2[] = {{10, ANY, 0, 0x10}, {11, ANY, 0, 0x11}};
static const STEPPING_ENTRY mSteppingType3[] = {
    {0, ANY, 0, 0x10}, {1, ANY, 0, 0x11}, {2, ANY, 0, 0x12}, {3, ANY, 0, 0x13},
    {4, ANY, 0, 0x20}, {5, ANY, 0, 0x21}, {7, ANY, 0, 0x30}};
static const STEPPING_ENTRY mSteppingType4[] = {
    {0, ANY, 0, 0x120}, {4, ANY, 0, 0xC0}, {5, ANY, 0, 0x30}, {6, 3, 0, 0x40}, {6, 10, 0, 0xD0}};
static const STEPPING_ENTRY mSteppingType5[] = {{0, ANY, 0, 0x10}, {1, ANY, 0, 0x20}};
static const STEPPING_ENTRY mSteppingType6[] = {
    {0, ANY, 0, 0x10}, {1, ANY, 0, 0x20}, {2, ANY, 0, 0x30}, {3, 3, 0, 0x40},  {3, 1, 0, 0x120},
    {4, 3, 0, 0x50},   {5, 3, 0, 0x51},   {5, 1, 0, 0x130},  {5, 0, 0, 0x150}, {5, 3, 1, 0x53},
    {6, 3, 0, 0x53},   {6, 1, 0, 0x131},  {7, 3, 0, 0x54},   {7, 1, 0, 0x132}, {8, 3, 0, 0x55},
    {8, 1, 0, 0x133},  {8, 0, 0, 0x151},  {8, 2, 0, 0xC0}};
static const STEPPING_ENTRY mSteppingType7[] = {{10, ANY, 0, 0x10}};
static const STEPPING_ENTRY mSteppingType8[] = {{0, ANY, 0, 0x10}};
static const STEPPING_ENTRY mSteppingType9[] = {{0, ANY, 0, 0x10}};
static const STEPPING_ENTRY mSteppingType10[] = {{0, ANY, 0, 0x10}};
static const STEPPING_ENTRY mSteppingType11[] = {
    {1, 3, 0, 0x10}, {1, 1, 0, 0x120}, {2, 3, 0, 0x11}, {2, 1, 0, 0x121}};
static const STEPPING_ENTRY mSteppingType12[] = {{0, ANY, 0, 0x10}};

#undef ANY

#define STEPPING_TABLE_OF(Code, Entries)                                                           \
  { Code, Entries, (UINT8)(sizeof(Entries) / sizeof(Entries[0])) }

// Indexed by type code. The Entries pointers are fixed up by the image relocation.
const STEPPING_TABLE mSteppingDirectory[CPU_TYPE_CODE_COUNT] = {
    STEPPING_TABLE_OF(0, mSteppingType0),   STEPPING_TABLE_OF(1, mSteppingType1),
    STEPPING_TABLE_OF(2, mSteppingType2),   STEPPING_TABLE_OF(3, mSteppingType3),
    STEPPING_TABLE_OF(4, mSteppingType4),   STEPPING_TABLE_OF(5, mSteppingType5),
    STEPPING_TABLE_OF(6, mSteppingType6),   STEPPING_TABLE_OF(7, mSteppingType7),
    STEPPING_TABLE_OF(8, mSteppingType8),   STEPPING_TABLE_OF(9, mSteppingType9),
    STEPPING_TABLE_OF(10, mSteppingType10), STEPPING_TABLE_OF(11, mSteppingType11),
    STEPPING_TABLE_OF(12, mSteppingType12)};

static_assert(sizeof(mSteppingType6) / sizeof(mSteppingType6[0]) == 18, "type 6 has 18 entries");

// ---- The record -----------------------------------------------------------------------

// The type code of each CPUID(1).EAX bits 4..19 value the engine knows.
typedef struct {
  UINT16 Signature;
  UINT8 TypeCode;
} CPU_SIGNATURE_TYPE;

static const CPU_SIGNATURE_TYPE mCpuSignatureTypes[] = {{0x806F, 6},  {0xA06D, 8},  {0xA06F, 9},
                                                        {0xB066, 10}, {0xC06F, 11}, {0xA06E, 12}};

static VOID WriteHobRecordPointer(CPU_ID_RECORD *Record) {
  __builtin_memcpy((UINT8 *)mCpuInfoHob + CPU_INFO_HOB_RECORD_OFFSET, &Record, sizeof(Record));
}

// Fills Record from CPUID; an unknown signature leaves it untouched.
[[nodiscard]] static EFI_STATUS FillCpuIdRecord(CPU_ID_RECORD *Record) {
  UINT32 Eax = 0;
  ReadCpuid(1, &Eax, nullptr, nullptr, nullptr);
  UINT16 Signature = (UINT16)(Eax >> 4);
  for (const CPU_SIGNATURE_TYPE &Entry : mCpuSignatureTypes) {
    if (Entry.Signature != Signature) {
      continue;
    }
    MemoryCopy(&Record->Name, &gCpuIdRecordGuid, sizeof(EFI_GUID));
    Record->Size = CPU_ID_RECORD_SIZE;
    Record->TypeCode = Entry.TypeCode;
    Record->RevisionCode = 0;
    Record->SteppingIndex = 0;
    Record->Stepping = (UINT8)(Eax & 0xF);
    Record->PlatformVariant = 0;
    Record->Reserved26 = 0;
    Record->Signature = CPU_ID_RECORD_SIGNATURE;
    return EFI_SUCCESS;
  }
  DEBUG_REPORT_ONCE("CPUID(1) signature not known: the processor has no type code, and "
                    "registers that depend on it are not found");
  return EFI_DEVICE_ERROR;
}

[[nodiscard]] EFI_STATUS InitializeCpuIdRecord(VOID) {
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  return FillCpuIdRecord(Record);
}

CPU_ID_RECORD *GetCpuIdRecord(VOID) {
  CPU_ID_RECORD *Record = CpuIdRecordInPlace();
  if (IsCpuIdRecordValid(Record)) {
    return Record;
  }
  if (mEngine.BootServicesEnded) {
    // No allocation now: a copy that CPUID could not fill is simply tried again.
    if (Record != nullptr) {
      // Absorbed: an unknown signature leaves the copy invalid, and the query answers FALSE.
      (VOID) FillCpuIdRecord(Record);
    }
    return Record;
  }
  if (mCpuInfoHob == nullptr) {
    return nullptr;
  }
  if (Record == nullptr || Record != mEngine.AllocatedCpuIdRecord) {
    Record = (CPU_ID_RECORD *)AllocateZeroedPool(sizeof(CPU_ID_RECORD));
    if (Record == nullptr) {
      DEBUG_REPORT_ONCE("the identification record could not be allocated: the processor is "
                        "not identified");
      return nullptr;
    }
    mEngine.AllocatedCpuIdRecord = Record;
    WriteHobRecordPointer(Record);
  }
  // The HOB now points at Record: fill it here rather than read it back from the HOB.
  // Absorbed: an unknown signature leaves it zeroed, and it is reused at the next query.
  (VOID) FillCpuIdRecord(Record);
  return Record;
}

VOID KeepCpuIdRecordForRuntime(VOID) {
  if (mCpuInfoHob == nullptr) {
    return;
  }
  CPU_ID_RECORD *Record = CpuIdRecordInPlace(); // the HOB's: boot services have not ended
  if (IsCpuIdRecordValid(Record)) {
    MemoryCopy(&mEngine.CpuIdRecord, Record, sizeof(CPU_ID_RECORD));
  } else {
    // Nobody has asked yet: identify into the copy rather than allocate now.
    MemoryZero(&mEngine.CpuIdRecord, sizeof(CPU_ID_RECORD));
    // Absorbed: an unknown signature leaves the copy zeroed, tried again at each query.
    (VOID) FillCpuIdRecord(&mEngine.CpuIdRecord);
  }
  mEngine.CpuIdRecordKept = TRUE;
}

// ---- Revision lookup ------------------------------------------------------------------

#define PLATFORM_VARIANT_TYPE_CODE 6
#define PLATFORM_VARIANT_STEPPING  5
#define PLATFORM_ID_SHIFT          50
#define PLATFORM_ID_VARIANT_1      4

VOID DetermineRevisionCode(CPU_ID_RECORD *Record) {
  UINT8 Variant = 0;
  if (Record->TypeCode == PLATFORM_VARIANT_TYPE_CODE &&
      Record->Stepping == PLATFORM_VARIANT_STEPPING &&
      ((ReadMsr(MSR_IA32_PLATFORM_ID) >> PLATFORM_ID_SHIFT) & 7) == PLATFORM_ID_VARIANT_1) {
    Variant = 1;
  }
  STEPPING_MATCH Match;
  FindSteppingEntry(&Match, Record->TypeCode, Record->Stepping, Variant);
  Record->RevisionCode = Match.RevisionCode;
  Record->SteppingIndex = Match.Index;
  Record->PlatformVariant = Variant;
}

STEPPING_MATCH *FindSteppingEntry(STEPPING_MATCH *Match, UINT8 TypeCode, UINT8 Stepping,
                                  UINT8 Variant) {
  Match->RevisionCode = 0;
  Match->Index = 0;
  if (TypeCode >= CPU_TYPE_CODE_COUNT) {
    return Match;
  }
  const STEPPING_TABLE *Table = &mSteppingDirectory[TypeCode];
  // The die category cannot change during one search: probe it once, when needed.
  BOOLEAN CategoryKnown = FALSE;
  UINT32 Category = 0;
  for (UINT8 Index = 0; Index < Table->EntryCount; Index++) {
    const STEPPING_ENTRY *Entry = &Table->Entries[Index];
    if (Entry->Stepping != Stepping || Entry->Variant != Variant) {
      continue;
    }
    if (Entry->Category != CATEGORY_ANY) {
      if (!CategoryKnown) {
        Category = ProbeDieCategory(TypeCode);
        CategoryKnown = TRUE;
      }
      if (Entry->Category != Category) {
        continue;
      }
    }
    Match->RevisionCode = Entry->RevisionCode;
    Match->Index = Index;
    return Match;
  }
  Match->Index = Table->EntryCount;
  return Match;
}

#define DIE_PROBE_VALID_BIT 63
#define DIE_PROBE_DEFAULT   3
#define DIE_REGISTER_OFFSET 0x94
#define DIE_CATEGORY_SHIFT  6

UINT32 ProbeDieCategory(UINT8 TypeCode) {
  ADDRESS_MAP_DATA *AddressMap = GetAddressMap();
  if (AddressMap == nullptr) {
    return SOCKET_VALUE_NONE;
  }
  UINT8 Socket = AddressMap->PrimarySocket;
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 != nullptr && Socket < MAX_SOCKETS &&
      SocketDieRecord(Region2, Socket)[SOCKET_DIE_CATEGORY_VALID_OFFSET] != 0) {
    return GetSocketDieCategory(Socket);
  }

  // The silicon data carries no category: ask the die itself.
  UINT64 DieConfiguration = ReadMsr(MSR_DIE_CONFIGURATION);
  if (((DieConfiguration >> DIE_PROBE_VALID_BIT) & 1) == 0) {
    return DIE_PROBE_DEFAULT;
  }
  UINT32 Base = AddressMap->MmcfgBase != 0 ? AddressMap->MmcfgBase : GetMmcfgBaseFallback();
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  switch (TypeCode) {
  case 8:
  case 9:
  case 12:
    Bus = (UINT32)(DieConfiguration & 0xFF);
    Device = 6;
    Function = 0;
    break;
  case 10:
    Bus = (UINT32)(DieConfiguration & 0xFF);
    Device = 5;
    Function = 0;
    break;
  default:
    Bus = (UINT32)((DieConfiguration >> 8) & 0xFF);
    Device = 30;
    Function = 3;
    break;
  }
  UINT32 Address = Base | (Bus << 20) | (Device << 15) | (Function << 12) | DIE_REGISTER_OFFSET;
  return (MmioRead32((UINT64)Address) >> DIE_CATEGORY_SHIFT) & 3;
}

// ---- Queries --------------------------------------------------------------------------

#define REVISION_MINOR_MASK 0xFU

BOOLEAN IsCpuTypeAndRevision(UINT8 TypeCode, UINT16 RevisionCode) {
  CPU_ID_RECORD *Record = CurrentCpuIdRecord();
  if (Record == nullptr || Record->TypeCode != TypeCode) {
    return FALSE;
  }
  if (RevisionCode != CPU_REVISION_ANY && Record->RevisionCode == 0) {
    DetermineRevisionCode(Record);
  }
  UINT16 Current = Record->RevisionCode;
  if (Current == RevisionCode || RevisionCode == CPU_REVISION_ANY) {
    return TRUE;
  }
  if ((RevisionCode & REVISION_MINOR_MASK) != REVISION_MINOR_MASK) {
    return FALSE;
  }
  return (Current >> 4) == (RevisionCode >> 4);
}

} // extern "C"
