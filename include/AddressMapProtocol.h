// ADDRESS_MAP_PROTOCOL and ADDRESS_MAP_DATA: the platform's silicon address map, produced
// by another module and read by the register engine at every translation. The data
// begins 18 bytes into the interface and is packed, so every field lies exactly where the
// producer put it (MmcfgBase at an odd offset). The Reserved ranges are the producer's;
// the engine never reads them, nor anything past PrimarySocket.
#ifndef PLATFORM_RUNTIME_ADDRESS_MAP_PROTOCOL_H_
#define PLATFORM_RUNTIME_ADDRESS_MAP_PROTOCOL_H_

#include "PlatformRuntimeBase.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define ADDRESS_MAP_PROTOCOL_GUID \
  { 0x83E72B1E, 0x6842, 0x407C, { 0x96, 0xC3, 0x6B, 0xDE, 0xE8, 0x25, 0x50, 0x34 } }
// clang-format on
#ifndef PLATFORM_RUNTIME_GUID_CONSTANTS
extern EFI_GUID gAddressMapProtocolGuid;
#endif

// These dimensions size the per-socket tables of the packed map, and the compile-time checks below
// tie the result to the producer's byte offsets. They describe a foreign layout, so they are not
// tuning values: with 8 sockets BusNumber alone would grow from 56 to 112 bytes,
// DeviceConfigAddress would move from 72 to 128, and the build would stop at its check.
#define MAX_SOCKETS                  4
// Counts from the start of the interface, while the field checks count from the start of the map.
// Add it when comparing with the producer's offsets: map offset 16 is interface offset 34.
#define ADDRESS_MAP_DATA_OFFSET      0x12
#define ADDRESS_MAP_BUS_SLOTS        14
#define ADDRESS_MAP_CONFIG_ADDRESSES 12
#define ADDRESS_MAP_BARS             11
// An index, not a count: the last of the ADDRESS_MAP_BARS entries in a socket's row. For socket 0
// it lies at 406 + 10 * 4 = 446.
#define ADDRESS_MAP_SIDEBAND_BAR     10

#pragma pack(push, 1)
// The number in each later Reserved name is its own map offset, so a gap can be checked by adding
// its length: Reserved341 spans 65 bytes and ends where BarBase starts, at 406. To name a field
// inside a gap, split the gap and keep the total, or everything after it shifts.
typedef struct {
  UINT8 Reserved0[16];
  UINT8 BusNumber[MAX_SOCKETS][ADDRESS_MAP_BUS_SLOTS];
  // Starts at map offset 72 but interface offset 90, so even fields that look aligned within the
  // map need not be aligned in memory. Access through the packed type keeps that correct; a plain
  // UINT32 pointer to an element would lose the packing.
  UINT32 DeviceConfigAddress[MAX_SOCKETS][ADDRESS_MAP_CONFIG_ADDRESSES];
  UINT8 SocketBusBase[MAX_SOCKETS];
  UINT8 UncoreBus[MAX_SOCKETS];
  UINT8 Reserved272[16];
  UINT8 ConsecutiveDeviceCount;
  UINT8 Reserved289[12];
  // Without the packing the compiler would insert three bytes here and place the field at 304
  // instead of 301.
  UINT32 MmcfgBase;
  UINT64 SegmentMmcfgBase[MAX_SOCKETS]; // low 32 bits used
  UINT8 Reserved337[3];
  UINT8 SubunitsPerBar;
  UINT8 Reserved341[65];
  UINT32 BarBase[MAX_SOCKETS][ADDRESS_MAP_BARS]; // entry 10: the sideband window
  UINT8 Reserved582[2];
  UINT8 SubunitsPerUnit;
  UINT8 SubunitsPerGroup;
  UINT8 Reserved586[42];
  // Lies inside the producer's interface, so a stored value changes the shared map itself and the
  // map cannot be treated as constant. One entry per socket, 16 bytes from 628.
  UINT32 SidebandPortCache[MAX_SOCKETS]; // the only field the engine writes
  UINT8 Reserved644[16];
  UINT8 UpperHalfEnable;
  UINT8 UpperHalfPresent;
  UINT8 Reserved662[581];
  UINT8 ExtendedUnitLayout;
  UINT8 SecondaryBusMode[MAX_SOCKETS];
  UINT8 Reserved1248[484];
  UINT32 WindowBase[MAX_SOCKETS];
  UINT8 Reserved1748[2];
  UINT8 PagedInstanceCount;
  UINT8 Reserved1751[17];
  // Sets the size of the structure: a field added after it makes the map longer than the 1769
  // bytes checked below.
  UINT8 PrimarySocket;
} ADDRESS_MAP_DATA;

