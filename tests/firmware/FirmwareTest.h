// Declarations shared by the parts of the firmware test application: output and
// checks, the platform it plays, the driver it loads and what it found of it.
#pragma once

#include "TestUefi.h"
#include "../../firmware/StatusName.h"
#include "../../driver/Guids.h"
#include "FileGuids.h"
// The app plays the modules around the driver, so it builds their records from the
// public headers, as those modules do.
#include "../../include/AddressMapProtocol.h"
#include "../../include/PlatformHobs.h"
#include "../../include/PlatformPcd.h"
#include "../../include/RegisterAddress.h"
#include "../../include/SiliconDataProtocol.h"
#include "CompanionBoard.h"
#include "../../include/TokenAnswerProtocol.h"

extern "C" {

// ---- Output and checks (TestLog.cpp) --------------------------------------------------
// Every line goes to the debug console port: it works before and after ExitBootServices.
void Print(const char *Format, ...) __attribute__((format(printf, 1, 2)));
void Section(const char *Title);
// One line per check: "PASS <name>: <found>". A failed one says what was expected beside
// what was found, and in which phase when the check runs in more than one:
// "FAIL <name> (<phase>): <found>; expected <expected>".
BOOLEAN Check(BOOLEAN Ok, const char *Name, const char *Expected, const char *Format, ...)
    __attribute__((format(printf, 4, 5)));
// A check whose passing line states what holds: "PASS <name>: <statement>"; failed,
// "FAIL <name>: <found>; expected <statement>".
BOOLEAN CheckThat(BOOLEAN Ok, const char *Name, const char *Statement, const char *Format, ...)
    __attribute__((format(printf, 4, 5)));
// A check this machine cannot make, said by name: "N/A <name>: <why>". Neither passes nor
// fails.
VOID NotApplicable(const char *Name, const char *Format, ...) __attribute__((format(printf, 2, 3)));
// "PASS <name>: <actual>", or "FAIL <name>: expected <expected>, got <actual>".
BOOLEAN CheckValue(const char *Name, UINT64 Expected, UINT64 Actual);
BOOLEAN CheckStatus(const char *Name, EFI_STATUS Expected, EFI_STATUS Actual);
// The phase the checks that follow belong to, for the FAIL lines of a check that runs in
// more than one ("boot", "after the switch"); nullptr: none.
VOID SetCheckPhase(const char *Phase);
// Formatted text for a check's expected value worked out at run time; it stays until the
// next call.
const char *Formatted(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// The first index at which Length bytes of A and B differ, or Length.
UINTN FirstDifference(const VOID *A, const VOID *B, UINTN Length);
UINTN FailureCount(VOID);
// Prints the final marker and leaves QEMU through the debug-exit port.
[[noreturn]] void FinishTest(VOID);
// For set-up failures that leave nothing to test.
[[noreturn]] void Abort(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// ---- Small freestanding helpers (TestLog.cpp) -----------------------------------------
VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
VOID FillBytes(VOID *Buffer, UINTN Length, UINT8 Value);
BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length);
BOOLEAN SameText(const char *A, const char *B);
BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B);
UINT8 Read8(const VOID *Base, UINTN Offset);
UINT16 Read16(const VOID *Base, UINTN Offset);
UINT32 Read32(const VOID *Base, UINTN Offset);
UINT64 Read64(const VOID *Base, UINTN Offset);
VOID Write8(VOID *Base, UINTN Offset, UINT8 Value);
VOID Write16(VOID *Base, UINTN Offset, UINT16 Value);
VOID Write32(VOID *Base, UINTN Offset, UINT32 Value);
VOID Write64(VOID *Base, UINTN Offset, UINT64 Value);

// ---- Processor (TestLog.cpp) -----------------------------------------------------------
UINT32 CpuidEax(UINT32 Leaf);
UINT64 ReadModelSpecific(UINT32 Index);
UINT64 ReadRflags(VOID);
VOID DisableInterrupts(VOID);
VOID EnableInterrupts(VOID);
UINT32 PortConfigRead32(UINT32 ConfigAddress);
UINT8 PortConfigRead8(UINT32 ConfigAddress);
VOID PortConfigWrite8(UINT32 ConfigAddress, UINT8 Value);

// ---- QEMU firmware configuration files (FwCfg.cpp) ------------------------------------
// Copies the named file (e.g. "opt/prdxe/scenario") as a NUL-terminated string.
BOOLEAN ReadFwCfgString(const char *Name, char *Buffer, UINTN Size);

// ---- Firmware -------------------------------------------------------------------------
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern DXE_SERVICES *gDS;
// Sets the pointers above from an image entry point's arguments (gDS from the
// configuration tables, NULL when absent).
VOID SetFirmwarePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The memory map, read into a static buffer so that reading it allocates nothing.
typedef struct {
  UINT8 *Buffer;
  UINTN Size;
  UINTN MapKey;
  UINTN DescriptorSize;
  UINT32 DescriptorVersion;
} MEMORY_MAP;
EFI_STATUS ReadMemoryMap(MEMORY_MAP *Map);
UINTN MemoryMapCount(const MEMORY_MAP *Map);
EFI_MEMORY_DESCRIPTOR *MemoryMapEntry(const MEMORY_MAP *Map, UINTN Index);
// The descriptor whose range holds Address, or NULL.
EFI_MEMORY_DESCRIPTOR *FindMemoryDescriptor(const MEMORY_MAP *Map, UINT64 Address);
const char *MemoryTypeName(UINT32 Type);
// The type of the memory at Address, or 0xFFFFFFFF when no descriptor holds it.
UINT32 MemoryTypeAt(UINT64 Address);
UINTN CountHandles(const EFI_GUID *Protocol, EFI_HANDLE *First);
// Whether a loaded image's FilePath is the firmware-volume file node of Name, then the end.
BOOLEAN NamesFirmwareFile(const VOID *FilePath, const EFI_GUID *Name);

// ---- Scenarios ------------------------------------------------------------------------
// One row of the scenario table (tests/firmware/scenarios.txt, which the build writes into
// Scenarios.h for FwCfg.cpp); the runner names the row through fw_cfg.
typedef struct {
  const char *Name;
  // The DXE dispatcher started the driver from the firmware volume, the platform played by
  // the companion module in the DXE phase; the app only checks. Otherwise the app plays
  // the platform and loads the driver itself.
  BOOLEAN Dispatched;
  BOOLEAN Smm;                // QEMU runs with SMM: EFI_SMM_BASE2_PROTOCOL is expected
  BOOLEAN InstallBackend;     // without it the driver fails its entry or is never dispatched
  BOOLEAN PublishSiliconData; // the platform installs SILICON_DATA_PROTOCOL before the load
  BOOLEAN PrefilledCpuRecord; // the CPU_INFO_HOB points to a record an earlier phase filled
  UINT8 TypeCode;             // processor type the engine must answer for
  UINT32 Signature;           // CPUID(1).EAX of QEMU's -cpu model (without a prefilled record)
} SCENARIO;

extern SCENARIO gScenario;

// The row named Name, or NULL (FwCfg.cpp).
const SCENARIO *FindScenario(const char *Name);

// ---- The platform the app plays (Platform.cpp) ----------------------------------------
// Offsets in ADDRESS_MAP_DATA (which begins ADDRESS_MAP_DATA_OFFSET bytes into the
// interface), for the byte-wise writes of the sample map.
enum : UINT32 {
  AmBusNumber = offsetof(ADDRESS_MAP_DATA, BusNumber),                     // u8[4][14]
  AmDeviceConfigAddress = offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress), // u32[4][12]
  AmSocketBusBase = offsetof(ADDRESS_MAP_DATA, SocketBusBase),             // u8[4]
  AmUncoreBus = offsetof(ADDRESS_MAP_DATA, UncoreBus),                     // u8[4]
  AmConsecutiveDeviceCount = offsetof(ADDRESS_MAP_DATA, ConsecutiveDeviceCount),
  AmMmcfgBase = offsetof(ADDRESS_MAP_DATA, MmcfgBase),               // u32
  AmSegmentMmcfgBase = offsetof(ADDRESS_MAP_DATA, SegmentMmcfgBase), // u64[4]
  AmSubunitsPerBar = offsetof(ADDRESS_MAP_DATA, SubunitsPerBar),
  AmBarBase = offsetof(ADDRESS_MAP_DATA, BarBase), // u32[4][11]
  AmSubunitsPerUnit = offsetof(ADDRESS_MAP_DATA, SubunitsPerUnit),
  AmSubunitsPerGroup = offsetof(ADDRESS_MAP_DATA, SubunitsPerGroup),
  AmSidebandPortCache = offsetof(ADDRESS_MAP_DATA, SidebandPortCache), // u32[4]
  AmUpperHalfEnable = offsetof(ADDRESS_MAP_DATA, UpperHalfEnable),
  AmUpperHalfPresent = offsetof(ADDRESS_MAP_DATA, UpperHalfPresent),
  AmExtendedUnitLayout = offsetof(ADDRESS_MAP_DATA, ExtendedUnitLayout),
  AmSecondaryBusMode = offsetof(ADDRESS_MAP_DATA, SecondaryBusMode), // u8[4]
  AmWindowBase = offsetof(ADDRESS_MAP_DATA, WindowBase),             // u32[4]
  AmPagedInstanceCount = offsetof(ADDRESS_MAP_DATA, PagedInstanceCount),
  AmPrimarySocket = offsetof(ADDRESS_MAP_DATA, PrimarySocket),
  AmSize = sizeof(ADDRESS_MAP_DATA)
};

