#pragma once
// The page's pending categorisation selection: the staged picks and the previewed plan.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/prepared.h"
#include "catalog/photos.h"

namespace ondalux::library {
struct RunPlan;
}

namespace ondalux::app {

/// Lock rule: its lock is held only inside its own methods and around launch's CREATE, which
/// writes the run's rows; it is never held while taking another session's lock or calling into
/// the runner (launch itself runs inside the runner's Launch).
class CategorizeSession {
public:
  using Ticket = Prepared<library::RunPlan>::Ticket;

  /// Stages ROOTS as the pick ID, unless LIMIT picks are staged already (false). Any staged
  /// change ends the previewed plan.
  bool stage(const std::string& id, std::vector<catalog::Root> roots, std::size_t limit);
  /// Removes the pick ID (nothing when unknown).
  void unstage(const std::string& id);

  /// Starts a preview: ends the previewed plan (and every preview still being made) and returns
  /// the ticket to commit with and the sources of the picks PICKIDS in their order; nothing when
  /// one of them is not staged.
  std::optional<std::pair<Ticket, std::vector<catalog::Root>>> begin(const std::vector<std::string>& pickIDs);
  /// Runs CHECK and keeps PLAN when TICKET still holds; false (nothing kept) when the selection
  /// changed since. A throwing CHECK keeps nothing.
  bool commit(Ticket ticket, library::RunPlan plan, const std::function<void()>& check);
  /// When the previewed plan is the run RUNID's: runs CREATE(plan) under the lock and then ends
  /// the plan (a throwing CREATE keeps it). False when no such plan waits.
  bool launch(const std::string& runID, const std::function<void(const library::RunPlan&)>& create);

private:
  std::mutex mu_;
  std::map<std::string, std::vector<catalog::Root>> picks_;  // mu_: pick id -> its sources
  Prepared<library::RunPlan> plan_;                          // mu_
};

}  // namespace ondalux::app
