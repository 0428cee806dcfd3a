#pragma once
// The export previewed in a folder dialog and waiting for its copy.

#include <memory>
#include <mutex>

#include "app/prepared.h"

namespace ondalux::library {
struct PreparedExport;
}

namespace ondalux::app {

/// Lock rule: its lock is held only inside its own methods. The copy lock is held by take
/// around its START, which may call into the runner; it is never taken while holding another
/// session's lock.
class ExportSession {
public:
  using Plan = std::shared_ptr<const library::PreparedExport>;

  /// Keeps PLAN as the prepared export; each preview replaces the one before.
  void prepare(Plan plan);
  /// Runs START(plan) with the copy lock held, so that one preview starts one copy; PLAN is
  /// empty when nothing was prepared. Once START returns the plan is dropped (a newer preview
  /// stays); a throwing START (a refused job) keeps it for the next try.
  template <class Start>
  auto take(Start&& start) {
    std::lock_guard serial(copyMu_);
    Plan plan = prepared();
    auto result = std::forward<Start>(start)(plan);
    release(plan);
    return result;
  }

private:
  Plan prepared() const;
  void release(const Plan& plan);

  mutable std::mutex mu_;
  Prepared<library::PreparedExport> plan_;  // mu_
  std::mutex copyMu_;
};

}  // namespace ondalux::app
