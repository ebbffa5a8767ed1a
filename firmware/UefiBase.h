// Base types of the UEFI and PI interfaces as this driver uses them.
// Layouts follow the public UEFI and PI specifications for x64.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__MINGW32__)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

extern "C" {

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE  ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define EFI_ERROR_BIT       0x8000000000000000ULL
#define EFI_ENCODE_ERROR(N) ((EFI_STATUS)(EFI_ERROR_BIT | (N)))
#define EFI_ERROR(S)        (((INTN)(EFI_STATUS)(S)) < 0)

#define EFI_SUCCESS           ((EFI_STATUS)0)
#define EFI_LOAD_ERROR        EFI_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER EFI_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED       EFI_ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE   EFI_ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL  EFI_ENCODE_ERROR(5)
#define EFI_NOT_READY         EFI_ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR      EFI_ENCODE_ERROR(7)
#define EFI_OUT_OF_RESOURCES  EFI_ENCODE_ERROR(9)
#define EFI_NOT_FOUND         EFI_ENCODE_ERROR(14)
#define EFI_ALREADY_STARTED   EFI_ENCODE_ERROR(20)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

#define TPL_APPLICATION 4
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

} // extern "C"
