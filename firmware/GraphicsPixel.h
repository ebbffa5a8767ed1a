// Block-transfer pixel of the graphics output protocol.
#pragma once

#include "UefiBase.h"

extern "C" {

typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "pixel layout");

} // extern "C"
