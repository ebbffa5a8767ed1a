// The device-path definitions the OS loader needs besides the firmware test's: it builds
// the path of the kernel file on its own boot device.
#pragma once

#include "../firmware/TestUefi.h"

extern "C" {

inline constexpr EFI_GUID gLoaderDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// A file path node: the node header, then the path as a NUL-terminated UCS-2 string.
#define MEDIA_FILEPATH_DP          0x04
#define DEVICE_PATH_END_NODE_BYTES 4

} // extern "C"
