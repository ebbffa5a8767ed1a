// Processor identification given an arbitrary CPUID signature, MSRs, CPU_ID_RECORD (or
// none), die data and address map (EngineFixture.h): a sequence of queries, with boot
// services ending at a point the input picks.
#include "EngineFixture.h"

namespace {

// Signatures of the known processors, so that the fuzzer reaches the stepping tables
// without having to guess bits 4..19.
const uint32_t kKnownSignatures[] = {0x806F0, 0xA06D0, 0xA06F0, 0xB0660, 0xC06F0, 0xA06E0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  fuzz::EngineBoard Board(In);
  if (In.ConsumeBool()) {
    Board.Fw.Cpu().Cpuid1Eax =
        In.PickValueInArray(kKnownSignatures) | In.ConsumeIntegralInRange<uint32_t>(0, 15);
  }
  const size_t EndAt = In.ConsumeIntegralInRange<size_t>(0, 16);

  for (size_t Query = 0; In.remaining_bytes() >= 4; Query++) {
    if (Board.EndBootServices && Query == EndAt) {
      Board.EndBootServicesNow();
    }
    const uint8_t Kind = In.ConsumeIntegral<uint8_t>();
    const uint8_t A = In.ConsumeIntegral<uint8_t>();
    const uint16_t B = In.ConsumeIntegral<uint16_t>();
    switch (Kind % 4) {
    case 0: {
      // Asking twice gives the same answer: the first query settles the revision.
      BOOLEAN First = IsCpuTypeAndRevision(A, B);
      FUZZ_CHECK(IsCpuTypeAndRevision(A, B) == First);
      break;
    }
    case 1: {
      UINT8 Category = GetSocketDieCategory(A);
      FUZZ_CHECK(A < MAX_SOCKETS || Category == SOCKET_VALUE_NONE);
      break;
    }
    case 2: {
      UINT8 Subcategory = GetSocketDieSubcategory(A);
      FUZZ_CHECK(A < MAX_SOCKETS || Subcategory == SOCKET_VALUE_NONE);
      break;
    }
    default: {
      UINT8 Id = GetSocketInstanceId(A, (UINT8)B);
      FUZZ_CHECK((A < MAX_SOCKETS && (UINT8)B < SOCKET_DIE_INSTANCE_COUNT) ||
                 Id == SOCKET_VALUE_NONE);
      break;
    }
    }
  }
  return 0;
}
