/*
 * Turns a blocking file-dialog call into a request that another thread answers. Ask registers a
 * Pending entry, emits it as an event and sleeps on cv_; answer stores the paths in that entry and
 * wakes the sleeper, while close wakes it without any. mu_ guards closed_, next_, pending_ and an
 * entry's paths. The request JSON is filled in before the entry is shared and not changed
 * afterwards, so it is read without the lock.
 */
#include "shell/browser/dialog_broker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/error.h"
#include "common/util.h"
#include "common/utf8.h"
#include "shell/browser/wire.h"

namespace ondalux::shell::browser {

namespace {
const char* kindName(app::DialogKind kind) {
  switch (kind) {
    case app::DialogKind::Folder:
      return "folder";
    case app::DialogKind::Open:
      return "open";
    case app::DialogKind::OpenMultiple:
      return "open-multiple";
    case app::DialogKind::Save:
      return "save";
  }
  return "open";
}
}  // namespace

nlohmann::json dialogJSON(const std::string& id, const app::DialogRequest& request) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& f : request.Filters) filters.push_back({{"name", f.Name}, {"patterns", f.Patterns}});
  nlohmann::json out = {
      {"id", id},           {"kind", kindName(request.Kind)},     {"title", request.Title},
      {"filters", filters}, {"defaultName", request.DefaultName}, {"canCreateFolders", request.CanCreateFolders}};
  putName(out, "defaultDirectory", "defaultDirectoryBytes", request.DefaultDirectory);
  nlohmann::json shortcuts = nlohmann::json::array();
  for (const auto& s : request.Shortcuts) {
    nlohmann::json entry = {{"label", common::replaceInvalidUTF8(s.Label)}};
    putName(entry, "path", "bytes", s.Path);
    shortcuts.push_back(std::move(entry));
  }
  out["shortcuts"] = std::move(shortcuts);
  return out;
}

std::vector<std::string> DialogBroker::Ask(const app::DialogRequest& request) {
  std::string id = common::newID();
  auto p = std::make_shared<Pending>();
  app::DialogRequest shown = request;
  // Like a native dialog, start in the home folder when the operation names no folder.
  if (shown.DefaultDirectory.empty() && !home_.empty() && home_[0] == '/') shown.DefaultDirectory = home_;
  p->request = dialogJSON(id, shown);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    if (!pending_.empty()) throw common::Error(kDialogBusy);
    p->order = next_++;
    pending_.emplace(id, p);
  }
  // Emitted after the entry is registered, so a listener that answers at once finds the id, and
  // with mu_ released, so that it can call back into the broker without deadlock.
  events_.Emit("dialog", p->request);
  std::unique_lock lock(mu_);
  // The 200 ms limit only sets how often the caller is checked; answer() and close() wake the
  // thread through cv_.
  while (!closed_ && !p->paths) {
    if (cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed_ || p->paths.has_value(); })) break;
    if (!callerGone_) continue;
    // The check runs unlocked so that answer() and pending() need not wait for it. An answer
    // landing in this gap still counts, because paths is tested after the loop.
    lock.unlock();
    bool gone = callerGone_();
    lock.lock();
    if (gone) break;
  }
  // Does nothing after an answer, which has already removed the entry; p keeps its paths alive.
  pending_.erase(id);
  if (!p->paths) return {};
  return std::move(*p->paths);
}

nlohmann::json DialogBroker::pending() {
  std::vector<std::shared_ptr<Pending>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, p] : pending_) list.push_back(p);
  }
  // The map is sorted by id, which says nothing about age.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : list) out.push_back(p->request);
  return out;
}

bool DialogBroker::answer(const std::string& id, std::vector<std::string> paths) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    it->second->paths = std::move(paths);
    pending_.erase(it);
  }
  cv_.notify_all();
  return true;
}

void DialogBroker::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace ondalux::shell::browser
