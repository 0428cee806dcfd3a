#include "app/media_endpoint.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/library.h"
#include "library/original.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

// A preview holds the photo's whole file and its full-size pixels while it is made: with many
// viewers at once that exhausts memory long before it saves time, so previews are made as many
// at a time as the program has processors, and the others wait their turn.
class PreviewTurns {
public:
  PreviewTurns() : free_(processors()) {}

  void take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }

  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

private:
  static unsigned processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

class PreviewTurn {
public:
  PreviewTurn() { turns().take(); }
  ~PreviewTurn() { turns().give(); }
  PreviewTurn(const PreviewTurn&) = delete;
  PreviewTurn& operator=(const PreviewTurn&) = delete;

private:
  static PreviewTurns& turns() {
    static PreviewTurns t;
    return t;
  }
};

}  // namespace

std::string thumbBytes(Library& lib, const std::string& id) {
  try {
    return lib.store().Thumbnail(common::Context(), id);
  } catch (const common::NoRows&) {
    return "";
  }
}

std::string previewBytes(Library& lib, const std::string& id) {
  try {
    catalog::Photo photo = lib.store().GetPhoto(common::Context(), id);
    std::string jpeg;
    {
      PreviewTurn turn;
      media::Decoded image = library::Original(common::Context(), photo, media::kPreviewSide);
      jpeg = media::Preview(image.Image, media::kPreviewSide);
    }
    if (!jpeg.empty()) return jpeg;
  } catch (const std::exception&) {
    // A changed, moved or undecodable original falls back to the stored thumbnail.
  }
  return thumbBytes(lib, id);
}

}  // namespace ondalux::app
