// The starting folder of the file and folder pickers.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/library.h"
#include "common/util.h"

extern char** environ;

namespace ondalux::app {

namespace {

// Runs PROGRAM ARG with standard input and error on /dev/null; its standard output when it
// started and exited with status 0.
std::optional<std::string> runForOutput(const char* program, const char* arg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A folder path is short; anything longer is not an answer worth keeping.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string picturesFolder() {
  if (auto out = runForOutput("xdg-user-dir", "PICTURES")) {
    std::string folder(common::trimSpace(*out));
    if (!folder.empty() && folder.front() == '/') return folder;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    std::string pictures = std::string(home) + "/Pictures";
    if (isDirectory(pictures)) return pictures;
  }
  return "";
}

}  // namespace ondalux::app
