// The engine's view of the address map another module publishes (ADDRESS_MAP_DATA, laid
// out in the public header): where it is found in the interface.
#pragma once

#include "../driver/PlatformRuntimeDxe.h"
#include "../include/AddressMapProtocol.h"

extern "C" {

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
