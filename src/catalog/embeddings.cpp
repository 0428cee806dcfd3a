// The embedding store: one vector per photo, labelled with its space, and the last failure to
// compute one.

#include "catalog/embeddings.h"

#include <algorithm>

#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {
namespace {

// Readers check cancellation once per this many rows.
constexpr int kRowsPerCheck = 256;

}  // namespace

std::string EmbeddingStore::Embedding(const Context& ctx, const std::string& photoID, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db, "SELECT data FROM embeddings WHERE photo_id = ? AND space = ?", photoID, space);
    // A photo whose vector was made in another space ends here too, since the query matches both
    // id and space.
    if (!st.executeStep()) throw common::NoRows();
    return blobOf(st.getColumn("data"));
  });
}

void checkVectorBlob(std::string_view blob) {
  // No reader could accept a blob that is not a whole number of floats.
  if (blob.empty() || blob.size() % 4 != 0) throw common::Error(kInvalidVectorSize);
}

// Works on an open database handle, so it can also run inside a caller's transaction. The conflict
// target is photo_id alone, which is what keeps one vector per photo: storing one for space B
// overwrites the one for space A.
void putEmbedding(SQLite::Database& db, const std::string& photoID, const std::string& space, std::string_view blob) {
  checkVectorBlob(blob);
  SQLite::Statement st = statement(db,
                                   "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?) "
                                   "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
                                   photoID, space);
  bindBlob(st, 3, blob);
  st.exec();
}

// The table holds one failure per photo, whatever the space. A failure in A followed by one in B
// leaves only B's record, and clearing A afterwards deletes nothing because the DELETE also
// matches the space.
void setAnalysisFailure(SQLite::Database& db, const std::string& photoID, const std::string& space,
                        const std::string& problem) {
  if (problem.empty()) {
    statement(db, "DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?", photoID, space).exec();
    return;
  }
  statement(db,
            "INSERT INTO analysis_failures(photo_id, space, problem) VALUES(?, ?, ?) "
            "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, problem = excluded.problem",
            photoID, space, problem)
      .exec();
}

void EmbeddingStore::PutEmbedding(const Context& ctx, const std::string& photoID, const std::string& space,
                                  const std::string& blob) {
  // Refuses a bad blob before the connection is taken; putEmbedding repeats the check for callers
  // that reach it directly.
  checkVectorBlob(blob);
  conn_.withDB(ctx, [&](SQLite::Database& db) { putEmbedding(db, photoID, space, blob); });
}

std::vector<catalog::Embedding> EmbeddingStore::Embeddings(const Context& ctx, const std::string& space,
                                                           const Filter& filter, std::optional<int64_t> limit) {
  // The filter's SQL is placed straight after the join, and the space test is added to it with
  // AND. Arguments are bound by position, so each one must be appended in the order its
  // placeholder appears: filter, space, then limit.
  Condition c = filterSQL(filter);
  c.SQL += " AND e.space = ?";
  c.Args.emplace_back(space);
  std::string query =
      "SELECT p.id, p.name, coalesce(p.category_id, '') AS category, e.data, p.digest "
      "FROM embeddings e JOIN photos p ON p.id = e.photo_id" +
      c.SQL + " ORDER BY e.photo_id";
  if (limit) {
    query += " LIMIT ?";
    // A negative LIMIT would mean no limit to SQLite, so -1 is raised to 0 and returns nothing.
    c.Args.emplace_back(std::max<int64_t>(*limit, 0));
  }
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, query);
    bindArgs(st, c.Args);
    const int id = st.getColumnIndex("id"), name = st.getColumnIndex("name"), category = st.getColumnIndex("category"),
              data = st.getColumnIndex("data"), digest = st.getColumnIndex("digest");
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      // Each row adds one entry, so the size doubles as a row counter: the check runs before rows
      // 0, 256, 512 and so on.
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      out.push_back(catalog::Embedding{st.getColumn(id).getString(), st.getColumn(name).getString(),
                                       st.getColumn(category).getString(), blobOf(st.getColumn(data)),
                                       st.getColumn(digest).getString()});
    }
    return out;
  });
}

