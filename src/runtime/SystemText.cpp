// The portable part of the wording; SystemErrorText and AbsoluteName are
// each side's own.
#include "runtime/SystemText.h"

#include <vector>

namespace borvane::runtime {

std::string TrimSystemText(std::string text) {
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
}

std::string FileMessage(const char* verb, const std::string& name, const std::string& text) {
  return std::string("Cannot ") + verb + " file \"" + AbsoluteName(name) + "\". " + text;
}

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  if (path[0] == '/')
    leading = (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) ? 2 : 1;

  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (leading != 0) continue;  // ".." of the root is the root
    }
    parts.push_back(part);
  }

  std::string result(leading, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace borvane::runtime
