// With PRDXE_ACCESS_LOG=FILE in the environment, every test of this binary appends to
// FILE, once it has ended, its name and what the processor model saw: memory-mapped and
// port accesses, MSR and CPUID reads and accesses that hit no device. Without it nothing
// happens. tests/engine-dump/compare.sh compares these logs of two builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "host/HostProcessor.h"

namespace {

class AccessLogListener : public ::testing::EmptyTestEventListener {
public:
  explicit AccessLogListener(FILE *Out) : Out(Out) {}

  void OnTestEnd(const ::testing::TestInfo &Test) override {
    const host::HostProcessor &Cpu = host::Processor();
    std::fprintf(Out, "%s.%s\n", Test.test_suite_name(), Test.name());
    for (const host::MmioAccess &A : Cpu.MmioLog) {
      std::fprintf(Out, "  %s%u@%llx=%llx\n", A.Write ? "W" : "R", A.Bytes,
                   (unsigned long long)A.Address, (unsigned long long)A.Value);
    }
    for (const host::PortAccess &A : Cpu.PortLog) {
      std::fprintf(Out, "  %s%u:%x=%x%s\n", A.Write ? "OUT" : "IN", A.Bytes, A.Port, A.Value,
                   A.InterruptsEnabled ? "+if" : "");
    }
    for (uint32_t Msr : Cpu.MsrReads) {
      std::fprintf(Out, "  MSR:%x\n", Msr);
    }
    for (uint64_t Address : Cpu.MmioFaults) {
      std::fprintf(Out, "  FAULT@%llx\n", (unsigned long long)Address);
    }
    std::fprintf(Out, "  CPUID*%llu\n", (unsigned long long)Cpu.CpuidCount);
    std::fflush(Out);
  }

private:
  FILE *Out;
};

// Registered before main runs, so that gtest_main's run reports to it.
bool RegisterAccessLog() {
  const char *Path = std::getenv("PRDXE_ACCESS_LOG");
  if (Path == nullptr || *Path == '\0') {
    return false;
  }
  FILE *Out = std::fopen(Path, "a");
  if (Out == nullptr) {
    std::perror(Path);
    std::exit(2);
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new AccessLogListener(Out));
  return true;
}

const bool gAccessLogRegistered = RegisterAccessLog();

} // namespace