// Pages by id rather than by offset: the caller passes the last id it received, and the next page
// starts just after it. Rows added or removed before that id therefore do not shift later pages.
std::vector<catalog::Embedding> EmbeddingStore::EmbeddingBatch(const Context& ctx, const std::string& space,
                                                               const std::string& afterID, int limit) {
  // Runs before the limit test, so a cancelled caller is told so even when it asked for no rows.
  ctx.check();
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit < 1) return {};
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT photo_id, data FROM embeddings WHERE space = ? AND photo_id > ? "
                                     "ORDER BY photo_id LIMIT ?",
                                     space, afterID, limit);
    const int id = st.getColumnIndex("photo_id"), data = st.getColumnIndex("data");
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      catalog::Embedding e;
      e.ID = st.getColumn(id).getString();
      e.Data = blobOf(st.getColumn(data));
      out.push_back(std::move(e));
    }
    return out;
  });
}

std::vector<catalog::Embedding> EmbeddingStore::EmbeddingRows(const Context& ctx, const std::string& space,
                                                              int64_t& afterRow, int limit) {
  ctx.check();
  if (limit < 1) return {};
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // "+space" keeps the planner on the row order instead of the space index.
    SQLite::Statement st =
        statement(db,
                  "SELECT rowid AS storage_row, photo_id, data FROM embeddings WHERE +space = ? AND rowid > ? "
                  "ORDER BY rowid LIMIT ?",
                  space, afterRow, limit);
    const int row = st.getColumnIndex("storage_row"), id = st.getColumnIndex("photo_id"),
              data = st.getColumnIndex("data");
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      // Follows each row as it is read, so after a full page it holds the last returned rowid,
      // ready for the next call. When no row matches it stays unchanged.
      afterRow = st.getColumn(row).getInt64();
      catalog::Embedding e;
      e.ID = st.getColumn(id).getString();
      e.Data = blobOf(st.getColumn(data));
      out.push_back(std::move(e));
    }
    return out;
  });
}

void EmbeddingStore::SwitchSpace(const Context& ctx, const std::string& packID, const std::string& space) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // The CASE has no ELSE, so automatic categories become NULL while manual ones stay; both lose
    // their distance and space. An automatic photo assigned in A is emptied on a switch to B, and
    // one already assigned in B is left alone. The second half of the WHERE skips rows with
    // nothing to withdraw, and IS NOT 1 also covers a NULL manual flag, which <> would miss.
    statement(db,
              "UPDATE photos SET category_id = CASE WHEN manual = 1 THEN category_id END, "
              "distance = NULL, assigned_space = '' WHERE assigned_space <> ? AND (assigned_space <> '' OR "
              "distance IS NOT NULL OR (manual IS NOT 1 AND category_id IS NOT NULL))",
              space)
        .exec();
    // Written in the same transaction as the withdrawal, so the new pack never becomes active
    // beside automatic assignments from the old space.
    statement(db,
              "INSERT INTO settings(key, value) VALUES('model', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              packID)
        .exec();
  });
}

std::pair<int64_t, int64_t> EmbeddingStore::IndexCoverage(const Context& ctx, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // EXISTS yields 0 or 1, so the sum counts photos with a vector: three ready photos of which
    // two are indexed give (3, 2). Over no photos the sum is NULL, hence the coalesce. Testing
    // root_photos with EXISTS instead of joining it counts a photo found in two sources once.
    SQLite::Statement st = statement(db,
                                     "SELECT count(*) AS ready, coalesce(sum(EXISTS(SELECT 1 FROM embeddings e "
                                     "WHERE e.photo_id = p.id AND e.space = ?)), 0) AS indexed FROM photos p "
                                     "WHERE p.status = ? AND EXISTS(SELECT 1 FROM root_photos rp "
                                     "WHERE rp.photo_id = p.id AND rp.present = 1)",
                                     space, photo_status::Ready);
    // An aggregate without GROUP BY gives exactly one row, even for an empty table, so the result
    // of the step needs no test.
    st.executeStep();
    return std::pair<int64_t, int64_t>{st.getColumn("ready").getInt64(), st.getColumn("indexed").getInt64()};
  });
}

void EmbeddingStore::SetAnalysisFailure(const Context& ctx, const std::string& photoID, const std::string& space,
                                        const std::string& problem) {
  conn_.withDB(ctx, [&](SQLite::Database& db) { setAnalysisFailure(db, photoID, space, problem); });
}

