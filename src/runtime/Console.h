// Standard output as the program writes it: lines that end in CR LF, written
// at each line end on a terminal and in blocks otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace borvane::runtime {

enum class StandardStream { kOutput, kError };

class Console {
 public:
  // Output is held until at least this many bytes are pending (not a terminal).
  static constexpr std::size_t kBlockSize = 4096;

  explicit Console(StandardStream stream = StandardStream::kOutput);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Appends `text` and CR LF. Raises EInOutError when a write fails.
  void WriteLine(std::string_view text);
  // Writes out all that is pending. Raises EInOutError when a write fails;
  // what could not be written is dropped, so it is reported only once.
  void Flush();

 private:
  StandardStream stream_;
  bool lineBuffered_;
  std::string pending_;
};

// The message of EInOutError for one of the system's error codes.
std::string InOutErrorText(int errorCode);

}  // namespace borvane::runtime
