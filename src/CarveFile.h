// Carving a file given by its name: read whole when it is small, searched
// where it lies when it is large, and carved as a stream when it can be
// read only once (a pipe, a character device).
#pragma once

#include <string>

namespace borvane {

// Carves `inputFileName` into `baseName` + ".pe" and, with `dumpData`, ".pre"
// and ".post". Writes nothing when the capture holds no acceptable image.
// Raises the runtime's file errors; the input is never changed.
void CarveImage(const std::string& inputFileName, const std::string& baseName, bool dumpData);

}  // namespace borvane
