// The platform configuration database protocol as firmware publishes it: a table of
// 8-byte service slots, tokens addressed by number. Only the slots this driver calls
// carry a typed pointer; the others keep their place.
#pragma once

#include "UefiBase.h"

extern "C" {

typedef UINT64(EFIAPI *PCD_GET64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_GET_PTR)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_SET64)(UINTN TokenNumber, UINT64 Value);

typedef struct {
  VOID *Slot0To3[4];
  PCD_GET64 Get64;    // slot 4
  PCD_GET_PTR GetPtr; // slot 5
  VOID *Slot6To17[12];
  PCD_SET64 Set64; // slot 18
  VOID *Slot19To30[12];
} PCD_PROTOCOL;

static_assert(offsetof(PCD_PROTOCOL, Get64) == 4 * 8, "Get64 is slot 4");
static_assert(offsetof(PCD_PROTOCOL, GetPtr) == 5 * 8, "GetPtr is slot 5");
static_assert(offsetof(PCD_PROTOCOL, Set64) == 18 * 8, "Set64 is slot 18");
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8, "PCD protocol has 31 slots");

} // extern "C"
