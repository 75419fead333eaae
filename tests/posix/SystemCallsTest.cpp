#include "posix/SystemCallsTest.h"

#include <cerrno>

#include "runtime/Exceptions.h"

namespace borvane::test {

Script g_script;

// Whether the call named `name` is to fail now; counts it.
bool FailNow(const char* name) {
  const int n = g_script.calls[name]++;
  if (n < g_script.failAfter || n >= g_script.failAfter + g_script.failures) return false;
  errno = g_script.failWith;
  return true;
}

namespace {

bool KernelCopyFails(const char* name) {
  if (g_script.copyRefusal != 0) {
    ++g_script.calls[name];
    errno = g_script.copyRefusal;
    return true;
  }
  if (g_script.failCall == name || g_script.failCall == "kernel copies") return FailNow(name);
  ++g_script.calls[name];
  return false;
}

}  // namespace

void ScriptKernelCopies() {
  Sys().copy_file_range = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                             unsigned flags) -> ssize_t {
    if (KernelCopyFails("copy_file_range")) return -1;
    if (g_script.copiesMoveNothing) return 0;
    return RealSystemCalls().copy_file_range(in, inOffset, out, outOffset, std::min(size, g_script.copyChunk),
                                             flags);
  };
  Sys().splice = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                    unsigned flags) -> ssize_t {
    if (KernelCopyFails(inOffset != nullptr ? "splice in" : "splice out")) return -1;
    if (g_script.copiesMoveNothing) return 0;
    return RealSystemCalls().splice(in, inOffset, out, outOffset, std::min(size, g_script.copyChunk), flags);
  };
}

void RefuseKernelCopies(int errorCode) {
  g_script.copyRefusal = errorCode;
  ScriptKernelCopies();
}

std::string AsProgram(std::string report) {
  const std::string module = " in module borvane_tests at ";
  if (const auto at = report.find(module); at != std::string::npos)
    report.replace(at, module.size(), " in module borvane at ");
  return MaskAddress(report);
}

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const runtime::Exception& error) {
    return std::string(error.ClassName()) + ": " + error.what();
  }
  return "nothing raised";
}

}  // namespace borvane::test
