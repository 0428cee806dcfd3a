// The catalog side of categorisation runs.

#include "catalog/runs.h"

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "common/error.h"
#include "common/files.h"

namespace ondalux::catalog {

using common::Error;
using Json = nlohmann::ordered_json;

// Space and Roots are left out, so a RunSpec cannot be rebuilt from this JSON; GetRunSpec reads
// the run from its table columns instead.
void to_json(Json& j, const RunSpec& s) {
  j = Json{{"id", s.ID},           {"model", s.Model},     {"revision", s.Revision}, {"ruleCount", s.RuleCount},
           {"workers", s.Workers}, {"sources", s.Sources}, {"warnings", s.Warnings}, {"started", s.Started}};
}

// The sum that Processed() gives is not written; a reader gets it by adding the five numbers other
// than pending.
void to_json(Json& j, const RunCounts& c) {
  j = Json{{"pending", c.Pending}, {"categorized", c.Categorized}, {"unmatched", c.Unmatched},
           {"manual", c.Manual},   {"failed", c.Failed},           {"skipped", c.Skipped}};
}

void to_json(Json& j, const RunCategory& c) { j = Json{{"id", c.ID}, {"name", c.Name}, {"count", c.Count}}; }

void to_json(Json& j, const RunIssue& i) {
  j = Json{{"name", i.Name}, {"photoId", i.PhotoID}, {"state", i.State}, {"problem", i.Problem}};
}

namespace {

// A list stored as a JSON column; an empty list is stored as null, as the format allows.
std::string listJSON(const Json& list) { return list.empty() ? "null" : list.dump(); }

// Writes the list that rootList reads back. The key "Picked" must be spelled the same in both,
// because rootList falls back to false without an error when it does not find it.
std::string rootsJSON(const std::vector<RunRoot>& roots) {
  Json list = Json::array();
  for (const auto& r : roots) {
    // The cast picks the JSON conversion of Root for the inherited fields; Picked is then added to
    // the same object.
    Json o = static_cast<const Root&>(r);
    o["Picked"] = r.Picked;
    list.push_back(std::move(o));
  }
  return listJSON(list);
}

// Reads back what listJSON wrote. Text that is not JSON, or JSON other than null or a list of
// strings, throws; GetRunSpec collects that error per column, while PendingRunItems does not catch
// it.
std::vector<std::string> textList(const std::string& text) {
  Json j = Json::parse(text);
  // An empty list is stored as null, and converting null to a vector would throw.
  if (j.is_null()) return {};
  return j.get<std::vector<std::string>>();
}

std::vector<RunRoot> rootList(const std::string& text) {
  Json j = Json::parse(text);
  std::vector<RunRoot> out;
  if (j.is_null()) return out;
  // The check is needed because nlohmann::json also lets a loop run over an object's values or
  // over a single scalar, so a wrong shape would not be noticed here.
  if (!j.is_array()) throw Error("roots are not a list");
  for (const auto& o : j) {
    RunRoot r;
    static_cast<Root&>(r) = o.get<Root>();
    // A missing or non-boolean value leaves Picked false instead of failing the whole list.
    if (auto it = o.find("Picked"); it != o.end() && it->is_boolean()) r.Picked = it->get<bool>();
    out.push_back(std::move(r));
  }
  return out;
}

// GROUP BY returns no row for a state without items, so that count keeps its initial 0. With 3
// pending and 2 failed rows the result has Pending 3, Failed 2 and Processed() 2. A state not
// listed here is counted nowhere.
RunCounts countItems(SQLite::Database& db, const std::string& runID) {
  SQLite::Statement st =
      statement(db, "SELECT state, count(*) AS n FROM categorize_items WHERE job_id = ? GROUP BY state", runID);
  RunCounts c;
  while (st.executeStep()) {
    std::string state = st.getColumn("state").getString();
    int64_t n = st.getColumn("n").getInt64();
    if (state == item_state::Pending) c.Pending = n;
    else if (state == item_state::Categorized) c.Categorized = n;
    else if (state == item_state::Unmatched) c.Unmatched = n;
    else if (state == item_state::Manual) c.Manual = n;
    else if (state == item_state::Failed) c.Failed = n;
    else if (state == item_state::Skipped) c.Skipped = n;
  }
  return c;
}

// Takes the open database rather than a context so that CreateRun and ContinueRun can compare the
// counter inside the same transaction as their writes.
int64_t ruleRevision(SQLite::Database& db) {
  return db.execAndGet("SELECT rules FROM review_version WHERE id = 1").getInt64();
}

}  // namespace

std::vector<SourcePhoto> RunStore::SourcePhotos(const Context& ctx, const std::string& space,
                                                const std::string& albumID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The numbered parameters let albumID be bound once and used twice: when it is empty the first
    // test is true for every photo and the album membership no longer matters.
    SQLite::Statement st =
        statement(db,
                  "SELECT p.id, p.path, p.status, p.size, p.modified, "
                  "EXISTS(SELECT 1 FROM embeddings e WHERE e.photo_id = p.id AND e.space = ?1) AS indexed "
                  "FROM photos p WHERE ?2 = '' OR p.id IN "
                  "(SELECT photo_id FROM album_photos WHERE album_id = ?2)",
                  space, albumID);
    std::vector<SourcePhoto> out;
    while (st.executeStep()) {
      // Looks for cancellation before the first row and then after every 1024 rows, so a large
      // catalog can be abandoned midway without paying for the check on each row.
      if (out.size() % 1024 == 0) ctx.check();
      out.push_back(SourcePhoto{st.getColumn("id").getString(), st.getColumn("path").getString(),
                                st.getColumn("status").getString(), st.getColumn("size").getInt64(),
                                st.getColumn("modified").getInt64(), st.getColumn("indexed").getInt() != 0});
    }
    return out;
  });
}

