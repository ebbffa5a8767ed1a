// A GoogleTest program that fails on purpose, for the failed-test summary's test: in one
// test its first check fails, and a later one too, which the summary must leave to the
// log; another reads past its buffer, which AddressSanitizer reports; another never ends,
// and the host tests' watchdog, linked in, stops it with its stack.
#include <gtest/gtest.h>

#include <vector>

namespace {

int Answer() {
  return 41;
}

TEST(Summary, Passes) {
  EXPECT_EQ(Answer() + 1, 42);
}

TEST(Summary, FirstCheckFails) {
  for (int Line = 0; Line < 200; Line++) {
    std::printf("progress line %d\n", Line);
  }
  EXPECT_EQ(Answer(), 42) << "the first check";
  EXPECT_EQ(Answer() + 2, 44) << "a later check";
}

TEST(Summary, ReadsPastItsBuffer) {
  std::vector<int> Values(4, 7);
  volatile int *Data = Values.data();
  std::printf("read %d\n", Data[Values.size()]);
}

void Spin(volatile bool *Done) {
  while (!*Done) {
  }
}

TEST(Summary, NeverEnds) {
  std::printf("spinning\n");
  volatile bool Done = false;
  Spin(&Done);
}

} // namespace
