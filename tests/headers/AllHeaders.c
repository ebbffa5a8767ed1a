// A C11 consumer of every public header at once: it builds the records another module
// would build, takes each GUID macro as an initializer and each GUID object by address,
// and checks the packing and the word-building macros the way such a module relies on
// them. It compiles alone and in a module of the reference firmware's build, after the
// base package's headers (tests/reference-package).
#include "AddressMapProtocol.h"
#include "PlatformBackendProtocol.h"
#include "PlatformHobs.h"
#include "PlatformPcd.h"
#include "PlatformRuntimeBase.h"
#include "PlatformRuntimeImage.h"
#include "PlatformServiceProtocol.h"
#include "RegisterAddress.h"
#include "RegisterIndexProtocol.h"
#include "RuntimePoolLayout.h"
#include "S3ScriptPrivate.h"
#include "SiliconDataProtocol.h"
#include "TokenAnswerProtocol.h"

// Every GUID a module names when it talks to the driver, as data.
const EFI_GUID gAllGuids[] = {PCD_PROTOCOL_GUID,
                              PLATFORM_SERVICE_PROTOCOL_GUID,
                              PLATFORM_BACKEND_PROTOCOL_GUID,
                              AUX_PROTOCOL_A_GUID,
                              AUX_PROTOCOL_B_GUID,
                              AUX_PROTOCOL_C_GUID,
                              SILICON_DATA_PROTOCOL_GUID,
                              ADDRESS_MAP_PROTOCOL_GUID,
                              REGISTER_INDEX_PROTOCOL_GUID,
                              PLATFORM_INFO_HOB_GUID,
                              SILICON_REGION1_HOB_GUID,
                              SILICON_REGION2_HOB_GUID,
                              SILICON_REGION3_HOB_GUID,
                              CPU_INFO_HOB_GUID,
                              CPU_ID_RECORD_GUID,
                              PLATFORM_SETUP_VARIABLE_GUID,
                              PLATFORM_RUNTIME_DXE_FILE_GUID,
                              TOKEN_ANSWER_PROTOCOL_GUID,
                              PLATFORM_RUNTIME_TOKEN_SPACE_GUID};
_Static_assert(sizeof(gAllGuids) == 19 * 16, "nineteen GUIDs of 16 bytes");

// The object declared beside each macro, in the same order, as a module's code names it.
EFI_GUID *const gAllGuidObjects[] = {&gPcdProtocolGuid,
                                     &gPlatformServiceProtocolGuid,
                                     &gPlatformBackendProtocolGuid,
                                     &gAuxProtocolAGuid,
                                     &gAuxProtocolBGuid,
                                     &gAuxProtocolCGuid,
                                     &gSiliconDataProtocolGuid,
                                     &gAddressMapProtocolGuid,
                                     &gRegisterIndexProtocolGuid,
                                     &gPlatformInfoHobGuid,
                                     &gSiliconRegion1HobGuid,
                                     &gSiliconRegion2HobGuid,
                                     &gSiliconRegion3HobGuid,
                                     &gCpuInfoHobGuid,
                                     &gCpuIdRecordGuid,
                                     &gPlatformSetupVariableGuid,
                                     &gPlatformRuntimeDxeFileGuid,
                                     &gTokenAnswerProtocolGuid,
                                     &gPlatformRuntimeTokenSpaceGuid};
_Static_assert(sizeof(gAllGuidObjects) / sizeof(gAllGuidObjects[0]) ==
                   sizeof(gAllGuids) / sizeof(gAllGuids[0]),
               "one object per macro");

const CHAR16 gSetupName[] = PLATFORM_SETUP_VARIABLE_NAME;
_Static_assert(sizeof(gSetupName) == 6 * sizeof(CHAR16), "\"Setup\" and its NUL in CHAR16");

const UINT32 gTokens[] = {PCD_TOKEN_MMCFG_BASE, PCD_TOKEN_PLATFORM_STRING_1,
                          PCD_TOKEN_PLATFORM_STRING_2, PCD_TOKEN_S3_PRIVATE_DXE,
                          PCD_TOKEN_S3_PRIVATE_SMM};