// Short names the checks use for values of the public headers (the platform's producer
// side, Platform.cpp, writes with the headers' own names and structures).
#define REGION1_SIZE            SILICON_REGION1_SIZE
#define REGION2_SIZE            SILICON_REGION2_SIZE
#define REGION3_SIZE            SILICON_REGION3_SIZE
#define REGION2_OFFSET          SILICON_REGION2_OFFSET
#define REGION3_OFFSET          SILICON_REGION3_OFFSET
#define SILICON_BYTES           SILICON_DATA_SIZE
#define CPU_INFO_RECORD_POINTER CPU_INFO_HOB_RECORD_OFFSET
#define CPU_RECORD_SIZE         CPU_ID_RECORD_SIZE
#define CPU_RECORD_SIGNATURE    CPU_ID_RECORD_SIGNATURE

// The driver's runtime pool.
#define POOL_SIZE        614400ULL
#define POOL_SLOTS       1163ULL
#define POOL_DATA_OFFSET 18632ULL

// PCD tokens the app serves.
#define TOKEN_MMCFG_BASE PCD_TOKEN_MMCFG_BASE
#define TOKEN_STRING_1   PCD_TOKEN_PLATFORM_STRING_1
#define TOKEN_STRING_2   PCD_TOKEN_PLATFORM_STRING_2
#define TOKEN_S3_DXE     PCD_TOKEN_S3_PRIVATE_DXE
#define TOKEN_S3_SMM     PCD_TOKEN_S3_PRIVATE_SMM