int64_t RunStore::RuleRevision(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return ruleRevision(db); });
}

// SPEC is taken by value because its picked roots are rewritten below before they are stored; the
// caller's copy keeps the old ids.
Job RunStore::CreateRun(const Context& ctx, RunSpec spec, const std::vector<RunItem>& items) {
  if (items.empty()) throw Error(kPreviewWithPhotos);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Compared inside the transaction, so the rules cannot change between this test and the rows
    // written below.
    if (ruleRevision(db) != spec.Revision) throw Error(kRulesChangedPreview);
    // Items name their roots by the ids of the preview. If a picked root "a" is stored as "b",
    // each item that lists "a" must be written with "b".
    std::map<std::string, std::string> stored;  // picked id -> id of the source it became
    for (auto& r : spec.Roots) {
      if (r.Picked) {
        Root s = addRoot(db, r);
        // Must come before the assignment on the next line, which replaces r.ID with the stored id
        // and would lose the key that the items use.
        stored[r.ID] = s.ID;
        static_cast<Root&>(r) = s;
        r.Picked = false;
        continue;
      }
      // A root that was not picked must still exist under the same path; a missing row or another
      // path stops the run before any item is recorded.
      SQLite::Statement st = statement(db, "SELECT path FROM roots WHERE id = ?", r.ID);
      if (!st.executeStep() || st.getColumn("path").getString() != r.Path) throw Error(kSourceForgotten);
    }
    Job job;
    job.ID = spec.ID;
    job.Kind = kRunKind;
    job.State = job_state::Running;
    job.Total = static_cast<int64_t>(items.size());
    // The job gets its own start time from the connection, while the run row below keeps
    // spec.Started. ContinueRun later moves only the job's time.
    job.Started = conn_.now();
    job.Detail = kPreparingRules;
    statement(db,
              "INSERT INTO jobs(id, kind, target, state, total, started, detail) VALUES(?, ?, '', 'running', ?, ?, ?)",
              job.ID, job.Kind, job.Total, job.Started, job.Detail)
        .exec();
    // Has to follow the loop over the roots, so that the roots column holds the final ids with
    // Picked false. The job and the run share one id.
    statement(db,
              "INSERT INTO categorize_runs(job_id, space, model, rule_revision, rule_count, workers, roots, sources, "
              "warnings, started) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              spec.ID, spec.Space, spec.Model, spec.Revision, spec.RuleCount, spec.Workers, rootsJSON(spec.Roots),
              listJSON(spec.Sources), listJSON(spec.Warnings), spec.Started)
        .exec();
    // Prepared once and bound again for each item. The state is not set here and comes from the
    // column's default.
    SQLite::Statement insert(db,
                             "INSERT INTO categorize_items(job_id, seq, path, name, root_ids, existing_id) "
                             "VALUES(?, ?, ?, ?, ?, ?)");
    int64_t seq = 0;
    for (const auto& item : items) {
      if (seq % 1024 == 0) ctx.check();
      Json ids = Json::array();
      for (const auto& id : item.RootIDs) {
        auto it = stored.find(id);
        // An id that is not in the map belongs to a source that was in the catalog already and is
        // kept as it is.
        ids.push_back(it == stored.end() ? id : it->second);
      }
      // The number comes from the position in ITEMS, starting at 1, and item.Seq is ignored, so
      // the caller's order decides the order of work. Asking PendingRunItems for items after 0
      // therefore starts with the first.
      rebind(insert, spec.ID, ++seq, item.Path, common::baseName(item.Path), listJSON(ids), item.ExistingID).exec();
    }
    return job;
  });
}

