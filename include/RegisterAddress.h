// The register access engine's interface: the REGISTER_ADDRESS record, its six address
// types, the width codes, the CSR_ADDRESS word of type 2, and the three routine tables
// the image exports by name.
//
// Use: fill a record; call the translation routine of its type; for type 2 take the width
// from the record's Attributes afterwards; then call the read or write routine of the
// same type with that width and the flat address. The tables work before and after the
// switch to virtual addresses.
#ifndef PLATFORM_RUNTIME_REGISTER_ADDRESS_H_
#define PLATFORM_RUNTIME_REGISTER_ADDRESS_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AddressTypeMmcfg = 0,      // offset into the memory-mapped configuration space
  AddressTypeMmcfgAlias = 1, // the same as type 0
  AddressTypeCsr = 2,        // a CSR_ADDRESS word, instance, socket and mode
  AddressTypeConfigPort = 3, // a configuration-port (0xCF8/0xCFC) address
  AddressTypeBar = 4,        // an offset into one of the socket's BAR windows
  AddressTypeBusConfig = 5,  // a register of a function on one of the socket's buses
  AddressTypeMaximum = 6
} REGISTER_ADDRESS_TYPE;

// The width argument of the access routines, Attributes.Width and CSR_ADDRESS.Width.
typedef enum {
  AccessWidthUint8 = 0,
  AccessWidthUint16 = 1,
  AccessWidthUint32 = 2,
  AccessWidthUint64 = 3
} REGISTER_ACCESS_WIDTH;

// Bytes 4..7 of a type 2 record.
typedef struct {
  UINT8 Instance;
  UINT8 Socket;
  UINT8 Mode;
  UINT8 Unused;
} REGISTER_ADDRESS_CSR_FIELDS;

// Bytes 4..7 of a type 4 record.
typedef struct {
  UINT8 Socket;
  UINT8 BarIndex; // 0..10
  UINT8 Flags;    // REGISTER_BAR_HIGH_DWORD
  UINT8 Unused;
} REGISTER_ADDRESS_BAR_FIELDS;

// Twelve bytes: the address word, four type-dependent bytes and the attributes word. The
// CSR translation writes the width into Attributes, so the record is in/out.
typedef struct {
  UINT32 Address;
  PLATFORM_RUNTIME_UNNAMED_UNION {
    UINT32 Segment;                  // types 0 and 1: bits 0..3 used
    REGISTER_ADDRESS_CSR_FIELDS Csr; // type 2
    REGISTER_ADDRESS_BAR_FIELDS Bar; // type 4
    UINT32 BusConfig;                // type 5: the BUS_CONFIG_* bit field
  };
  UINT32 Attributes; // bits 0..7 type, bits 8..11 width, bits 12..31 left as found
} REGISTER_ADDRESS;

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(REGISTER_ADDRESS) == 12, "REGISTER_ADDRESS is 12 bytes");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Segment) == 4,
                               "Segment is bytes 4..7");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Instance) == 4,
                               "Instance is byte 4");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Socket) == 5,
                               "CSR socket is byte 5");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Csr.Mode) == 6,
                               "Mode is byte 6");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.Socket) == 4,
                               "BAR socket is byte 4");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.BarIndex) == 5,
                               "BarIndex is byte 5");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Bar.Flags) == 6,
                               "BAR flags are byte 6");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, BusConfig) == 4,
                               "BusConfig is bytes 4..7");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(REGISTER_ADDRESS, Attributes) == 8,
                               "Attributes");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(REGISTER_ADDRESS_TYPE) == 4 &&
                                   sizeof(REGISTER_ACCESS_WIDTH) == 4,
                               "enumerations are 32-bit");