typedef struct {
  UINT64 Token;
  UINT64 Value;
} PCD_SET_RECORD;

// What the platform's set-up did and saw, in order. The companion module keeps this log
// through the DXE phase, so that the app can tell in which order the platform, the
// dispatcher and the driver acted.
typedef enum {
  PlatformEventEntry = 1,
  PlatformEventTokenAnswer,
  PlatformEventBackendInstalled,
  PlatformEventAddressMapInstalled,
  PlatformEventRegisterIndexInstalled,
  PlatformEventHobListInstalled,
  PlatformEventSetupSet,
  PlatformEventSetUpDone,
  PlatformEventDriverImageLoaded, // a loaded image with the driver's FILE_GUID appeared
  PlatformEventDriverPcdCall,     // the first PCD call from inside the driver's image
  PlatformEventS3RecordPublished, // Set64(301) by the driver
  PlatformEventServiceInstalled,  // PLATFORM_SERVICE_PROTOCOL appeared
  PlatformEventReadyToLock,       // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL appeared
  PlatformEventCount
} PLATFORM_EVENT;

typedef struct {
  UINT32 Event;
  UINT64 Detail;
} PLATFORM_LOG_ENTRY;

#define PLATFORM_SIGNATURE 0x4D524C50U // "PLRM"
#define PLATFORM_LOG_SIZE  32
#define SCRIPT_TABLE_SIZE  64
#define SCRIPT_LENGTH      0x20 // where the table's entries end when it is handed over

