// The entry on Windows: the command line arrives as one string in the ANSI
// code page, split here by the system's own rule.
#include <windows.h>

#include "borvane.h"

int main() {
  return borvane::BorvaneMain([] {
    return borvane::SplitCommandLine(GetCommandLineA(),
                                     [](unsigned char c) { return IsDBCSLeadByte(c) != 0; });
  });
}
