// The switch to runtime as an operating system makes it: physical memory aliased at a
// high canonical offset, ExitBootServices, SetVirtualAddressMap with every runtime range
// moved by that offset. Around it the app watches the driver's pointers: which of the
// driver's variables hold which firmware or platform pointer, and every ConvertPointer
// call made on the driver's behalf.
#include "FirmwareTest.h"

extern "C" {

// ---- Page tables ----------------------------------------------------------------------
static UINT64 ReadCr0(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

static VOID WriteCr0(UINT64 Value) {
  __asm__ __volatile__("mov %0, %%cr0" ::"r"(Value) : "memory");
}

static UINT64 ReadCr3(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Value));
  return Value;
}

static VOID WriteCr3(UINT64 Value) {
  __asm__ __volatile__("mov %0, %%cr3" ::"r"(Value) : "memory");
}

static UINT64 ReadCr4(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Value));
  return Value;
}

#define CR0_WP            (1ULL << 16)
#define CR4_LA57          (1ULL << 12)
#define PML4_ALIAS_FIRST  256 // VIRTUAL_OFFSET >> 39, within the 512 entries
#define PAGE_ADDRESS_MASK 0x000FFFFFFFFFF000ULL

static volatile UINT64 mAliasProbe = 0x0123456789ABCDEFULL;

// Every present entry of the lower half is copied into the upper half: the same page
// tables below, so physical address P is also reachable at P + VIRTUAL_OFFSET with the
// same attributes. The identity mapping stays, as the app itself keeps running there.
VOID PrepareVirtualAlias(VOID) {
  Section("virtual alias");
  static_assert((VIRTUAL_OFFSET >> 39 & 0x1FF) == PML4_ALIAS_FIRST, "offset is PML4 entry 256");
  if ((ReadCr4() & CR4_LA57) != 0) {
    Abort("five-level paging is not handled");
  }
  UINT64 *Pml4 = (UINT64 *)(UINTN)(ReadCr3() & PAGE_ADDRESS_MASK);
  UINTN Copied = 0;
  BOOLEAN Interrupts = (ReadRflags() & (1 << 9)) != 0;
  DisableInterrupts();
  UINT64 Cr0 = ReadCr0();
  WriteCr0(Cr0 & ~CR0_WP);
  for (UINTN Index = 0; Index < PML4_ALIAS_FIRST; Index++) {
    if ((Pml4[Index] & 1) != 0 && (Pml4[PML4_ALIAS_FIRST + Index] & 1) == 0) {
      Pml4[PML4_ALIAS_FIRST + Index] = Pml4[Index];
      Copied++;
    }
  }
  WriteCr0(Cr0);
  WriteCr3(ReadCr3());
  if (Interrupts) {
    EnableInterrupts();
  }
  volatile UINT64 *Alias = (volatile UINT64 *)((UINT64)(UINTN)&mAliasProbe + VIRTUAL_OFFSET);
  *Alias = 0xFEDCBA9876543210ULL;
  Check(mAliasProbe == 0xFEDCBA9876543210ULL && Copied > 0, "alias.page-tables",
        "at least one entry, the write read back",
        "%llu PML4 entries aliased at 0x%llx; a write through the alias %s physically",
        (UINT64)Copied, VIRTUAL_OFFSET,
        mAliasProbe == 0xFEDCBA9876543210ULL ? "reads back" : "does not read back");
}

// ---- The driver's pointers -----------------------------------------------------------------
typedef enum {
  KindSystemTable,
  KindBootServices,
  KindRuntimeServices,
  KindDxeServices,
  KindHobList,
  KindPcd,
  KindCpuInfoHob,
  KindAddressMap,
  KindRegisterIndex,
  KindSiliconData,
  KindRuntimePool,
  KindCount
} POINTER_KIND;

static const char *const mKindNames[KindCount] = {
    "system table",   "boot services", "runtime services",  "DXE services",
    "HOB list",       "PCD protocol",  "CPU_INFO_HOB data", "ADDRESS_MAP_PROTOCOL",
    "REGISTER_INDEX", "silicon data",  "runtime pool"};

typedef struct {
  UINT64 *Location;
  POINTER_KIND Kind;
} DRIVER_POINTER;

static UINT64 mKindValue[KindCount];
static DRIVER_POINTER mPointers[64];
static UINTN mPointerCount;
static UINT64 mPoolDataStartLocation;

