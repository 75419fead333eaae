#include "borvane.h"

#include <vector>

#include "CarveFile.h"
#include "Parsing.h"
#include "runtime/ErrorReport.h"

namespace borvane {
namespace {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A value is usable when it is not empty and cannot be taken for an option.
bool IsUsable(std::string_view value) {
  return !value.empty() && value[0] != '/';
}

}  // namespace

// clang-format off
constexpr std::string_view kHelpScreen[] = {
    "\t/h or /help (optional) - provides this menu",
    "\t/v or /version (optional) - provides version information and general data about program",
    "\t/r or /read (required) - tcp dump file to read in",
    "\t/w or /write (optional) - provide the base name to save exported data to, otherwise default will be used",
    "\t\t(original filename + new extension)",
    "\t/d or /dump (optional) - will dump out starting and ending data if there was any for later analysis",
    "\t",
};
constexpr std::string_view kVersionTail[] = {
    "\tWritten by the borvane developers",
    "\tFor the analysis of captured network traffic",
    "",
    "\tThis program is designed to take a tcp data dump from a pcap trace and search for a PE file within it",
    "\t",
};
// clang-format on

void PrintHelpScreen(runtime::Console& console) {
  for (std::string_view line : kHelpScreen) console.WriteLine(line);
}

void PrintVersionScreen(runtime::Console& console, std::string_view ProgramVersion) {
  console.WriteLine("\tTitle:  Borvane");
  console.WriteLine(std::string("\tVersion:  ").append(ProgramVersion));
  for (std::string_view line : kVersionTail) console.WriteLine(line);
}

RunSettings ScanOptions(std::span<const std::string_view> args, runtime::Console& console) {
  RunSettings settings;
  if (args.empty()) console.WriteLine("Try /h for help");

  // The argument after /w or /r is its value, whatever it looks like.
  auto takeValue = [&](std::size_t& i, std::string& value, bool& given, std::string_view complaint) {
    ++i;
    value = i < args.size() ? std::string(args[i]) : std::string();
    if (IsUsable(value)) given = true;
    if (!given) console.WriteLine(complaint);
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string key = LowerAscii(args[i]);
    if (key == "/h" || key == "/help") {
      PrintHelpScreen(console);
    } else if (key == "/v" || key == "/version") {
      PrintVersionScreen(console, settings.ProgramVersion);
    } else if (key == "/d" || key == "/dump") {
      settings.DumpData = true;
    } else if (key == "/w" || key == "/write") {
      takeValue(i, settings.BaseName, settings.WriteGiven, "invalid option after /w");
    } else if (key == "/r" || key == "/read") {
      takeValue(i, settings.InputFileName, settings.ReadGiven, "invalid option after /r");
    }
  }
  if (!settings.WriteGiven) settings.BaseName = settings.InputFileName;
  return settings;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine,
                                          const std::function<bool(unsigned char)>& isLeadByte) {
  auto isBlank = [](unsigned char c) { return c >= 0x01 && c <= 0x20; };
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t end = commandLine.size();
  // Takes one byte, and the trail byte of a double-byte character with it.
  auto take = [&](std::string& arg) {
    const auto c = static_cast<unsigned char>(commandLine[i++]);
    arg += static_cast<char>(c);
    if (isLeadByte(c) && i < end) arg += commandLine[i++];
  };
  while (i < end) {
    while (i < end && isBlank(static_cast<unsigned char>(commandLine[i]))) ++i;
    if (i == end) break;
    std::string arg;
    while (i < end && !isBlank(static_cast<unsigned char>(commandLine[i]))) {
      if (commandLine[i] != '"') {
        take(arg);
        continue;
      }
      ++i;
      while (i < end && commandLine[i] != '"') take(arg);
      if (i < end) ++i;  // the closing quote
    }
    if (!arg.empty()) args.push_back(std::move(arg));
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

int BorvaneMain(const std::function<std::vector<std::string>()>& arguments) {
  runtime::PrepareProcess();
  runtime::Console console;
  return runtime::RunWithErrorReport(console, [&] {
    const std::vector<std::string> given = arguments();
    const std::vector<std::string_view> args(given.begin(), given.end());
    const RunSettings settings = ScanOptions(args, console);
    if (settings.ReadGiven) CarveImage(settings.InputFileName, settings.BaseName, settings.DumpData);
  });
}

}  // namespace borvane
