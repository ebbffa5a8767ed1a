// The statuses a failing call of each fallible service returns, as firmware reports them:
// every status a caller could tell apart. The fault-injection tests and driver-calls
// (tests/engine-dump) fail each call with each of them; a service the driver starts to
// call needs its row here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../../host/FirmwareModel.h"

namespace host {

inline const std::map<std::string, std::vector<EFI_STATUS>> &FailureStatuses() {
  static const std::map<std::string, std::vector<EFI_STATUS>> Table = {
      {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"FreePages", {EFI_NOT_FOUND}},
      {"FreePool", {EFI_INVALID_PARAMETER}},
      {"CreateEvent", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"CreateEventEx", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"SignalEvent", {EFI_INVALID_PARAMETER}},
      {"CloseEvent", {EFI_INVALID_PARAMETER}},
      {"InstallProtocolInterface", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"LocateProtocol", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"LocateHandleBuffer", {EFI_NOT_FOUND}},
      {"GetVariable", {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
      {"GetMemorySpaceDescriptor", {EFI_NOT_FOUND}},
      {"SetMemorySpaceAttributes", {EFI_UNSUPPORTED}},
      {"PcdGet64", {EFI_NOT_FOUND}},
      {"PcdGetPtr", {EFI_NOT_FOUND}},
      {"PcdSet64", {EFI_NOT_FOUND}},
      {"InSmm", {EFI_UNSUPPORTED}},
      {"GetSmstLocation", {EFI_UNSUPPORTED}},
      {"SmmAllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"SmmFreePool", {EFI_INVALID_PARAMETER}},
      {"SmmRegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
  };
  return Table;
}

// Services that pass the failure hook but return no status, so cannot fail.
inline bool IsInfallible(const std::string &Service) {
  return Service == "CopyMem" || Service == "SetMem";
}

} // namespace host
