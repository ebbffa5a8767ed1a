// SILICON_DATA_PROTOCOL: one runtime buffer of three silicon data regions laid back to
// back, built by the driver from the three region HOBs (PlatformHobs.h) unless another
// module published it first. The interface is the buffer itself; its offsets are the format.
#ifndef PLATFORM_RUNTIME_SILICON_DATA_PROTOCOL_H_
#define PLATFORM_RUNTIME_SILICON_DATA_PROTOCOL_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define SILICON_DATA_PROTOCOL_GUID \
  { 0x76C8DFCE, 0x9908, 0x4FC2, { 0x98, 0x2F, 0x6C, 0x03, 0x02, 0xDC, 0x2F, 0x6C } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gSiliconDataProtocolGuid;
#endif

#define SILICON_REGION1_OFFSET 0
#define SILICON_REGION1_SIZE   590
#define SILICON_REGION2_OFFSET 590
#define SILICON_REGION2_SIZE   9179
#define SILICON_REGION3_OFFSET 9769
#define SILICON_REGION3_SIZE   703
#define SILICON_DATA_SIZE      10472
// The buffer is a 3-page allocation; the bytes past SILICON_DATA_SIZE are not written.
#define SILICON_DATA_PAGES 3

#pragma pack(push, 1)
typedef struct {
  UINT8 Region1[SILICON_REGION1_SIZE];
  UINT8 Region2[SILICON_REGION2_SIZE];
  UINT8 Region3[SILICON_REGION3_SIZE];
} SILICON_DATA_PROTOCOL;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SILICON_DATA_PROTOCOL, Region1) ==
                                   SILICON_REGION1_OFFSET,
                               "Region1");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SILICON_DATA_PROTOCOL, Region2) ==
                                   SILICON_REGION2_OFFSET,
                               "Region2");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SILICON_DATA_PROTOCOL, Region3) ==
                                   SILICON_REGION3_OFFSET,
                               "Region3 begins at an odd offset");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(SILICON_DATA_PROTOCOL) == SILICON_DATA_SIZE,
                               "three regions back to back");
PLATFORM_RUNTIME_STATIC_ASSERT(SILICON_DATA_SIZE <= SILICON_DATA_PAGES * 4096, "fits in 3 pages");

// Region2 begins with one die record per socket (socket s at s * SOCKET_DIE_RECORD_SIZE);
// the register engine reads these fields of it.
#define SOCKET_DIE_RECORD_SIZE           922
#define SOCKET_DIE_INSTANCE_ID_OFFSET    317 // + SOCKET_DIE_INSTANCE_ID_STRIDE * i
#define SOCKET_DIE_INSTANCE_ID_STRIDE    44
#define SOCKET_DIE_INSTANCE_COUNT        12
#define SOCKET_DIE_CATEGORY_VALID_OFFSET 918
#define SOCKET_DIE_CATEGORY_OFFSET       919
#define SOCKET_DIE_SUBCATEGORY_OFFSET    920
// The UINT32 at this Region2 offset has bit s set when socket s is present.
#define SOCKET_PRESENT_MASK_OFFSET 4243

#pragma pack(push, 1)
typedef struct {
  UINT8 InstanceId; // physical instance number of logical instance i
  UINT8 Reserved[SOCKET_DIE_INSTANCE_ID_STRIDE - 1];
} SOCKET_DIE_INSTANCE;

typedef struct {
  UINT8 Reserved0[SOCKET_DIE_INSTANCE_ID_OFFSET];
  SOCKET_DIE_INSTANCE Instance[SOCKET_DIE_INSTANCE_COUNT];
  UINT8 Reserved845[SOCKET_DIE_CATEGORY_VALID_OFFSET - 845];
  UINT8 DieCategoryValid; // 1 when DieCategory holds a value
  UINT8 DieCategory;
  UINT8 DieSubcategory; // valid when the socket's bit of the present mask is set
  UINT8 Reserved921;
} SOCKET_DIE_RECORD;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(SOCKET_DIE_INSTANCE) == SOCKET_DIE_INSTANCE_ID_STRIDE,
                               "instance entry");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SOCKET_DIE_RECORD, Instance) ==
                                   SOCKET_DIE_INSTANCE_ID_OFFSET,
                               "InstanceId of instance 0");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SOCKET_DIE_RECORD, DieCategoryValid) ==
                                   SOCKET_DIE_CATEGORY_VALID_OFFSET,
                               "DieCategoryValid");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SOCKET_DIE_RECORD, DieCategory) ==
                                   SOCKET_DIE_CATEGORY_OFFSET,
                               "DieCategory");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(SOCKET_DIE_RECORD, DieSubcategory) ==
                                   SOCKET_DIE_SUBCATEGORY_OFFSET,
                               "DieSubcategory");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(SOCKET_DIE_RECORD) == SOCKET_DIE_RECORD_SIZE,
                               "922-byte record");
// Four sockets' records lie before the present mask, which ends inside Region2.
PLATFORM_RUNTIME_STATIC_ASSERT(4 * SOCKET_DIE_RECORD_SIZE <= SOCKET_PRESENT_MASK_OFFSET &&
                                   SOCKET_PRESENT_MASK_OFFSET + 4 <= SILICON_REGION2_SIZE,
                               "present mask inside Region2");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_SILICON_DATA_PROTOCOL_H_
