// The call log and fault injection every fallible service goes through, and the junk a
// failing call leaves in its outputs.
#include <algorithm>
#include <cstring>

#include "ModelInternal.h"

namespace host {

// Logs service calls, lets a test inject failures by service name, and fills outputs with
// recognisable junk. A service typically asks Fail first, does its work on success, scribbles on
// failure and then calls Record.
void FirmwareModel::Record(const char *Service, uint64_t A0, uint64_t A1, uint64_t A2,
                           EFI_STATUS Status) {
  Calls.push_back({Service, A0, A1, A2, Status});
}

EFI_STATUS FirmwareModel::Fail(const char *Service) {
  if (BootServicesEnded) {
    std::string Name(Service);
    // These three remain legal after ExitBootServices. Any other name is noted as late, yet the
    // call itself still goes ahead.
    bool Runtime = Name == "GetVariable" || Name == "ConvertPointer" || Name == "SetVariable";
    if (!Runtime) {
      LateBootServiceCalls.push_back(Name);
    }
  }
  return InjectFailure ? InjectFailure(Service) : EFI_SUCCESS;
}

void FirmwareModel::Scribble(void **Pointer) {
  if (GarbageOnFailure && Pointer != nullptr) {
    // The serial makes each junk pointer different: the first adds 0x10 to the tag, the second
    // 0x20.
    static uint64_t Serial;
    *Pointer = (void *)(kJunkTag | (++Serial << 4));
  }
}

void FirmwareModel::Scribble(void *Bytes, size_t Length) {
  if (GarbageOnFailure && Bytes != nullptr) {
    std::memset(Bytes, 0xA7, Length);
  }
}

void FirmwareModel::NoteJunk(const char *Service, uint64_t Value) {
  if (IsJunk(Value)) {
    JunkUses.push_back(Service);
  }
}

int FirmwareModel::CallCount(const std::string &Service) const {
  // Failed calls count too.
  return (int)std::count_if(Calls.begin(), Calls.end(),
                            [&](const ServiceCall &C) { return C.Service == Service; });
}

} // namespace host
