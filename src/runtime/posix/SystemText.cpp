// The POSIX side of the wording: only POSIX code belongs here.
#include "runtime/SystemText.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/Platform.h"

namespace borvane::runtime {

std::string SystemErrorText(int errorCode) {
  return TrimSystemText(std::strerror(errorCode));
}

namespace platform {

std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace platform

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
