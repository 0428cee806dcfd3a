// Real programs started through the process starter.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "common/process.h"
#include "test_util.h"

namespace ondalux::common {
namespace {

using ondalux::testing::errorOf;
using ondalux::testing::TempDir;

ProcessResult shell(const std::string& script, size_t limit = 1 << 20, const Context& ctx = Context()) {
  return systemProcesses().Run(ctx, {"/bin/sh", {"-c", script}, true, limit});
}

TEST(Processes, ReportHowTheProgramEnded) {
  struct Case {
    std::string script;
    int status, signal;
    std::string output, describe;
  };
  const Case cases[] = {
      {"printf 'a b\\n'", 0, 0, "a b\n", "exit status 0"},
      {"echo partial; exit 3", 3, 0, "partial\n", "exit status 3"},
      {"kill -9 $$", 0, 9, "", "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.ExitStatus, c.status);
    EXPECT_EQ(r.Signal, c.signal);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.describe(), c.describe);
    EXPECT_EQ(r.succeeded(), c.describe == "exit status 0");
  }
  // Found on PATH, output not captured.
  ProcessResult quiet = systemProcesses().Run(Context(), {"true", {}});
  EXPECT_TRUE(quiet.succeeded());
  EXPECT_EQ(quiet.Output, "");
  EXPECT_EQ(errorOf([] {
              systemProcesses().Run(Context(), {"/nonexistent/program", {"x"}});
            }),
            "start /nonexistent/program: No such file or directory");
}

TEST(Processes, OutputIsCappedButReadToTheEnd) {
  // 200 kB through a 1000-byte cap: the program is not stalled by a full pipe.
  ProcessResult r = shell("head -c 200000 /dev/zero | tr '\\0' x; echo; exit 4", 1000);
  EXPECT_EQ(r.Output, std::string(1000, 'x'));
  EXPECT_TRUE(r.OutputTruncated);
  EXPECT_EQ(r.ExitStatus, 4);
  EXPECT_FALSE(shell("printf 12345", 5).OutputTruncated);
}

TEST(Processes, InputAndAddedVariablesReachTheProgram) {
  Command c{"/bin/sh", {"-c", "wc -c; printf '%s/%s' \"$ONDALUX_A\" \"$HOME\""}, true};
  c.Input = std::string(300000, 'y');  // more than a pipe holds
  c.Environment = {"ONDALUX_A=one", "HOME=/elsewhere"};
  ProcessResult r = systemProcesses().Run(Context(), c);
  EXPECT_EQ(r.Output, "300000\none//elsewhere");
  c.Input.clear();
  c.Environment.clear();
  c.Args = {"-c", "wc -c"};
  EXPECT_EQ(systemProcesses().Run(Context(), c).Output, "0\n");
}

TEST(Processes, GetOnlyTheStandardDescriptorsAndThoseOnNull) {
  TempDir dir;
  // Left open without O_CLOEXEC on purpose, as some library might.
  int leaked = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  ProcessResult r = shell("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2");
  ::close(leaked);
  EXPECT_EQ(r.Output, "0\n1\n2\n/dev/null\n/dev/null\n");
}

TEST(Processes, ALeftoverChildHoldingTheOutputIsNotWaitedFor) {
  ProcessResult r = shell("sleep 1000 & echo $!");
  ASSERT_TRUE(r.succeeded());
  pid_t leftover = std::stoi(r.Output);
  EXPECT_EQ(::kill(leftover, SIGKILL), 0);
}

TEST(Processes, CancellationKillsAndReapsTheProgram) {
  TempDir dir;
  const std::string fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  pid_t pid = 0;
  // Cancels once the program has said it runs, by writing its pid into the pipe.
  std::thread canceller([&] {
    std::ifstream in(fifo);
    in >> pid;
    stop.request_stop();
  });
  EXPECT_THROW(shell("echo $$ > " + fifo + "; exec sleep 1000", 1 << 20, Context(stop.get_token())), Cancelled);
  canceller.join();
  ASSERT_GT(pid, 0);
  // Reaped, not left as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A deadline ends it the same way; an already cancelled context starts nothing.
  auto soon = Context().withDeadline(Context::Clock::now() + std::chrono::milliseconds(50));
  EXPECT_THROW(shell("exec sleep 1000", 1 << 20, soon), Cancelled);
  EXPECT_THROW(shell("echo > " + (dir / "ran"), 1 << 20, Context(stop.get_token())), Cancelled);
  EXPECT_FALSE(std::ifstream(dir / "ran").good());
}

TEST(Processes, ADetachedStartOutlivesTheCallInASessionOfItsOwnAndIsReaped) {
  TempDir dir;
  const std::string started = dir / "started", release = dir / "release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  int leaked = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  // The program reports its descriptors and session, then waits until the test releases it:
  // Start has returned by then, or the test would never get here.
  systemProcesses().Start(
      {"/bin/sh",
       {"-c", "exec > " + (dir / "report") +
                  "; ls /proc/$$/fd; readlink /proc/$$/fd/0; cut -d' ' -f6 /proc/$$/stat; echo $$ > " + started +
                  "; read x < " + release}});
  ::close(leaked);
  pid_t pid = 0;
  std::ifstream(started) >> pid;
  ASSERT_GT(pid, 0);
  std::ifstream report(dir / "report");
  std::string listed((std::istreambuf_iterator<char>(report)), {});
  EXPECT_EQ(listed, "0\n1\n2\n/dev/null\n" + std::to_string(pid) + "\n");  // its session is its own
  EXPECT_EQ(::kill(pid, 0), 0);
  std::ofstream(release) << "go\n";
  // Reaped by the starter's own thread once it exits: it disappears rather than stay a zombie.
  for (int i = 0; i < 6000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  EXPECT_EQ(errorOf([] {
              systemProcesses().Start({"/nonexistent/program", {"x"}});
            }),
            "start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace ondalux::common
