// The embedding store: one vector per photo, labelled with its space, and the last failure to
// compute one.

#include "catalog/embeddings.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {
namespace {

constexpr const char* kInvalidSize = "invalid embedding size";

// Readers check cancellation once per this many rows.
constexpr int kRowsPerCheck = 256;

}  // namespace

std::string EncodeVector(std::span<const float> v) {
  std::string blob(v.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(blob.data(), v.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto bits = std::bit_cast<uint32_t>(v[i]);
      for (int k = 0; k < 4; ++k) blob[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
  return blob;
}

void DecodeVectorInto(std::string_view blob, std::span<float> out) {
  if (blob.size() != out.size() * 4) throw common::Error(kInvalidSize);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(blob[i * 4 + k]);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

std::vector<float> DecodeVector(std::string_view blob, std::size_t dimension) {
  if (blob.size() != dimension * 4) throw common::Error(kInvalidSize);
  std::vector<float> v(dimension);
  DecodeVectorInto(blob, v);
  return v;
}

std::string EmbeddingStore::Embedding(const Context& ctx, const std::string& photoID, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db, "SELECT data FROM embeddings WHERE photo_id = ? AND space = ?", photoID, space);
    if (!st.executeStep()) throw common::NoRows();
    return blobOf(st.getColumn(0));
  });
}

void EmbeddingStore::PutEmbedding(const Context& ctx, const std::string& photoID, const std::string& space,
                                  const std::string& blob) {
  // No reader could accept a blob that is not a whole number of floats.
  if (blob.empty() || blob.size() % 4 != 0) throw common::Error(kInvalidSize);
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?) "
                                     "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
                                     photoID, space);
    bindBlob(st, 3, blob);
    st.exec();
  });
}

std::vector<catalog::Embedding> EmbeddingStore::Embeddings(const Context& ctx, const std::string& space,
                                                           const Filter& filter) {
  Condition c = filterSQL(filter);
  c.SQL += " AND e.space = ?";
  c.Args.emplace_back(space);
  const std::string query =
      "SELECT p.id, p.name, coalesce(p.category_id, ''), e.data, p.digest "
      "FROM embeddings e JOIN photos p ON p.id = e.photo_id" +
      c.SQL + " ORDER BY e.photo_id";
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, query);
    bindArgs(st, c.Args);
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      out.push_back(catalog::Embedding{st.getColumn(0).getString(), st.getColumn(1).getString(),
                                       st.getColumn(2).getString(), blobOf(st.getColumn(3)),
                                       st.getColumn(4).getString()});
    }
    return out;
  });
}

std::vector<catalog::Embedding> EmbeddingStore::EmbeddingBatch(const Context& ctx, const std::string& space,
                                                               const std::string& afterID, int limit) {
  ctx.check();
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit < 1) return {};
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT photo_id, data FROM embeddings WHERE space = ? AND photo_id > ? "
                                     "ORDER BY photo_id LIMIT ?",
                                     space, afterID, limit);
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      catalog::Embedding e;
      e.ID = st.getColumn(0).getString();
      e.Data = blobOf(st.getColumn(1));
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
    SQLite::Statement st = statement(db,
                                     "SELECT rowid, photo_id, data FROM embeddings WHERE +space = ? AND rowid > ? "
                                     "ORDER BY rowid LIMIT ?",
                                     space, afterRow, limit);
    std::vector<catalog::Embedding> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      afterRow = st.getColumn(0).getInt64();
      catalog::Embedding e;
      e.ID = st.getColumn(1).getString();
      e.Data = blobOf(st.getColumn(2));
      out.push_back(std::move(e));
    }
    return out;
  });
}

void EmbeddingStore::SwitchSpace(const Context& ctx, const std::string& packID, const std::string& space) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    statement(db,
              "UPDATE photos SET category_id = CASE WHEN manual = 1 THEN category_id END, "
              "distance = NULL, assigned_space = '' WHERE assigned_space <> ? AND (assigned_space <> '' OR "
              "distance IS NOT NULL OR (manual IS NOT 1 AND category_id IS NOT NULL))",
              space)
        .exec();
    statement(db,
              "INSERT INTO settings(key, value) VALUES('model', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              packID)
        .exec();
  });
}

