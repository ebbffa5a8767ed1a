// Base types of the PlatformRuntimeDxe interface headers: the UEFI types the interfaces
// are written in, the status codes their operations return, and the few macros every
// header of include/ uses. Layouts are those of UEFI for x64.
//
// The headers come in three ways:
// - alone: this header defines the UEFI base types itself, from <stdint.h>;
// - in a module of the reference firmware's build, after its base package's Uefi.h or
//   PiDxe.h: every base name is taken from there (EFI_GRAPHICS_OUTPUT_BLT_PIXEL from its
//   Protocol/GraphicsOutput.h, PCD_PROTOCOL_GUID and gPcdProtocolGuid from its
//   Protocol/Pcd.h), and no standard C header is included;
// - in a build with UEFI base types of its own: it defines
//   PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES before including any header of this directory,
//   after its own UINT8 .. UINT64, INT8 .. INT64, UINTN, INTN, BOOLEAN, CHAR8, CHAR16,
//   VOID, EFI_STATUS, EFI_HANDLE, EFI_EVENT, EFI_PHYSICAL_ADDRESS, EFI_GUID, EFIAPI, TRUE,
//   FALSE, the EFI status codes and EFI_GRAPHICS_OUTPUT_BLT_PIXEL of the graphics output
//   protocol.
// The headers then define only what is this driver's own, and check the sizes they rely on.
//
// Beside each GUID macro NAME_GUID stands the declaration of its EFI_GUID object,
// extern EFI_GUID gNameGuid, which a platform build's generated code defines for a module
// that lists the GUID. Code that defines these objects itself as constants (this driver,
// in C++) defines PLATFORM_RUNTIME_GUID_CONSTANTS first, and the declarations are left out.
#ifndef PLATFORM_RUNTIME_BASE_H_
#define PLATFORM_RUNTIME_BASE_H_

// The base package's types are there when its UefiBaseType.h was included.
#if defined(__UEFI_BASETYPE_H__)
#define PLATFORM_RUNTIME_BASE_PACKAGE
#include <Protocol/GraphicsOutput.h>
#else
#include <stddef.h>
#endif

// Compile-time checks and member offsets in C99, C11 and C++ alike. C99 has no
// _Static_assert: there a check declares an array whose size is negative when the
// condition fails, a declaration that may be repeated any number of times.
#ifdef __cplusplus
#define PLATFORM_RUNTIME_STATIC_ASSERT(Condition, Message) static_assert(Condition, Message)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PLATFORM_RUNTIME_STATIC_ASSERT(Condition, Message) _Static_assert(Condition, Message)
#else
#define PLATFORM_RUNTIME_STATIC_ASSERT(Condition, Message)                                         \
  extern int PlatformRuntimeStaticAssert[(Condition) ? 1 : -1]
#endif
// A union member without a name, whose members are reached as the enclosing structure's:
// C11 and C++ have them, C99 compilers as an extension, marked as one where they can be.
#if !defined(__cplusplus) && (defined(__GNUC__) || defined(__clang__)) &&                          \
    (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#define PLATFORM_RUNTIME_UNNAMED_UNION __extension__ union
#else
#define PLATFORM_RUNTIME_UNNAMED_UNION union
#endif
#ifdef PLATFORM_RUNTIME_BASE_PACKAGE
#define PLATFORM_RUNTIME_OFFSET_OF(Type, Field) OFFSET_OF(Type, Field)
#else
#define PLATFORM_RUNTIME_OFFSET_OF(Type, Field) offsetof(Type, Field)
#endif

// Parameter annotations of the interface declarations; empty, as the base package has them.
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif

#if !defined(PLATFORM_RUNTIME_BASE_PACKAGE) && !defined(PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES)
#define PLATFORM_RUNTIME_OWN_BASE_TYPES
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef PLATFORM_RUNTIME_OWN_BASE_TYPES

// The firmware calling convention, UEFI's x64 one (ms_abi): native on a Windows target.
#if defined(_WIN32) || defined(__MINGW32__)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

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
#ifdef __cplusplus
typedef char16_t CHAR16;
#else
typedef uint16_t CHAR16; // the type of a u"" literal's elements
#endif
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE  ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// Status codes: an error has bit 63 set and its number in the low bits.
#define PLATFORM_RUNTIME_ERROR_BIT       0x8000000000000000ULL
#define PLATFORM_RUNTIME_ENCODE_ERROR(N) ((EFI_STATUS)(PLATFORM_RUNTIME_ERROR_BIT | (N)))
#define EFI_ERROR(S)                     (((INTN)(EFI_STATUS)(S)) < 0)

#define EFI_SUCCESS              ((EFI_STATUS)0)
#define EFI_LOAD_ERROR           PLATFORM_RUNTIME_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER    PLATFORM_RUNTIME_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED          PLATFORM_RUNTIME_ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE      PLATFORM_RUNTIME_ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL     PLATFORM_RUNTIME_ENCODE_ERROR(5)
#define EFI_NOT_READY            PLATFORM_RUNTIME_ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR         PLATFORM_RUNTIME_ENCODE_ERROR(7)
#define EFI_OUT_OF_RESOURCES     PLATFORM_RUNTIME_ENCODE_ERROR(9)
#define EFI_NOT_FOUND            PLATFORM_RUNTIME_ENCODE_ERROR(14)
#define EFI_ALREADY_STARTED      PLATFORM_RUNTIME_ENCODE_ERROR(20)
#define EFI_INCOMPATIBLE_VERSION PLATFORM_RUNTIME_ENCODE_ERROR(25)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

// Block-transfer pixel of the graphics output protocol.
typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

#endif // own base types

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 &&
                                   sizeof(UINT64) == 8,
                               "fixed-width integers");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(UINTN) == 8 && sizeof(VOID *) == 8,
                               "the interfaces are x64 ones: 8-byte UINTN and pointers");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2, "BOOLEAN, CHAR16");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(EFI_STATUS) == 8, "EFI_STATUS is 64-bit");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "pixel layout");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_BASE_H_
