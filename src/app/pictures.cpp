// The starting folder of the file and folder pickers.

#include <sys/stat.h>

#include <string>

#include "app/library.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::app {

namespace {

// A folder path is short; more output than this is no answer worth keeping.
constexpr size_t kAnswerLimit = 65536;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string picturesFolder(common::ProcessStarter& processes, const std::string& home) {
  try {
    common::ProcessResult r = processes.Run(common::Context(), {"xdg-user-dir", {"PICTURES"}, true, kAnswerLimit});
    std::string folder(common::trimSpace(r.Output));
    if (r.succeeded() && !r.OutputTruncated && !folder.empty() && folder.front() == '/') return folder;
  } catch (const common::Error&) {
    // Not installed or not startable: the home folder's Pictures is the next best guess.
  }
  if (!home.empty()) {
    std::string pictures = home + "/Pictures";
    if (isDirectory(pictures)) return pictures;
  }
  return "";
}

}  // namespace ondalux::app
