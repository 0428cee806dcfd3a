#pragma once
// Triage's cache of rules and suggestions, and the last manual assignment that Undo reverts.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/collections.h"

namespace ondalux::library {
class ReviewCache;
}

namespace ondalux::app {

/// Lock rule: its lock guards the undo entry and is held only inside its own methods and around
/// undo's WRITE (a catalog write); it is never held while taking another session's lock or
/// calling into the runner. The cache carries its own lock.
class ReviewSession {
public:
  ReviewSession();
  ~ReviewSession();
  ReviewSession(const ReviewSession&) = delete;
  ReviewSession& operator=(const ReviewSession&) = delete;

  /// Category rules and per-photo suggestions; categorisation runs take their rules here too.
  library::ReviewCache& cache() { return *cache_; }

  /// The last manual assignment, of one photo or of a selection at once; it lives in memory only.
  struct Undo {
    std::vector<catalog::PriorAssignment> Photos;  // what each photo had before
  };
  /// Keeps UNDO as what Undo writes back, replacing the one before.
  void remember(Undo undo);
  /// Runs WRITE with the remembered assignments, then forgets them (a throwing WRITE keeps
  /// them); with PHOTOID only when the entry is that one photo's. False when there is nothing
  /// to undo.
  bool undo(const std::string* photoID, const std::function<void(const Undo&)>& write);

private:
  std::unique_ptr<library::ReviewCache> cache_;
  std::mutex mu_;
  std::optional<Undo> undo_;  // mu_
};

}  // namespace ondalux::app
