// The top-level error report: the one place where an error that nobody
// caught becomes three lines on standard error and exit status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "runtime/Console.h"

namespace borvane::runtime {

// Formats the report for an error of class `className` with `message` into
// `out`: "Exception <class> in module <module> at <address>.", the message
// (with a closing full stop), and an empty line, each ending CR LF. Returns
// the bytes used; a report longer than `out` is cut. Never allocates, so it
// can report that memory ran out.
std::size_t FormatErrorReport(std::span<char> out, std::string_view className, std::string_view message,
                              std::string_view moduleName, std::uintptr_t address) noexcept;

// Runs `body`, then writes out what `console` holds. Returns 0, or, when
// either raised anything at all, writes the pending output (if it can) and
// the report and returns 1.
int RunWithErrorReport(Console& console, const std::function<void()>& body) noexcept;

// Sets up the process for the runtime: a failed write is reported as an
// error, not a signal that ends the program without a word.
void PrepareProcess();

}  // namespace borvane::runtime
