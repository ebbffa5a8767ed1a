// The board the platform modules around the driver install, as data: the address map,
// the words of socket 0's configuration space, the register-index tables, the die
// records, the processor record and PCD token 22. Platform.cpp installs it (the
// companion in the DXE phase, or the test application when it loads the driver itself),
// and BoardDescription.cpp prints the same data as a register-explain platform
// description (build/firmware-test/PlatformRuntimeCompanion.board.json), so the two
// cannot differ. Freestanding: it builds into the EFI images and the host tool alike.
#pragma once

#include "../../include/AddressMapProtocol.h"
#include "../../include/PlatformHobs.h"
#include "../../include/RegisterIndexProtocol.h"

// Socket 0's configuration space: 16 MiB of RAM reserved at a fixed address, aligned to
// its size so that the engine's OR-composed addresses of buses 0 to 15 land inside it. It
// reads all ones, as absent functions do, except for the words of kBoardSegmentWords.
#define FAKE_SEGMENT_BASE 0x0C000000ULL
#define FAKE_SEGMENT_SIZE 0x01000000ULL
// The window-control register of the sideband window (socket 0's uncore bus 0x0E, device
// 0, function 2, offset 0x168) and its value when the platform is set up.
#define SIDEBAND_CONTROL_OFFSET  0x00E02168ULL
#define SIDEBAND_CONTROL_INITIAL 0xA5A5A5A5U
// PCD token 22, the configuration-space base the engine falls back to, as the platform
// answers it where no token answer module of the firmware does (Platform.cpp).
#define TEST_TOKEN_22_VALUE 0x00000001E0000000ULL
// Sockets 0 and 1 are present; the map's entries of sockets 2 and 3 hold BOARD_MAP_FILL.
#define BOARD_PRESENT_SOCKETS 0x00000003U
// Every byte of the address-map interface the engine must not read holds this, so that a
// result that used one would show it.
#define BOARD_MAP_FILL 0xA5
// The register-index interface: its size, and the fill of what no table holds.
#define BOARD_INDEX_SIZE 0x400
#define BOARD_INDEX_FILL 0xEE
// The processor QEMU's -cpu qemu64 model reports in CPUID(1).EAX (the boots print it).
#define BOARD_QEMU64_CPUID1_EAX 0x00060FB1U

typedef struct {
  UINT32 Offset; // from FAKE_SEGMENT_BASE
  UINT32 Value;
} BOARD_WORD;

inline constexpr BOARD_WORD kBoardSegmentWords[] = {
    // Bus 8, 9, 10 device 4 function 0: box 30's BARs (64-bit, 32-bit, empty).
    {0x820010, 0xFE000004},
    {0x820014, 0x00000001},
    {0x920010, 0xFE000000},
    {0x920014, 0x00000000},
    {0xA20010, 0x00000004},
    {0xA20014, 0x00000000},
    // Bus 1 device 1 function 0 and the 8 KiB window at bus 15: 128 KiB-unit BARs.
    {0x108010, 0x9001FFFF},
    {0x108014, 0x00000000},
    {0xF00010, 0x12340000},
    {0xF00014, 0x00000002},
    // The functions DeviceConfigAddress[0][2] and [0][4] name.
    {0x320010, 0xA0020000},
    {0x320014, 0x00000000},
    {0x340010, 0xB0040000},
    {0x340014, 0x00000001},
    // The sideband window-control register.
    {(UINT32)SIDEBAND_CONTROL_OFFSET, SIDEBAND_CONTROL_INITIAL},
};

// The register-index tables: the slot, where the table lies in the interface, its entries.
typedef struct {
  UINT8 BoxType;
  UINT8 FunctionBlock;
  UINT16 TableOffset;
  UINT8 Count;
  UINT32 Entries[3];
} BOARD_INDEX_TABLE;

inline constexpr BOARD_INDEX_TABLE kBoardIndexTables[] = {
    {17, 0, 0x300, 3, {0x11020010, 0x13020040, 0x130A0048}},
    {7, 1, 0x340, 1, {0x07120123, 0, 0}},
};
#define BOARD_INDEX_FIRST_WORD 0xBEEF

// The die record of each socket in the silicon data the driver builds from its HOB (a
// platform that publishes the silicon data itself gives socket 0 other instance numbers
// and no valid category, Platform.cpp). Socket 0's die limits apply: category 3,
// subcategory 1. Instance n of sockets 1 to 3 is physical instance n.
typedef struct {
  UINT8 DieCategoryValid;
  UINT8 DieCategory;
  UINT8 DieSubcategory;
} BOARD_DIE;

inline constexpr BOARD_DIE kBoardDies[MAX_SOCKETS] = {{1, 3, 1}, {1, 1, 0}, {0, 1, 0}, {0, 1, 0}};
inline constexpr UINT8 kBoardSocket0InstanceIds[SOCKET_DIE_INSTANCE_COUNT] = {2, 0, 1, 3, 4,  5,
                                                                              6, 7, 8, 9, 10, 11};

