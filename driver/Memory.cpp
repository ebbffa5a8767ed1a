// Memory copy, zero and fill. They hold no pointers, so they serve at boot time and at
// runtime alike.
//
// Eight-byte units go eight to a loop step: the 614,400-byte fill of the runtime pool
// runs on every boot, and with one step per 64 bytes it costs little more than its
// 76,800 stores. The short loops stay rolled to keep the image small.
#include "PlatformRuntimeDxe.h"

extern "C" {

#define UNIT_SIZE       8
#define UNITS_PER_BLOCK 8

static inline UINT64 LoadUnit(const UINT8 *Source) {
  UINT64 Value;
  __builtin_memcpy(&Value, Source, UNIT_SIZE);
  return Value;
}

static inline VOID StoreUnit(UINT8 *Destination, UINT64 Value) {
  __builtin_memcpy(Destination, &Value, UNIT_SIZE);
}

// Stores Value into Units eight-byte units from Destination on, in ascending order;
// returns the first byte after them.
static UINT8 *StoreUnits(UINT8 *Destination, UINTN Units, UINT64 Value) {
#pragma clang loop unroll(disable)
  for (UINTN Block = Units / UNITS_PER_BLOCK; Block > 0; Block--) {
    StoreUnit(Destination + 0 * UNIT_SIZE, Value);
    StoreUnit(Destination + 1 * UNIT_SIZE, Value);
    StoreUnit(Destination + 2 * UNIT_SIZE, Value);
    StoreUnit(Destination + 3 * UNIT_SIZE, Value);
    StoreUnit(Destination + 4 * UNIT_SIZE, Value);
    StoreUnit(Destination + 5 * UNIT_SIZE, Value);
    StoreUnit(Destination + 6 * UNIT_SIZE, Value);
    StoreUnit(Destination + 7 * UNIT_SIZE, Value);
    Destination += UNITS_PER_BLOCK * UNIT_SIZE;
  }
#pragma clang loop unroll(disable)
  for (UINTN Index = Units % UNITS_PER_BLOCK; Index > 0; Index--) {
    StoreUnit(Destination, Value);
    Destination += UNIT_SIZE;
  }
  return Destination;
}

static VOID StoreBytes(UINT8 *Destination, UINTN Length, UINT8 Value) {
#pragma clang loop unroll(disable)
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Value;
  }
}

VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Length == 0) {
    return Destination;
  }
  UINTN DstAddress = (UINTN)Dst;
  UINTN SrcAddress = (UINTN)Src;
  if (SrcAddress >= DstAddress || SrcAddress + Length - 1 < DstAddress) {
    // Forwards: eight-byte units, then the tail. Each unit is loaded before it is
    // stored and the destination lies below the source or past its end, so a unit never
    // overwrites source bytes that are still to be read.
    UINTN Units = Length / UNIT_SIZE;
#pragma clang loop unroll(disable)
    for (UINTN Block = Units / UNITS_PER_BLOCK; Block > 0; Block--) {
      for (UINTN Unit = 0; Unit < UNITS_PER_BLOCK; Unit++) {
        StoreUnit(Dst + Unit * UNIT_SIZE, LoadUnit(Src + Unit * UNIT_SIZE));
      }
      Src += UNITS_PER_BLOCK * UNIT_SIZE;
      Dst += UNITS_PER_BLOCK * UNIT_SIZE;
    }
#pragma clang loop unroll(disable)
    for (UINTN Unit = Units % UNITS_PER_BLOCK; Unit > 0; Unit--) {
      StoreUnit(Dst, LoadUnit(Src));
      Src += UNIT_SIZE;
      Dst += UNIT_SIZE;
    }
#pragma clang loop unroll(disable)
    for (UINTN Index = 0; Index < Length % UNIT_SIZE; Index++) {
      *Dst++ = *Src++;
    }
  } else {
    // The destination starts inside the source: backwards, one byte at a time.
#pragma clang loop unroll(disable)
    for (UINTN Index = Length; Index > 0; Index--) {
      Dst[Index - 1] = Src[Index - 1];
    }
  }
  return Destination;
}

VOID *MemoryZero(VOID *Buffer, UINTN Length) {
  UINT8 *Tail = StoreUnits((UINT8 *)Buffer, Length / UNIT_SIZE, 0);
  StoreBytes(Tail, Length % UNIT_SIZE, 0);
  return Buffer;
}

VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Tail = StoreUnits((UINT8 *)Buffer, Length / UNIT_SIZE, 0x0101010101010101ULL * Value);
  StoreBytes(Tail, Length % UNIT_SIZE, Value);
  return Buffer;
}

} // extern "C"
