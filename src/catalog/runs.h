#pragma once
// Categorisation runs: what a run was asked to do, one item per photo file with its outcome,
// and the operations that create, feed, finish, continue and report a run.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/collections.h"
#include "catalog/jobs.h"
#include "catalog/part.h"
#include "catalog/photos.h"
#include "common/time.h"

namespace ondalux::catalog {

inline constexpr const char* kRunKind = "categorize";
inline constexpr const char* kPreparingRules = "Preparing category rules";

inline constexpr const char* kPreviewWithPhotos = "preview a selection with photos first";
inline constexpr const char* kRulesChangedPreview = "category rules changed; preview the selection again";
inline constexpr const char* kSourceForgotten =
    "a selected source was forgotten or relinked; preview the selection again";
inline constexpr const char* kAlreadyRunning = "categorization is already running";
inline constexpr const char* kModelOrRulesChanged = "the model or category rules changed; preview a new run";
inline constexpr const char* kNoUnfinished = "this run has no unfinished photos";
inline constexpr const char* kResumeFirst = "resume unfinished photos before retrying issues";
inline constexpr const char* kNoSuchIssue = "this run has no photos with that issue";
inline constexpr const char* kUnknownAction = "unknown categorization action";
inline constexpr const char* kUnknownIssue = "unknown issue type";

/// Outcomes of a run's items; every item starts pending.
namespace item_state {
inline constexpr const char* Pending = "pending";
inline constexpr const char* Categorized = "categorized";
inline constexpr const char* Unmatched = "unmatched";
inline constexpr const char* Manual = "manual";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Skipped = "skipped";
}  // namespace item_state

/// Issue pages and the queue pages of a run.
inline constexpr int kIssuePage = 40;
inline constexpr int kPendingPage = 256;

/// A source of a run. PICKED: chosen for this run and not yet a source of the catalog.
struct RunRoot : Root {
  bool Picked = false;
};

/// The fixed parameters of one run.
struct RunSpec {
  std::string ID;
  std::string Space;
  std::string Model;
  int64_t Revision = 0;
  int RuleCount = 0;
  int Workers = 0;
  std::vector<RunRoot> Roots;
  std::vector<std::string> Sources;
  std::vector<std::string> Warnings;
  common::UnixMillis Started = 0;
};

/// One photo file of a run; items are numbered from 1 in byte order of their paths.
struct RunItem {
  int64_t Seq = 0;
  std::string Path;
  std::vector<std::string> RootIDs;
  std::string ExistingID;  // the photo an album contributed; empty otherwise
};

/// What preparing and encoding one item produced.
struct RunResult {
  catalog::Photo Photo;
  std::map<std::string, std::string> Roots;  // root id -> path relative to it
  bool Rewrite = false;
  std::string Thumb;
  std::string Embedding;  // a new vector blob; empty when reused or none was made
  catalog::Assignment Assignment;
  std::string State;
  std::string Problem;
};

struct RunCounts {
  int64_t Pending = 0;
  int64_t Categorized = 0;
  int64_t Unmatched = 0;
  int64_t Manual = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;

  int64_t Processed() const { return Categorized + Unmatched + Manual + Failed + Skipped; }
};

struct RunCategory {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
};

struct RunIssue {
  std::string Name;
  std::string PhotoID;
  std::string State;
  std::string Problem;
};

/// A catalogued photo as a preview compares it with the disk.
struct SourcePhoto {
  std::string ID;
  std::string Path;
  std::string Status;
  int64_t Size = 0;
  common::UnixNanos Modified = 0;
  bool Indexed = false;  // has an embedding in the space asked for
};

void to_json(nlohmann::ordered_json& j, const RunSpec& s);
void to_json(nlohmann::ordered_json& j, const RunCounts& c);
void to_json(nlohmann::ordered_json& j, const RunCategory& c);
void to_json(nlohmann::ordered_json& j, const RunIssue& i);

/// The durable state of categorisation runs. Every change of more than one statement is one
/// transaction: an item is either pending with nothing written for it, or finished with all
/// its writes.
class RunStore : protected StorePart {
public:
  /// Every photo, or only the members of ALBUMID when it is not empty, with whether it has an
  /// embedding in SPACE. No particular order.
  std::vector<SourcePhoto> SourcePhotos(const Context& ctx, const std::string& space, const std::string& albumID);
  /// The rules counter of the review version: changes with every category or example edit.
  int64_t RuleRevision(const Context& ctx);
  /// Records the run, its job (running) and its pending items; picked roots become sources.
  Job CreateRun(const Context& ctx, RunSpec spec, const std::vector<RunItem>& items);
  /// The run's parameters; NoRows when there is no such run.
  RunSpec GetRunSpec(const Context& ctx, const std::string& runID);
  RunCounts GetRunCounts(const Context& ctx, const std::string& runID);
  /// The categories the run's photos ended in, most photos first.
  std::vector<RunCategory> RunCategories(const Context& ctx, const std::string& runID);
  /// Up to LIMIT pending items after AFTERSEQ, in seq order.
  std::vector<RunItem> PendingRunItems(const Context& ctx, const std::string& runID, int64_t afterSeq, int limit);
  /// One page of the items that ended in KIND ("failed" or "skipped"), in seq order.
  std::vector<RunIssue> RunIssues(const Context& ctx, const std::string& runID, const std::string& kind,
                                  int64_t offset);
  /// Makes a finished run run again: ACTION "resume", "retry" or "retry-skipped".
  Job ContinueRun(const Context& ctx, const std::string& runID, const std::string& space, const std::string& action);
  /// Writes everything item SEQ of SPEC's run produced and its outcome, while it is pending;
  /// otherwise fails with kEntryGone and writes nothing.
  void CompleteRunItem(const Context& ctx, const RunSpec& spec, int64_t seq, const RunResult& result);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
