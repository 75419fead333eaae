// The help and version screens as the program must print them, byte for
// byte, CR LF included: the oracle of the command-line tests and of the
// option fuzzer's model. They are written out here, apart from the
// program's own text, so that a change to either shows.
#pragma once

#include <string>

namespace borvane::test {

// clang-format off
inline const std::string kHelpScreen =
    "\t/h or /help (optional) - provides this menu\r\n"
    "\t/v or /version (optional) - provides version information and general data about program\r\n"
    "\t/r or /read (required) - tcp dump file to read in\r\n"
    "\t/w or /write (optional) - provide the base name to save exported data to, otherwise default will be used\r\n"
    "\t\t(original filename + new extension)\r\n"
    "\t/d or /dump (optional) - will dump out starting and ending data if there was any for later analysis\r\n"
    "\t\r\n";

inline const std::string kVersionScreen =
    "\tTitle:  Borvane\r\n"
    "\tVersion:  0.1\r\n"
    "\tWritten by the borvane developers\r\n"
    "\tFor the analysis of captured network traffic\r\n"
    "\r\n"
    "\tThis program is designed to take a tcp data dump from a pcap trace and search for a PE file within it\r\n"
    "\t\r\n";
// clang-format on

}  // namespace borvane::test