RunSpec RunStore::GetRunSpec(const Context& ctx, const std::string& runID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT job_id, space, model, rule_revision, rule_count, workers, roots, sources, "
                                     "warnings, started FROM categorize_runs WHERE job_id = ?",
                                     runID);
    if (!st.executeStep()) throw common::NoRows();
    RunSpec s;
    s.ID = st.getColumn("job_id").getString();
    s.Space = st.getColumn("space").getString();
    s.Model = st.getColumn("model").getString();
    s.Revision = st.getColumn("rule_revision").getInt64();
    s.RuleCount = st.getColumn("rule_count").getInt();
    s.Workers = st.getColumn("workers").getInt();
    s.Started = st.getColumn("started").getInt64();
    // Problems of the three JSON columns are gathered before throwing, so one error names every
    // broken column and not just the first.
    std::vector<std::string> problems;
    auto decode = [&](const char* column, auto&& read) {
      try {
        read();
      } catch (const std::exception& e) {
        problems.push_back(common::wrapMessage(column, e.what()));
      }
    };
    decode("roots", [&] { s.Roots = rootList(st.getColumn("roots").getString()); });
    decode("sources", [&] { s.Sources = textList(st.getColumn("sources").getString()); });
    decode("warnings", [&] { s.Warnings = textList(st.getColumn("warnings").getString()); });
    if (!problems.empty()) throw Error(common::joinMessages(problems));
    return s;
  });
}

RunCounts RunStore::GetRunCounts(const Context& ctx, const std::string& runID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return countItems(db, runID); });
}

// Groups by the name recorded when each item was completed, not by the category's present name. A
// category renamed during the run gives two entries with the same id, for example 5 photos under
// the old name and 2 under the new one. Items that ended without a category are left out.
std::vector<RunCategory> RunStore::RunCategories(const Context& ctx, const std::string& runID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT category_id, category_name, count(*) AS n FROM categorize_items "
                                     "WHERE job_id = ? AND state IN ('categorized', 'manual') AND category_id <> '' "
                                     "GROUP BY category_id, category_name ORDER BY n DESC, category_name, category_id",
                                     runID);
    std::vector<RunCategory> out;
    while (st.executeStep())
      out.push_back(RunCategory{st.getColumn("category_id").getString(), st.getColumn("category_name").getString(),
                                st.getColumn("n").getInt64()});
    return out;
  });
}