std::pair<int64_t, int64_t> EmbeddingStore::IndexCoverage(const Context& ctx, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     "SELECT count(*), coalesce(sum(EXISTS(SELECT 1 FROM embeddings e "
                                     "WHERE e.photo_id = p.id AND e.space = ?)), 0) FROM photos p "
                                     "WHERE p.status = ? AND EXISTS(SELECT 1 FROM root_photos rp "
                                     "WHERE rp.photo_id = p.id AND rp.present = 1)",
                                     space, photo_status::Ready);
    st.executeStep();
    return std::pair<int64_t, int64_t>{st.getColumn(0).getInt64(), st.getColumn(1).getInt64()};
  });
}

void EmbeddingStore::SetAnalysisFailure(const Context& ctx, const std::string& photoID, const std::string& space,
                                        const std::string& problem) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    if (problem.empty()) {
      statement(db, "DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?", photoID, space).exec();
      return;
    }
    statement(db,
              "INSERT INTO analysis_failures(photo_id, space, problem) VALUES(?, ?, ?) "
              "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, problem = excluded.problem",
              photoID, space, problem)
        .exec();
  });
}

std::vector<IndexEntry> EmbeddingStore::IndexEntries(const Context& ctx, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db,
                  "SELECT p.rowid, p.id, p.path, p.name, p.size, p.modified, p.digest, "
                  "coalesce(p.category_id, ''), p.manual, p.distance, p.assigned_space, "
                  "EXISTS(SELECT 1 FROM analysis_failures f WHERE f.photo_id = p.id AND f.space = ?) "
                  "FROM photos p WHERE p.status = ?",
                  space, photo_status::Ready);
    std::vector<IndexEntry> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      IndexEntry e;
      Photo& p = e.Photo;
      p.ID = st.getColumn(1).getString();
      p.Path = st.getColumn(2).getString();
      p.Name = st.getColumn(3).getString();
      p.Size = st.getColumn(4).getInt64();
      p.Modified = st.getColumn(5).getInt64();
      p.Digest = st.getColumn(6).getString();
      p.Status = photo_status::Ready;
      p.Category = st.getColumn(7).getString();
      p.Manual = st.getColumn(8).getInt() != 0;
      if (!st.getColumn(9).isNull()) p.Distance = st.getColumn(9).getDouble();
      p.Space = st.getColumn(10).getString();
      e.FailureRecorded = st.getColumn(11).getInt() != 0;
      e.Row = st.getColumn(0).getInt64();
      out.push_back(std::move(e));
    }
    return out;
  });
}

void EmbeddingStore::SaveAnalyses(const Context& ctx, const std::string& space, std::vector<Analysis> analyses) {
  if (analyses.empty()) return;
  // In row order the updates walk the table's pages once instead of jumping about.
  std::sort(analyses.begin(), analyses.end(), [](const Analysis& a, const Analysis& b) { return a.Row < b.Row; });
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement clear(db, "DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?");
    // The automatic form of the assignment statement, prepared once for the whole batch.
    SQLite::Statement update(db,
                             "UPDATE photos SET category_id = nullif(?1, ''), manual = 0, distance = ?4, "
                             "assigned_space = ?2 WHERE rowid = ?5 AND id = ?3 AND manual = 0");
    for (size_t i = 0; i < analyses.size(); ++i) {
      if (i % kRowsPerCheck == 0) ctx.check();
      const Analysis& a = analyses[i];
      if (a.ClearFailure) rebind(clear, a.PhotoID, space).exec();
      if (!a.Assign) continue;
      rebind(update, a.Category, space, a.PhotoID);
      update.bind(5, a.Row);
      if (a.Distance) update.bind(4, *a.Distance);
      else update.bind(4);
      update.exec();
    }
  });
}

}  // namespace ondalux::catalog