// The package's PCDs by their declaration's numbers, as a DynamicEx reader names them.
const UINT32 gPackagePcds[] = {
    PLATFORM_RUNTIME_PCD_MMCFG_BASE, PLATFORM_RUNTIME_PCD_PLATFORM_STRING_1,
    PLATFORM_RUNTIME_PCD_PLATFORM_STRING_2, PLATFORM_RUNTIME_PCD_S3_PRIVATE_DXE,
    PLATFORM_RUNTIME_PCD_S3_PRIVATE_SMM};

// A module that checks the token answer: the value the driver gets for token 22, and
// whether the driver's image was found.
EFI_STATUS AnsweredBase(TOKEN_ANSWER_PROTOCOL *Answer, UINT64 *Base) {
  if (Answer->Revision < TOKEN_ANSWER_PROTOCOL_REVISION || Answer->DriverImageSize == 0) {
    return EFI_NOT_READY;
  }
  return Answer->Get64(Answer, PCD_TOKEN_MMCFG_BASE, Base);
}

// The word-building macros give back the fields the field macros read.
#define SAMPLE_CSR CSR_ADDRESS_WORD(46, 5, AccessWidthUint32, 0xBEEF)
_Static_assert(CSR_BOX_TYPE(SAMPLE_CSR) == 46 && CSR_FUNCTION_BLOCK(SAMPLE_CSR) == 5 &&
                   CSR_WIDTH(SAMPLE_CSR) == AccessWidthUint32 && CSR_OFFSET(SAMPLE_CSR) == 0xBEEF &&
                   (SAMPLE_CSR & CSR_INDEXED) == 0,
               "CSR_ADDRESS fields");
_Static_assert(SAMPLE_CSR == 0x2E52BEEFU, "box type at 24, block at 20, width at 16");
_Static_assert(CSR_ADDRESS_WORD(BOX_TYPE_COUNT - 1, FUNCTION_BLOCK_COUNT - 1, 3, 0xFFFF) ==
                   0x3873FFFFU,
               "the largest valid word");
#define SAMPLE_BUS BUS_CONFIG(3, BUS_SELECTOR_UNCORE_NEXT, 31, 7)
_Static_assert(BUS_CONFIG_SOCKET(SAMPLE_BUS) == 3 &&
                   BUS_CONFIG_BUS_SELECTOR(SAMPLE_BUS) == BUS_SELECTOR_UNCORE_NEXT &&
                   BUS_CONFIG_DEVICE(SAMPLE_BUS) == 31 && BUS_CONFIG_FUNCTION(SAMPLE_BUS) == 7 &&
                   (SAMPLE_BUS & BUS_CONFIG_HIGH_DWORD) == 0,
               "type 5 bit field");
_Static_assert(REGISTER_ATTRIBUTES_TYPE(REGISTER_ATTRIBUTES(AddressTypeBusConfig, 3)) ==
                       AddressTypeBusConfig &&
                   REGISTER_ATTRIBUTES_WIDTH(REGISTER_ATTRIBUTES(AddressTypeBusConfig, 3)) == 3 &&
                   (REGISTER_ATTRIBUTES(0, 0xF) & ~REGISTER_ATTRIBUTES_WIDTH_MASK) == 0,
               "attributes word");

// A producer's records, one of each, at the offsets the driver reads.
_Static_assert(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_PROTOCOL, Data.MmcfgBase) == 319,
               "map in the interface");
_Static_assert(PLATFORM_RUNTIME_OFFSET_OF(SILICON_DATA_PROTOCOL, Region2) +
                       SOCKET_PRESENT_MASK_OFFSET ==
                   590 + 4243,
               "present mask in the buffer");
_Static_assert(sizeof(REGISTER_INDEX_PROTOCOL) == 2 + 2 * 57 * 6, "index head");
_Static_assert(sizeof(ADDRESS_TRANSLATE_TABLE) / sizeof(ADDRESS_TRANSLATE_ROUTINE) ==
                   REGISTER_ROUTINE_TABLE_ENTRIES,
               "table entries");
