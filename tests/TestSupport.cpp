#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace borvane::test {
namespace fs = std::filesystem;

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path =
        fs::temp_directory_path() / ("borvane-test-" + std::to_string(random() % 1000000000));
    std::error_code error;
    if (fs::create_directory(path, error)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write access behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void PutU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  PutU16(bytes, offset, static_cast<std::uint16_t>(value));
  PutU16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t LayoutLength(const PeLayout& layout) {
  std::uint32_t length = layout.SizeOfHeaders + layout.CertificateSize;
  for (std::uint32_t size : layout.Sections) length += size;
  return length;
}

Bytes BuildImage(const PeLayout& layout) {
  Bytes image(64);
  image[0] = 'M';
  image[1] = 'Z';
  PutU32(image, 60, layout.e_lfanew);
  const std::size_t pe = layout.e_lfanew;
  if (image.size() < pe + 4) image.resize(pe + 4);
  image[pe] = 'P';
  image[pe + 1] = 'E';
  const std::size_t fileHeader = pe + 4;
  PutU16(image, fileHeader + 0, 0x14C);
  PutU16(image, fileHeader + 2, static_cast<std::uint16_t>(layout.Sections.size()));
  PutU16(image, fileHeader + 16, layout.SizeOfOptionalHeader);
  const std::size_t optional = fileHeader + 20;
  const bool plus = layout.SizeOfOptionalHeader != 224 && layout.Magic == 0x20B;
  auto putField = [&](std::size_t offset, std::uint32_t value) {
    if (offset + 4 <= layout.SizeOfOptionalHeader) PutU32(image, optional + offset, value);
  };
  if (layout.SizeOfOptionalHeader >= 2) PutU16(image, optional, layout.Magic);
  putField(60, layout.SizeOfHeaders);
  putField(plus ? 148 : 132, layout.CertificateSize);
  std::size_t section = optional + layout.SizeOfOptionalHeader;
  for (std::uint32_t size : layout.Sections) {
    PutU32(image, section + 16, size);
    section += 40;
  }
  if (image.size() < layout.SizeOfHeaders) image.resize(layout.SizeOfHeaders);
  for (std::uint32_t size : layout.Sections) {
    if (size > (16u << 20)) continue;
    for (std::uint32_t i = 0; i < size; ++i) image.push_back(static_cast<std::uint8_t>(0x40 + i % 13));
  }
  image.insert(image.end(), std::min<std::uint32_t>(layout.CertificateSize, 16u << 20), 0xCE);
  return image;
}

bool UnderWrapper() {
  return std::getenv("BORVANE_TEST_WRAPPER") != nullptr;
}

#ifdef _WIN32

RunResult RunBorvane(const std::vector<std::string>& args, const RunOptions& options) {
  // Each argument quoted where it holds blanks; the program's rule has no
  // escape, so a double quote cannot be passed.
  auto quote = [](const std::string& arg) {
    if (arg.find('"') != std::string::npos) throw std::invalid_argument("no quotes in arguments: " + arg);
    const bool blanks =
        std::any_of(arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    return blanks ? "\"" + arg + "\"" : arg;
  };
  std::string commandLine = quote(ProgramPath());
  for (const std::string& arg : args) commandLine += " " + quote(arg);
  return RunCommandLine(commandLine, options);
}

std::string ProgramPath() {
  // The test program is built in tests/, the program one folder up.
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return (fs::path(std::string(path, length)).parent_path().parent_path() / "borvane.exe").string();
}

RunResult RunCommandLine(const std::string& commandLine, const RunOptions& options) {
  TempDir io;
  const fs::path outPath = options.stdoutPath.value_or(io / "stdout");
  const fs::path errPath = options.stderrPath.value_or(io / "stderr");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto open = [&](const fs::path& path, bool given) {
    return CreateFileA(path.string().c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       given ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out =
      options.stdoutHandle != nullptr ? options.stdoutHandle : open(outPath, options.stdoutPath.has_value());
  const HANDLE err = open(errPath, options.stderrPath.has_value());
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open stdout");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  const std::string cwd = options.cwd.string();
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &process))
    throw std::runtime_error("CreateProcessA failed: " + std::to_string(GetLastError()));
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (options.stdoutHandle == nullptr) CloseHandle(out);
  CloseHandle(err);
  RunResult result;
  result.status = static_cast<int>(status);
  if (!options.stdoutPath && options.stdoutHandle == nullptr) {
    const Bytes bytes = ReadFileBytes(outPath);
    result.out.assign(bytes.begin(), bytes.end());
  }
  if (!options.stderrPath) {
    const Bytes bytes = ReadFileBytes(errPath);
    result.err.assign(bytes.begin(), bytes.end());
  }
  return result;
}

const char* const kModuleName = "borvane.exe";

std::string AbsoluteIn(const TempDir& dir, const std::string& name) {
  return fs::absolute(dir.Path() / name).make_preferred().string();
}

std::string SystemText(unsigned long code) {
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  std::string trimmed = text;
  while (!trimmed.empty() && (static_cast<unsigned char>(trimmed.back()) <= ' ' || trimmed.back() == '.'))
    trimmed.pop_back();
  return trimmed;
}

std::string FileNotFoundText() {
  return SystemText(ERROR_FILE_NOT_FOUND);
}

std::string PathNotFoundText() {
  return SystemText(ERROR_PATH_NOT_FOUND);
}

#else

RunResult RunBorvane(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  const fs::path outPath = options.stdoutPath.value_or(io / "stdout");
  const fs::path errPath = options.stderrPath.value_or(io / "stderr");

  // BORVANE_TEST_WRAPPER runs the program under a tool such as valgrind.
  std::vector<std::string> argvStrings;
  if (const char* wrapper = std::getenv("BORVANE_TEST_WRAPPER"); wrapper != nullptr && !options.unwrapped) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argvStrings.push_back(word);
  }
  argvStrings.push_back(options.program ? options.program->string() : std::string(BORVANE_EXE));
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // A stream sent to an existing file is opened without truncating it, as
    // a shell's ">>" would, so tests can point it at a file they prepared.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | (options.stdoutPath ? 0 : O_TRUNC), 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | (options.stderrPath ? 0 : O_TRUNC), 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    if (options.fileSizeLimit) {
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.inChild) options.inChild();
    if (options.closeStdin) close(STDIN_FILENO);
    if (options.closeStdout) close(STDOUT_FILENO);
    if (options.closeStderr) close(STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  RunResult result;
  result.peakKiB = usage.ru_maxrss;
  if (!options.stdoutPath) {
    const Bytes out = ReadFileBytes(outPath);
    result.out.assign(out.begin(), out.end());
  }
  if (!options.stderrPath) {
    const Bytes err = ReadFileBytes(errPath);
    result.err.assign(err.begin(), err.end());
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

const char* const kModuleName = "borvane";

std::string AbsoluteIn(const TempDir& dir, const std::string& name) {
  return (dir.Path() / name).string();
}

std::string FileNotFoundText() {
  return "No such file or directory";
}

std::string PathNotFoundText() {
  return "No such file or directory";
}

#endif

std::string MaskAddress(const std::string& report) {
  static const std::regex address(" at [0-9A-F]{8}\\.\r\n");
  return std::regex_replace(report, address, " at XXXXXXXX.\r\n", std::regex_constants::format_first_only);
}

std::string ExpectedReport(const std::string& className, const std::string& message) {
  return "Exception " + className + " in module " + kModuleName + " at XXXXXXXX.\r\n" + message + "\r\n\r\n";
}

}  // namespace borvane::test
