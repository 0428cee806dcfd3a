#include "shell/browser/dialog_broker.h"

#include <algorithm>
#include <cstdlib>

#include "common/util.h"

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
  for (const auto& f : request.filters) filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
  return {{"id", id},
          {"kind", kindName(request.kind)},
          {"title", request.title},
          {"filters", filters},
          {"defaultName", request.defaultName},
          {"defaultDirectory", request.defaultDirectory},
          {"canCreateFolders", request.canCreateFolders}};
}

std::vector<std::string> DialogBroker::Ask(const app::DialogRequest& request) {
  std::string id = common::newID();
  auto p = std::make_shared<Pending>();
  app::DialogRequest shown = request;
  // Like a native dialog, start in the home folder when the operation names no folder.
  const char* home = std::getenv("HOME");
  if (shown.defaultDirectory.empty() && home && home[0] == '/') shown.defaultDirectory = home;
  p->request = dialogJSON(id, shown);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    p->order = next_++;
    pending_.emplace(id, p);
  }
  events_.Emit("dialog", p->request);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || p->paths.has_value(); });
  pending_.erase(id);
  if (!p->paths) return {};
  return std::move(*p->paths);
}

nlohmann::json DialogBroker::pending() {
  std::vector<std::shared_ptr<Pending>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, p] : pending_)
      if (!p->paths) list.push_back(p);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : list) out.push_back(p->request);
  return out;
}

bool DialogBroker::answer(const std::string& id, std::vector<std::string> paths) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second->paths) return false;
    it->second->paths = std::move(paths);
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