// The interface as the producer lays it out: 18 bytes of its own, then the map.
typedef struct {
  // A byte array has no alignment need, so with the packing Data follows at exactly 18, with no
  // padding.
  UINT8 Header[ADDRESS_MAP_DATA_OFFSET];
  ADDRESS_MAP_DATA Data;
} ADDRESS_MAP_PROTOCOL;
#pragma pack(pop)

// Each check pins one field by its absolute offset, so a wrong length in an earlier gap shows up
// at the first checked field after it.
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, BusNumber) == 16,
                               "BusNumber");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, DeviceConfigAddress) ==
                                   72,
                               "DeviceConfigAddress");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SocketBusBase) == 264,
                               "SocketBusBase");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, UncoreBus) == 268,
                               "UncoreBus");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA,
                                                          ConsecutiveDeviceCount) == 288,
                               "ConsecutiveDeviceCount");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, MmcfgBase) == 301,
                               "MmcfgBase");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SegmentMmcfgBase) ==
                                   305,
                               "SegmentMmcfgBase");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SubunitsPerBar) == 340,
                               "SubunitsPerBar");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, BarBase) == 406,
                               "BarBase");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SubunitsPerUnit) == 584,
                               "SubunitsPerUnit");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SubunitsPerGroup) ==
                                   585,
                               "SubunitsPerGroup");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SidebandPortCache) ==
                                   628,
                               "SidebandPortCache");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, UpperHalfEnable) == 660,
                               "UpperHalfEnable");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, UpperHalfPresent) ==
                                   661,
                               "UpperHalfPresent");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, ExtendedUnitLayout) ==
                                   1243,
                               "ExtendedUnitLayout");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, SecondaryBusMode) ==
                                   1244,
                               "SecondaryBusMode");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, WindowBase) == 1732,
                               "WindowBase");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, PagedInstanceCount) ==
                                   1750,
                               "PagedInstanceCount");
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, PrimarySocket) == 1768,
                               "PrimarySocket");
// Also proves there is no tail padding; natural alignment would round the size up to a multiple of
// 8.
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(ADDRESS_MAP_DATA) == 1769,
                               "the engine reads nothing past offset 1768");
// Interface offsets as the producer sees them.
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_PROTOCOL, Data) ==
                                   ADDRESS_MAP_DATA_OFFSET,
                               "the map begins 18 bytes in");
// 18 + 301 = 319.
PLATFORM_RUNTIME_STATIC_ASSERT(ADDRESS_MAP_DATA_OFFSET +
                                       PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, MmcfgBase) ==
                                   319,
                               "MmcfgBase at interface offset 319");
PLATFORM_RUNTIME_STATIC_ASSERT(ADDRESS_MAP_DATA_OFFSET +
                                       PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, BarBase) ==
                                   424,
                               "BarBase at interface offset 424");
// This bounds only the declared type; the size of the interface a producer really supplies is not
// tested here.
PLATFORM_RUNTIME_STATIC_ASSERT(sizeof(ADDRESS_MAP_PROTOCOL) == ADDRESS_MAP_DATA_OFFSET + 1769,
                               "a producer's interface is at least 1787 bytes");
// Element positions: socket 1 bus slot 8, socket 2 BAR 10, socket 3 config address 1.
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, BusNumber) +
                                       1 * ADDRESS_MAP_BUS_SLOTS + 8 ==
                                   38,
                               "bus [1][8]");
// Row-major position: (2 * 11 + 10) * 4 = 128 bytes into the table, and 406 + 128 = 534. A changed
// row length would move this element even though BarBase itself still started at 406.
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, BarBase) +
                                       (2 * ADDRESS_MAP_BARS + 10) * 4 ==
                                   534,
                               "BAR [2][10]");
// (3 * 12 + 1) * 4 = 148, and 72 + 148 = 220.
PLATFORM_RUNTIME_STATIC_ASSERT(PLATFORM_RUNTIME_OFFSET_OF(ADDRESS_MAP_DATA, DeviceConfigAddress) +
                                       (3 * ADDRESS_MAP_CONFIG_ADDRESSES + 1) * 4 ==
                                   220,
                               "config address [3][1]");

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_RUNTIME_ADDRESS_MAP_PROTOCOL_H_
