#include "app/review_session.h"

#include "library/review.h"

namespace ondalux::app {

ReviewSession::ReviewSession() : cache_(std::make_unique<library::ReviewCache>()) {}

ReviewSession::~ReviewSession() = default;

void ReviewSession::remember(Undo undo) {
  std::lock_guard lock(mu_);
  undo_ = std::move(undo);
}

bool ReviewSession::undo(const std::string* photoID, const std::function<void(const Undo&)>& write) {
  std::lock_guard lock(mu_);
  if (!undo_) return false;
  // An entry of many photos is undone as a whole, never through one of them.
  if (photoID && (undo_->Photos.size() != 1 || undo_->Photos.front().ID != *photoID)) return false;
  write(*undo_);
  undo_.reset();
  return true;
}

}  // namespace ondalux::app
