// Memory copy, zero and fill. They hold no pointers, so they serve at boot time and at
// runtime alike.
#include "PlatformRuntimeDxe.h"

extern "C" {

VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Length == 0) {
    return Destination;
  }
  UINTN DstAddress = (UINTN)Dst;
  UINTN SrcAddress = (UINTN)Src;
  if (SrcAddress >= DstAddress || SrcAddress + Length - 1 < DstAddress) {
    // Forwards: eight-byte units, then the tail.
    UINTN Units = Length / 8;
    for (UINTN Index = 0; Index < Units; Index++) {
      UINT64 Value;
      __builtin_memcpy(&Value, Src, 8);
      __builtin_memcpy(Dst, &Value, 8);
      Src += 8;
      Dst += 8;
    }
    for (UINTN Index = 0; Index < Length % 8; Index++) {
      *Dst++ = *Src++;
    }
  } else {
    // The destination starts inside the source: backwards, one byte at a time.
    for (UINTN Index = Length; Index > 0; Index--) {
      Dst[Index - 1] = Src[Index - 1];
    }
  }
  return Destination;
}

VOID *MemoryZero(VOID *Buffer, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Buffer;
  const UINT64 Zero = 0;
  for (UINTN Index = 0; Index < Length / 8; Index++) {
    __builtin_memcpy(Dst, &Zero, 8);
    Dst += 8;
  }
  for (UINTN Index = 0; Index < Length % 8; Index++) {
    *Dst++ = 0;
  }
  return Buffer;
}

VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Dst = (UINT8 *)Buffer;
  const UINT64 Pattern = 0x0101010101010101ULL * Value;
  for (UINTN Index = 0; Index < Length / 8; Index++) {
    __builtin_memcpy(Dst, &Pattern, 8);
    Dst += 8;
  }
  for (UINTN Index = 0; Index < Length % 8; Index++) {
    *Dst++ = Value;
  }
  return Buffer;
}

} // extern "C"
