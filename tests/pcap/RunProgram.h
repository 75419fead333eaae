// Runs the programs under test as a user would, and reads their manifests.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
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
// `descriptors` open files where given.
inline Finished Start(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, std::optional<rlim_t> descriptors = std::nullopt) {
  TempDir io;
  const std::filesystem::path errPath = io / "stderr";
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (descriptors) {
      const rlimit limit{*descriptors, *descriptors};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (!freopen(errPath.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
    std::vector<char*> argv;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const Bytes err = ReadFileBytes(errPath);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(err.begin(), err.end())};
}

inline std::vector<nlohmann::json> Records(const std::filesystem::path& manifest) {
  std::vector<nlohmann::json> records;
  std::ifstream in(manifest);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace borvane::test
