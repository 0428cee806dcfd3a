#pragma once
// The background job record, one row of the jobs table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/part.h"
#include "common/time.h"

namespace ondalux::catalog {

/// States a job can be in; "running" is the only state a job is created in.
namespace job_state {
inline constexpr const char* Running = "running";
inline constexpr const char* Completed = "completed";
inline constexpr const char* Partial = "partial";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Cancelled = "cancelled";
inline constexpr const char* Interrupted = "interrupted";
}  // namespace job_state

inline constexpr const char* kInterruptedDetail = "Ondalux closed before completion";
inline constexpr const char* kCancelledDetail = "Completed items have been kept. Resume to continue.";
inline constexpr const char* kCancelledRestartDetail =
    "Completed items have been kept. Start it again from its screen.";

/// Whether Resume continues a job of KIND; the other kinds start again from their screens.
inline bool resumableKind(std::string_view kind) {
  return kind == "import" || kind == "index" || kind == "categorize" || kind == "model-download";
}

/// The detail of a cancelled job of KIND: how to go on from where it stopped.
inline const char* cancelledDetail(std::string_view kind) {
  return resumableKind(kind) ? kCancelledDetail : kCancelledRestartDetail;
}

struct Job {
  std::string ID;
  std::string Kind;
  std::string Target;  // JSON text; not sent to the interface
  std::string State;
  int64_t Total = 0;
  int64_t Processed = 0;
  int64_t Failed = 0;
  std::string Detail;
  common::UnixMillis Started = 0;
  std::optional<common::UnixMillis> Ended;
};

void to_json(nlohmann::ordered_json& j, const Job& job);

/// The job records.
class JobStore : protected StorePart {
public:
  /// Marks every job still "running" as interrupted (a process that ended without finishing it).
  void InterruptJobs(const Context& ctx);
  /// Records JOB as running, started now.
  void StartJob(const Context& ctx, const Job& job);
  /// Writes JOB's counts and detail while its row is still running; any other state is written
  /// with them and ends the job now.
  void UpdateJob(const Context& ctx, const Job& job);
  /// The job with that id; throws NoRows when there is none.
  Job GetJob(const Context& ctx, const std::string& id);
  /// The newest LIMIT jobs, of KIND unless it is empty.
  std::vector<Job> Jobs(const Context& ctx, int limit, const std::string& kind);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
