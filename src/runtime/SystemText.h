// How system errors and file names are worded in messages.
#pragma once

#include <string>
#include <string_view>

namespace borvane::runtime {

// The system's text for an errno value, with trailing blanks, control
// characters and full stops removed.
std::string SystemErrorText(int errorCode);

// `name` made absolute against the current directory, with "." and ".."
// folded lexically and no links resolved.
std::string AbsoluteName(std::string_view name);

// `path` with "." and ".." folded lexically and repeated slashes merged.
// A path that starts with exactly two slashes keeps both, as POSIX allows.
std::string NormalizePath(std::string_view path);

}  // namespace borvane::runtime
