// The errors of the runtime: each carries the class name that the top-level
// report prints and the message that follows it.
#pragma once

#include <stdexcept>
#include <string>

namespace borvane::runtime {

class Exception : public std::runtime_error {
 public:
  Exception(const char* className, std::string message)
      : std::runtime_error(std::move(message)), className_(className) {}
  const char* ClassName() const noexcept { return className_; }

 private:
  const char* className_;
};

#define BORVANE_EXCEPTION(Name)                                                  \
  class Name : public Exception {                                                \
   public:                                                                       \
    explicit Name(std::string message) : Exception(#Name, std::move(message)) {} \
  }

BORVANE_EXCEPTION(EFOpenError);    // the input cannot be opened
BORVANE_EXCEPTION(EFCreateError);  // an output cannot be created
BORVANE_EXCEPTION(EWriteError);    // an output cannot be written in full
BORVANE_EXCEPTION(EReadError);     // the input fails while it is read
BORVANE_EXCEPTION(EInOutError);    // standard output cannot be written
BORVANE_EXCEPTION(EOutOfMemory);   // an allocation failed

#undef BORVANE_EXCEPTION

}  // namespace borvane::runtime
