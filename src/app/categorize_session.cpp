/*
 * Guards the staged picks and the single previewed plan with one mutex. Changing the picks or
 * beginning a preview invalidates the plan, so a ticket from begin() fits in commit() only if
 * neither happened in between. launch() then uses up the committed plan.
 */
#include "app/categorize_session.h"

#include "library/categorize.h"

namespace ondalux::app {

bool CategorizeSession::stage(const std::string& id, std::vector<catalog::Root> roots, std::size_t limit) {
  std::lock_guard lock(mu_);
  if (picks_.size() >= limit) return false;
  // emplace leaves an existing entry as it is, so the id must be new; stageCategorizePaths makes a
  // fresh one for each call.
  picks_.emplace(id, std::move(roots));
  plan_.invalidate();
  return true;
}

void CategorizeSession::unstage(const std::string& id) {
  std::lock_guard lock(mu_);
  picks_.erase(id);
  plan_.invalidate();
}

std::optional<std::pair<CategorizeSession::Ticket, std::vector<catalog::Root>>> CategorizeSession::begin(
    const std::vector<std::string>& pickIDs) {
  std::lock_guard lock(mu_);
  Ticket ticket = plan_.invalidate();
  std::vector<catalog::Root> roots;
  for (const auto& id : pickIDs) {
    auto it = picks_.find(id);
    if (it == picks_.end()) return std::nullopt;
    roots.insert(roots.end(), it->second.begin(), it->second.end());
  }
  return std::make_pair(ticket, std::move(roots));
}

bool CategorizeSession::commit(Ticket ticket, library::RunPlan plan, const std::function<void()>& check) {
  std::lock_guard lock(mu_);
  if (ticket != plan_.ticket()) return false;
  // mu_ is held and not recursive, so the check must not call back into this session.
  check();
  return plan_.commit(ticket, std::make_shared<const library::RunPlan>(std::move(plan)));
}

bool CategorizeSession::launch(const std::string& runID, const std::function<void(const library::RunPlan&)>& create) {
  std::lock_guard lock(mu_);
  const auto& plan = plan_.value();
  if (!plan || plan->Spec.ID != runID) return false;
  create(*plan);
  plan_.invalidate();
  return true;
}

}  // namespace ondalux::app