_Static_assert(sizeof(ADDRESS_TRANSLATE_TABLE_EXPORT_NAME) == sizeof("mAddressTranslateTable") &&
                   sizeof(REGISTER_READ_TABLE_EXPORT_NAME) == sizeof("mRegisterReadTable") &&
                   sizeof(REGISTER_WRITE_TABLE_EXPORT_NAME) == sizeof("mRegisterWriteTable"),
               "export names");

// How a caller uses the engine through tables it found by name: translate a CSR, take
// the width the translation recorded, read.
EFI_STATUS ReadCsr(ADDRESS_TRANSLATE_ROUTINE *Translate, REGISTER_ACCESS_ROUTINE *Read,
                   UINT8 Socket, UINT8 Instance, CSR_ADDRESS Csr, UINT32 *Value) {
  REGISTER_ADDRESS Record = {0};
  Record.Address = Csr;
  Record.Csr.Socket = Socket;
  Record.Csr.Instance = Instance;
  Record.Attributes = REGISTER_ATTRIBUTES(AddressTypeCsr, 0);
  UINT64 Flat = 0;
  EFI_STATUS Status = Translate[AddressTypeCsr](&Record, &Flat);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Read[AddressTypeCsr](REGISTER_ATTRIBUTES_WIDTH(Record.Attributes), Flat, Value);
}

// The caller's side of the platform service.
EFI_STATUS QueryService(PLATFORM_SERVICE_PROTOCOL *Service, PLATFORM_INFO *Info,
                        EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colors[2]) {
  EFI_STATUS Status = Service->GetPlatformInfo(Info);
  if (!EFI_ERROR(Status)) {
    Status = Service->CheckPlatformStrings();
  }
  if (!EFI_ERROR(Status)) {
    Status = Service->GetSetupColors(NULL, &Colors[0], &Colors[1]);
  }
  return Status;
}

// A backend, an address map, HOB data and the shared records as a producer fills them.
static VOID EFIAPI Fill(VOID *SecondBlock, VOID *BackendOutput) {
  ((UINT8 *)BackendOutput)[0] = ((UINT8 *)SecondBlock)[0];
}
static EFI_STATUS EFIAPI Request(VOID *Arg1, VOID *Arg2, VOID *Arg3, VOID *Arg4) {
  (VOID) Arg1;
  (VOID) Arg2;
  (VOID) Arg3;
  (VOID) Arg4;
  return EFI_SUCCESS;
}
PLATFORM_BACKEND_PROTOCOL gBackend = {NULL, NULL, Fill, NULL, Request};

ADDRESS_MAP_PROTOCOL gAddressMap;
PLATFORM_INFO_HOB gPlatformInfoHob;
CPU_ID_RECORD gCpuIdRecord;
CPU_INFO_HOB gCpuInfoHob;
SOCKET_DIE_RECORD gDieRecords[MAX_SOCKETS];
S3_SCRIPT_PRIVATE gS3Private;
RUNTIME_POOL *gPool;
REGISTER_INDEX_PROTOCOL *gIndex;

VOID FillProducerRecords(VOID) {
  gAddressMap.Data.MmcfgBase = 0x80000000U;
  gAddressMap.Data.SegmentMmcfgBase[MAX_SOCKETS - 1] = 0x90000000U;
  gAddressMap.Data.BarBase[1][ADDRESS_MAP_SIDEBAND_BAR] = 0xFD000000U;
  gAddressMap.Data.PrimarySocket = 0;
  gPlatformInfoHob.InfoDword = 0x12345678U;
  gCpuIdRecord.Size = CPU_ID_RECORD_SIZE;
  gCpuIdRecord.Signature = CPU_ID_RECORD_SIGNATURE;
  gCpuInfoHob.CpuIdRecord = &gCpuIdRecord;
  gDieRecords[1].DieCategoryValid = 1;
  gDieRecords[1].Instance[SOCKET_DIE_INSTANCE_COUNT - 1].InstanceId = 11;
  gS3Private.Locked = 0;
  if (gPool != NULL) {
    gPool->Slots[RUNTIME_POOL_SLOT_COUNT - 1].SlotLength = 0;
  }
  if (gIndex != NULL) {
    gIndex->TableOffset[REGISTER_INDEX_SLOT(17, 0)] = 0x300;
  }
}