std::vector<IndexEntry> EmbeddingStore::IndexEntries(const Context& ctx, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db,
                  "SELECT p.rowid AS storage_row, p.id, p.path, p.name, p.size, p.modified, p.digest, "
                  "coalesce(p.category_id, '') AS category, p.manual, p.distance, p.assigned_space, "
                  "EXISTS(SELECT 1 FROM analysis_failures f WHERE f.photo_id = p.id AND f.space = ?) AS failed "
                  "FROM photos p WHERE p.status = ?",
                  space, photo_status::Ready);
    // Every ready photo: the names are looked up once, not per row.
    const int row = st.getColumnIndex("storage_row"), id = st.getColumnIndex("id"), path = st.getColumnIndex("path"),
              name = st.getColumnIndex("name"), size = st.getColumnIndex("size"),
              modified = st.getColumnIndex("modified"), digest = st.getColumnIndex("digest"),
              category = st.getColumnIndex("category"), manual = st.getColumnIndex("manual"),
              distance = st.getColumnIndex("distance"), assigned = st.getColumnIndex("assigned_space"),
              failed = st.getColumnIndex("failed");
    std::vector<IndexEntry> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      IndexEntry e;
      // Refers into the entry, so the photo must be filled before the entry is moved into the
      // list.
      Photo& p = e.Photo;
      p.ID = st.getColumn(id).getString();
      p.Path = st.getColumn(path).getString();
      p.Name = st.getColumn(name).getString();
      p.Size = st.getColumn(size).getInt64();
      p.Modified = st.getColumn(modified).getInt64();
      p.Digest = st.getColumn(digest).getString();
      // The WHERE clause already fixed the status, so it is set without reading the column.
      p.Status = photo_status::Ready;
      p.Category = st.getColumn(category).getString();
      p.Manual = st.getColumn(manual).getInt() != 0;
      // A NULL distance must stay absent; read as a number it would become 0, which looks like a
      // perfect match.
      if (!st.getColumn(distance).isNull()) p.Distance = st.getColumn(distance).getDouble();
      p.Space = st.getColumn(assigned).getString();
      e.FailureRecorded = st.getColumn(failed).getInt() != 0;
      // SaveAnalyses sorts by this rowid and finds the photo by it when the result is written
      // back.
      e.Row = st.getColumn(row).getInt64();
      out.push_back(std::move(e));
    }
    return out;
  });
}

void EmbeddingStore::SaveAnalyses(const Context& ctx, const std::string& space, std::vector<Analysis> analyses) {
  if (analyses.empty()) return;
  // In row order the updates walk the table's pages once instead of jumping about.
  std::sort(analyses.begin(), analyses.end(), [](const Analysis& a, const Analysis& b) { return a.Row < b.Row; });
  // A cancellation or error anywhere in the batch undoes the photos already written, so the caller
  // can repeat the whole batch.
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement clear(db, "DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?");
    // The automatic form of the assignment statement, prepared once for the whole batch.
    SQLite::Statement update(db,
                             "UPDATE photos SET category_id = nullif(?1, ''), manual = 0, distance = ?4, "
                             "assigned_space = ?2 WHERE rowid = ?5 AND id = ?3 AND manual = 0");
    for (size_t i = 0; i < analyses.size(); ++i) {
      if (i % kRowsPerCheck == 0) ctx.check();
      const Analysis& a = analyses[i];
      // Runs before the Assign test, so a photo that gets no new category can still have its
      // failure cleared.
      if (a.ClearFailure) rebind(clear, a.PhotoID, space).exec();
      if (!a.Assign) continue;
      // Fills ?1 to ?3 in this order; ?4 and ?5 follow by number. The update matches both rowid
      // and id, so if the row now belongs to another photo nothing is written. It also requires
      // manual = 0, so a category chosen by hand since the photo was read survives.
      rebind(update, a.Category, space, a.PhotoID);
      update.bind(5, a.Row);
      // The statement is reused for every photo, so the distance is bound on both branches; a
      // photo without one gets NULL and not the value of the photo before it.
      if (a.Distance) update.bind(4, *a.Distance);
      else update.bind(4);
      update.exec();
    }
  });
}

}  // namespace ondalux::catalog
