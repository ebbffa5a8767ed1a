// A GoogleTest program that fails on purpose, for the failed-test summary's test: its
// first check fails, and a later one too, which the summary must leave to the log.
#include <gtest/gtest.h>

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

} // namespace
