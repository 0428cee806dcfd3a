/*
 * Turns a given path into a catalog root and lists the supported photos under a root. Recognizing
 * a path resolves its symlinks, and discovery later refuses a folder whose stored path no longer
 * resolves to itself. The walk goes depth first, skips export folders and counts entries it could
 * not read; only an unreadable source folder, the size limit or the context stops it.
 */
#include "library/discover.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/directory.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "media/media.h"

namespace ondalux::library {

using common::Error;

catalog::Root RecognizePath(const std::string& path) {
  std::string abs;
  try {
    abs = std::filesystem::absolute(path).string();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  char resolved[PATH_MAX];
  // realpath needs an existing target, so a missing path is refused here.
  if (!::realpath(abs.c_str(), resolved)) throw Error(common::osError("lstat", abs, errno));
  struct stat st {};
  if (::stat(resolved, &st) != 0) throw Error(common::osError("stat", resolved, errno));
  catalog::Root root;
  root.ID = common::newID();
  root.Path = resolved;
  root.Available = true;
  if (S_ISDIR(st.st_mode)) return root;
  // A single file must be a regular file of a supported type; a folder is accepted whatever it
  // holds.
  if (S_ISREG(st.st_mode) && media::Supported(root.Path)) {
    root.Individual = true;
    return root;
  }
  throw Error(kNotASource);
}

namespace {

bool withinAny(const std::string& path, const std::vector<std::string>& outputs) {
  return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& o) { return catalog::within(path, o); });
}

// Returns "" on failure, which equals no absolute path, so callers need only one comparison.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

class Walk {
public:
  Walk(const common::Context& ctx, const std::vector<std::string>& outputs) : ctx_(ctx), outputs_(outputs) {}

  void folder(const std::string& dir, bool isSource) {
    ctx_.check();
    if (withinAny(dir, outputs_)) return;
    std::vector<std::string> names;
    if (int err = list(dir, names); err != 0) {
      // Only the source folder itself is fatal; a subfolder is skipped and the scan incomplete.
      if (isSource) throw Error(common::osError("open", dir, err));
      ++out.Skipped;
      return;
    }
    for (const auto& name : names) {
      ctx_.check();
      std::string full = dir == "/" ? "/" + name : dir + "/" + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        ++out.Skipped;
        continue;
      }
      // Since lstat does not follow links, a symlink matches neither branch and is passed over
      // without being counted.
      if (S_ISDIR(st.st_mode)) {
        if (name.starts_with('.') || name == "node_modules" || name == "__pycache__") continue;
        if (withinAny(full, outputs_)) continue;
        // Catches a folder that was swapped for a link after lstat, or that no longer resolves.
        if (resolved(full) != full) {
          ++out.Skipped;
          continue;
        }
        folder(full, false);
      } else if (S_ISREG(st.st_mode) && !name.starts_with('.') && media::Supported(name)) {
        // Tested before adding, so a scan of exactly the limit succeeds.
        if (out.Paths.size() >= kMaxScanPhotos) throw Error(kScanTooLarge);
        out.Paths.push_back(full);
        // Paths and Stamps grow together; the same index in both means the same file.
        out.Stamps.push_back({st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec});
      }
    }
  }

  // The folder's entry names in byte order; the error number when it cannot be read.
  static int list(const std::string& dir, std::vector<std::string>& names) {
    common::Directory d(dir);
    names = d.names();
    return d.error();
  }

  Discovery out;

private:
  const common::Context& ctx_;
  const std::vector<std::string>& outputs_;
};

}  // namespace

Discovery Discover(const common::Context& ctx, const catalog::Root& root, const std::vector<std::string>& outputs,
                   bool refuseOutputFile) {
  ctx.check();
  if (root.Individual) {
    if (refuseOutputFile && withinAny(root.Path, outputs)) throw Error(kOutputLocation);
    // Opening the file proves it is usable now; a failure goes to the caller.
    media::FileInfo info = media::OpenPhoto(root.Path).Info;
    return Discovery{{root.Path}, {{info.Size, info.Modified}}, 0};
  }
  // A missing folder also ends here, because its resolved path is empty.
  if (resolved(root.Path) != root.Path) throw Error(kFolderUnavailable);
  struct stat st {};
  if (::lstat(root.Path.c_str(), &st) != 0) throw Error(common::osError("lstat", root.Path, errno));
  if (!S_ISDIR(st.st_mode)) throw Error(kNoLongerFolder);
  Walk walk(ctx, outputs);
  walk.folder(root.Path, true);
  return walk.out;
}

}  // namespace ondalux::library
