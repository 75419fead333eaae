// Runs the programs under test as a user would, and reads their manifests.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace borvane::test {

struct Finished {
  int status = -1;
  std::string err;
};

// Runs a program with `args` in `cwd`, standard error caught, with at most
// `descriptors` open files where given. The programs of this project run
// under BORVANE_TEST_WRAPPER (valgrind) where it is set; helpers (a shell,
// timeout) do not.
inline Finished Start(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, std::optional<rlim_t> descriptors = std::nullopt) {
  RunOptions options;
  options.cwd = cwd;
  options.program = program;
  options.unwrapped = program != BORVANE_EXE && program != BORVANE_PCAP_EXE;
  if (descriptors)
    options.inChild = [limit = *descriptors] {
      const rlimit files{limit, limit};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    };
  const RunResult run = RunBorvane(args, options);
  return {run.status, run.err};
}

inline std::vector<nlohmann::json> Records(const std::filesystem::path& manifest) {
  std::vector<nlohmann::json> records;
  std::ifstream in(manifest);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace borvane::test
