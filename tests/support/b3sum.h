// The b3sum tool as a reference for BLAKE3 digests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/test_context.h"

namespace kibo::test {

// The first word b3sum prints for `input` under `args` (the 64 hex digits of the default
// output length); a failure to run it fails the test.
inline std::string b3sum(const std::vector<std::string>& args, const std::string& input) {
  process::Command cmd;
  cmd.program = "b3sum";
  cmd.args = args;
  cmd.stdin_mode = process::Input::Bytes;
  cmd.stdin_bytes = input;
  auto done = process_runner().run(cmd);
  EXPECT_TRUE(done.ok());
  if (!done.ok()) return {};
  EXPECT_EQ(done->status.code, 0) << done->err.bytes;
  const std::string& out = done->out.bytes;
  return out.substr(0, out.find_first_of(" \n"));
}

}  // namespace kibo::test
