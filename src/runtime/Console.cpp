#include "runtime/Console.h"

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"

namespace borvane::runtime {

Console::Console(StandardStream stream) : stream_(stream), lineBuffered_(platform::IsTerminal(stream)) {}

void Console::WriteLine(std::string_view text) {
  pending_ += text;
  pending_ += "\r\n";
  if (lineBuffered_ || pending_.size() >= kBlockSize) Flush();
}

void Console::Flush() {
  if (pending_.empty()) return;
  const int error = platform::WriteStandard(stream_, pending_.data(), pending_.size());
  pending_.clear();
  if (error != 0) throw EInOutError(InOutErrorText(error));
}

}  // namespace borvane::runtime
