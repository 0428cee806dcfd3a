#pragma once
// The one-job-at-a-time background runner.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/jobs.h"
#include "catalog/jobs.h"
#include "common/clock.h"
#include "common/context.h"

namespace ondalux::library {

using catalog::Job;
using common::Context;

/// A job's work: may update Total, Processed, Failed and Detail of the record and call
/// progress() as often as it likes; returns normally or throws.
using Work = std::function<void(const Context&, Job&, const std::function<void()>& progress)>;

/// Runs inside Launch under the runner's lock to create the job's rows.
using CreationStep = std::function<void(const Job&)>;

inline constexpr const char* kJobRunning = "another library job is running";
inline constexpr const char* kFinishJobFirst = "finish or cancel the current job first";

class Runner {
public:
  /// Marks jobs that an earlier process left running as interrupted. A job's start time is
  /// read from CLOCK, which must outlive the runner.
  explicit Runner(std::shared_ptr<catalog::JobStore> jobs, const common::Clock& clock = common::systemClock());
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Creates a job of KIND with TARGET (stored as exactJSON text, so paths keep their bytes) and
  /// runs WORK on its own thread.
  Job Start(const std::string& kind, const nlohmann::ordered_json& target, Work work);

  /// Runs an already-made running JOB; CREATE writes its rows under the runner's lock.
  Job Launch(Job job, const CreationStep& create, Work work);

  /// Cancels the running job when ID is empty or names it; whether anything was cancelled.
  bool CancelJob(const std::string& id);
  void Cancel() { CancelJob(""); }
  bool Busy();
  /// Id of the running job, empty when idle.
  std::string RunningID();

  /// Runs F while no job runs and none can start; refuses while a job runs.
  template <class F>
  auto Idle(F&& f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    if (closed_ || running_) throw common::Error(kFinishJobFirst);
    return f();
  }

  /// Cancels the running job and waits for it; afterwards nothing starts.
  void Close();

  /// Shortest gap between two running-form progress writes.
  static constexpr std::chrono::milliseconds kProgressInterval{200};

private:
  void run(Job job, Work work, std::stop_token token);

  std::shared_ptr<catalog::JobStore> jobs_;
  const common::Clock& clock_;
  std::mutex mu_;
  bool closed_ = false;
  bool running_ = false;
  std::stop_source cancel_;
  std::shared_future<void> done_;
  std::string jobID_;
};

}  // namespace ondalux::library
