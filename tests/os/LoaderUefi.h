// The device-path definitions the OS loader needs on top of the firmware test's: it
// reads the FILE_GUID of a driver dispatched from a firmware volume out of the image's
// FilePath, and builds the path of the kernel file on its own boot device.
#pragma once

#include "../firmware/TestUefi.h"

extern "C" {

inline constexpr EFI_GUID gLoaderDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Generic device-path node header; Length covers the header and the node's data.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device-path node header");

#define MEDIA_DEVICE_PATH          0x04
#define MEDIA_FILEPATH_DP          0x04
#define MEDIA_PIWG_FW_FILE_DP      0x06
#define END_DEVICE_PATH_TYPE       0x7F
#define END_ENTIRE_DEVICE_PATH     0xFF
#define END_INSTANCE_DEVICE_PATH   0x01
#define DEVICE_PATH_END_NODE_BYTES 4

// A firmware-volume file: the FILE_GUID of the FFS file the image came from.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "PIWG firmware file node");

} // extern "C"
