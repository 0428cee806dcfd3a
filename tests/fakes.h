#pragma once
// Stand-ins for the operating-system seams: a clock moved by hand and scripted programs.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/process.h"

namespace ondalux::testing {

/// A clock that stands still until the test moves it.
class ManualClock : public common::Clock {
public:
  explicit ManualClock(common::UnixMillis start = 1700000000000) : now_(start) {}
  common::UnixMillis nowMillis() const override { return now_.load(); }
  void set(common::UnixMillis time) { now_ = time; }
  void advance(std::chrono::milliseconds step) { now_ += step.count(); }

private:
  std::atomic<common::UnixMillis> now_;
};

/// Answers each run with the next scripted outcome and records what was asked. An outcome
/// given as text is a start failure with that reason; with nothing scripted, the program is
/// not installed.
class ScriptedProcesses : public common::ProcessStarter {
public:
  using Outcome = std::variant<common::ProcessResult, std::string>;

  common::ProcessResult Run(const common::Context& ctx, const common::Command& command) override {
    ctx.check();
    Outcome next = std::string("No such file or directory");
    {
      std::lock_guard lock(mu);
      commands.push_back(command);
      if (!outcomes.empty()) {
        next = std::move(outcomes.front());
        outcomes.pop_front();
      }
    }
    if (auto* reason = std::get_if<std::string>(&next))
      throw common::Error("start " + command.Program + ": " + *reason);
    return std::get<common::ProcessResult>(next);
  }

  /// A detached start: recorded in STARTED, failing when a reason is scripted next.
  void Start(const common::Command& command) override {
    std::lock_guard lock(mu);
    started.push_back(command);
    if (!outcomes.empty()) {
      Outcome next = std::move(outcomes.front());
      outcomes.pop_front();
      if (auto* reason = std::get_if<std::string>(&next))
        throw common::Error("start " + command.Program + ": " + *reason);
    }
  }

  std::mutex mu;
  std::deque<Outcome> outcomes;
  std::vector<common::Command> commands;
  std::vector<common::Command> started;
};

}  // namespace ondalux::testing