// Attributes word.
#define REGISTER_ATTRIBUTES_TYPE(A)    ((A)&0xFFU)
#define REGISTER_ATTRIBUTES_WIDTH(A)   (((A) >> 8) & 0xFU)
#define REGISTER_ATTRIBUTES_WIDTH_MASK 0x00000F00U
#define REGISTER_ATTRIBUTES(Type, Width)                                                           \
  ((UINT32)(((UINT32)(Type)&0xFFU) | (((UINT32)(Width)&0xFU) << 8)))
// Type 4: bit 0 of byte 6 adds 4 to the address (the upper half of a 64-bit BAR pair).
#define REGISTER_BAR_HIGH_DWORD 0x01U
// Type 5 bit field of bytes 4..7: socket in bits 0..6, bus selector in 7..14, device in
// 15..22, function in 23..30, bit 31 adds 4. A bus selector below 14 picks a bus slot of
// the address map, 30 the uncore bus, 31 the bus after it, and any other value is added to
// the socket's first bus.
#define BUS_CONFIG_SOCKET(F)       ((F)&0x7FU)
#define BUS_CONFIG_BUS_SELECTOR(F) (((F) >> 7) & 0xFFU)
#define BUS_CONFIG_DEVICE(F)       (((F) >> 15) & 0xFFU)
#define BUS_CONFIG_FUNCTION(F)     (((F) >> 23) & 0xFFU)
#define BUS_CONFIG_HIGH_DWORD      0x80000000U
#define BUS_CONFIG(Socket, BusSelector, Device, Function)                                          \
  ((UINT32)(((UINT32)(Socket)&0x7FU) | (((UINT32)(BusSelector)&0xFFU) << 7) |                      \
            (((UINT32)(Device)&0xFFU) << 15) | (((UINT32)(Function)&0xFFU) << 23)))
#define BUS_SELECTOR_UNCORE      30
#define BUS_SELECTOR_UNCORE_NEXT 31

// CSR_ADDRESS, the Address word of type 2: offset in bits 0..15 (in a reference, the entry
// number of the index table), width in 16..18, Indexed in 19 (the word is a reference into
// the REGISTER_INDEX_PROTOCOL tables), function block in 20..23 (0..7 valid) and box type
// in 24..29 (0..56 valid); bits 30..31 not used.
typedef UINT32 CSR_ADDRESS;

#define BOX_TYPE_COUNT       57
#define FUNCTION_BLOCK_COUNT 8

#define CSR_OFFSET(C)         ((C)&0xFFFFU)
#define CSR_WIDTH(C)          (((C) >> 16) & 0x7U)
#define CSR_INDEXED           (1U << 19)
#define CSR_FUNCTION_BLOCK(C) (((C) >> 20) & 0xFU)
#define CSR_BOX_TYPE(C)       (((C) >> 24) & 0x3FU)
#define CSR_ADDRESS_WORD(BoxType, FunctionBlock, Width, Offset)                                    \
  ((CSR_ADDRESS)((((UINT32)(BoxType)&0x3FU) << 24) | (((UINT32)(FunctionBlock)&0xFU) << 20) |      \
                 (((UINT32)(Width)&0x7U) << 16) | ((UINT32)(Offset)&0xFFFFU)))

PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(CSR_ADDRESS) == 4, "CSR_ADDRESS is a 32-bit word");

