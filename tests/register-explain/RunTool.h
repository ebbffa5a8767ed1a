// The register explainer run as a user runs it: its standard output, and a test failure
// when it cannot be started or exits with another status than the one expected (0 unless
// said).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <string>

inline std::string RunTool(const std::string &Arguments, int Status = 0) {
  std::string Command = std::string(REGISTER_EXPLAIN_PATH) + " " + Arguments + " 2>/dev/null";
  FILE *Pipe = popen(Command.c_str(), "r");
  EXPECT_NE(Pipe, nullptr) << Command;
  std::string Output;
  if (Pipe == nullptr) {
    return Output;
  }
  char Buffer[65536];
  size_t Length;
  while ((Length = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Output.append(Buffer, Length);
  }
  int Ended = pclose(Pipe);
  EXPECT_TRUE(WIFEXITED(Ended) && WEXITSTATUS(Ended) == Status)
      << Command << ": exit status " << WEXITSTATUS(Ended) << ", expected " << Status;
  return Output;
}
