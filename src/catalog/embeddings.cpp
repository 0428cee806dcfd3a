// The embedding store: one vector per photo, labelled with its space, and the last failure to
// compute one.

#include "catalog/embeddings.h"

#include <bit>
#include <cstring>

#include "catalog/filters.h"
#include "catalog/photos.h"
#include "catalog/store.h"
#include "common/error.h"

namespace ondalux::catalog {
namespace {

constexpr const char* kInvalidSize = "invalid embedding size";

// Readers check cancellation once per this many rows.
constexpr int kRowsPerCheck = 256;

std::string blobOf(const SQLite::Column& column) {
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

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

std::string Store::Embedding(const Context& ctx, const std::string& photoID, const std::string& space) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT data FROM embeddings WHERE photo_id = ? AND space = ?");
      st.bind(1, photoID);
      st.bind(2, space);
      if (!st.executeStep()) throw common::NoRows();
      return blobOf(st.getColumn(0));
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::PutEmbedding(const Context& ctx, const std::string& photoID, const std::string& space,
                         const std::string& blob) {
  ctx.check();
  // No reader could accept a blob that is not a whole number of floats.
  if (blob.empty() || blob.size() % 4 != 0) throw common::Error(kInvalidSize);
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?) "
                           "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, data = excluded.data");
      st.bind(1, photoID);
      st.bind(2, space);
      st.bind(3, blob.data(), static_cast<int>(blob.size()));
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<catalog::Embedding> Store::Embeddings(const Context& ctx, const std::string& space, const Filter& filter) {
  ctx.check();
  Condition c = filterSQL(filter);
  c.sql += " AND e.space = ?";
  c.args.emplace_back(space);
  const std::string query =
      "SELECT p.id, p.name, coalesce(p.category_id, ''), e.data, p.digest "
      "FROM embeddings e JOIN photos p ON p.id = e.photo_id" +
      c.sql + " ORDER BY e.photo_id";
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, query);
      bindArgs(st, c.args);
      std::vector<catalog::Embedding> out;
      while (st.executeStep()) {
        if (out.size() % kRowsPerCheck == 0) ctx.check();
        out.push_back(catalog::Embedding{st.getColumn(0).getString(), st.getColumn(1).getString(),
                                         st.getColumn(2).getString(), blobOf(st.getColumn(3)),
                                         st.getColumn(4).getString()});
      }
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<catalog::Embedding> Store::EmbeddingBatch(const Context& ctx, const std::string& space,
                                                      const std::string& afterID, int limit) {
  ctx.check();
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit < 1) return {};
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT photo_id, data FROM embeddings WHERE space = ? AND photo_id > ? "
                           "ORDER BY photo_id LIMIT ?");
      st.bind(1, space);
      st.bind(2, afterID);
      st.bind(3, limit);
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
  } catch (...) {
    rethrowDB();
  }
}

void Store::SwitchSpace(const Context& ctx, const std::string& packID, const std::string& space) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement withdraw(db,
                                 "UPDATE photos SET category_id = CASE WHEN manual = 1 THEN category_id END, "
                                 "distance = NULL, assigned_space = '' WHERE assigned_space <> ?");
      withdraw.bind(1, space);
      withdraw.exec();
      SQLite::Statement setting(db,
                                "INSERT INTO settings(key, value) VALUES('model', ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      setting.bind(1, packID);
      setting.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

std::pair<int64_t, int64_t> Store::IndexCoverage(const Context& ctx, const std::string& space) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT count(*), coalesce(sum(EXISTS(SELECT 1 FROM embeddings e "
                           "WHERE e.photo_id = p.id AND e.space = ?)), 0) FROM photos p "
                           "WHERE p.status = ? AND EXISTS(SELECT 1 FROM root_photos rp "
                           "WHERE rp.photo_id = p.id AND rp.present = 1)");
      st.bind(1, space);
      st.bind(2, photo_status::Ready);
      st.executeStep();
      return std::pair<int64_t, int64_t>{st.getColumn(0).getInt64(), st.getColumn(1).getInt64()};
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::SetAnalysisFailure(const Context& ctx, const std::string& photoID, const std::string& space,
                               const std::string& problem) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      if (problem.empty()) {
        SQLite::Statement st(db, "DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?");
        st.bind(1, photoID);
        st.bind(2, space);
        st.exec();
        return;
      }
      SQLite::Statement st(db,
                           "INSERT INTO analysis_failures(photo_id, space, problem) VALUES(?, ?, ?) "
                           "ON CONFLICT(photo_id) DO UPDATE SET space = excluded.space, problem = excluded.problem");
      st.bind(1, photoID);
      st.bind(2, space);
      st.bind(3, problem);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
