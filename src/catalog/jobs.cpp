/*
 * Keeps one row per background job and moves it through its states. StartJob inserts the row as
 * running, UpdateJob reports progress and later writes the final state, and InterruptJobs closes
 * the rows still running. InterruptJobs cannot tell a leftover row from a live job, so calling it
 * while jobs are at work would end their rows too. Times written come from the connection's clock,
 * not from the Job passed in.
 */
#include "catalog/jobs.h"

#include "catalog/sql.h"
#include "common/util.h"

namespace ondalux::catalog {

void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json{{"id", job.ID},         {"kind", job.Kind},           {"state", job.State},
                             {"total", job.Total},   {"processed", job.Processed}, {"failed", job.Failed},
                             {"detail", job.Detail}, {"started", job.Started}};
  if (job.Ended) j["ended"] = *job.Ended;
}

Job scanJob(SQLite::Statement& st) {
  Job job;
  job.ID = st.getColumn("id").getString();
  job.Kind = st.getColumn("kind").getString();
  job.Target = st.getColumn("target").getString();
  job.State = st.getColumn("state").getString();
  job.Total = st.getColumn("total").getInt64();
  job.Processed = st.getColumn("processed").getInt64();
  job.Failed = st.getColumn("failed").getInt64();
  job.Detail = st.getColumn("detail").getString();
  job.Started = st.getColumn("started").getInt64();
  // A null end stays an empty optional, and to_json then leaves the key out.
  if (const SQLite::Column ended = st.getColumn("ended"); !ended.isNull()) job.Ended = ended.getInt64();
  return job;
}

Job readJob(SQLite::Database& db, const std::string& id) {
  SQLite::Statement st = statement(db, std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?", id);
  if (!st.executeStep()) throw common::NoRows();
  return scanJob(st);
}

void JobStore::InterruptJobs(const Context& ctx) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    statement(db, "UPDATE jobs SET state = 'interrupted', detail = ?, ended = ? WHERE state = 'running'",
              kInterruptedDetail, conn_.now())
        .exec();
  });
}

void JobStore::StartJob(const Context& ctx, const Job& job) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Only id, kind and target are taken from JOB; its state and counts are ignored.
    statement(db, "INSERT INTO jobs(id, kind, target, state, started) VALUES(?, ?, ?, 'running', ?)", job.ID, job.Kind,
              job.Target, conn_.now())
        .exec();
  });
}

void JobStore::UpdateJob(const Context& ctx, const Job& job) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The state test in the WHERE keeps a late progress report from changing a job that was ended
    // meanwhile: no row matches and nothing is written. The final write below has no such test, so
    // it also replaces an earlier final state and its end time.
    if (job.State == job_state::Running) {
      statement(db,
                "UPDATE jobs SET total = ?, processed = ?, failed = ?, detail = ? WHERE id = ? AND state = 'running'",
                job.Total, job.Processed, job.Failed, job.Detail, job.ID)
          .exec();
      return;
    }
    statement(db, "UPDATE jobs SET state = ?, total = ?, processed = ?, failed = ?, detail = ?, ended = ? WHERE id = ?",
              job.State, job.Total, job.Processed, job.Failed, job.Detail, conn_.now(), job.ID)
        .exec();
  });
}

Job JobStore::GetJob(const Context& ctx, const std::string& id) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return readJob(db, id); });
}

std::vector<Job> JobStore::Jobs(const Context& ctx, int limit, const std::string& kind) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // ?1 is used twice but bound once. Jobs with the same start millisecond are ordered by rowid,
    // the higher first.
    SQLite::Statement st = statement(db,
                                     std::string("SELECT ") + kJobColumns +
                                         " FROM jobs WHERE (?1 = '' OR kind = ?1) ORDER BY started DESC, rowid DESC "
                                         "LIMIT ?2",
                                     kind, limit);
    std::vector<Job> out;
    while (st.executeStep()) out.push_back(scanJob(st));
    return out;
  });
}

}  // namespace ondalux::catalog