typedef struct {
  UINT32 Signature;
  UINT32 Size;
  // The log.
  PLATFORM_LOG_ENTRY Log[PLATFORM_LOG_SIZE];
  UINTN LogCount;
  // The driver's PCD tokens. The token answer of the package's PlatformRuntimeTokenDxe
  // (its core, which the app and the companion run too) answers them from the values
  // below, which stand in for a platform description's PCDs; Answer is the protocol it
  // installed. On a platform that has the module itself, the companion finds its answer
  // in place, starts none of its own, and Answer stays NULL.
  TOKEN_ANSWER_PROTOCOL *Answer;
  UINT64 Token22;
  const CHAR16 *String1;
  const CHAR16 *String2;
  UINT64 S3Dxe;
  UINT64 S3Smm;
  PCD_SET_RECORD Sets[16];
  UINTN SetCount;
  // The driver's image as the companion saw it loaded.
  UINT64 DriverImageBase;
  UINT64 DriverImageSize;
  EFI_HANDLE DriverImageHandle;
  UINTN DriverImageNotifications;
  // Backend calls.
  UINTN FillCalls;
  VOID *FillArgs[2];
  UINTN RequestCalls;
  VOID *RequestArgs[4];
  UINTN UnexpectedBackendCalls;
  // Where things are.
  UINT8 *AddressMapInterface; // ADDRESS_MAP_DATA at + ADDRESS_MAP_DATA_OFFSET
  UINT8 *RegisterIndex;
  UINT8 *HobList;
  UINTN HobListSize;
  UINT8 *SiliconHobData[3]; // data of the three region HOBs
  UINT8 *CpuInfoHobData;
  UINT8 *PrefilledRecord;
  UINT8 *PublishedSilicon; // the app's own SILICON_DATA_PROTOCOL buffer
  UINT8 *FakeSegment;      // RAM standing in for socket 0's configuration space
  EFI_HANDLE ReadyToLockHandle;
  VOID *ReadyToLockInterface;
  BOOLEAN ReadyToLockRemoved;
  // Runtime pools in the driver's layout that were there before the driver started.
  UINT64 EarlierPools[8];
  UINTN EarlierPoolCount;
  // The firmware's SMM base protocol as the platform found it in the DXE phase.
  BOOLEAN SmmBasePresent;
  EFI_STATUS InSmmStatus;
  BOOLEAN InSmm;
  // The service protocol and the DXE SMM ready-to-lock as the companion saw them arrive.
  EFI_HANDLE ServiceHandle;
  UINTN ServiceNotifications;
  UINTN ReadyToLockNotifications;
  // Set when the companion could not watch for the DXE SMM ready-to-lock, with the status
  // of the call that failed: what the driver did then is unknown.
  BOOLEAN ReadyToLockWatchFailed;
  EFI_STATUS ReadyToLockWatchStatus;
  UINT8 LockedAtReadyToLock;        // Locked of the S3 record when the companion was told
  BOOLEAN TableClosedAtReadyToLock; // the terminate entry was in place by then
  // The boot-script table the companion hands to the shared S3 record.
  UINT8 ScriptTable[SCRIPT_TABLE_SIZE];
  // What the dispatched driver's entry point returned, as the companion's stand-in for its
  // first bytes saw it (a release core logs nothing when an entry fails).
  BOOLEAN DriverEntryReturned;
  EFI_STATUS DriverEntryStatus;
} PLATFORM;

// The app's own platform, or the companion's as found through its configuration table.
extern PLATFORM *gPlatform;

// The token answer's protocol (the driver itself names no such GUID).
inline constexpr EFI_GUID gTokenAnswerProtocolGuid = TOKEN_ANSWER_PROTOCOL_GUID;
// The companion publishes its PLATFORM as a configuration table under this GUID.
inline constexpr EFI_GUID gTestPlatformStateGuid = {
    0x5E0F3A1C, 0x7B42, 0x4C8D, {0x9A, 0x61, 0x2F, 0xD4, 0x83, 0xB7, 0x0C, 0x95}};
// FILE_GUIDs of the two modules in the rebuilt firmware volume (FileGuids.h is written by
// the build, from the names the FFS files are built under).
inline constexpr EFI_GUID gDriverFileGuid = DRIVER_FILE_GUID_INITIALIZER;
inline constexpr EFI_GUID gCompanionFileGuid = COMPANION_FILE_GUID_INITIALIZER;
#define GUID_FORMAT "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"
#define GUID_ARGS(G)                                                                               \
  (G)->Data1, (G)->Data2, (G)->Data3, (G)->Data4[0], (G)->Data4[1], (G)->Data4[2], (G)->Data4[3],  \
      (G)->Data4[4], (G)->Data4[5], (G)->Data4[6], (G)->Data4[7]

inline UINT8 *AddressMapData(VOID) {
  return gPlatform->AddressMapInterface + ADDRESS_MAP_DATA_OFFSET;
}

