// The Win32 side of the wording: only Win32 code belongs here.
#include "runtime/SystemText.h"

#include <windows.h>

#include <vector>

#include "runtime/Platform.h"

namespace borvane::runtime {

std::string SystemErrorText(int errorCode) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      static_cast<DWORD>(errorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  LocalFree(text);
  return TrimSystemText(std::move(result));
}

namespace platform {

std::string FolderOf(const std::string& name) {
  // Either slash, and a drive's own folder ("C:x" is in "C:").
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) return slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
  if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
  return ".";
}

}  // namespace platform

std::string AbsoluteName(std::string_view name) {
  const std::string given(name);
  std::vector<char> full(MAX_PATH + 1);
  for (;;) {
    const DWORD length =
        GetFullPathNameA(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return given;  // no absolute form: the name as given
    if (length < full.size()) return std::string(full.data(), length);
    full.resize(length);
  }
}

}  // namespace borvane::runtime
