/*
 * Keeps the reference and the current search behind one mutex and hands out copies, so a caller's
 * image or search state stays valid after choose, commit or reset replaces it.
 */
#include "app/search_session.h"

#include "library/search.h"

namespace ondalux::app {

SearchSession::Reference SearchSession::reference() const {
  std::lock_guard lock(mu_);
  return reference_;
}

std::string SearchSession::preview() const {
  std::lock_guard lock(mu_);
  return reference_.Preview;
}

void SearchSession::choose(Reference reference) {
  std::lock_guard lock(mu_);
  reference_ = std::move(reference);
}

std::shared_ptr<const library::SearchState> SearchSession::current(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto& state = current_.value();
  if (!state || state->ID != id) return nullptr;
  return state;
}

void SearchSession::commit(std::shared_ptr<const library::SearchState> state) {
  std::lock_guard lock(mu_);
  // The ticket is read and used under the same lock, so it always still holds; comparing models is
  // the caller's part.
  current_.commit(current_.ticket(), std::move(state));
}

void SearchSession::reset() {
  std::lock_guard lock(mu_);
  current_.invalidate();
}

}  // namespace ondalux::app
