#include "catalog/explore.h"

#include <gtest/gtest.h>

#include "catalog/sql.h"
#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

using ExploreTest = CatalogTest;

TEST_F(ExploreTest, PhotoMetadataIsThePhotoFactsMetadataInTheSameOrder) {
  // Texts as the catalog writes them and as it may hold them: escapes, other scripts, a text
  // longer than a page, one that is not JSON, a zero byte, an empty one.
  const std::vector<std::string> texts = {
      R"({"camera":"X100","iso":200})",
      R"({"camera":"A\"B\\C","captured":"2024-01-02T03:04:05"})",
      "{\"camera\":\"\xe6\x97\xa5\xe6\x9c\xac\",\"note\":\"caf\\u00e9\"}",
      "{\"long\":\"" + std::string(20000, 'x') + "\"}",
      "{not json",
      std::string("{\"a\":\"b\0c\"}", 11),
      "",
  };
  store->withDB([](SQLite::Database& db) { db.exec("DELETE FROM categories"); });
  store->withDB([](SQLite::Database& db) {
    db.exec(
        "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES('k', 'Cats', 'cats', "
        "'q', 0, 1, 1)");
  });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string id = addPhoto(std::to_string(i) + ".jpg");
    store->withDB([&](SQLite::Database& db) {
      statement(db, "UPDATE photos SET metadata = ? WHERE id = ?", texts[i], id).exec();
      if (i % 2) statement(db, "UPDATE photos SET category_id = 'k' WHERE id = ?", id).exec();
    });
  }
  // A removed photo leaves a gap in the storage order.
  store->withDB([](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE name = '2.jpg'"); });

  std::vector<std::string> facts;
  for (const auto& f : store->PhotoFacts(ctx)) facts.push_back(f.Metadata);
  std::vector<std::string> read;
  store->PhotoMetadata(ctx, [&](std::string_view metadata) { read.emplace_back(metadata); });
  EXPECT_EQ(read, facts);
  std::vector<std::string> stored = texts;
  stored.erase(stored.begin() + 2);
  EXPECT_EQ(read, stored);

  // A cancelled read calls nothing.
  std::stop_source stop;
  stop.request_stop();
  std::size_t calls = 0;
  EXPECT_THROW(store->PhotoMetadata(Context(stop.get_token()), [&](std::string_view) { ++calls; }), common::Cancelled);
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace ondalux::catalog
