#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "common/file_descriptor.h"

extern char** environ;

namespace ondalux::common {

std::string ProcessResult::describe() const {
  if (Signal != 0) return "signal " + std::to_string(Signal);
  return "exit status " + std::to_string(ExitStatus);
}

namespace {

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// Reaps PID, retrying on EINTR; the wait status.
int reap(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error("wait for " + program + ": " + std::strerror(errno));
  }
  return status;
}

FileDescriptor inputFile(const std::string& program, const std::string& bytes) {
  FileDescriptor fd(::memfd_create("input", MFD_CLOEXEC));
  if (fd.get() < 0) throw Error("start " + program + ": " + std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("start " + program + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw Error("start " + program + ": " + std::strerror(errno));
  return fd;
}

class SystemProcesses final : public ProcessStarter {
public:
  ProcessResult Run(const Context& ctx, const Command& command) override {
    ctx.check();
    const std::string& program = command.Program;
    FileDescriptor readEnd, writeEnd;
    if (command.CaptureOutput) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("start " + program + ": " + std::strerror(errno));
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    }

    // The input sits in an anonymous file rather than a pipe, so a program that never reads it
    // cannot block us.
    FileDescriptor input;
    if (!command.Input.empty()) input = inputFile(program, command.Input);

    SpawnSetup setup;
    defaultSignals(setup);
    if (input.get() >= 0) posix_spawn_file_actions_adddup2(&setup.actions, input.get(), 0);
    else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (command.CaptureOutput) posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    else posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors other libraries opened without O_CLOEXEC must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = spawn(command, setup);
    writeEnd.reset();
    return wait(ctx, command, pid, readEnd);
  }

  void Start(const Command& command) override {
    SpawnSetup setup;
    defaultSignals(setup);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attr, &flags);
    // A session of its own: closing the terminal or stopping our service does not end it.
    posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    pid_t pid = spawn(command, setup);
    std::thread([pid, program = command.Program] {
      try {
        reap(pid, program);
      } catch (const Error&) {
        // Nothing is left to wait for.
      }
    }).detach();
  }

private:
  enum class Read { Data, Nothing, End };

  // The child starts with every signal at its default and none blocked, whatever this thread
  // ignores or masks (the browser shell ignores SIGPIPE, for one).
  static void defaultSignals(SpawnSetup& setup) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  // Starts COMMAND (a name searched on PATH, or a path) with our environment and its
  // additions; the child's process id.
  static pid_t spawn(const Command& command, SpawnSetup& setup) {
    const std::string& program = command.Program;
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> args = command.Args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> extra = command.Environment;
    std::vector<char*> envp;
    for (auto& e : extra) envp.push_back(e.data());
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
        size_t eq = x.find('=');
        return entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, eq);
      });
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (int err = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
        err != 0)
      throw Error("start " + program + ": " + std::strerror(err));
    return pid;
  }

  // Collects output and waits for PID's exit, its deadline or its cancellation.
  static ProcessResult wait(const Context& ctx, const Command& command, pid_t pid, FileDescriptor& out) {
    ProcessResult result;
    // The exit is watched on a pidfd rather than on the end of output: a child the program
    // started (a file manager behind xdg-open) may keep the output pipe open for hours.
    FileDescriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (wake.get() >= 0) {
      onStop.emplace(ctx.token(), std::function<void()>([fd = wake.get()] {
                       uint64_t one = 1;
                       [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                     }));
    }
    for (;;) {
      if (ctx.cancelled()) {
        ::kill(pid, SIGKILL);
        reap(pid, command.Program);
        throw Cancelled();
      }
      pollfd fds[3];
      nfds_t n = 0;
      pollfd* exitWatch = exited.get() >= 0 ? &(fds[n++] = {exited.get(), POLLIN, 0}) : nullptr;
      pollfd* output = out.get() >= 0 ? &(fds[n++] = {out.get(), POLLIN, 0}) : nullptr;
      if (wake.get() >= 0) fds[n++] = {wake.get(), POLLIN, 0};
      // Without a pidfd (an old kernel) the exit is noticed by looking every 20 ms.
      long long timeout = exitWatch ? -1 : 20;
      if (auto deadline = ctx.deadline()) {
        long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        left = std::clamp<long long>(left, 0, 1 << 30);
        if (timeout < 0 || left < timeout) timeout = left;
      }
      if (::poll(fds, n, static_cast<int>(timeout)) < 0 && errno != EINTR) {
        int err = errno;
        ::kill(pid, SIGKILL);
        reap(pid, command.Program);
        throw Error("wait for " + command.Program + ": " + std::strerror(err));
      }
      if (output && output->revents != 0) readSome(out, command, result);
      if (exitWatch ? (exitWatch->revents & POLLIN) != 0 : hasExited(pid)) break;
    }
    int status = reap(pid, command.Program);
    // Whatever the pipe still holds, without waiting for an end that a leftover child may hold.
    if (out.get() >= 0) {
      ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
      while (readSome(out, command, result) == Read::Data) {
      }
    }
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
    else result.ExitStatus = WEXITSTATUS(status);
    return result;
  }

  static bool hasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Reads what the pipe holds, keeping up to the limit; closes it at its end.
  static Read readSome(FileDescriptor& out, const Command& command, ProcessResult& result) {
    char buf[65536];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR ? Read::Data : Read::Nothing;
    if (n <= 0) {
      out.reset();
      return Read::End;
    }
    size_t room = command.OutputLimit - std::min(command.OutputLimit, result.Output.size());
    size_t take = std::min(room, static_cast<size_t>(n));
    result.Output.append(buf, take);
    if (take < static_cast<size_t>(n)) result.OutputTruncated = true;
    return Read::Data;
  }
};

}  // namespace

ProcessStarter& systemProcesses() {
  static SystemProcesses processes;
  return processes;
}

}  // namespace ondalux::common
