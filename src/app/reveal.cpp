// Showing a photo's folder in the desktop's file manager.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "app/library.h"
#include "app/services.h"
#include "common/error.h"
#include "common/files.h"
#include "media/media.h"

extern char** environ;

namespace ondalux::app {

namespace {

// Runs xdg-open on the folder that holds PATH and waits for it.
void reveal(const std::string& path) {
  std::string folder = common::parentDir(path);
  if (folder.empty()) folder = "/";
  std::string program = "xdg-open";
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); err != 0)
    throw common::Error(std::string("start xdg-open: ") + std::strerror(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw common::Error(std::string("wait for xdg-open: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw common::Error("xdg-open: exit status " + std::to_string(WEXITSTATUS(status)));
  throw common::Error("xdg-open: signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

void registerRevealOperations(Library& lib, OperationTable& ops) {
  ops.add("Reveal", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Photo photo = lib.store().GetPhoto(ctx, args::text(a, 0));
    // Proves the file is still there, and still a plain file, before anything is shown.
    media::OpenPhoto(photo.Path);
    reveal(photo.Path);
    return Json();
  });
}

}  // namespace ondalux::app
