#pragma once
// What the search service answers, apart from the bus: matching photo names, describing results
// and opening the application on one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/desktop_search.h"
#include "common/process.h"

namespace ondalux::desktop {

inline constexpr size_t kMaxResults = 20;
inline constexpr size_t kMinQuery = 2;
inline constexpr size_t kMaxQuery = 256;
inline constexpr std::chrono::seconds kReadLimit{2};

/// One result as the GNOME Shell provider describes it.
struct ResultMeta {
  std::string ID;
  std::string Name;         // the file name
  std::string Description;  // the category name, "" without one
};

/// One KRunner match; Icon, Kind and Relevance are fixed.
struct KdeMatch {
  std::string ID;
  std::string Name;
  std::string Icon;
  int Kind = 100;  // exact match
  double Relevance = 0.85;
  std::string Subtext;  // the category name
};

/// Starts the program with ARGS detached; throws when it cannot be started.
using Launcher = std::function<void(const std::vector<std::string>& args)>;

/// Starts EXECUTABLE through PROCESSES' detached start: it outlives the call, in a session of
/// its own, with nothing of ours (the bus connection, the catalog) but the standard output and
/// error, and a thread of ours reaps it.
Launcher detachedLauncher(std::string executable, common::ProcessStarter& processes = common::systemProcesses());

class Provider {
public:
  Provider(std::shared_ptr<catalog::DesktopSearchStore> search, Launcher launch);

  /// The ids of the first photos whose file name contains the terms joined by spaces; nothing for
  /// a query outside 2 to 256 bytes, with the feature off, or when the catalog cannot be read
  /// within the time limit.
  std::vector<std::string> Search(const std::vector<std::string>& terms);
  /// Descriptions of the first 20 ids in their order, leaving out those that are no ids or name
  /// no photo; names and categories are valid UTF-8.
  std::vector<ResultMeta> Metas(const std::vector<std::string>& ids);
  /// Search for KRunner's one query text.
  std::vector<KdeMatch> Match(const std::string& query);
  /// Starts the application on the photo ID, or without a photo when ID is empty. Does nothing
  /// with the feature off or for an id of no photo; throws when the program cannot be started.
  void Open(const std::optional<std::string>& id);
  /// Whether the setting still reads "enabled" (false when it cannot be read).
  bool enabled();

private:
  common::Context deadline() const;
  bool enabled(const common::Context& ctx);
  std::vector<catalog::Photo> find(const std::string& query);

  std::shared_ptr<catalog::DesktopSearchStore> store_;
  Launcher launch_;
};

}  // namespace ondalux::desktop
