// The few routines the compiler may call on its own in a freestanding image. The driver
// itself never calls them (its copies and fills go through Memory.cpp), and no code of the
// image calls them today, so they are kept as small as they go: rolled byte loops.
#include "../firmware/UefiBase.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  volatile UINT8 *Dst = (volatile UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
#pragma clang loop unroll(disable)
  while (Length-- != 0) {
    *Dst++ = *Src++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  volatile UINT8 *Dst = (volatile UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Dst < Src) {
#pragma clang loop unroll(disable)
    while (Length-- != 0) {
      *Dst++ = *Src++;
    }
  } else {
#pragma clang loop unroll(disable)
    while (Length != 0) {
      Length--;
      Dst[Length] = Src[Length];
    }
  }
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  volatile UINT8 *Dst = (volatile UINT8 *)Buffer;
#pragma clang loop unroll(disable)
  while (Length-- != 0) {
    *Dst++ = (UINT8)Value;
  }
  return Buffer;
}

// The compiler emits a reference to this symbol when floating point appears; there is none.
int _fltused = 0;

} // extern "C"
