// An integrator's translation unit: its build has UEFI base types of its own, spelt its
// own way, and it includes the public headers with PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES.
// Any base type the headers defined again would clash with these.
#define EFIAPI __attribute__((ms_abi))
#define VOID   void
#define TRUE   ((BOOLEAN)1)
#define FALSE  ((BOOLEAN)0)
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef unsigned long long UINTN;
typedef long long INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef struct _INTEGRATOR_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
typedef struct _INTEGRATOR_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
#define EFI_SUCCESS              ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER    ((EFI_STATUS)0x8000000000000002ULL)
#define EFI_UNSUPPORTED          ((EFI_STATUS)0x8000000000000003ULL)
#define EFI_NOT_FOUND            ((EFI_STATUS)0x800000000000000EULL)
#define EFI_INCOMPATIBLE_VERSION ((EFI_STATUS)0x8000000000000019ULL)
#define EFI_ERROR(S)             (((long long)(S)) < 0)

#define PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES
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

const EFI_GUID gServiceGuid = PLATFORM_SERVICE_PROTOCOL_GUID;

EFI_STATUS GetColors(PLATFORM_SERVICE_PROTOCOL *Service, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *First,
                     EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Second) {
  return Service->GetSetupColors(NULL, First, Second);
}

// The tables found with the integrator's own boot services table, laid out as UEFI's.
EFI_STATUS FindTables(VOID *BootServices, PLATFORM_RUNTIME_TABLES *Tables) {
  return FindPlatformRuntimeTables((PLATFORM_RUNTIME_BOOT_SERVICES *)BootServices, Tables);
}
