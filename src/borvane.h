// The program: its settings, the option scan and the two screens.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Splits a command line that arrives as one string, as Windows hands it
// over: blanks are the bytes 0x01 to 0x20; a double quote opens a run that
// lasts to the next one or to the end, whose blanks belong to the argument,
// and the quotes are removed; there is no escape character; an argument that
// was only quotes is dropped; a byte for which `isLeadByte` holds takes the
// next byte with it. The first argument, the program's name, is skipped.
std::vector<std::string> SplitCommandLine(std::string_view commandLine,
                                          const std::function<bool(unsigned char)>& isLeadByte);

// The whole run: get the arguments (the program's name not among them),
// scan, carve at most once, report. Returns the exit status.
int BorvaneMain(const std::function<std::vector<std::string>()>& arguments);

}  // namespace borvane
