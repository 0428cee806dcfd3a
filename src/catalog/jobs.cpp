#include "catalog/jobs.h"

#include <SQLiteCpp/Statement.h>

#include "catalog/store.h"
#include "common/util.h"

namespace ondalux::catalog {

void to_json(nlohmann::json& j, const Job& job) {
  j = nlohmann::json{{"id", job.ID},
                     {"kind", job.Kind},
                     {"state", job.State},
                     {"total", job.Total},
                     {"processed", job.Processed},
                     {"failed", job.Failed},
                     {"detail", job.Detail},
                     {"started", job.Started}};
  if (job.Ended) j["ended"] = *job.Ended;
}

namespace {

constexpr const char* kJobColumns = "id, kind, target, state, total, processed, failed, detail, started, ended";

Job scanJob(SQLite::Statement& st) {
  Job job;
  job.ID = st.getColumn(0).getString();
  job.Kind = st.getColumn(1).getString();
  job.Target = st.getColumn(2).getString();
  job.State = st.getColumn(3).getString();
  job.Total = st.getColumn(4).getInt64();
  job.Processed = st.getColumn(5).getInt64();
  job.Failed = st.getColumn(6).getInt64();
  job.Detail = st.getColumn(7).getString();
  job.Started = st.getColumn(8).getInt64();
  if (!st.getColumn(9).isNull()) job.Ended = st.getColumn(9).getInt64();
  return job;
}

}  // namespace

void Store::InterruptJobs(const Context& ctx) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "UPDATE jobs SET state = 'interrupted', detail = ?, ended = ? WHERE state = 'running'");
      st.bind(1, kInterruptedDetail);
      st.bind(2, static_cast<int64_t>(common::now()));
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::StartJob(const Context& ctx, const Job& job) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "INSERT INTO jobs(id, kind, target, state, started) VALUES(?, ?, ?, 'running', ?)");
      st.bind(1, job.ID);
      st.bind(2, job.Kind);
      st.bind(3, job.Target);
      st.bind(4, static_cast<int64_t>(common::now()));
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::UpdateJob(const Context& ctx, const Job& job) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      if (job.State == job_state::Running) {
        SQLite::Statement st(db,
                             "UPDATE jobs SET total = ?, processed = ?, failed = ?, detail = ? "
                             "WHERE id = ? AND state = 'running'");
        st.bind(1, job.Total);
        st.bind(2, job.Processed);
        st.bind(3, job.Failed);
        st.bind(4, job.Detail);
        st.bind(5, job.ID);
        st.exec();
        return;
      }
      SQLite::Statement st(db,
                           "UPDATE jobs SET state = ?, total = ?, processed = ?, failed = ?, detail = ?, ended = ? "
                           "WHERE id = ?");
      st.bind(1, job.State);
      st.bind(2, job.Total);
      st.bind(3, job.Processed);
      st.bind(4, job.Failed);
      st.bind(5, job.Detail);
      st.bind(6, static_cast<int64_t>(common::now()));
      st.bind(7, job.ID);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

Job Store::GetJob(const Context& ctx, const std::string& id) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?");
      st.bind(1, id);
      if (!st.executeStep()) throw common::NoRows();
      return scanJob(st);
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<Job> Store::Jobs(const Context& ctx, int limit, const std::string& kind) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, std::string("SELECT ") + kJobColumns +
                                   " FROM jobs WHERE (? = '' OR kind = ?) ORDER BY started DESC, rowid DESC LIMIT ?");
      st.bind(1, kind);
      st.bind(2, kind);
      st.bind(3, limit);
      std::vector<Job> out;
      while (st.executeStep()) out.push_back(scanJob(st));
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
