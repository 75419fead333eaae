// What the tests of the POSIX side's error paths share: a script for the
// replaced system calls, and a fixture that puts the real ones back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "runtime/Files.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::test {

namespace fs = std::filesystem;
using runtime::posix::RealSystemCalls;
using runtime::posix::Sys;

// The report as written by this test program, under the program's name.
std::string AsProgram(std::string report);
// "Class: message" of the runtime error that `action` raised, or "nothing raised".
std::string MessageOf(const std::function<void()>& action);

// What the replaced calls do, set by each test. Plain globals, since the
// table holds plain function pointers.
struct Script {
  std::map<std::string, int> calls;  // how often each replaced call ran
  int failWith = 0;                  // the errno a failing call sets
  int failAfter = 0;                 // calls that succeed before the failures start
  int failures = 1 << 30;            // how many calls fail, then succeed again
  std::string failCall;              // which call fails, where the test chooses one
  std::string truncateAfterMap;      // a file to cut short right after it is mapped
  std::string written;               // what a replaced console write received
  std::vector<std::size_t> writeSizes;
  // The kernel's copies, where ScriptKernelCopies replaced them: the most
  // bytes one moves, or none at all (some file systems answer 0).
  std::size_t copyChunk = SIZE_MAX;
  bool copiesMoveNothing = false;
  int copyRefusal = 0;  // where not 0, every kernel copy is refused with it
};
extern Script g_script;

// Whether the call named `name` is to fail now; counts it.
bool FailNow(const char* name);

// copy_file_range and splice as the script says, as SQLite's test_syscall
// drives one wrapper a call from a table: each is counted by its name
// ("copy_file_range"; "splice in" into the pipe, "splice out" from it); the
// one that `failCall` names fails as FailNow says ("kernel copies" names all
// three); the others move at most `copyChunk` bytes, or none.
void ScriptKernelCopies();
// Every kernel copy is refused with `errorCode`, from the first call on,
// whatever else the script fails.
void RefuseKernelCopies(int errorCode);

class SystemCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_script = Script{}; }
  void TearDown() override { Sys() = RealSystemCalls(); }

  void Fail(int errorCode, int after = 0, int times = 1 << 30) {
    g_script.failWith = errorCode;
    g_script.failAfter = after;
    g_script.failures = times;
  }
  int Calls(const char* name) { return g_script.calls[name]; }

  // A file of `size` bytes that are different at every offset.
  Bytes MakeInput(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    WriteFileBytes(in, data);
    return data;
  }
  static Bytes Slice(const Bytes& data, std::uint64_t offset, std::uint64_t length) {
    const auto begin = static_cast<long>(std::min<std::uint64_t>(offset, data.size()));
    const auto end = static_cast<long>(std::min<std::uint64_t>(offset + length, data.size()));
    return Bytes(data.begin() + begin, data.begin() + end);
  }
  // Copies one range into a new output and returns what it holds.
  Bytes Copy(std::uint64_t offset, std::uint64_t length) {
    runtime::InputFile input(in.string());
    runtime::OutputFile output(out.string(), input.Identity());
    output.CopyFrom(input, offset, length);
    output.Close();
    return ReadFileBytes(out);
  }

  TempDir dir;
  fs::path in = dir / "in";
  fs::path out = dir / "out";
};

}  // namespace borvane::test
