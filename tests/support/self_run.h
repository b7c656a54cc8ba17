// Re-running the test program itself as a child process, with one test
// selected and extra environment: for code that must run in a process of its
// own (a dropped user id, a process that kills itself at a fault point).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct SelfRun {
  int status = -1;  // raw wait status; -1 when the child could not be run
  std::string out;
  std::string err;
};

// Runs this test program with only the test `full_name` ("Suite.Name")
// selected, adding `env` ("NAME=value") to its environment, and waits for it
// (killed and reported as a test failure after `limit`). A non-empty
// `wrapper` (a program and its arguments, such as strace) runs the test
// program in its place.
SelfRun run_self(std::string_view full_name, const std::vector<std::string>& env,
                 std::chrono::seconds limit = std::chrono::seconds(60),
                 const std::vector<std::string>& wrapper = {});

// The child side: the value of `name` in the environment, "" when unset. A
// test that only makes sense as such a child skips itself when its variable
// is missing.
std::string child_setting(const char* name);

}  // namespace test
