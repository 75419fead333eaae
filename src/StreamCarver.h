// Carving a capture that can be read only once, front to back: a pipe, a
// FIFO or a character device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace borvane {

namespace runtime {
class FileIdentity;
}  // namespace runtime

// A stream, read once, front to back.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads the next bytes; 0 at the end.
  virtual std::size_t ReadNext(std::span<std::uint8_t> out) = 0;
};

// Carves a stream as CarveImage carves a file, with the same files, bytes
// and errors, holding only a few MiB whatever its length: the bytes before
// the "MZ" are spooled (with `DumpData`), the headers held until the image
// is measured, the image and what follows it written as they arrive. The
// rest of the stream is read to its end in every case. `input` is the
// stream's identity, which no output may have.
void CarveStream(StreamSource& stream, runtime::FileIdentity input, const std::string& BaseName,
                 bool DumpData);

}  // namespace borvane
