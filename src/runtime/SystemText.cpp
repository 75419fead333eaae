#include "runtime/SystemText.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace borvane::runtime {

std::string SystemErrorText(int errorCode) {
  std::string text = std::strerror(errorCode);
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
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

std::string AbsoluteName(std::string_view name) {
  if (!name.empty() && name[0] == '/') return NormalizePath(name);
  std::vector<char> cwd(4096);
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return NormalizePath(name);
    cwd.resize(cwd.size() * 2);
  }
  std::string joined = cwd.data();
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return NormalizePath(joined);
}

}  // namespace borvane::runtime
