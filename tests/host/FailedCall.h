// One firmware call made to fail as a test asks: the first call of a service made while a
// condition holds, with a status, its outputs left alone or written with junk.
//   for (const host::FailedCall &Mode : host::CreationFailures()) {
//     FirmwareModel fw;
//     auto Failed = host::FailFirstCall(fw, Mode, "CreateEvent", [] { return ...; });
//     fw.LoadDriver();
//     ASSERT_TRUE(*Failed);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../host/FirmwareModel.h"

namespace host {

struct FailedCall {
  bool Garbage;      // the failed call writes junk into its outputs
  EFI_STATUS Status; // what it returns
  std::string Name() const {
    return std::string(Garbage ? "junk written" : "outputs left") + ", status " +
           std::to_string(Status & 0xFF);
  }
};

// The statuses an event's creation fails with, in both ways of treating its outputs.
inline const std::vector<FailedCall> &CreationFailures() {
  static const std::vector<FailedCall> Modes = {{false, EFI_OUT_OF_RESOURCES},
                                                {false, EFI_INVALID_PARAMETER},
                                                {true, EFI_OUT_OF_RESOURCES},
                                                {true, EFI_INVALID_PARAMETER}};
  return Modes;
}

// Arms the model: the first call of Service made while When() holds fails as Mode says.
// The flag tells whether that call came.
inline std::shared_ptr<bool> FailFirstCall(FirmwareModel &Fw, const FailedCall &Mode,
                                           const std::string &Service, std::function<bool()> When) {
  auto Failed = std::make_shared<bool>(false);
  Fw.GarbageOnFailure = Mode.Garbage;
  Fw.InjectFailure = [=](const std::string &S) {
    if (*Failed || S != Service || !When()) {
      return EFI_SUCCESS;
    }
    *Failed = true;
    return Mode.Status;
  };
  return Failed;
}

} // namespace host
