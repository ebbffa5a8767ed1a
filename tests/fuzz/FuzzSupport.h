// Shared by the fuzz harnesses: a fresh driver state wired to a firmware model, and a
// check that stops the fuzzer with a clear message when a property does not hold.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "host/DriverState.h"
#include "host/FirmwareModel.h"

namespace fuzz {

// A property of the driver that failed: reported as a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(Condition)                                                                      \
  do {                                                                                             \
    if (!(Condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #Condition);        \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// Fresh module state with the firmware pointers that start-up would have stored.
inline void AttachDriver(host::FirmwareModel &Fw) {
  host::ResetDriverState();
  mSystemTable = Fw.SystemTable();
  mBootServices = Fw.BootServices();
  mGuardBootServices = Fw.BootServices();
  mClientBootServices = Fw.BootServices();
  mRuntimeServices = Fw.RuntimeServices();
  mDxeServices = Fw.DxeServices();
}

// The model's memory holding a copy of the bytes, so that a read past them faults.
inline uint8_t *ModelCopy(host::FirmwareModel &Fw, const std::vector<uint8_t> &Bytes,
                          EFI_MEMORY_TYPE Type = EfiBootServicesData) {
  auto *Memory = static_cast<uint8_t *>(Fw.Allocate(Type, Bytes.empty() ? 1 : Bytes.size()));
  std::copy(Bytes.begin(), Bytes.end(), Memory);
  return Memory;
}

} // namespace fuzz
