#include "runtime/ErrorReport.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Files.h"

extern "C" char __executable_start;  // provided by the linker

namespace borvane::runtime {
namespace {

std::string ModuleName() {
  std::vector<char> path(4096);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return "borvane";
  std::string name(path.data(), static_cast<std::size_t>(length));
  return name.substr(name.rfind('/') + 1);
}

// The address of the code that reports, as an offset into the program image,
// which fits the report's eight digits however the program was loaded.
std::uintptr_t ReportAddress() {
  return reinterpret_cast<std::uintptr_t>(&RunWithErrorReport) -
         reinterpret_cast<std::uintptr_t>(&__executable_start);
}

int Report(Console& console, std::string_view className, std::string_view message) {
  try {
    console.Flush();
  } catch (const Exception&) {
    // Standard output is failing too; the error that ended the run is the one to report.
  }
  const std::string report = FormatErrorReport(className, message, ModuleName(), ReportAddress());
  WriteAll(STDERR_FILENO, report.data(), report.size());
  return 1;
}

}  // namespace

std::string FormatErrorReport(std::string_view className, std::string_view message,
                              std::string_view moduleName, std::uintptr_t address) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address & 0xFFFFFFFFu));
  std::string report = "Exception ";
  report.append(className).append(" in module ").append(moduleName);
  report.append(" at ").append(hex).append(".\r\n");
  report.append(message);
  if (!message.empty() && message.back() != '.') report += '.';
  report += "\r\n\r\n";
  return report;
}

int RunWithErrorReport(Console& console, const std::function<void()>& body) {
  try {
    body();
    console.Flush();
    return 0;
  } catch (const Exception& error) {
    return Report(console, error.ClassName(), error.what());
  } catch (const std::bad_alloc&) {
    return Report(console, "EOutOfMemory", "Out of memory");
  }
}

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe becomes EPIPE on the write
  std::signal(SIGXFSZ, SIG_IGN);  // the file-size limit becomes EFBIG on the write
}

}  // namespace borvane::runtime
