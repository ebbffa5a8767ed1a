// ADDRESS_MAP_DATA: the silicon address map another module publishes. It begins 18
// bytes into the ADDRESS_MAP_PROTOCOL interface and is packed, so every field lies
// exactly where the producer put it (MmcfgBase at an odd offset).
#pragma once

#include "../driver/PlatformRuntimeDxe.h"

extern "C" {

#define MAX_SOCKETS                  4
#define ADDRESS_MAP_DATA_OFFSET      0x12
#define ADDRESS_MAP_BUS_SLOTS        14
#define ADDRESS_MAP_CONFIG_ADDRESSES 12
#define ADDRESS_MAP_BARS             11
#define ADDRESS_MAP_SIDEBAND_BAR     10

#pragma pack(push, 1)
typedef struct {
  UINT8 Reserved0[16];
  UINT8 BusNumber[MAX_SOCKETS][ADDRESS_MAP_BUS_SLOTS];
  UINT32 DeviceConfigAddress[MAX_SOCKETS][ADDRESS_MAP_CONFIG_ADDRESSES];
  UINT8 SocketBusBase[MAX_SOCKETS];
  UINT8 UncoreBus[MAX_SOCKETS];
  UINT8 Reserved272[16];
  UINT8 ConsecutiveDeviceCount;
  UINT8 Reserved289[12];
  UINT32 MmcfgBase;
  UINT64 SegmentMmcfgBase[MAX_SOCKETS];
  UINT8 Reserved337[3];
  UINT8 SubunitsPerBar;
  UINT8 Reserved341[65];
  UINT32 BarBase[MAX_SOCKETS][ADDRESS_MAP_BARS];
  UINT8 Reserved582[2];
  UINT8 SubunitsPerUnit;
  UINT8 SubunitsPerGroup;
  UINT8 Reserved586[42];
  UINT32 SidebandPortCache[MAX_SOCKETS];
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
  UINT8 PrimarySocket;
} ADDRESS_MAP_DATA;
#pragma pack(pop)

static_assert(offsetof(ADDRESS_MAP_DATA, BusNumber) == 16, "BusNumber");
static_assert(offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress) == 72, "DeviceConfigAddress");
static_assert(offsetof(ADDRESS_MAP_DATA, SocketBusBase) == 264, "SocketBusBase");
static_assert(offsetof(ADDRESS_MAP_DATA, UncoreBus) == 268, "UncoreBus");
static_assert(offsetof(ADDRESS_MAP_DATA, ConsecutiveDeviceCount) == 288, "ConsecutiveDeviceCount");
static_assert(offsetof(ADDRESS_MAP_DATA, MmcfgBase) == 301, "MmcfgBase");
static_assert(offsetof(ADDRESS_MAP_DATA, SegmentMmcfgBase) == 305, "SegmentMmcfgBase");
static_assert(offsetof(ADDRESS_MAP_DATA, SubunitsPerBar) == 340, "SubunitsPerBar");
static_assert(offsetof(ADDRESS_MAP_DATA, BarBase) == 406, "BarBase");
static_assert(offsetof(ADDRESS_MAP_DATA, SubunitsPerUnit) == 584, "SubunitsPerUnit");
static_assert(offsetof(ADDRESS_MAP_DATA, SubunitsPerGroup) == 585, "SubunitsPerGroup");
static_assert(offsetof(ADDRESS_MAP_DATA, SidebandPortCache) == 628, "SidebandPortCache");
static_assert(offsetof(ADDRESS_MAP_DATA, UpperHalfEnable) == 660, "UpperHalfEnable");
static_assert(offsetof(ADDRESS_MAP_DATA, UpperHalfPresent) == 661, "UpperHalfPresent");
static_assert(offsetof(ADDRESS_MAP_DATA, ExtendedUnitLayout) == 1243, "ExtendedUnitLayout");
static_assert(offsetof(ADDRESS_MAP_DATA, SecondaryBusMode) == 1244, "SecondaryBusMode");
static_assert(offsetof(ADDRESS_MAP_DATA, WindowBase) == 1732, "WindowBase");
static_assert(offsetof(ADDRESS_MAP_DATA, PagedInstanceCount) == 1750, "PagedInstanceCount");
static_assert(offsetof(ADDRESS_MAP_DATA, PrimarySocket) == 1768, "PrimarySocket");
static_assert(sizeof(ADDRESS_MAP_DATA) == 1769, "the engine reads nothing past offset 1768");
// Interface offsets as the producer sees them.
static_assert(ADDRESS_MAP_DATA_OFFSET + offsetof(ADDRESS_MAP_DATA, MmcfgBase) == 319, "319");
static_assert(ADDRESS_MAP_DATA_OFFSET + offsetof(ADDRESS_MAP_DATA, BarBase) == 424, "424");
// Element positions: socket 1 bus slot 8, socket 2 BAR 10, socket 3 config address 1.
static_assert(offsetof(ADDRESS_MAP_DATA, BusNumber) + 1 * 14 + 8 == 38, "bus [1][8]");
static_assert(offsetof(ADDRESS_MAP_DATA, BarBase) + (2 * 11 + 10) * 4 == 534, "BAR [2][10]");
static_assert(offsetof(ADDRESS_MAP_DATA, DeviceConfigAddress) + (3 * 12 + 1) * 4 == 220,
              "config address [3][1]");

// The address map inside an ADDRESS_MAP_PROTOCOL interface that is known to exist. The
// translations test the protocol pointer themselves and then take this: one test, where
// a test of GetAddressMap's result would be a second one.
inline ADDRESS_MAP_DATA *AddressMapOf(VOID *Interface) {
  return (ADDRESS_MAP_DATA *)((UINT8 *)Interface + ADDRESS_MAP_DATA_OFFSET);
}

// The engine's address map, or NULL while ADDRESS_MAP_PROTOCOL is not known.
inline ADDRESS_MAP_DATA *GetAddressMap(VOID) {
  return mAddressMapProtocol == nullptr ? nullptr : AddressMapOf(mAddressMapProtocol);
}

} // extern "C"
