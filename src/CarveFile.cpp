#include "CarveFile.h"

#include <optional>
#include <span>

#include "Parsing.h"
#include "StreamCarver.h"
#include "runtime/Files.h"

namespace borvane {
namespace {

// A capture up to this size is read whole with one read: for the many small
// streams of a busy trace, start-up and system calls are the cost, and
// mapping, searching in windows and copying in the kernel only add to them.
constexpr std::uint64_t kSmallCapture = 256 * 1024;

void CarveFrom(const CaptureSource& capture, const runtime::InputFile& input, const std::string& baseName,
               bool dumpData) {
  const std::optional<CarvePlan> plan = PlanCarve(capture);
  if (!plan) return;
  // Each output is created, written and closed before the next is created.
  for (const OutputPart& part : PlanOutputs(*plan, baseName, dumpData)) {
    runtime::OutputFile out(part.Name, input.Identity());
    capture.CopyTo(out, part.Offset, part.Length);
    out.Close();
  }
}

}  // namespace

void CarveImage(const std::string& inputFileName, const std::string& baseName, bool dumpData) {
  runtime::InputFile input(inputFileName);
  if (input.HasKnownSize() && input.Size() <= kSmallCapture) {
    const runtime::AlignedBuffer bytes(static_cast<std::size_t>(input.Size()));
    // Fewer where the file has shrunk; a read that failed part-way fails
    // the run before anything is written.
    const std::size_t got = input.ReadAt(0, bytes);
    input.RaiseDeferredError();
    CarveFrom(MemoryCapture(bytes.First(got)), input, baseName, dumpData);
  } else if (input.HasKnownSize()) {
    CarveFrom(FileCapture(input), input, baseName, dumpData);
  } else {
    // A pipe or character device can be read only once, front to back.
    struct Stream final : StreamSource {
      explicit Stream(runtime::InputFile& from) : file(from) {}
      std::size_t ReadNext(std::span<std::uint8_t> out) override { return file.ReadNext(out); }
      runtime::InputFile& file;
    } stream(input);
    CarveStream(stream, input.Identity(), baseName, dumpData);
  }
}

}  // namespace borvane
