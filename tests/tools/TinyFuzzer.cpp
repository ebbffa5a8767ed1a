// Two small libFuzzer targets for the test of tools/fuzz.sh: one finds nothing, the
// other (CRASH_ON_BOOM) reads past its input when the input starts with "BOOM", which
// AddressSanitizer reports.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
#ifdef CRASH_ON_BOOM
  if (Size >= 4 && std::memcmp(Data, "BOOM", 4) == 0) {
    volatile uint8_t Past = Data[Size];
    (void)Past;
  }
#else
  (void)Data;
  (void)Size;
#endif
  return 0;
}
