#pragma once
// The active model of the service: its encoder, its pack, why the remembered pack failed to
// load, and what reacts when it changes.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vision/encoder.h"
#include "vision/pack.h"

namespace ondalux::app {

/// Lock rule: its lock is the first a thread takes among the sessions. The change hooks run
/// under its exclusive lock and may take another session's lock (a search commits under the
/// shared one the same way); no session calls into it while holding its own lock, and nothing
/// calls into the runner while holding it. The lock is not recursive: a hook and a function
/// given to use never call back into this session.
class ModelSession {
public:
  /// The active model at one moment.
  struct Model {
    std::shared_ptr<vision::Encoder> Encoder;  // empty when none
    vision::Pack Pack;                         // empty when none
    std::string Error;                         // why the remembered pack failed to load at start-up
  };

  /// A copy of the active model. Jobs alone replace or close the encoder, so a job's copy stays
  /// open for the job; anything else that runs the encoder does it inside use.
  Model current() const;
  /// The active encoder alone; empty when none.
  std::shared_ptr<vision::Encoder> encoder() const;
  /// Runs FN(const Model&) under the shared lock, so the model cannot change while FN uses it.
  template <class Fn>
  decltype(auto) use(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<Fn>(fn)(model_);
  }

  /// Makes ENCODER and PACK the active model, runs the change hooks and clears the error, under
  /// the exclusive lock. Returns the previous encoder, for the caller to close.
  std::shared_ptr<vision::Encoder> replace(std::shared_ptr<vision::Encoder> encoder, vision::Pack pack);
  /// When the active pack is ID: runs FIRST, then closes the encoder, drops the model and runs
  /// the change hooks, all under the exclusive lock (a throwing FIRST changes nothing). Returns
  /// whether ID was active.
  bool remove(const std::string& id, const std::function<void()>& first);
  /// Closes the encoder and drops the model without running the hooks, then runs THEN, under
  /// the exclusive lock (shut-down).
  void close(const std::function<void()>& then);
  /// Keeps ERROR as why the remembered pack failed to load.
  void fail(std::string error);
  /// Adds a hook run when the active model changes or goes, to drop what was made with the old
  /// one. Added while the operations are registered.
  void onChange(std::function<void()> hook);

private:
  void changed();  // with mu_ held exclusively

  mutable std::shared_mutex mu_;
  Model model_;                               // mu_
  std::vector<std::function<void()>> hooks_;  // mu_
};

}  // namespace ondalux::app
