// The UEFI name of a status, for what the test programs and host tools print.
#pragma once

#include "UefiBase.h"

inline const char *StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS:
    return "EFI_SUCCESS";
  case EFI_LOAD_ERROR:
    return "EFI_LOAD_ERROR";
  case EFI_INVALID_PARAMETER:
    return "EFI_INVALID_PARAMETER";
  case EFI_UNSUPPORTED:
    return "EFI_UNSUPPORTED";
  case EFI_BAD_BUFFER_SIZE:
    return "EFI_BAD_BUFFER_SIZE";
  case EFI_BUFFER_TOO_SMALL:
    return "EFI_BUFFER_TOO_SMALL";
  case EFI_DEVICE_ERROR:
    return "EFI_DEVICE_ERROR";
  case EFI_OUT_OF_RESOURCES:
    return "EFI_OUT_OF_RESOURCES";
  case EFI_NOT_FOUND:
    return "EFI_NOT_FOUND";
  case EFI_ALREADY_STARTED:
    return "EFI_ALREADY_STARTED";
  default:
    return "(other status)";
  }
}