// Physical address a ConvertPointer call ran for, and what it did.
typedef struct {
  UINT64 Location;
  UINT64 Before;
  UINT64 After;
  UINTN Disposition;
  EFI_STATUS Status;
} CONVERSION;

static EFI_CONVERT_POINTER mFirmwareConvertPointer;
static CONVERSION mConversions[256];
static UINTN mConversionCount;
static UINTN mAllConversions;
static EFI_RUNTIME_SERVICES *mRuntimeTable;
static EFI_STATUS mSetVirtualStatus;
static EFI_STATUS mExitStatus;
static UINTN mExitAttempts;
static UINTN mBootServicesCleared;
static UINTN mBootServicesKept;

static BOOLEAN IsWatched(UINT64 Location) {
  return InDriverImage(Location) ||
         (gDriver.RuntimePool != nullptr && Location == mPoolDataStartLocation);
}

// Runs inside SetVirtualAddressMap, after ExitBootServices: it records and forwards,
// nothing more.
static EFI_STATUS EFIAPI WatchConvertPointer(UINTN Disposition, VOID **Address) {
  UINT64 Location = (UINT64)(UINTN)Address;
  UINT64 Before = Address != nullptr ? (UINT64)(UINTN)*Address : 0;
  EFI_STATUS Status = mFirmwareConvertPointer(Disposition, Address);
  mAllConversions++;
  if (Address != nullptr && IsWatched(Location) &&
      mConversionCount < sizeof(mConversions) / sizeof(mConversions[0])) {
    CONVERSION *Entry = &mConversions[mConversionCount++];
    Entry->Location = Location;
    Entry->Before = Before;
    Entry->After = (UINT64)(UINTN)*Address;
    Entry->Disposition = Disposition;
    Entry->Status = Status;
  }
  return Status;
}

// Finds every 8-byte word of the driver's writable sections that holds one of the
// pointers the driver keeps, so that what becomes of them can be followed.
VOID SurveyDriverPointers(VOID) {
  Section("the driver's pointers");
  mKindValue[KindSystemTable] = (UINT64)(UINTN)gST;
  mKindValue[KindBootServices] = (UINT64)(UINTN)gBS;
  mKindValue[KindRuntimeServices] = (UINT64)(UINTN)gRT;
  mKindValue[KindDxeServices] = (UINT64)(UINTN)gDS;
  mKindValue[KindHobList] = (UINT64)(UINTN)gPlatform->HobList;
  // The interface in the PCD protocol's place: the token answer's, which the driver located.
  VOID *Pcd = nullptr;
  gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, &Pcd);
  mKindValue[KindPcd] = (UINT64)(UINTN)Pcd;
  mKindValue[KindCpuInfoHob] = (UINT64)(UINTN)gPlatform->CpuInfoHobData;
  mKindValue[KindAddressMap] = (UINT64)(UINTN)gPlatform->AddressMapInterface;
  mKindValue[KindRegisterIndex] = (UINT64)(UINTN)gPlatform->RegisterIndex;
  mKindValue[KindSiliconData] = (UINT64)(UINTN)gDriver.SiliconData;
  mKindValue[KindRuntimePool] = (UINT64)(UINTN)gDriver.RuntimePool;
  mPoolDataStartLocation = (UINT64)(UINTN)gDriver.RuntimePool + 16;
  mPointerCount = 0;
  for (UINTN Section = 0; Section < gDriver.DataSections; Section++) {
    for (UINT64 Address = (gDriver.DataStart[Section] + 7) & ~7ULL;
         Address + 8 <= gDriver.DataEnd[Section]; Address += 8) {
      UINT64 Value = *(UINT64 *)(UINTN)Address;
      for (UINTN Kind = 0; Kind < KindCount; Kind++) {
        if (Value != 0 && Value == mKindValue[Kind] && mPointerCount < 64) {
          mPointers[mPointerCount].Location = (UINT64 *)(UINTN)Address;
          mPointers[mPointerCount].Kind = (POINTER_KIND)Kind;
          mPointerCount++;
        }
      }
    }
  }
  UINTN Counts[KindCount] = {};
  for (UINTN Index = 0; Index < mPointerCount; Index++) {
    Counts[mPointers[Index].Kind]++;
  }
  for (UINTN Kind = 0; Kind < KindCount; Kind++) {
    Print("INFO %-21s 0x%llx held in %llu driver variable(s)", mKindNames[Kind], mKindValue[Kind],
          (UINT64)Counts[Kind]);
  }
  // Guard, main and client copies of the boot services; guard, main and converted copy
  // of the runtime services.
  CheckValue("pointers.boot-services-copies", 3, Counts[KindBootServices]);
  CheckValue("pointers.runtime-services-copies", 3, Counts[KindRuntimeServices]);
  Check(Counts[KindAddressMap] >= 1 && Counts[KindRegisterIndex] >= 1 &&
            Counts[KindRuntimePool] >= 1 && Counts[KindSiliconData] >= 1,
        "pointers.kept-interfaces", "at least 1 each",
        "address map %llu, register index %llu, pool %llu, silicon %llu",
        (UINT64)Counts[KindAddressMap], (UINT64)Counts[KindRegisterIndex],
        (UINT64)Counts[KindRuntimePool], (UINT64)Counts[KindSiliconData]);
}