/**
  A translation routine, entry Type of the translation table: turns a record into the
  flat address its read and write routines take. It reads ADDRESS_MAP_PROTOCOL,
  REGISTER_INDEX_PROTOCOL and the processor identification as the record's type needs.

  Status by type, the table's entry for it (any other outcome is EFI_SUCCESS):

  | Type | EFI_UNSUPPORTED, *FlatAddress = 0          | EFI_INVALID_PARAMETER, *FlatAddress = 0 |
  |------|--------------------------------------------|-----------------------------------------|
  | 0, 1 | never                                      | never                                   |
  | 2    | box type >= 57 or function block >= 8,     | never                                   |
  |      | an empty box-table slot, no address map,   |                                         |
  |      | or CSR_INDEXED without the register index  |                                         |
  | 3    | never                                      | never                                   |
  | 4    | no address map                             | Socket >= MAX_SOCKETS or BarIndex >= 11 |
  | 5    | no address map                             | BUS_CONFIG_SOCKET >= MAX_SOCKETS        |

  EFI_SUCCESS gives the flat address; for type 2 it is the box handler's, 0 when the
  register does not exist on this processor, die or socket. Types 0 and 1 never fail:
  without the address map, or with an unusable MmcfgBase, the base is PCD token 22 with no
  segment added.

  Entry 2 goes by the record's own type: a type 2 record as in its row, a type 4 or 5
  record as in the row of that type, and a record of any other type gives EFI_UNSUPPORTED
  with *FlatAddress not written. For a type 2 record entry 2 writes the width of the
  CSR_ADDRESS word into Attributes bits 8..11 whatever the status (for an indexed word,
  of its table entry, which replaces it in Record->Address; without the register index, of
  the word itself).

  @param[in, out] Record       The register: in for every type, out for type 2 (width in
                               Attributes, resolved word in Address).
  @param[out]     FlatAddress  Receives the flat address.

  @retval EFI_SUCCESS            *FlatAddress holds the flat address (0 from a type 2 record:
                                 no such register).
  @retval EFI_UNSUPPORTED        Types 2, 4 and 5 only, as the table says; *FlatAddress is 0
                                 (not written by entry 2 for a record of another type).
  @retval EFI_INVALID_PARAMETER  Types 4 and 5 only: the socket or BAR index lies outside the
                                 address map; *FlatAddress is 0.
**/
typedef EFI_STATUS(EFIAPI *ADDRESS_TRANSLATE_ROUTINE)(IN OUT REGISTER_ADDRESS *Record,
                                                      OUT UINT64 *FlatAddress);

/**
  A read or write routine, entry Type of the read or write table: one access of the given
  width at the flat address the translation of the same type gave. Entries 0, 1, 2, 4 and
  5 access memory with a single volatile load or store of exactly that width (codes above
  3 move 64 bits); entry 3 goes through the configuration ports 0xCF8/0xCFC with
  interrupts held off across the two port accesses (codes above 1 move 32 bits there).
  Nothing is checked.

  @param[in]      Width    A REGISTER_ACCESS_WIDTH code.
  @param[in]      Address  The flat address.
  @param[in, out] Buffer   Read: receives the item. Write: holds it. At least one item of
                           Width, any alignment.

  @retval EFI_SUCCESS  Always.
**/
typedef EFI_STATUS(EFIAPI *REGISTER_ACCESS_ROUTINE)(IN UINT32 Width, IN UINT64 Address,
                                                    IN OUT VOID *Buffer);

// The three tables, each of REGISTER_ROUTINE_TABLE_ENTRIES routines indexed by address
// type, as the image's export directory names them.
#define REGISTER_ROUTINE_TABLE_ENTRIES      6
#define ADDRESS_TRANSLATE_TABLE_EXPORT_NAME "mAddressTranslateTable"
#define REGISTER_READ_TABLE_EXPORT_NAME     "mRegisterReadTable"
#define REGISTER_WRITE_TABLE_EXPORT_NAME    "mRegisterWriteTable"

typedef ADDRESS_TRANSLATE_ROUTINE ADDRESS_TRANSLATE_TABLE[REGISTER_ROUTINE_TABLE_ENTRIES];
typedef REGISTER_ACCESS_ROUTINE REGISTER_ACCESS_TABLE[REGISTER_ROUTINE_TABLE_ENTRIES];

PLATFORM_RUNTIME_STATIC_ASSERT(REGISTER_ROUTINE_TABLE_ENTRIES == AddressTypeMaximum,
                               "one routine per address type");
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(ADDRESS_TRANSLATE_TABLE) == 48 &&
                                   sizeof(REGISTER_ACCESS_TABLE) == 48,
                               "tables of six 8-byte pointers");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_REGISTER_ADDRESS_H_
