// The in-memory matrix of the active space and the connection hook that keeps it in step.

#include "catalog/vector_space.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "catalog/vector_blob.h"
#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {

namespace {

constexpr const char* kInvalidSize = "invalid embedding size";
constexpr const char* kInvalidNorm = "invalid embedding norm";
constexpr int kRowsPerCheck = 1024;

// The function the triggers call, and the triggers themselves: temporary, so they live on this
// connection only and never enter the catalog file. Every insert, replace and delete of an
// embeddings row, cascades from photo removal included, and every rename of a photo names the
// photo it touched.
constexpr const char* kChangeFunction = "ondalux_vector_changed";
constexpr const char* kTriggers = R"(
CREATE TEMP TRIGGER IF NOT EXISTS vector_space_add AFTER INSERT ON main.embeddings
  BEGIN SELECT ondalux_vector_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS vector_space_edit AFTER UPDATE ON main.embeddings
  BEGIN SELECT ondalux_vector_changed(OLD.photo_id); SELECT ondalux_vector_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS vector_space_remove AFTER DELETE ON main.embeddings
  BEGIN SELECT ondalux_vector_changed(OLD.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS vector_space_rename AFTER UPDATE OF name ON main.photos
  WHEN OLD.name IS NOT NEW.name BEGIN SELECT ondalux_vector_changed(NEW.id); END;
)";

// Unit length in double, as the similarity code computes it; false when the norm is unusable.
bool normalise(std::span<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  if (!(sum > 0) || std::isinf(sum)) return false;
  double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(double(x) / norm);
  return true;
}

}  // namespace

void noteVectorChange(VectorSpaceStore& store, std::string id) { store.note(std::move(id)); }

namespace {

void changed(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* store = static_cast<VectorSpaceStore*>(sqlite3_user_data(context));
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    noteVectorChange(*store, std::string(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  }
  sqlite3_result_null(context);
}

}  // namespace

// Rows live in one buffer whose capacity never exceeds a tenth more than the rows need (and one
// row), so the matrix costs at most 1.1 × rows × dimension × 4 bytes beyond the smallest case.
struct VectorSpaceStore::Matrix {
  std::string space;
  std::size_t dimension = 0;
  std::unique_ptr<float[]> data;
  std::size_t capacity = 0;  // rows the buffer holds
  std::shared_ptr<std::vector<PhotoKey>> keys = std::make_shared<std::vector<PhotoKey>>();
  std::unordered_map<std::string, std::size_t> rowOf;
  std::map<std::string, std::string> invalid;

  std::size_t rows() const { return keys->size(); }

  // The keys to change: a list that a ranking still holds is copied first.
  std::vector<PhotoKey>& ownKeys() {
    if (keys.use_count() > 1) keys = std::make_shared<std::vector<PhotoKey>>(*keys);
    return *keys;
  }
  float* row(std::size_t i) { return data.get() + i * dimension; }

  void resize(std::size_t rowsWanted) {
    if (rowsWanted == capacity) return;
    std::unique_ptr<float[]> next(rowsWanted ? new float[rowsWanted * dimension] : nullptr);
    if (rows()) std::memcpy(next.get(), data.get(), rows() * dimension * sizeof(float));
    data = std::move(next);
    capacity = rowsWanted;
  }

  void reserve(std::size_t rowsWanted) {
    if (rowsWanted <= capacity) return;
    resize(std::max(rowsWanted, capacity + capacity / 10));
  }

  void shrink() {
    if (capacity > rows() + rows() / 10 + 1) resize(rows());
  }

  void remove(const std::string& id) {
    invalid.erase(id);
    auto it = rowOf.find(id);
    if (it == rowOf.end()) return;
    std::size_t r = it->second, last = rows() - 1;
    rowOf.erase(it);
    auto& k = ownKeys();
    if (r != last) {
      std::memcpy(row(r), row(last), dimension * sizeof(float));
      k[r] = std::move(k[last]);
      rowOf[k[r].ID] = r;
    }
    k.pop_back();
  }

  // Stores the photo's blob: a usable vector as a unit row, anything else as an invalid entry.
  void put(const std::string& id, std::string name, std::string_view blob) {
    remove(id);
    if (blob.size() != dimension * 4) {
      invalid.emplace(id, kInvalidSize);
      return;
    }
    reserve(rows() + 1);
    std::span<float> out(row(rows()), dimension);
    DecodeVectorInto(blob, out);
    if (!normalise(out)) {
      invalid.emplace(id, kInvalidNorm);
      return;
    }
    rowOf.emplace(id, rows());
    ownKeys().push_back(PhotoKey{id, std::move(name)});
  }
};

VectorSpaceStore::VectorSpaceStore(Connection& connection) : StorePart(connection) {}

VectorSpaceStore::~VectorSpaceStore() = default;

void VectorSpaceStore::note(std::string id) {
  std::lock_guard lock(changesMu_);
  if (!tracking_ || overflow_) return;
  changes_.insert(std::move(id));
  // Past this many, reading the whole space again is cheaper than row by row, and the set
  // would only grow during a long index.
  if (changes_.size() > 4096 + rowsHint_.load() / 4) {
    overflow_ = true;
    changes_.clear();
  }
}

bool VectorSpaceStore::stale() {
  std::lock_guard lock(changesMu_);
  return overflow_ || !changes_.empty();
}

// Reads every row of the space. Runs with matrixMu_ held exclusively.
void VectorSpaceStore::reload(const Context& ctx) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    {
      std::lock_guard lock(changesMu_);
      changes_.clear();
      overflow_ = false;
      tracking_ = false;
    }
    if (sqlite3_create_function_v2(db.getHandle(), kChangeFunction, 1, SQLITE_UTF8, this, changed, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
      throw common::Error(sqlite3_errmsg(db.getHandle()));
    db.exec(kTriggers);
    SQLite::Statement count = statement(db, "SELECT count(*) AS n FROM embeddings WHERE space = ?", matrix_->space);
    count.executeStep();
    matrix_->resize(static_cast<std::size_t>(count.getColumn("n").getInt64()));
    fill(ctx, db, *matrix_);
    rowsHint_ = matrix_->rows();
    std::lock_guard lock(changesMu_);
    tracking_ = true;
  });
}