// To page through a run, pass the Seq of the last item received. Items completed in the meantime
// drop out of the pending set without shifting the next page, which a row offset could not
// promise.
std::vector<RunItem> RunStore::PendingRunItems(const Context& ctx, const std::string& runID, int64_t afterSeq,
                                               int limit) {
  // SQLite reads a negative LIMIT as no limit at all, so such values must not reach the query.
  if (limit < 1) return {};
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT seq, path, root_ids, existing_id FROM categorize_items "
                                     "WHERE job_id = ? AND state = 'pending' AND seq > ? ORDER BY seq LIMIT ?",
                                     runID, afterSeq, limit);
    std::vector<RunItem> out;
    while (st.executeStep()) {
      RunItem item;
      item.Seq = st.getColumn("seq").getInt64();
      item.Path = st.getColumn("path").getString();
      item.RootIDs = textList(st.getColumn("root_ids").getString());
      item.ExistingID = st.getColumn("existing_id").getString();
      out.push_back(std::move(item));
    }
    return out;
  });
}

std::vector<RunIssue> RunStore::RunIssues(const Context& ctx, const std::string& runID, const std::string& kind,
                                          int64_t offset) {
  if (kind != item_state::Failed && kind != item_state::Skipped) throw Error(kUnknownIssue);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // A negative offset counts as 0. Pages hold 40 rows, so the third one starts at offset 80.
    // photo_id is null for an item completed without a photo and is returned as an empty string.
    SQLite::Statement st =
        statement(db,
                  "SELECT name, coalesce(photo_id, '') AS photo_id, state, problem FROM categorize_items "
                  "WHERE job_id = ? AND state = ? ORDER BY seq LIMIT ? OFFSET ?",
                  runID, kind, kIssuePage, offset < 0 ? int64_t(0) : offset);
    std::vector<RunIssue> out;
    while (st.executeStep())
      out.push_back(RunIssue{st.getColumn("name").getString(), st.getColumn("photo_id").getString(),
                             st.getColumn("state").getString(), st.getColumn("problem").getString()});
    return out;
  });
}

// Checks and changes share one transaction: the job must be a categorisation run that is not
// running, and its space and rule revision must still be the current ones. "resume" leaves the
// items alone, while the retry actions first turn one kind of issue back into pending items.
Job RunStore::ContinueRun(const Context& ctx, const std::string& runID, const std::string& space,
                          const std::string& action) {
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    Job job = readJob(db, runID);
    // A job of another kind is answered as if the run did not exist.
    if (job.Kind != kRunKind) throw common::NoRows();
    if (job.State == job_state::Running) throw Error(kAlreadyRunning);
    SQLite::Statement run = statement(db, "SELECT space, rule_revision FROM categorize_runs WHERE job_id = ?", runID);
    if (!run.executeStep()) throw common::NoRows();
    // Keeps all outcomes of one run comparable: photos still to be done are judged in the same
    // space and by the same rule revision as those already finished.
    if (run.getColumn("space").getString() != space || run.getColumn("rule_revision").getInt64() != ruleRevision(db))
      throw Error(kModelOrRulesChanged);
    RunCounts c = countItems(db, runID);
    if (action == "resume") {
      if (c.Pending == 0) throw Error(kNoUnfinished);
    } else if (action == "retry" || action == "retry-skipped") {
      // With no other pending items left, the pending set after the update is exactly the retried
      // items, which is what lets c.Pending be set below without counting again.
      if (c.Pending > 0) throw Error(kResumeFirst);
      const bool failed = action == "retry";
      // A reference into c, so that setting it to 0 below also corrects the totals written to the
      // job.
      int64_t& issue = failed ? c.Failed : c.Skipped;
      if (issue == 0) throw Error(kNoSuchIssue);
      statement(db, "UPDATE categorize_items SET state = 'pending', problem = '' WHERE job_id = ? AND state = ?", runID,
                failed ? item_state::Failed : item_state::Skipped)
          .exec();
      // Copied before the issue count is cleared. With 7 categorized and 3 failed items, "retry"
      // gives Pending 3 and Failed 0, and the job restarts with 7 processed and 0 failed.
      c.Pending = issue;
      issue = 0;
    } else {
      throw Error(kUnknownAction);
    }
    job.State = job_state::Running;
    job.Detail = kPreparingRules;
    job.Started = conn_.now();
    job.Ended.reset();
    job.Processed = c.Processed();
    // The job has one number for both kinds of issue, so skipped items count as failed there.
    job.Failed = c.Failed + c.Skipped;
    statement(db,
              "UPDATE jobs SET state = 'running', detail = ?, started = ?, ended = NULL, processed = ?, failed = ? "
              "WHERE id = ?",
              job.Detail, job.Started, job.Processed, job.Failed, runID)
        .exec();
    return job;
  });
}

