// The program: its settings, the option scan and the two screens.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime/Console.h"

#ifndef BORVANE_VERSION
#define BORVANE_VERSION "0.1"
#endif

namespace borvane {

struct RunSettings {
  std::string InputFileName;
  std::string BaseName;
  bool DumpData = false;
  bool ReadGiven = false;
  bool WriteGiven = false;
  std::string ProgramVersion = BORVANE_VERSION;
};

// Walks the arguments once, left to right, printing option errors and screens
// as it meets them, and returns the settings with BaseName settled.
RunSettings ScanOptions(std::span<const std::string_view> args, runtime::Console& console);

void PrintHelpScreen(runtime::Console& console);
void PrintVersionScreen(runtime::Console& console, std::string_view ProgramVersion);

// The whole run: scan, carve at most once, report. Returns the exit status.
int BorvaneMain(int argc, char** argv);

}  // namespace borvane
