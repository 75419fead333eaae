// Fuzzes the option scan: the input, split at NUL bytes, is the argument
// list. The settings and the console text are checked against a plain model
// of the rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Screens.h"
#include "borvane.h"
#include "runtime/posix/SystemCalls.h"

namespace {

std::string g_out;  // what the scan wrote to standard output

struct Model {
  borvane::RunSettings settings;
  std::string out;
};

std::string Line(std::string_view text) {
  return std::string(text) + "\r\n";
}

Model ReferenceScan(const std::vector<std::string_view>& args) {
  Model model;
  auto& s = model.settings;
  if (args.empty()) model.out += Line("Try /h for help");
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string key(args[i]);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    std::string* value = nullptr;
    bool* given = nullptr;
    char letter = 0;
    if (key == "/h" || key == "/help") {
      model.out += borvane::test::kHelpScreen;
    } else if (key == "/v" || key == "/version") {
      model.out += borvane::test::kVersionScreen;
    } else if (key == "/d" || key == "/dump") {
      s.DumpData = true;
    } else if (key == "/w" || key == "/write") {
      value = &s.BaseName, given = &s.WriteGiven, letter = 'w';
    } else if (key == "/r" || key == "/read") {
      value = &s.InputFileName, given = &s.ReadGiven, letter = 'r';
    }
    if (value == nullptr) continue;
    ++i;
    *value = i < args.size() ? std::string(args[i]) : "";
    if (!value->empty() && (*value)[0] != '/') *given = true;
    if (!*given) model.out += Line(std::string("invalid option after /") + letter);
  }
  if (!s.WriteGiven) s.BaseName = s.InputFileName;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; size > 0 && start <= input.size() && args.size() < 64;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  // What the console writes to standard output is caught here instead.
  auto& write = borvane::runtime::posix::Sys().write;
  write = [](int fd, const void* bytes, std::size_t count) -> ssize_t {
    if (fd != 1) std::abort();
    g_out.append(static_cast<const char*>(bytes), count);
    return static_cast<ssize_t>(count);
  };
  g_out.clear();
  borvane::RunSettings settings;
  {
    borvane::runtime::Console console;
    settings = borvane::ScanOptions(args, console);
    console.Flush();
  }
  write = borvane::runtime::posix::RealSystemCalls().write;
  const std::string& out = g_out;

  const Model model = ReferenceScan(args);
  const auto& m = model.settings;
  if (out != model.out || settings.InputFileName != m.InputFileName || settings.BaseName != m.BaseName ||
      settings.DumpData != m.DumpData || settings.ReadGiven != m.ReadGiven ||
      settings.WriteGiven != m.WriteGiven) {
    std::abort();
  }
  return 0;
}
