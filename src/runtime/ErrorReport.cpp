#include "runtime/ErrorReport.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <typeinfo>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"

namespace borvane::runtime {
namespace {

// Room for the longest message the program makes: two names of up to a few
// KiB each and the system's text.
constexpr std::size_t kReportCapacity = 16 * 1024;

// Appends to a fixed buffer, dropping what does not fit.
class FixedText {
 public:
  explicit FixedText(std::span<char> out) noexcept : out_(out) {}
  FixedText& operator<<(std::string_view text) noexcept {
    for (const char c : text) {
      if (used_ == out_.size()) break;
      out_[used_++] = c;
    }
    return *this;
  }
  std::size_t Used() const noexcept { return used_; }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
};

int Report(Console& console, std::string_view className, std::string_view message) noexcept {
  try {
    console.Flush();
  } catch (...) {
    // Standard output is failing too; the error that ended the run is the one to report.
  }
  std::array<char, 512> module{};
  platform::ModuleName(module);
  // Static, not on the stack or the heap: the report must be possible when
  // memory has run out.
  static std::array<char, kReportCapacity> report;
  const std::size_t used =
      FormatErrorReport(report, className, message, module.data(), platform::ReportAddress());
  platform::WriteReport(std::span(report.data(), used));
  return 1;
}

// The class of an exception that is not one of the runtime's, as the
// language spells it ("std::length_error"), or as the compiler does where
// that cannot be had.
std::array<char, 256> ClassNameOf(const std::exception& error) noexcept {
  std::array<char, 256> out{};
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const std::string_view name = status == 0 && demangled != nullptr ? demangled : mangled;
  name.copy(out.data(), std::min(name.size(), out.size() - 1));
  std::free(demangled);
  return out;
}

}  // namespace

std::size_t FormatErrorReport(std::span<char> out, std::string_view className, std::string_view message,
                              std::string_view moduleName, std::uintptr_t address) noexcept {
  constexpr char kDigits[] = "0123456789ABCDEF";
  char hex[8];
  for (int i = 7; i >= 0; --i, address >>= 4) hex[i] = kDigits[address & 0xF];
  FixedText text(out);
  text << "Exception " << className << " in module " << moduleName << " at " << std::string_view(hex, 8)
       << ".\r\n"
       << message;
  if (!message.empty() && message.back() != '.') text << ".";
  text << "\r\n\r\n";
  return text.Used();
}

int RunWithErrorReport(Console& console, const std::function<void()>& body) noexcept {
  try {
    body();
    console.Flush();
    return 0;
  } catch (const Exception& error) {
    return Report(console, error.ClassName(), error.what());
  } catch (const std::bad_alloc&) {
    return Report(console, "EOutOfMemory", "Out of memory");
  } catch (const std::exception& error) {
    return Report(console, ClassNameOf(error).data(), error.what());
  } catch (...) {
    return Report(console, "Exception", "");
  }
}

}  // namespace borvane::runtime
