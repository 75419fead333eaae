// The top-level error report: the one place where an error that nobody
// caught becomes three lines on standard error and exit status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/Console.h"

namespace borvane::runtime {

// The report for an error of class `className` with `message`, as written to
// standard error: "Exception <class> in module <module> at <address>.", the
// message (with a closing full stop), and an empty line, each ending CR LF.
std::string FormatErrorReport(std::string_view className, std::string_view message,
                              std::string_view moduleName, std::uintptr_t address);

// Runs `body`, then writes out what `console` holds. Returns 0, or, when
// either raised, writes the pending output (if it can) and the report and
// returns 1.
int RunWithErrorReport(Console& console, const std::function<void()>& body);

// Sets up the process for the runtime: a failed write is reported as an
// error, not a signal that ends the program without a word.
void PrepareProcess();

}  // namespace borvane::runtime