// Re-reads the rows written since the last look. Runs with matrixMu_ held exclusively.
void VectorSpaceStore::refresh(const Context& ctx) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    std::unordered_set<std::string> ids;
    bool all = false;
    {
      std::lock_guard lock(changesMu_);
      ids.swap(changes_);
      all = overflow_;
      overflow_ = false;
    }
    Matrix& m = *matrix_;
    if (all) {
      // Cheaper in one pass; the connection stays held, so nothing changes meanwhile.
      fill(ctx, db, m);
    } else {
      SQLite::Statement st(db,
                           "SELECT e.space, p.name, e.data FROM embeddings e JOIN photos p ON p.id = e.photo_id "
                           "WHERE e.photo_id = ?");
      for (const auto& id : ids) {
        rebind(st, id);
        if (st.executeStep() && st.getColumn("space").getString() == m.space) {
          const SQLite::Column data = st.getColumn("data");
          m.put(id, st.getColumn("name").getString(),
                std::string_view(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes())));
        } else {
          m.remove(id);
        }
      }
      m.shrink();
    }
    rowsHint_ = m.rows();
  });
}

// Replaces M's rows with every row of its space.
void VectorSpaceStore::fill(const Context& ctx, SQLite::Database& db, Matrix& m) {
  m.keys = std::make_shared<std::vector<PhotoKey>>();
  m.keys->reserve(m.capacity);
  m.rowOf.clear();
  m.invalid.clear();
  m.rowOf.reserve(m.capacity);
  SQLite::Statement st = statement(db,
                                   "SELECT e.photo_id, p.name, e.data FROM embeddings e "
                                   "JOIN photos p ON p.id = e.photo_id WHERE e.space = ?",
                                   m.space);
  const int photoID = st.getColumnIndex("photo_id"), name = st.getColumnIndex("name"), blob = st.getColumnIndex("data");
  std::size_t n = 0;
  while (st.executeStep()) {
    if (++n % kRowsPerCheck == 0) ctx.check();
    const SQLite::Column data = st.getColumn(blob);
    m.put(st.getColumn(photoID).getString(), st.getColumn(name).getString(),
          std::string_view(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes())));
  }
  m.shrink();
}

void VectorSpaceStore::WithVectors(const Context& ctx, const std::string& space, std::size_t dimension,
                                   const std::function<void(const VectorView&)>& f) {
  for (;;) {
    {
      std::shared_lock lock(matrixMu_);
      if (matrix_ && matrix_->space == space && matrix_->dimension == dimension && !stale()) {
        const Matrix& m = *matrix_;
        f(VectorView{m.space, m.dimension, m.rows(), m.data.get(), m.keys, m.invalid, m.rowOf});
        return;
      }
    }
    std::unique_lock lock(matrixMu_);
    try {
      if (!matrix_ || matrix_->space != space || matrix_->dimension != dimension) {
        matrix_.reset();
        matrix_ = std::make_unique<Matrix>();
        matrix_->space = space;
        matrix_->dimension = dimension;
        reload(ctx);
      } else if (stale()) {
        refresh(ctx);
      }
    } catch (...) {
      // A matrix that may have missed rows is never used again.
      matrix_.reset();
      std::lock_guard changes(changesMu_);
      tracking_ = false;
      changes_.clear();
      throw;
    }
  }
}

void VectorSpaceStore::DropVectors() {
  std::unique_lock lock(matrixMu_);
  matrix_.reset();
  std::lock_guard changes(changesMu_);
  tracking_ = false;
  overflow_ = false;
  changes_.clear();
}

std::size_t VectorSpaceStore::VectorBytes() const {
  std::shared_lock lock(matrixMu_);
  return matrix_ ? matrix_->capacity * matrix_->dimension * sizeof(float) : 0;
}

std::optional<std::vector<std::string>> VectorSpaceStore::SelectedIDs(const Context& ctx, const Filter& filter) {
  Condition c = filterSQL(filter);
  if (c.SQL == " WHERE 1" && c.Args.empty()) return std::nullopt;
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT p.id FROM photos p" + c.SQL);
    bindArgs(st, c.Args);
    std::vector<std::string> out;
    while (st.executeStep()) {
      if (out.size() % kRowsPerCheck == 0) ctx.check();
      out.push_back(st.getColumn("id").getString());
    }
    return out;
  });
}

}  // namespace ondalux::catalog
