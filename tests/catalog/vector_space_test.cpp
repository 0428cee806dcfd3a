#include <map>
#include <vector>

#include "catalog/embeddings.h"
#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

const std::string kSpace = std::string(64, 'a');

class VectorSpaceTest : public CatalogTest {
protected:
  // Photo id -> (name, first element of the unit row), and the invalid entries, as the matrix
  // holds them now.
  struct Seen {
    std::map<std::string, std::pair<std::string, float>> rows;
    std::map<std::string, std::string> invalid;
  };
  Seen seen(std::size_t dimension = 2) {
    Seen s;
    store->WithVectors(ctx, kSpace, dimension, [&](const VectorView& m) {
      for (std::size_t r = 0; r < m.Rows; ++r) s.rows[(*m.Keys)[r].ID] = {(*m.Keys)[r].Name, m.row(r)[0]};
      s.invalid = m.Invalid;
    });
    return s;
  }
  void put(const std::string& id, std::vector<float> v, const std::string& space = kSpace) {
    store->PutEmbedding(ctx, id, space, EncodeVector(v));
  }
};

TEST_F(VectorSpaceTest, FollowsWritesRenamesCascadesAndRollbacksOnTheConnection) {
  std::string a = addPhoto("a.jpg"), b = addPhoto("b.jpg"), c = addPhoto("c.jpg");
  put(a, {3, 4});
  put(b, {0, 2});
  auto s = seen();
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_FLOAT_EQ(s.rows[a].second, 0.6f);  // stored as unit rows
  EXPECT_EQ(s.rows[b].first, "b.jpg");

  // A ranking holding the photo list keeps it as it was while rows change.
  std::shared_ptr<const std::vector<PhotoKey>> held;
  store->WithVectors(ctx, kSpace, 2, [&](const VectorView& m) { held = m.Keys; });
  const std::vector<PhotoKey> before = *held;

  put(c, {1, 0});                            // insert
  put(a, {0, 1});                            // replace
  put(b, {1, 1}, std::string(64, 'b'));      // moved to another space
  store->withDB([&](SQLite::Database& db) {  // a rename and a cascade by raw SQL
    db.exec("UPDATE photos SET name = 'renamed.jpg' WHERE id = '" + c + "'");
  });
  EXPECT_THROW(store->transaction(ctx,
                                  [&](SQLite::Database& db) {
                                    db.exec("DELETE FROM photos WHERE id = '" + c + "'");
                                    throw common::Error("rolled back");
                                  }),
               common::Error);
  s = seen();
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_FLOAT_EQ(s.rows[a].second, 0.0f);
  EXPECT_EQ(s.rows[c].first, "renamed.jpg");
  EXPECT_EQ(s.rows.count(b), 0u);
  EXPECT_EQ(before.size(), held->size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ((*held)[i].ID, before[i].ID);

  store->withDB([&](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE id = '" + c + "'"); });
  EXPECT_EQ(seen().rows.size(), 1u);

  // Unusable vectors are set aside with their reason, and leave with their photo.
  std::string d = addPhoto("d.jpg"), e = addPhoto("e.jpg");
  put(d, {1, 2, 3});
  put(e, {0, 0});
  s = seen();
  EXPECT_EQ(s.invalid,
            (std::map<std::string, std::string>{{d, "invalid embedding size"}, {e, "invalid embedding norm"}}));
  EXPECT_EQ(s.rows.size(), 1u);
  store->ClearLibrary(ctx);
  s = seen();
  EXPECT_TRUE(s.rows.empty());
  EXPECT_TRUE(s.invalid.empty());
  EXPECT_EQ(store->VectorBytes(), 0u);

  // Another dimension reads the space again.
  std::string f = addPhoto("f.jpg");
  put(f, {1, 0, 0});
  EXPECT_EQ(seen(2).invalid.size(), 1u);
  EXPECT_EQ(seen(3).rows.size(), 1u);
}

// Past a few thousand changed rows the space is read again in one pass, with the same result.
TEST_F(VectorSpaceTest, ManyChangesAtOnceGiveTheSameMatrix) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(addPhoto());
  for (const auto& id : ids) put(id, {1, 0});
  EXPECT_EQ(seen().rows.size(), 10u);
  std::vector<std::string> more;
  store->transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, 'n.jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    const std::string blob = EncodeVector(std::vector<float>{0, 1});
    for (int i = 0; i < 5000; ++i) {
      std::string id = common::newID();
      rebind(photo, id, "/m/" + id, "/m/" + id).exec();
      rebind(vector, id, kSpace);
      bindBlob(vector, 3, blob);
      vector.exec();
      more.push_back(id);
    }
  });
  auto s = seen();
  EXPECT_EQ(s.rows.size(), 5010u);
  EXPECT_FLOAT_EQ(s.rows[more.back()].second, 0.0f);
  EXPECT_FLOAT_EQ(s.rows[ids.front()].second, 1.0f);
}

}  // namespace
}  // namespace ondalux::catalog