static BOOLEAN InRuntimeMap(const MEMORY_MAP *Map, UINT64 Address) {
  EFI_MEMORY_DESCRIPTOR *Entry = FindMemoryDescriptor(Map, Address);
  return Entry != nullptr && (Entry->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

static BOOLEAN mSiliconInRuntimeMap;

VOID SwitchToRuntime(VOID) {
  Section("ExitBootServices and SetVirtualAddressMap");
  MEMORY_MAP Map;
  Print("INFO from here on no boot service is called; output only on the debug console");
  if (!gScenario.Dispatched) {
    RestoreFirmwarePcd(); // the companion's stays: the firmware's modules use it after it
  }
  mExitStatus = EFI_INVALID_PARAMETER;
  for (mExitAttempts = 1; mExitAttempts <= 4; mExitAttempts++) {
    if (EFI_ERROR(ReadMemoryMap(&Map))) {
      Abort("GetMemoryMap before ExitBootServices");
    }
    mExitStatus = gBS->ExitBootServices(gImageHandle, Map.MapKey);
    if (!EFI_ERROR(mExitStatus)) {
      break;
    }
  }
  CheckStatus("runtime.ExitBootServices", EFI_SUCCESS, mExitStatus);
  if (EFI_ERROR(mExitStatus)) {
    FinishTest();
  }
  Print("INFO ExitBootServices succeeded on attempt %llu", (UINT64)mExitAttempts);

  // What ExitBootServices did to the driver's copies of the boot services.
  mBootServicesCleared = 0;
  mBootServicesKept = 0;
  for (UINTN Index = 0; Index < mPointerCount; Index++) {
    if (mPointers[Index].Kind == KindBootServices) {
      UINT64 Value = *mPointers[Index].Location;
      mBootServicesCleared += Value == 0;
      mBootServicesKept += Value == mKindValue[KindBootServices];
    }
  }

  // Boot-services memory belongs to the operating system from now on: the HOB list (with
  // the CPU_INFO_HOB) and an identification record the driver allocated are overwritten,
  // so that an engine still reading them answers differently after the switch.
  UINT8 *Record = (UINT8 *)(UINTN)Read64(gPlatform->CpuInfoHobData, CPU_INFO_RECORD_POINTER);
  BOOLEAN RecordInHobs =
      Record >= gPlatform->HobList && Record < gPlatform->HobList + gPlatform->HobListSize;
  if (Record != nullptr && !RecordInHobs) {
    FillBytes(Record, CPU_RECORD_SIZE, 0xA5);
  }
  FillBytes(gPlatform->HobList, gPlatform->HobListSize, 0xA5);
  Print("INFO boot-services memory overwritten: the HOB list (%llu bytes)%s",
        (UINT64)gPlatform->HobListSize,
        Record != nullptr && !RecordInHobs ? " and the driver's identification record" : "");

  // Every runtime range moves by the offset.
  UINTN Runtime = 0;
  for (UINTN Index = 0; Index < MemoryMapCount(&Map); Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = MemoryMapEntry(&Map, Index);
    if ((Entry->Attribute & EFI_MEMORY_RUNTIME) != 0) {
      Entry->VirtualStart = Entry->PhysicalStart + VIRTUAL_OFFSET;
      Runtime++;
    }
  }
  mSiliconInRuntimeMap = InRuntimeMap(&Map, mKindValue[KindSiliconData]);
  Print("INFO %llu runtime descriptors, each virtual = physical + 0x%llx", (UINT64)Runtime,
        VIRTUAL_OFFSET);

  mRuntimeTable = gRT;
  mFirmwareConvertPointer = gRT->ConvertPointer;
  gRT->ConvertPointer = WatchConvertPointer;
  mSetVirtualStatus = gRT->SetVirtualAddressMap(Map.Size, Map.DescriptorSize, Map.DescriptorVersion,
                                                (EFI_MEMORY_DESCRIPTOR *)Map.Buffer);
  // The firmware converted its own table meanwhile; put its function back, virtual.
  mRuntimeTable->ConvertPointer =
      (EFI_CONVERT_POINTER)((UINT64)(UINTN)mFirmwareConvertPointer + VIRTUAL_OFFSET);
  CheckStatus("runtime.SetVirtualAddressMap", EFI_SUCCESS, mSetVirtualStatus);
  Print("INFO %llu ConvertPointer calls in all, %llu for the driver's variables",
        (UINT64)mAllConversions, (UINT64)mConversionCount);
}

// ---- After the switch ----------------------------------------------------------------------
static POINTER_KIND KindOfLocation(UINT64 Location, BOOLEAN *Found) {
  for (UINTN Index = 0; Index < mPointerCount; Index++) {
    if ((UINT64)(UINTN)mPointers[Index].Location == Location) {
      *Found = TRUE;
      return mPointers[Index].Kind;
    }
  }
  *Found = FALSE;
  return KindCount;
}

static BOOLEAN ConvertedKind(POINTER_KIND Kind) {
  return Kind == KindAddressMap || Kind == KindRegisterIndex || Kind == KindSiliconData ||
         Kind == KindRuntimePool;
}

static VOID CheckConversions(VOID) {
  // The routine tables: each of their entries exactly once, table by table, in index
  // order, with debug disposition 0.
  UINT64 Tables[3] = {(UINT64)(UINTN)gDriver.TranslateTable, (UINT64)(UINTN)gDriver.ReadTable,
                      (UINT64)(UINTN)gDriver.WriteTable};
  const UINTN Entries = 3 * REGISTER_ROUTINE_TABLE_ENTRIES;
  UINTN Order[3 * REGISTER_ROUTINE_TABLE_ENTRIES];
  UINTN Seen[3 * REGISTER_ROUTINE_TABLE_ENTRIES] = {};
  UINTN Next = 0;
  UINTN OtherDispositions = 0;
  for (UINTN Index = 0; Index < mConversionCount; Index++) {
    const CONVERSION *C = &mConversions[Index];
    OtherDispositions += C->Disposition != 0;
    for (UINTN Table = 0; Table < 3; Table++) {
      if (C->Location >= Tables[Table] &&
          C->Location < Tables[Table] + sizeof(ADDRESS_TRANSLATE_TABLE) && (C->Location & 7) == 0) {
        UINTN Slot =
            Table * REGISTER_ROUTINE_TABLE_ENTRIES + (UINTN)(C->Location - Tables[Table]) / 8;
        Seen[Slot]++;
        if (Next < Entries) {
          Order[Next] = Slot;
        }
        Next++;
      }
    }
  }
  BOOLEAN Once = Next == Entries, InOrder = Next == Entries;
  for (UINTN Slot = 0; Slot < Entries; Slot++) {
    Once = Once && Seen[Slot] == 1;
    InOrder = InOrder && Order[Slot] == Slot;
  }
  Check(Once && InOrder, "conversions.routine-tables",
        Formatted("%llu, each entry once, in index order", (UINT64)Entries),
        "%llu conversions of table entries (expected %llu, each once, translate/read/write in "
        "index order)",
        (UINT64)Next, (UINT64)Entries);
  CheckThat(OtherDispositions == 0, "conversions.disposition-0",
            "every conversion for the driver uses 0", "%llu of %llu conversions use another",
            (UINT64)OtherDispositions, (UINT64)mConversionCount);

  // The pool: DataStart inside the block first, then the variable holding the block.
  UINTN DataStartAt = 0, PoolAt = 0, DataStartCount = 0, PoolCount = 0;
  UINTN RuntimeCopies = 0;
  UINTN Unlisted = 0;
  POINTER_KIND FirstUnlisted = KindCount;
  UINTN PerKind[KindCount] = {};
  for (UINTN Index = 0; Index < mConversionCount; Index++) {
    const CONVERSION *C = &mConversions[Index];
    if (C->Location == mPoolDataStartLocation) {
      DataStartCount++;
      DataStartAt = Index;
      continue;
    }
    BOOLEAN Known = FALSE;
    POINTER_KIND Kind = KindOfLocation(C->Location, &Known);
    if (!Known) {
      continue; // routine-table entries and other code pointers
    }
    PerKind[Kind]++;
    if (Kind == KindRuntimePool) {
      PoolCount++;
      PoolAt = Index;
    } else if (Kind == KindRuntimeServices) {
      RuntimeCopies++;
    } else if (!ConvertedKind(Kind)) {
      FirstUnlisted = Unlisted++ == 0 ? Kind : FirstUnlisted;
      Print("INFO converted a variable holding the %s pointer at 0x%llx", mKindNames[Kind],
            C->Location);
    }
  }
  Check(DataStartCount == 1 && PoolCount == 1 && DataStartAt < PoolAt, "conversions.pool-order",
        "once each, DataStart first",
        "DataStart converted %llu time(s), the pool pointer %llu time(s), %s first",
        (UINT64)DataStartCount, (UINT64)PoolCount, DataStartAt < PoolAt ? "DataStart" : "the pool");
  CheckValue("conversions.runtime-services-copy", 1, RuntimeCopies);
  Check(PerKind[KindAddressMap] >= 1 && PerKind[KindRegisterIndex] >= 1, "conversions.interfaces",
        "at least 1 each", "address map %llu, register index %llu", (UINT64)PerKind[KindAddressMap],
        (UINT64)PerKind[KindRegisterIndex]);
  // The driver converts its silicon data pointer on both paths, its own buffer and an
  // adopted one; the firmware can convert only what its memory map calls runtime memory.
  Check(PerKind[KindSiliconData] >= 1, "conversions.silicon-data", "at least 1",
        "%llu conversion(s)", (UINT64)PerKind[KindSiliconData]);
  for (UINTN Index = 0; Index < mConversionCount; Index++) {
    BOOLEAN Known = FALSE;
    if (KindOfLocation(mConversions[Index].Location, &Known) == KindSiliconData && Known) {
      Print("INFO ConvertPointer for the silicon data pointer: %s, 0x%llx -> 0x%llx",
            StatusName(mConversions[Index].Status), mConversions[Index].Before,
            mConversions[Index].After);
    }
  }
  CheckThat(Unlisted == 0, "conversions.nothing-else",
            "no variable holding the system table, boot services, DXE services, HOB list, PCD "
            "or CPU_INFO_HOB pointer was converted",
            "%llu such variable(s) converted, the first holding the %s pointer", (UINT64)Unlisted,
            Unlisted != 0 ? mKindNames[FirstUnlisted] : "");
}

static VOID CheckPointerValues(VOID) {
  UINTN Wrong = 0, First = 0;
  UINT64 FirstWant = 0;
  UINTN RuntimeVirtual = 0, RuntimePhysical = 0;
  for (UINTN Index = 0; Index < mPointerCount; Index++) {
    POINTER_KIND Kind = mPointers[Index].Kind;
    UINT64 Value = *mPointers[Index].Location;
    UINT64 Physical = mKindValue[Kind];
    if (Kind == KindRuntimeServices) {
      RuntimeVirtual += Value == Physical + VIRTUAL_OFFSET;
      RuntimePhysical += Value == Physical;
      continue;
    }
    if (Kind == KindBootServices) {
      continue; // checked at ExitBootServices
    }
    BOOLEAN Converts =
        ConvertedKind(Kind) &&
        (Kind != KindSiliconData || !gScenario.PublishSiliconData || mSiliconInRuntimeMap);
    UINT64 Want = Converts ? Physical + VIRTUAL_OFFSET : Physical;
    if (Value != Want) {
      First = Wrong++ == 0 ? Index : First;
      FirstWant = First == Index ? Want : FirstWant;
      Print("INFO variable at 0x%llx (%s): 0x%llx, expected 0x%llx",
            (UINT64)(UINTN)mPointers[Index].Location, mKindNames[Kind], Value, Want);
    }
  }
  CheckThat(Wrong == 0, "pointers.after-switch",
            "address map, register index, silicon data and pool pointers virtual; system table, "
            "DXE services, HOB, PCD and CPU_INFO_HOB pointers physical",
            "%llu variable(s) otherwise, the first the %s pointer at 0x%llx: 0x%llx, not 0x%llx",
            (UINT64)Wrong, mKindNames[mPointers[First].Kind],
            (UINT64)(UINTN)mPointers[First].Location, *mPointers[First].Location, FirstWant);
  Check(RuntimeVirtual == 1 && RuntimePhysical == 2, "pointers.runtime-services-after-switch",
        "1 virtual, 2 physical", "%llu copy virtual, %llu physical", (UINT64)RuntimeVirtual,
        (UINT64)RuntimePhysical);
  Check(mBootServicesCleared == 1 && mBootServicesKept == 2, "pointers.boot-services-after-exit",
        "1 cleared, 2 kept", "%llu copy cleared, %llu kept at ExitBootServices",
        (UINT64)mBootServicesCleared, (UINT64)mBootServicesKept);
}

VOID CheckAfterSwitch(VOID) {
  Section("after SetVirtualAddressMap");
  if (EFI_ERROR(mSetVirtualStatus)) {
    FinishTest();
  }
  UINTN Unconverted = 0, First = 0;
  UINT64 *Entries[3] = {(UINT64 *)gDriver.TranslateTable, (UINT64 *)gDriver.ReadTable,
                        (UINT64 *)gDriver.WriteTable};
  for (UINTN Table = 0; Table < 3; Table++) {
    for (UINTN Index = 0; Index < REGISTER_ROUTINE_TABLE_ENTRIES; Index++) {
      UINT64 Want = gDriver.BootTableEntries[Table][Index] + VIRTUAL_OFFSET;
      if (Entries[Table][Index] != Want) {
        First = Unconverted++ == 0 ? Table * REGISTER_ROUTINE_TABLE_ENTRIES + Index : First;
        Print("INFO table %llu entry %llu: 0x%llx, expected 0x%llx", (UINT64)Table, (UINT64)Index,
              Entries[Table][Index], Want);
      }
    }
  }
  CheckThat(Unconverted == 0, "tables.entries-virtual",
            Formatted("all %llu entries = boot-time entry + 0x%llx",
                      (UINT64)(3 * REGISTER_ROUTINE_TABLE_ENTRIES), VIRTUAL_OFFSET),
            "%llu of %llu entries otherwise, the first table %llu entry %llu: 0x%llx, not 0x%llx",
            (UINT64)Unconverted, (UINT64)(3 * REGISTER_ROUTINE_TABLE_ENTRIES),
            (UINT64)(First / REGISTER_ROUTINE_TABLE_ENTRIES),
            (UINT64)(First % REGISTER_ROUTINE_TABLE_ENTRIES),
            Entries[First / REGISTER_ROUTINE_TABLE_ENTRIES][First % REGISTER_ROUTINE_TABLE_ENTRIES],
            gDriver.BootTableEntries[First / REGISTER_ROUTINE_TABLE_ENTRIES]
                                    [First % REGISTER_ROUTINE_TABLE_ENTRIES] +
                VIRTUAL_OFFSET);
  // The constant tables of pointers: no notify function converts them; the firmware's
  // relocation of the runtime image must have moved every one.
  UINTN Moved = 0;
  for (UINTN Index = 0; Index < gDriver.ConstantPointers; Index++) {
    Moved += *(UINT64 *)(UINTN)gDriver.ConstantPointer[Index] ==
             gDriver.ConstantValue[Index] + VIRTUAL_OFFSET;
  }
  Check(Moved == gDriver.ConstantPointers, "image.constant-pointers-relocated", "all of them",
        "%llu of %llu pointers in read-only data moved by the offset", (UINT64)Moved,
        (UINT64)gDriver.ConstantPointers);
  CheckConversions();
  CheckPointerValues();
  if (gDriver.RuntimePool != nullptr) {
    UINT64 Pool = (UINT64)(UINTN)gDriver.RuntimePool;
    CheckValue("pool.DataStart-after-switch", Pool + VIRTUAL_OFFSET + 18632,
               Read64(gDriver.RuntimePool, 16));
    CheckValue("pool.header-after-switch", 1163, Read64(gDriver.RuntimePool, 0));
  }
}

// After a failed load nothing of the unloaded image may take part in the switch.
VOID CheckUnloadedAfterSwitch(VOID) {
  Section("after SetVirtualAddressMap");
  CheckValue("noload.no-conversions-in-unloaded-image", 0, mConversionCount);
}

} // extern "C"
