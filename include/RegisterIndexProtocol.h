// REGISTER_INDEX_PROTOCOL: tables of CSR_ADDRESS words, produced by another module, that
// resolve indexed references (CSR_INDEXED set). The interface is a block addressed only
// by byte offsets from its own start and holds no pointers: after a 16-bit word the engine
// does not read come the table offsets, six per box type; entry n of a table is the
// CSR_ADDRESS word at TableOffset + 4 * n. Offsets need not be aligned.
#ifndef PLATFORM_RUNTIME_REGISTER_INDEX_PROTOCOL_H_
#define PLATFORM_RUNTIME_REGISTER_INDEX_PROTOCOL_H_

#include "PlatformRuntimeBase.h"
#include "RegisterAddress.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define REGISTER_INDEX_PROTOCOL_GUID \
  { 0x07E53E7B, 0xE480, 0x480D, { 0xB7, 0x4D, 0x21, 0xAE, 0x17, 0x9B, 0x71, 0x78 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gRegisterIndexProtocolGuid;
#endif

// Six table slots per box type, not eight as function blocks are counted elsewhere.
#define REGISTER_INDEX_SLOTS_PER_BOX_TYPE 6
#define REGISTER_INDEX_TABLE_SLOTS        (BOX_TYPE_COUNT * REGISTER_INDEX_SLOTS_PER_BOX_TYPE)
// The slot of a reference, from its box type and function block.
#define REGISTER_INDEX_SLOT(BoxType, FunctionBlock)                                                \
  ((UINT32)(BoxType)*REGISTER_INDEX_SLOTS_PER_BOX_TYPE + (UINT32)(FunctionBlock))
// Byte positions, from the start of the interface, of a slot's table offset and of entry n
// of the table at TableOffset.
#define REGISTER_INDEX_TABLE_OFFSET_POSITION(Slot) (2 + 2 * (UINTN)(Slot))
#define REGISTER_INDEX_ENTRY_POSITION(TableOffset, Entry)                                          \
  ((UINTN)(TableOffset) + 4 * (UINTN)(Entry))

// The head of the interface; the tables follow wherever the offsets put them.
#pragma pack(push, 1)
typedef struct {
  UINT16 Unused;
  UINT16 TableOffset[REGISTER_INDEX_TABLE_SLOTS];
} REGISTER_INDEX_PROTOCOL;
#pragma pack(pop)

PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_INDEX_PROTOCOL, TableOffset) ==
                                   2,
                               "table offsets follow the first word");
PLATFORM_RUNTIME_STATIC_ASSERT(REGISTER_INDEX_TABLE_OFFSET_POSITION(REGISTER_INDEX_SLOT(17, 0)) ==
                                   2 + 2 * 102,
                               "box 17 block 0 is slot 102");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(REGISTER_INDEX_PROTOCOL) ==
                                   REGISTER_INDEX_TABLE_OFFSET_POSITION(REGISTER_INDEX_TABLE_SLOTS),
                               "one offset per slot of the 57 box types");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_REGISTER_INDEX_PROTOCOL_H_
