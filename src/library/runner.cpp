/*
 * Runs at most one background job at a time and records its outcome in the job store. A started
 * job gets its rows under the lock, then a detached thread runs the work and settles the final
 * state. The running flag, job id, stop source and completion future share one mutex, so starting,
 * cancelling and finishing cannot interleave.
 */
#include "library/runner.h"

#include <chrono>
#include <exception>
#include <typeinfo>

#include "common/parallel.h"
#include "common/util.h"
#include "library/exact_json.h"

namespace ondalux::library {

Runner::Runner(std::shared_ptr<catalog::JobStore> jobs, const common::Clock& clock)
    : jobs_(std::move(jobs)), clock_(clock) {
  jobs_->InterruptJobs(Context());
}

Runner::~Runner() { Close(); }

Job Runner::Start(const std::string& kind, const nlohmann::ordered_json& target, Work work) {
  Job job;
  job.ID = common::newID();
  job.Kind = kind;
  job.Target = exactJSON(target);
  job.State = catalog::job_state::Running;
  job.Started = clock_.nowMillis();
  return Launch(
      std::move(job), [this](const Job& j) { jobs_->StartJob(Context(), j); }, std::move(work));
}

Job Runner::Launch(Job job, const CreationStep& create, Work work) {
  std::unique_lock lock(mu_);
  if (closed_ || running_) throw common::Error(kJobRunning);
  // Comes before any state changes: if creating the rows throws, the runner stays idle and can
  // accept another job.
  create(job);
  cancel_ = std::stop_source();
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future().share();
  running_ = true;
  jobID_ = job.ID;
  std::stop_token token = cancel_.get_token();
  common::detach([this, job, work = std::move(work), token, promise]() mutable {
    run(std::move(job), std::move(work), token);
    // Set only after run has released the lock and finished with the runner, because Close may let
    // the destructor proceed once this is fulfilled.
    promise->set_value();
  });
  return job;
}

void Runner::run(Job job, Work work, std::stop_token token) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> lastWrite;
  Context ctx(token);
  auto progress = [&] {
    auto t = Clock::now();
    // The first call writes at once; after it, a call 150 ms later is skipped and one at 250 ms
    // writes.
    if (lastWrite && t - *lastWrite <= kProgressInterval) return;
    lastWrite = t;
    try {
      jobs_->UpdateJob(Context(), job);
    } catch (...) {
      // Progress is advisory; the final write decides the outcome.
    }
  };

  std::string error;
  bool failed = false;
  try {
    work(ctx, job, progress);
  } catch (const std::exception& e) {
    failed = true;
    error = dynamic_cast<const common::Error*>(&e) ? e.what() : std::string("job failed: ") + e.what();
  } catch (...) {
    failed = true;
    error = "job failed: unknown failure";
  }

  // A stop request outranks both an error and a normal return.
  if (token.stop_requested()) {
    job.State = catalog::job_state::Cancelled;
    job.Detail = catalog::cancelledDetail(job.Kind);
  } else if (failed) {
    job.State = catalog::job_state::Failed;
    job.Detail = error;
  } else if (job.Failed < 1) {
    job.State = catalog::job_state::Completed;
  } else {
    job.State = catalog::job_state::Partial;
  }

  // Held across the final write, so no new job starts before this outcome is stored.
  std::lock_guard lock(mu_);
  try {
    jobs_->UpdateJob(Context(), job);
  } catch (...) {
    // The outcome stands whether or not it could be recorded; the catalog may be closing.
  }
  cancel_.request_stop();
  running_ = false;
  jobID_.clear();
}

bool Runner::CancelJob(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!running_ || (!id.empty() && id != jobID_)) return false;
  cancel_.request_stop();
  return true;
}

bool Runner::Busy() {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Runner::RunningID() {
  std::lock_guard lock(mu_);
  return jobID_;
}

void Runner::Close() {
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (running_) cancel_.request_stop();
    done = done_;
  }
  // Waits without the lock, which run needs in order to finish.
  if (done.valid()) done.wait();
}

}  // namespace ondalux::library
