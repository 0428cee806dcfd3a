// Operations on categories and their example images, and the import and export of
// category definitions. Every change waits for the runner to be idle, so a running job never
// sees its rules change under it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "app/library.h"
#include "app/services.h"
#include "catalog/definitions.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"

namespace ondalux::app {

namespace {

using common::Error;

constexpr size_t kMaxImageBytes = 134217728;   // 128 MiB: the most any photo file may be
constexpr size_t kMaxExampleBytes = 16777216;  // 16 MiB: an example is stored in the catalog

const std::vector<std::string> kImagePatterns = {"*.jpg", "*.jpeg", "*.png", "*.gif",  "*.webp",
                                                 "*.bmp", "*.tif",  "*.tiff", "*.heic", "*.heif"};

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool supportedName(const std::string& path) {
  std::string name = baseName(path);
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = "*" + common::asciiLower(name.substr(dot));
  for (const auto& p : kImagePatterns)
    if (p == ext) return true;
  return false;
}

// The chosen path made absolute with every link resolved; it must name a supported image file.
std::string resolveImage(const std::string& chosen) {
  constexpr const char* kChooseImage = "choose an image";
  char buf[PATH_MAX];
  if (!::realpath(chosen.c_str(), buf)) throw Error(kChooseImage);
  std::string resolved = buf;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !supportedName(resolved)) throw Error(kChooseImage);
  return resolved;
}

// Reads the resolved image file whole, refusing files too large for an example before reading
// and files that change while they are read.
std::string readExample(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error(common::osError("open", path, errno));
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    throw Error("original is unavailable or is not a regular file");
  }
  auto size = static_cast<uintmax_t>(before.st_size);
  const char* tooLarge = size > kMaxImageBytes ? "image exceeds 128 MiB"
                         : size > kMaxExampleBytes ? "example image exceeds 16 MiB"
                                                   : nullptr;
  if (tooLarge) {
    ::close(fd);
    throw Error(tooLarge);
  }
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(common::osError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat after {};
  bool same = ::fstat(fd, &after) == 0 && got == size && after.st_size == before.st_size &&
              after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  ::close(fd);
  if (!same) throw Error("original changed during read");
  out.resize(got);
  return out;
}

// Refuses bytes that are not in one of the supported image formats, judged by their signature.
void checkImage(std::string_view b) {
  auto at = [&](size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  bool known = at(0, "\xff\xd8\xff") || at(0, "\x89PNG\r\n\x1a\n") || at(0, "GIF87a") || at(0, "GIF89a") ||
               at(0, "BM") || at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4)) ||
               (at(0, "RIFF") && at(8, "WEBP"));
  if (!known && at(4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      known = known || at(8, brand);
  }
  if (!known) throw Error("image: unknown format");
}

DialogRequest openDialog(const std::string& title, FileFilter filter) {
  DialogRequest r;
  r.kind = DialogKind::Open;
  r.title = title;
  r.filters.push_back(std::move(filter));
  return r;
}

}  // namespace

void registerCategoryOperations(Library& lib, OperationTable& ops) {
  ops.add("Categories", [&lib](const common::Context& ctx, const Json&) { return Json(lib.db->Categories(ctx)); });

  ops.add("SaveCategory", [&lib](const common::Context& ctx, const Json& a) {
    const Json& arg = args::value(a, 0);
    if (!arg.is_object()) throw BadArguments("argument 1 must be a category");
    auto c = arg.get<catalog::Category>();
    return Json(lib.runner->Idle([&] { return lib.db->SaveCategory(ctx, c); }));
  });

  ops.add("DeleteCategory", [&lib](const common::Context& ctx, const Json& a) {
    std::string id = args::text(a, 0);
    lib.runner->Idle([&] { lib.db->DeleteCategory(ctx, id); });
    return Json();
  });

  ops.add("ResetCategories", [&lib](const common::Context& ctx, const Json&) {
    lib.runner->Idle([&] { lib.db->ResetCategories(ctx); });
    return Json();
  });

  ops.add("ReorderCategories", [&lib](const common::Context& ctx, const Json& a) {
    auto ids = args::texts(a, 0);
    lib.runner->Idle([&] { lib.db->Reorder(ctx, ids); });
    return Json();
  });

  ops.add("AddExample", [&lib](const common::Context& ctx, const Json& a) {
    std::string categoryID = args::text(a, 0);
    DialogRequest req = openDialog("Choose an example image", FileFilter{"Images", kImagePatterns});
    req.canCreateFolders = true;
    auto chosen = lib.dialogs.Ask(req);
    if (chosen.empty()) return Json();
    std::string path = resolveImage(chosen.front());
    std::string bytes = readExample(path);
    checkImage(bytes);
    ctx.check();
    lib.runner->Idle([&] { lib.db->AddExample(ctx, categoryID, baseName(path), bytes); });
    return Json();
  });

  ops.add("RemoveExample", [&lib](const common::Context& ctx, const Json& a) {
    std::string id = args::text(a, 0);
    lib.runner->Idle([&] { lib.db->RemoveExample(ctx, id); });
    return Json();
  });

  ops.add("ImportCategories", [&lib](const common::Context& ctx, const Json& a) {
    bool siglip = args::flag(a, 0);
    auto chosen = lib.dialogs.Ask(openDialog("Import categories", FileFilter{"YAML", {"*.yaml", "*.yml"}}));
    if (chosen.empty()) return Json(0);
    std::string text = common::smallFile(chosen.front(), catalog::kMaxDefinitionBytes);
    return Json(lib.runner->Idle([&] { return lib.db->ImportCategories(ctx, text, siglip); }));
  });

  ops.add("ExportCategories", [&lib](const common::Context& ctx, const Json& a) {
    bool siglip = args::flag(a, 0);
    DialogRequest req;
    req.kind = DialogKind::Save;
    req.title = "Export categories";
    req.defaultName = "categories.yaml";
    req.canCreateFolders = true;
    auto chosen = lib.dialogs.Ask(req);
    if (chosen.empty()) return Json();
    // Only reads the catalog, so it need not wait for a running job.
    common::writeNewFile(chosen.front(), lib.db->ExportCategories(ctx, siglip));
    return Json();
  });
}

}  // namespace ondalux::app