// Stores the photo, its links, vector and category first and the item's outcome last, all in one
// transaction. The category recorded for the item is read back from the catalog after the
// assignment.
void RunStore::CompleteRunItem(const Context& ctx, const RunSpec& spec, int64_t seq, const RunResult& result) {
  // The vectors and failure records are written by the embedding part's statements inside this
  // transaction, so whatever follows them sees every write.
  const Photo& photo = result.Photo;
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    std::string categoryID, categoryName;
    // A skipped item, or one without a photo id, changes nothing but its own row, which then has
    // an empty category.
    if (!photo.ID.empty() && result.State != item_state::Skipped) {
      // Goes first because the links, the vector and the assignment below all refer to this
      // photo's id.
      if (result.Rewrite) savePhoto(db, photo, result.Thumb, conn_.now());
      // A link that exists already is updated in place: it gets the new relative path, is marked
      // present and carries this run's id in seen.
      SQLite::Statement link(db,
                             "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) "
                             "VALUES(?, ?, ?, ?, 1) ON CONFLICT(root_id, photo_id) DO UPDATE SET "
                             "relative = excluded.relative, seen = excluded.seen, present = 1");
      for (const auto& [rootID, relative] : result.Roots) rebind(link, rootID, photo.ID, relative, spec.ID).exec();
      // An empty blob means that no new vector was made, so nothing is written over the one in the
      // catalog.
      if (!result.Embedding.empty()) putEmbedding(db, photo.ID, spec.Space, result.Embedding);
      // A failed item never reaches the assignment, so the photo keeps the category it had. The
      // problem is recorded for the space only when the photo itself is ready.
      if (result.State == item_state::Failed) {
        if (photo.Status == photo_status::Ready) setAnalysisFailure(db, photo.ID, spec.Space, result.Problem);
      } else {
        setAnalysisFailure(db, photo.ID, spec.Space, "");
        // For a manual outcome the assignment in RESULT is not applied, and the query below finds
        // the category the photo has already.
        if (result.State != item_state::Manual) assign(db, photo.ID, result.Assignment, true);
        // Copies the category's name as well as its id into the item, so the run's report keeps
        // the name of this moment. A photo without a category gives two empty strings.
        SQLite::Statement now =
            statement(db,
                      "SELECT coalesce(p.category_id, '') AS category, coalesce(c.name, '') AS category_name "
                      "FROM photos p "
                      "LEFT JOIN categories c ON c.id = p.category_id WHERE p.id = ?",
                      photo.ID);
        if (now.executeStep()) {
          categoryID = now.getColumn("category").getString();
          categoryName = now.getColumn("category_name").getString();
        }
      }
    }
    // The test for 'pending' lets an item be completed only once. A second call matches no row,
    // and the failure raised for that also undoes the writes made above. An empty photo id is
    // stored as null.
    SQLite::Statement item = statement(db,
                                       "UPDATE categorize_items SET photo_id = nullif(?, ''), state = ?, "
                                       "category_id = ?, category_name = ?, problem = ? "
                                       "WHERE job_id = ? AND seq = ? AND state = 'pending'",
                                       photo.ID, result.State, categoryID, categoryName, result.Problem, spec.ID, seq);
    changed(item.exec());
  });
}

}  // namespace ondalux::catalog