// The processor record an earlier phase left where the CPU information HOB points, in the
// scenarios that prefill it (the dispatched ones): type code 11, stepping 1.
#define BOARD_CPU_TYPE_CODE      11
#define BOARD_CPU_REVISION_CODE  0x0010
#define BOARD_CPU_STEPPING_INDEX 0
#define BOARD_CPU_STEPPING       1

// ADDRESS_MAP_DATA as the platform publishes it: BOARD_MAP_FILL, then the fields below.
// Socket 0's configuration addresses lie in its fake segment; socket 1's segment base and
// its addresses are plain numbers (nothing is read there).
inline void BuildBoardAddressMap(ADDRESS_MAP_DATA *Map) {
  UINT8 *Bytes = (UINT8 *)Map;
  for (UINTN Index = 0; Index < sizeof(*Map); Index++) {
    Bytes[Index] = BOARD_MAP_FILL;
  }
  const UINT32 Segment = (UINT32)FAKE_SEGMENT_BASE;
  for (UINT32 Slot = 0; Slot < ADDRESS_MAP_BUS_SLOTS; Slot++) {
    Map->BusNumber[0][Slot] = (UINT8)Slot;
    Map->BusNumber[1][Slot] = (UINT8)(0x80 + Slot);
  }
  for (UINT32 Index = 0; Index < ADDRESS_MAP_CONFIG_ADDRESSES; Index++) {
    Map->DeviceConfigAddress[0][Index] = Segment | 0x300000 | (Index << 16);
    Map->DeviceConfigAddress[1][Index] = 0x11300000 + (Index << 16);
  }
  Map->SocketBusBase[0] = 0x00;
  Map->SocketBusBase[1] = 0x80;
  Map->UncoreBus[0] = 0x0E;
  Map->UncoreBus[1] = 0xFF;
  Map->ConsecutiveDeviceCount = 8;
  Map->MmcfgBase = 0xB0000000; // q35's own configuration space
  // Only the low halves may count.
  Map->SegmentMmcfgBase[0] = 0xA5A5A5A500000000ULL | Segment;
  Map->SegmentMmcfgBase[1] = 0x5A5A5A5A10000000ULL;
  Map->SubunitsPerBar = 2;
  for (UINT32 Bar = 0; Bar < ADDRESS_MAP_BARS; Bar++) {
    Map->BarBase[0][Bar] = 0xC0000000U | (Bar << 24);
    Map->BarBase[1][Bar] = 0xD0000000U | (Bar << 20);
  }
  Map->BarBase[0][3] = 0xC3000ABC;
  Map->BarBase[1][ADDRESS_MAP_SIDEBAND_BAR] = 0xFFFFF000;
  Map->SubunitsPerUnit = 2;
  Map->SubunitsPerGroup = 8;
  for (UINT32 Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    Map->SidebandPortCache[Socket] = 0;
  }
  Map->UpperHalfEnable = 1;
  Map->UpperHalfPresent = 1;
  Map->ExtendedUnitLayout = 1;
  Map->SecondaryBusMode[0] = 2;
  Map->SecondaryBusMode[1] = 1;
  Map->WindowBase[0] = Segment | 0xF01ABC;
  Map->WindowBase[1] = 0x21000000;
  Map->PagedInstanceCount = 0x10;
  Map->PrimarySocket = 0;
}

// The REGISTER_INDEX_PROTOCOL interface, BOARD_INDEX_SIZE bytes: BOARD_INDEX_FILL where no
// table or offset is, so that every other slot names an offset past the interface.
inline void BuildBoardRegisterIndex(UINT8 *Index) {
  for (UINTN Offset = 0; Offset < BOARD_INDEX_SIZE; Offset++) {
    Index[Offset] = BOARD_INDEX_FILL;
  }
  Index[0] = (UINT8)BOARD_INDEX_FIRST_WORD;
  Index[1] = (UINT8)(BOARD_INDEX_FIRST_WORD >> 8);
  for (const BOARD_INDEX_TABLE &Table : kBoardIndexTables) {
    UINTN Position = REGISTER_INDEX_TABLE_OFFSET_POSITION(
        REGISTER_INDEX_SLOT(Table.BoxType, Table.FunctionBlock));
    Index[Position] = (UINT8)Table.TableOffset;
    Index[Position + 1] = (UINT8)(Table.TableOffset >> 8);
    for (UINT32 Entry = 0; Entry < Table.Count; Entry++) {
      UINTN At = REGISTER_INDEX_ENTRY_POSITION(Table.TableOffset, Entry);
      for (UINT32 Byte = 0; Byte < 4; Byte++) {
        Index[At + Byte] = (UINT8)(Table.Entries[Entry] >> (8 * Byte));
      }
    }
  }
}
