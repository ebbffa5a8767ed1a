// The GUID extension HOBs the driver reads, with the layout of their data. A GUID HOB's
// data begins 24 bytes after the start of the HOB (its generic header and name); every
// offset below counts from the start of the data.
#ifndef PLATFORM_RUNTIME_PLATFORM_HOBS_H_
#define PLATFORM_RUNTIME_PLATFORM_HOBS_H_

#include "PlatformRuntimeBase.h"
#include "SiliconDataProtocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Platform information HOB: read by GetPlatformInfo --------------------------------
// clang-format off
#define PLATFORM_INFO_HOB_GUID \
  { 0xF57999FB, 0x8A39, 0x4D3E, { 0xBE, 0x5E, 0x86, 0xDF, 0xC7, 0x9D, 0xCA, 0x0D } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gPlatformInfoHobGuid;
#endif

// At least 28 bytes of data; byte 23 is not read.
#pragma pack(push, 1)
typedef struct {
  UINT16 InfoWord;
  UINT8 FirstBlock[10];
  UINT8 SecondBlock[10];
  UINT8 InfoByte;
  UINT8 NotRead;
  UINT32 InfoDword;
} PLATFORM_INFO_HOB;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO_HOB, FirstBlock) == 2,
                               "HOB FirstBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO_HOB, SecondBlock) == 12,
                               "HOB SecondBlock");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO_HOB, InfoByte) == 22,
                               "HOB InfoByte");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(PLATFORM_INFO_HOB, InfoDword) == 24,
                               "HOB InfoDword");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(PLATFORM_INFO_HOB) == 28, "HOB data is at least 28 bytes");

// ---- Silicon region HOBs: the sources of SILICON_DATA_PROTOCOL -------------------------
// Each must carry at least SILICON_REGIONn_SIZE bytes of data; the driver takes exactly
// that many and does not compare them with the HOB's length.
// clang-format off
#define SILICON_REGION1_HOB_GUID \
  { 0x3C1526FF, 0xD33E, 0x4BA8, { 0x97, 0x0D, 0x4B, 0x9F, 0x28, 0x92, 0x50, 0xA5 } }
#define SILICON_REGION2_HOB_GUID \
  { 0x7080648F, 0x430E, 0x430C, { 0xBC, 0x7A, 0x66, 0x25, 0xD4, 0x58, 0x3B, 0x74 } }
#define SILICON_REGION3_HOB_GUID \
  { 0xAC45D3D6, 0xA36E, 0x43A6, { 0xAD, 0x17, 0x0A, 0x45, 0xBB, 0x47, 0xBE, 0xD6 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gSiliconRegion1HobGuid;
extern EFI_GUID gSiliconRegion2HobGuid;
extern EFI_GUID gSiliconRegion3HobGuid;
#endif

// ---- Processor information HOB and the identification record it points to --------------
// clang-format off
#define CPU_INFO_HOB_GUID \
  { 0xA6A8D25B, 0xFAB2, 0x411A, { 0x98, 0x77, 0xFE, 0x9F, 0xE4, 0x07, 0xC7, 0xBA } }
#define CPU_ID_RECORD_GUID \
  { 0xD0EE5959, 0xBAE6, 0x4709, { 0xAA, 0x2B, 0x55, 0xBE, 0x90, 0x57, 0x65, 0x6D } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gCpuInfoHobGuid;
extern EFI_GUID gCpuIdRecordGuid;
#endif

#define CPU_ID_RECORD_SIGNATURE 0xFA9A3825U
#define CPU_ID_RECORD_SIZE      31

// The processor identification record, packed: RevisionCode is unaligned. An earlier
// phase may leave it filled (Signature = CPU_ID_RECORD_SIGNATURE); otherwise the driver
// fills it on the first question. Bytes 18 and 19 are never written by the driver.
#pragma pack(push, 1)
typedef struct {
  EFI_GUID Name; // CPU_ID_RECORD_GUID
  UINT16 Size;   // CPU_ID_RECORD_SIZE
  UINT16 Reserved18;
  UINT8 TypeCode;
  UINT16 RevisionCode;
  UINT8 SteppingIndex;
  UINT8 Stepping; // CPUID(1).EAX bits 0..3
  UINT8 PlatformVariant;
  UINT8 Reserved26;
  UINT32 Signature;
} CPU_ID_RECORD;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, Size) == 16, "Size");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, TypeCode) == 20,
                               "TypeCode");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, RevisionCode) == 21,
                               "RevisionCode is unaligned");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, SteppingIndex) == 23,
                               "SteppingIndex");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, Stepping) == 24,
                               "Stepping");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, PlatformVariant) == 25,
                               "PlatformVariant");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_ID_RECORD, Signature) == 27,
                               "Signature");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(CPU_ID_RECORD) == CPU_ID_RECORD_SIZE,
                               "CPU_ID_RECORD is 31 bytes");

// The driver reads one field of the HOB's data: the 64-bit pointer to the record (NULL
// when there is none) at CPU_INFO_HOB_RECORD_OFFSET, without assuming its alignment.
#define CPU_INFO_HOB_RECORD_OFFSET 80

#pragma pack(push, 1)
typedef struct {
  UINT8 Reserved0[CPU_INFO_HOB_RECORD_OFFSET];
  CPU_ID_RECORD *CpuIdRecord;
} CPU_INFO_HOB;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(CPU_INFO_HOB, CpuIdRecord) ==
                                   CPU_INFO_HOB_RECORD_OFFSET,
                               "CpuIdRecord at data offset 80");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(CPU_INFO_HOB) == 88, "HOB data is at least 88 bytes");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_PLATFORM_HOBS_H_
