// Helpers shared by the tests: temporary folders, files, crafted PE images and
// a runner for the built program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace borvane::test {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);
// The bytes that hex digits spell, two a byte.
Bytes FromHex(std::string_view hex);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names of the files in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::filesystem::path path_;
};

// The headers and sizes of a crafted PE image.
struct PeLayout {
  std::uint32_t e_lfanew = 0x80;
  std::uint16_t SizeOfOptionalHeader = 224;
  std::uint16_t Magic = 0x10B;
  std::uint32_t SizeOfHeaders = 0x200;
  std::uint32_t CertificateSize = 0;
  std::vector<std::uint32_t> Sections = {0x400, 0x200};  // SizeOfRawData of each
};

// The length the headers of `layout` give, summed modulo 2^32 as the format's
// rule says (PE32 offsets unless the header is not 224 bytes and says PE32+).
std::uint32_t LayoutLength(const PeLayout& layout);

// An image made from `layout`: the headers padded to SizeOfHeaders (or to the
// end of the section table, if that is further), then each section's raw
// data, then the certificate table. Padding is zero; section data is a
// pattern without "MZ" in it. Sections of more than 16 MiB are not filled.
Bytes BuildImage(const PeLayout& layout);

// Puts a little-endian value into `bytes` at `offset`, growing it as needed.
void PutU16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// How to start the program.
struct RunOptions {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> stdoutPath;  // default: a capture file
  std::optional<std::filesystem::path> stderrPath;  // default: a capture file
#ifdef _WIN32
  void* stdoutHandle = nullptr;  // an inheritable HANDLE for standard output, instead of a file
#else
  bool closeStdin = false;
  bool closeStdout = false;
  bool closeStderr = false;
  std::optional<std::uint64_t> fileSizeLimit;
  std::function<void()> inChild;                 // runs in the child, before exec
  std::optional<std::filesystem::path> program;  // default: the built program
  bool unwrapped = false;                        // never under BORVANE_TEST_WRAPPER: a helper, not a program of ours
#endif
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;   // the exit status, or -1 when a signal ended the program
  int signal = 0;    // the signal that ended it, if any
  long peakKiB = 0;  // its peak resident size (POSIX)
};

RunResult RunBorvane(const std::vector<std::string>& args, const RunOptions& options);
// Whether RunBorvane starts the program under BORVANE_TEST_WRAPPER (a tool
// such as valgrind): a test that the wrapper would change, or make take
// minutes, skips itself then, or is left out of the wrapped run.
bool UnderWrapper();
#ifdef _WIN32
// Starts the program with `commandLine` as it stands, the program's name
// first, as CreateProcessA hands it over.
RunResult RunCommandLine(const std::string& commandLine, const RunOptions& options);
// The program's file.
std::string ProgramPath();
// The system's text for a Win32 error code, trimmed as messages show it.
std::string SystemText(unsigned long code);
#endif

// The program's file name without its folder, as the report names it.
extern const char* const kModuleName;
// The name that messages show for `name` in `dir`: absolute, as the
// platform spells it.
std::string AbsoluteIn(const TempDir& dir, const std::string& name);
// The system's texts for "no such file" and "no such folder", trimmed as
// messages show them.
std::string FileNotFoundText();
std::string PathNotFoundText();

// An error report with its code address replaced by "XXXXXXXX".
std::string MaskAddress(const std::string& report);
// The report the program writes for `className` and `message`, masked.
std::string ExpectedReport(const std::string& className, const std::string& message);

}  // namespace borvane::test
