// How system errors and file names are worded in messages.
#pragma once

#include <string>
#include <string_view>

namespace borvane::runtime {

// The system's text for one of its error codes, trimmed as TrimSystemText does.
std::string SystemErrorText(int errorCode);

// `text` without its trailing blanks, control characters and full stops.
std::string TrimSystemText(std::string text);

// `name` made absolute against the current directory, the way the system
// spells absolute names, without resolving links.
std::string AbsoluteName(std::string_view name);

// "Cannot <verb> file "<absolute name>". <text>": how every file error reads.
std::string FileMessage(const char* verb, const std::string& name, const std::string& text);

// A POSIX `path` with "." and ".." folded lexically and repeated slashes
// merged. A path that starts with exactly two slashes keeps both, as POSIX
// allows.
std::string NormalizePath(std::string_view path);

}  // namespace borvane::runtime
