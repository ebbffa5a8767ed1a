#include "DriverState.h"

#include <cstddef>
#include <vector>

// Section bounds the linker provides for the driver's module state.
extern "C" {
extern char __start_prdxe_bss[] __attribute__((weak));
extern char __stop_prdxe_bss[] __attribute__((weak));
extern char __start_prdxe_data[] __attribute__((weak));
extern char __stop_prdxe_data[] __attribute__((weak));
}

namespace host {

// Byte loops that the sanitizer leaves alone: the sections hold the globals' redzones.
__attribute__((no_sanitize("address"))) static void
CopyBytes(volatile char *Dst, const volatile char *Src, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    Dst[Index] = Src[Index];
  }
}

static std::vector<char> &DataSnapshot() {
  static std::vector<char> Snapshot;
  return Snapshot;
}

// Taken before main, while the driver's initialised data is as linked.
__attribute__((constructor)) static void TakeSnapshot() {
  if (__start_prdxe_data == nullptr) {
    return;
  }
  size_t Length = (size_t)(__stop_prdxe_data - __start_prdxe_data);
  DataSnapshot().resize(Length);
  CopyBytes(DataSnapshot().data(), __start_prdxe_data, Length);
}

void ResetDriverState() {
  if (__start_prdxe_bss != nullptr) {
    std::vector<char> Zero((size_t)(__stop_prdxe_bss - __start_prdxe_bss), 0);
    CopyBytes(__start_prdxe_bss, Zero.data(), Zero.size());
  }
  if (__start_prdxe_data != nullptr) {
    CopyBytes(__start_prdxe_data, DataSnapshot().data(), DataSnapshot().size());
  }
}

} // namespace host
