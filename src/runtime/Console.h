// Standard output as the program writes it: lines that end in CR LF, written
// at each line end on a terminal and in blocks otherwise.
#pragma once

#include <string>
#include <string_view>

namespace borvane::runtime {

class Console {
 public:
  // Output is held until at least this many bytes are pending (not a terminal).
  static constexpr std::size_t kBlockSize = 4096;

  explicit Console(int fd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Appends `text` and CR LF. Raises EInOutError when a write fails.
  void WriteLine(std::string_view text);
  // Writes out all that is pending. Raises EInOutError when a write fails;
  // what could not be written is dropped, so it is reported only once.
  void Flush();
  // Drops what is pending without writing it.
  void Discard() noexcept { pending_.clear(); }

 private:
  int fd_;
  bool lineBuffered_;
  std::string pending_;
};

// Writes all of `bytes` to `fd`, going on after partial writes and EINTR.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes) noexcept;

// The message of EInOutError for an errno value.
std::string InOutErrorText(int errorCode);

}  // namespace borvane::runtime
