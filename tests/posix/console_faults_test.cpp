// The console and the top-level report where the system misbehaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "posix/SystemCallsTest.h"
#include "runtime/Console.h"
#include "runtime/ErrorReport.h"
#include "runtime/Exceptions.h"

namespace borvane::test {
namespace {

// ---- the console

TEST_F(SystemCallsTest, ANonBlockingStreamIsWaitedForNotFailed) {
  for (const auto stream : {runtime::StandardStream::kOutput, runtime::StandardStream::kError}) {
    g_script = Script{};
    Fail(EAGAIN, 0, 3);
    Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
      if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
      if (FailNow("write")) return -1;
      g_script.written.append(static_cast<const char*>(bytes), size);
      return static_cast<ssize_t>(size);
    };
    Sys().poll = [](pollfd* fds, nfds_t, int timeout) {
      EXPECT_EQ(fds[0].events, POLLOUT);
      EXPECT_EQ(timeout, -1);
      if (++g_script.calls["poll"] == 1) {  // a wait that is interrupted is waited again
        errno = EINTR;
        return -1;
      }
      fds[0].revents = POLLOUT;
      return 1;
    };
    if (stream == runtime::StandardStream::kOutput) {
      runtime::Console console(stream);
      console.WriteLine("line");
      console.Flush();
      EXPECT_EQ(g_script.written, "line\r\n");
    } else {
      runtime::Console console;
      EXPECT_EQ(runtime::RunWithErrorReport(console, [] { throw runtime::EFOpenError("Cannot open"); }), 1);
      EXPECT_EQ(AsProgram(g_script.written), ExpectedReport("EFOpenError", "Cannot open."));
    }
    EXPECT_EQ(Calls("poll"), 3);
  }
}

TEST_F(SystemCallsTest, WaitingThatFailsIsAnError) {
  Fail(EAGAIN);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    FailNow("write");
    return -1;
  };
  Sys().poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  runtime::Console console;
  console.WriteLine("x");
  EXPECT_EQ(MessageOf([&] { console.Flush(); }), "EInOutError: I/O error 12");
}

TEST_F(SystemCallsTest, ATerminalGetsEachLineAsItEnds) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(slave, STDOUT_FILENO), STDOUT_FILENO);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.writeSizes.push_back(size);
    return static_cast<ssize_t>(size);
  };
  {
    runtime::Console console;
    console.WriteLine("first");
    console.WriteLine("");
    console.WriteLine("third line");
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(slave);
  close(master);
  EXPECT_EQ(g_script.writeSizes, (std::vector<std::size_t>{7, 2, 12}));
}

TEST_F(SystemCallsTest, AFileOrPipeGetsBlocks) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.writeSizes.push_back(size);
    return static_cast<ssize_t>(size);
  };
  TempDir io;
  const int savedStdout = dup(STDOUT_FILENO);
  const int file = open((io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  {
    runtime::Console console;
    for (int i = 0; i < 1000; ++i) console.WriteLine("0123456789");  // 12 bytes a line
    console.Flush();
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(file);
  // Written as soon as 4 KiB are pending: 342 lines, twice, then the rest.
  EXPECT_EQ(g_script.writeSizes, (std::vector<std::size_t>{4104, 4104, 3792}));
}

// ---- the top-level report

TEST_F(SystemCallsTest, TheErrorThatEndedTheRunIsReportedWhenPendingOutputFailsToo) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd == STDOUT_FILENO) {
      errno = ENOSPC;
      return -1;
    }
    if (fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.written.append(static_cast<const char*>(bytes), size);
    return static_cast<ssize_t>(size);
  };
  runtime::Console console;
  EXPECT_EQ(runtime::RunWithErrorReport(console,
                                        [&] {
                                          console.WriteLine("pending");
                                          throw runtime::EFOpenError("Cannot open file \"x\". Gone");
                                        }),
            1);
  EXPECT_EQ(AsProgram(g_script.written), ExpectedReport("EFOpenError", "Cannot open file \"x\". Gone."));
}

TEST_F(SystemCallsTest, EveryKindOfErrorGetsAReport) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.written.append(static_cast<const char*>(bytes), size);
    return static_cast<ssize_t>(size);
  };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw runtime::EWriteError("Cannot write file \"x\". Disk full"); },
       ExpectedReport("EWriteError", "Cannot write file \"x\". Disk full.")},
      {[] { throw std::bad_alloc(); }, ExpectedReport("EOutOfMemory", "Out of memory.")},
      {[] { throw std::length_error("vector::_M_default_append"); },
       ExpectedReport("std::length_error", "vector::_M_default_append.")},
      {[] { throw 42; }, ExpectedReport("Exception", "")},
  };
  for (const auto& [body, expected] : cases) {
    g_script.written.clear();
    runtime::Console console;
    EXPECT_EQ(runtime::RunWithErrorReport(console, body), 1);
    EXPECT_EQ(AsProgram(g_script.written), expected);
  }
}

}  // namespace
}  // namespace borvane::test
