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