VOID SetUpPlatform(VOID);
VOID NotePlatformEvent(PLATFORM_EVENT Event, UINT64 Detail);
// The position of the first log entry of Event, or PLATFORM_LOG_SIZE when there is none.
UINTN PlatformEventIndex(PLATFORM_EVENT Event);
const char *PlatformEventName(UINT32 Event);
VOID RemoveReadyToLock(VOID);
EFI_STATUS SetSetupColors(UINT8 First, UINT8 Second);
EFI_STATUS DeleteSetupVariable(VOID);
EFI_STATUS ReinstallReadyToLock(VOID);
EFI_STATUS SignalReadyToLockAgain(VOID);
VOID RestoreFirmwarePcd(VOID);
// The answer to the driver's tokens on this boot: the platform's own (gPlatform->Answer),
// or the one a platform module installed (TOKEN_ANSWER_PROTOCOL); NULL when there is none.
TOKEN_ANSWER_PROTOCOL *TokenAnswer(VOID);
// Whether the answer is the platform's own, from the values of gPlatform that the checks
// may vary; otherwise it comes from the PCDs of a platform description.
BOOLEAN PlatformAnswersTokens(VOID);
// The machine QEMU emulates (opt/prdxe/machine, "q35" when none is named): the checks that
// need q35's hardware (its configuration space at 0xB0000000, the ports 0xCF8 and 0xCFC)
// are not applicable on another.
BOOLEAN MachineIsQ35(VOID);
const char *MachineName(VOID);
// Puts socket 0's sideband window-control register and the map's port cache back as the
// platform set them up (CompanionBoard.h).
VOID ResetSidebandState(VOID);

// ---- The driver (Driver.cpp) ----------------------------------------------------------
typedef struct {
  EFI_HANDLE Handle;
  EFI_STATUS LoadStatus;
  EFI_STATUS StartStatus;
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT32 CodeType;
  UINT32 DataType;
  ADDRESS_TRANSLATE_ROUTINE *TranslateTable;
  REGISTER_ACCESS_ROUTINE *ReadTable;
  REGISTER_ACCESS_ROUTINE *WriteTable;
  UINT64 BootTableEntries[3][REGISTER_ROUTINE_TABLE_ENTRIES];
  // 64-bit base relocations in the read-only data (the constant tables of pointers), with
  // the values they held after the load.
  UINT64 ConstantPointer[256];
  UINT64 ConstantValue[256];
  UINTN ConstantPointers;
  // Writable sections, for the survey of the driver's pointers.
  UINT64 DataStart[4];
  UINT64 DataEnd[4];
  UINTN DataSections;
  // What the driver installed.
  EFI_HANDLE ServiceHandle;
  VOID *Service;
  UINT8 *SiliconData;
  UINT8 *RuntimePool;
  UINT8 *S3Record;
} DRIVER;

extern DRIVER gDriver;
extern const UINT8 gDriverImage[];
extern const UINT64 gDriverImageSize;

VOID LoadDriver(VOID);
// The loaded image in runtime code and data, as a runtime driver's image must be.
VOID CheckImageMemory(VOID);
// Reads the loaded image's sections, exported tables and their boot-time entries into
// gDriver.
VOID ReadImageLayout(VOID);
// FindPlatformRuntimeTables finds the tables ReadImageLayout read.
VOID CheckTableLookup(VOID);

// ---- The driver dispatched from the firmware volume (Dispatch.cpp) --------------------
// Finds the companion's PLATFORM and makes it the app's.
VOID AttachCompanion(VOID);
// Finds the driver among the loaded images by its FILE_GUID and checks how it came there.
VOID FindDispatchedDriver(VOID);
VOID CheckDispatchOrder(VOID);
VOID CheckNotDispatched(VOID);
VOID CheckSmmBase(VOID);
BOOLEAN InDriverImage(UINT64 Address);

// ---- Checks ---------------------------------------------------------------------------
VOID CheckServiceProtocol(VOID);             // Service.cpp
VOID CheckSiliconData(VOID);                 // Memory.cpp
VOID CheckRuntimePool(VOID);                 // Memory.cpp
VOID CheckS3Record(VOID);                    // Memory.cpp
VOID CheckFailedLoad(VOID);                  // Memory.cpp
UINT8 *FindRuntimePool(UINTN *Found);        // Platform.cpp
VOID NoteEarlierPools(VOID);                 // Platform.cpp
VOID CheckCpuRecord(VOID);                   // Translations.cpp
VOID CheckTranslations(BOOLEAN AfterSwitch); // Translations.cpp
VOID CheckExampleConsumer(VOID);             // Consumer.cpp
VOID CheckExampleConsumerAfterSwitch(VOID);  // Consumer.cpp
VOID PrintTranslationReport(VOID);           // Translations.cpp

// ---- The switch to runtime (Runtime.cpp) ----------------------------------------------
#define VIRTUAL_OFFSET 0xFFFF800000000000ULL
VOID PrepareVirtualAlias(VOID);
VOID SurveyDriverPointers(VOID);
VOID SwitchToRuntime(VOID);
VOID CheckAfterSwitch(VOID);
VOID CheckUnloadedAfterSwitch(VOID);

// ---- Processor exceptions (Traps.cpp) -------------------------------------------------
VOID InstallTrapHandlers(VOID);

} // extern "C"
