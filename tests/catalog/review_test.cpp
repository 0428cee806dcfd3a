/*
 * Runs the catalog store against an SQLite catalog and checks what the review pages read from it:
 * triage queues, the triage rows and coverage kept in memory, the review version, the category
 * gallery and the tags of a photo. Tests mostly prepare rows with plain SQL, which reaches states
 * without going through the store's own methods, and then read them back through the store. For
 * the kept rows there is no fixed expected list: after a write or a group of writes, they are
 * compared with what the catalog's query gives at that moment.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "catalog/embeddings.h"

#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

// The helpers paste ids and values straight into SQL text. A caller passes ids from the store and
// literals written in the tests; a value with a single quote in it would end the SQL string early.
class ReviewStoreTest : public CatalogTest {
protected:
  void exec(const std::string& sql) {
    store->withDB([&](SQLite::Database& db) { db.exec(sql); });
  }
  // Sets COLUMN of the photo to the SQL literal VALUE.
  void set(const std::string& id, const std::string& column, const std::string& value) {
    exec("UPDATE photos SET " + column + " = " + value + " WHERE id = '" + id + "'");
  }
  // Root 'r' is shared by all linked photos, so OR IGNORE lets repeated calls pass over the
  // existing row. A link with present = 0 is a different state from having no row in root_photos,
  // and the triage test covers both.
  void link(const std::string& id, bool present) {
    exec("INSERT OR IGNORE INTO roots(id, path, path_key, individual) VALUES('r', '/p', '/p', 0)");
    exec("INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES('r', '" + id + "', 'x', 's', " +
         (present ? "1" : "0") + ")");
  }
  // The ID is left unset; tests use the one SaveCategory returns. The two cutoffs are separate
  // parameters because sorting by threshold depends on which model is asked for.
  std::string category(const std::string& name, const std::string& query = "q", double clip = 1.3,
                       double siglip = 1.369) {
    Category c;
    c.Name = name;
    c.Query = query;
    c.CLIP = clip;
    c.SigLIP = siglip;
    return store->SaveCategory(ctx, c);
  }
  // The fixture's catalog already has categories (the triage test borrows the first one), so a
  // test that expects an exact list of cards has to empty it first.
  void clearCategories() {
    for (const auto& c : store->Categories(ctx)) store->DeleteCategory(ctx, c.ID);
  }
  // Maps each photo id to its queue and problem, which drops the order. Tests that care about
  // order read TriageCandidates directly.
  std::map<std::string, std::pair<std::string, std::string>> queues(const std::string& space) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& c : store->TriageCandidates(ctx, space, Filter{})) out[c.ID] = {c.Status, c.Problem};
    return out;
  }
  // The triage rows kept for SPACE hold, in both orders, what the catalog's query gives now,
  // each with its photo's name and processed time; the kept coverage counts as IndexCoverage.
  void expectKeptAsCatalog(const std::string& space) {
    // An empty sort means the default order, latest processed first; "name" is the other one. Both
    // are checked because a write can leave one order right and the other stale.
    for (const char* sort : {"", "name"}) {
      SCOPED_TRACE(std::string("sort ") + sort);
      Filter f;
      f.Sort = sort;
      // Vectors rather than maps, so that a wrong order or a repeated row fails the comparison
      // too.
      std::vector<std::tuple<std::string, std::string, std::string>> got, want;
      for (const auto& c : store->TriageCandidates(ctx, space, f)) want.emplace_back(c.ID, c.Status, c.Problem);
      std::map<std::string, std::pair<std::string, int64_t>> keys;
      // Rows holds pointers, so the strings and keys needed later are copied inside the callback
      // and no pointer is used after it returns.
      store->WithTriageRows(ctx, space, sort, [&](const TriageView& v) {
        for (const TriageRow* r : v.Rows) {
          got.emplace_back(r->ID, r->Status, r->Problem);
          keys[r->ID] = {r->Name, r->Processed};
        }
      });
      EXPECT_EQ(got, want);
      // The sort keys are compared with the photos table itself. A stale name or time could still
      // happen to give the right order, and the comparison of ids above would not notice.
      for (const auto& [id, key] : keys) {
        EXPECT_EQ(key.first, text("SELECT name FROM photos WHERE id = '" + id + "'"));
        EXPECT_EQ(key.second, count("SELECT processed FROM photos WHERE id = '" + id + "'"));
      }
    }
    EXPECT_EQ(store->Coverage(ctx, space), store->IndexCoverage(ctx, space));
  }
};

// Each photo without a category lands in the queue of the first rule that applies to it.
TEST_F(ReviewStoreTest, TriageQueuesFollowTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::string setup;  // "column = value" pairs applied to the photo, or a special word
    bool linked;
    bool present;
    const char* wantS;  // queue in space S
    const char* wantT;  // queue in space T
    const char* problem;
  };
  // Where rules overlap, the expected queue shows which one wins. The "analysis" photo carries
  // 'old problem' in its own row, but in S the failure recorded for that space supplies the text.
  // Failures and assigned_space count for their own space alone, so both "analysis" and
  // "unmatched" are merely pending in T.
  const Case cases[] = {
      {"unreadable", "status = 'unreadable', problem = 'cannot decode'", true, true, "failed", "failed",
       "cannot decode"},
      {"offline", "", true, false, "unavailable", "unavailable", ""},
      {"unlinked", "", false, false, "unavailable", "unavailable", ""},
      {"missing", "status = 'unavailable'", true, true, "unavailable", "unavailable", ""},
      {"analysis", "problem = 'old problem'", true, true, "failed", "pending", "vector failed"},
      {"manual", "manual = 1", true, true, "manual", "manual", ""},
      {"unmatched", "assigned_space = 'S'", true, true, "unmatched", "pending", ""},
      {"plain", "", true, true, "pending", "pending", ""},
  };
  std::map<std::string, const Case*> byID;
  for (const auto& c : cases) {
    std::string id = addPhoto(std::string(c.name) + ".jpg");
    if (!c.setup.empty()) exec("UPDATE photos SET " + c.setup + " WHERE id = '" + id + "'");
    if (c.linked) link(id, c.present);
    // The failure belongs to a photo and a space and is not a column of photos, so it cannot be
    // part of setup.
    if (std::string(c.name) == "analysis") store->SetAnalysisFailure(ctx, id, "S", "vector failed");
    byID[id] = &c;
  }
  // Linked and present like the plain photo, so the category is the one thing that can keep it out
  // of the queues.
  std::string categorized = addPhoto("categorized.jpg");
  link(categorized, true);
  set(categorized, "category_id", "'" + store->Categories(ctx)[0].ID + "'");

  auto inS = queues("S"), inT = queues("T");
  // Equal sizes rule out extra rows. Below, an id absent from the map would read as a pair of
  // empty strings and fail against the queue name.
  ASSERT_EQ(inS.size(), byID.size());
  for (const auto& [id, c] : byID) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(inS[id].first, c->wantS);
    EXPECT_EQ(inT[id].first, c->wantT);
    EXPECT_EQ(inS[id].second, c->problem);
  }
  EXPECT_EQ(inS.count(categorized), 0u);
}

TEST_F(ReviewStoreTest, TriageOrderAndFilterClauses) {
  std::string b = addPhoto("b.jpg"), a = addPhoto("A.jpg"), c = addPhoto("c.png");
  set(b, "processed", "30");
  set(a, "processed", "20");
  set(c, "processed", "10");
  // None of these photos is linked to a root; they are listed all the same, and the queue they
  // fall into plays no part here.
  auto ids = [&](const Filter& f) {
    std::vector<std::string> out;
    for (const auto& t : store->TriageCandidates(ctx, "", f)) out.push_back(t.ID);
    return out;
  };
  Filter byName;
  byName.Sort = "name";
  EXPECT_EQ(ids(byName), (std::vector<std::string>{a, b, c}));
  // Processed times are 30, 20 and 10 for b, a and c, so the default order runs from the latest to
  // the earliest.
  EXPECT_EQ(ids(Filter{}), (std::vector<std::string>{b, a, c}));
  Filter jpg;
  // The name filter matches part of a name and ignores case: ".JPG" finds b.jpg and A.jpg and
  // drops c.png.
  jpg.Name = ".JPG";
  jpg.Category = "anything";  // replaced: triage lists only photos without a category
  EXPECT_EQ(ids(jpg), (std::vector<std::string>{b, a}));
}

// The rows the triage pages read, and the coverage the model status reports, are kept in memory;
// whoever writes, they stay what the catalog's queries give.
TEST_F(ReviewStoreTest, KeptTriageRowsAndCoverageFollowEveryWrite) {
  std::vector<std::string> ids;
  // Names chosen to upset a sort in memory that differs from SQLite's NOCASE: case variants, an
  // underscore, whose byte lies between the upper and lower case letters, a non-ASCII letter,
  // which NOCASE does not fold, and b.jpg twice, so that a tie must be broken by another key.
  for (const char* name : {"b.jpg", "A.jpg", "a.jpg", "_x.jpg", "Zz.png", "z.png", "\xc3\x84.jpg", "b.jpg"}) {
    ids.push_back(addPhoto(name));
    link(ids.back(), true);
  }
  // Times repeat as 0, 1, 2, 0, 1, 2, 0, 1, so the default order has ties as well.
  for (size_t i = 0; i < ids.size(); ++i) set(ids[i], "processed", std::to_string(i % 3));
  store->PutEmbedding(ctx, ids[0], "S", std::string(8, '\0'));
  store->PutEmbedding(ctx, ids[1], "T", std::string(8, '\0'));
  expectKeptAsCatalog("S");

  // Every column that decides a queue, a problem or the order, and every table behind them.
  const std::string cat = category("kept rows");
  const std::vector<std::string> edits = {
      "UPDATE photos SET status = 'unreadable', problem = 'cannot decode' WHERE id = '" + ids[0] + "'",
      "UPDATE photos SET status = 'unavailable' WHERE id = '" + ids[1] + "'",
      "UPDATE photos SET manual = 1 WHERE id = '" + ids[2] + "'",
      "UPDATE photos SET assigned_space = 'S' WHERE id = '" + ids[3] + "'",
      "UPDATE photos SET name = 'aaa.jpg', processed = 9 WHERE id = '" + ids[4] + "'",
      "UPDATE photos SET category_id = '" + cat + "' WHERE id = '" + ids[5] + "'",
      "UPDATE root_photos SET present = 0 WHERE photo_id = '" + ids[6] + "'",
      "INSERT INTO analysis_failures(photo_id, space, problem) VALUES('" + ids[7] + "', 'S', 'vector failed')",
      "INSERT INTO embeddings(photo_id, space, data) VALUES('" + ids[2] + "', 'S', x'00')",
      "UPDATE embeddings SET space = 'S' WHERE photo_id = '" + ids[1] + "'",
  };
  // The edits add up: each check runs on the state left by all edits before it. They go in as
  // plain SQL, so the kept rows have to follow without a store method announcing the change.
  for (const auto& sql : edits) {
    SCOPED_TRACE(sql);
    exec(sql);
    expectKeptAsCatalog("S");
  }
  // Cascades: a category's removal frees its photos, a photo's removal takes its rows along.
  store->DeleteCategory(ctx, cat);
  expectKeptAsCatalog("S");
  // This photo has a recorded analysis failure and the next one has an embedding, so rows in other
  // tables go with them and the coverage can change too.
  exec("DELETE FROM photos WHERE id = '" + ids[7] + "'");
  exec("DELETE FROM photos WHERE id = '" + ids[0] + "'");
  expectKeptAsCatalog("S");
  // A rolled-back write, another space, a write on another connection to the same file.
  EXPECT_THROW(store->transaction(ctx,
                                  [&](SQLite::Database& db) {
                                    // Touches each photo's queue and sort key, so if any of it
                                    // stayed in the kept rows after the rollback, the check below
                                    // would differ.
                                    db.exec("UPDATE photos SET manual = 1, processed = 99");
                                    throw common::Error("rolled back");
                                  }),
               common::Error);
  expectKeptAsCatalog("S");
  expectKeptAsCatalog("T");
  // Read inside a transaction, the rows and counts say what it wrote, and nothing of it stays
  // once it is rolled back.
  EXPECT_THROW(store->transaction(ctx,
                                  [&](SQLite::Database& db) {
                                    db.exec("DELETE FROM root_photos");
                                    // Called on the store, not on db, while the delete is still
                                    // uncommitted; both the query and the kept rows have to see
                                    // it.
                                    expectKeptAsCatalog("T");
                                    // The embedding in T was moved to S by the last edit, so this
                                    // first number is not a count of embeddings. It drops to 0
                                    // with the root links gone and is above 0 again after the
                                    // rollback.
                                    EXPECT_EQ(store->Coverage(ctx, "T").first, 0);
                                    throw common::Error("rolled back");
                                  }),
               common::Error);
  expectKeptAsCatalog("T");
  EXPECT_GT(store->Coverage(ctx, "T").first, 0);
  {
    // A connection of its own, whose writes the store's connection does not carry out; the kept
    // rows must still notice them at the next read.
    SQLite::Database other(store->path(), SQLite::OPEN_READWRITE);
    // SQLite keeps this setting per connection, so the one the store uses does not apply here.
    other.exec("PRAGMA foreign_keys = 1");
    other.exec("UPDATE photos SET name = 'renamed.jpg', processed = 50 WHERE id = '" + ids[3] + "'");
    other.exec("DELETE FROM root_photos WHERE photo_id = '" + ids[2] + "'");
  }
  expectKeptAsCatalog("T");

  // Many rows at once are read again in one pass, with the same result.
  store->transaction(ctx, [&](SQLite::Database& db) {
    // Both statements are prepared once and rebound for each of the 5000 photos, all in one
    // transaction, so the store meets the whole batch as a single change.
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', ?)");
    // No column list, so the values must stay in the table's order: root_id, photo_id, relative,
    // seen, present. Root 'r' exists from the link calls above.
    SQLite::Statement linked(db, "INSERT INTO root_photos VALUES('r', ?, 'x', 's', 1)");
    for (int i = 0; i < 5000; ++i) {
      std::string id = common::newID();
      // The id inside the path keeps paths distinct. Names take 7 values and times 11, so the pair
      // repeats every 77 photos (i = 0 and i = 77 agree in both) and about 65 photos share each
      // pair, which leaves their order to a further key.
      rebind(photo, id, "/m/" + id, "/m/" + id, "n" + std::to_string(i % 7) + ".jpg", int64_t{i % 11}).exec();
      rebind(linked, id).exec();
    }
  });
  expectKeptAsCatalog("T");
  store->ClearLibrary(ctx);
  expectKeptAsCatalog("T");
}

// Counters are compared as greater or equal, not by exact steps, so a change may raise its counter
// by more than one. The last step also adds a photo, which therefore must leave Rules alone.
TEST_F(ReviewStoreTest, ReviewVersionCountsRuleAndEmbeddingChangesApart) {
  ReviewVersion v0 = store->GetReviewVersion(ctx);
  std::string id = category("beach");
  ReviewVersion v1 = store->GetReviewVersion(ctx);
  EXPECT_GT(v1.Rules, v0.Rules);
  EXPECT_EQ(v1.Embeddings, v0.Embeddings);
  store->AddExample(ctx, id, "x.jpg", "bytes");
  ReviewVersion v2 = store->GetReviewVersion(ctx);
  EXPECT_GT(v2.Rules, v1.Rules);
  store->PutEmbedding(ctx, addPhoto(), "S", std::string(8, '\0'));
  ReviewVersion v3 = store->GetReviewVersion(ctx);
  EXPECT_EQ(v3.Rules, v2.Rules);
  EXPECT_GT(v3.Embeddings, v2.Embeddings);
}

// Builds three categories with two, one and no photos. Their CLIP and SigLIP cutoffs rank them
// differently, so the threshold sort shows which of the two it used.
TEST_F(ReviewStoreTest, GalleryCardsCoversFiltersAndSorts) {
  clearCategories();
  std::string beach = category("beach", "sand and sea", 1.2, 1.5);
  std::string city = category("city", "streets at night", 1.3, 1.1);
  std::string empty = category("empty", "nothing yet", 1.25, 1.4);
  // beach: the newest photo has no thumbnail, so the older one with a thumbnail is the cover.
  std::string newest = addPhoto(), older = addPhoto(), street = addPhoto();
  set(newest, "processed", "300");
  set(older, "processed", "200");
  set(street, "processed", "100");
  set(newest, "category_id", "'" + beach + "'");
  set(older, "category_id", "'" + beach + "'");
  set(street, "category_id", "'" + city + "'");
  exec("INSERT INTO thumbs(photo_id, data) VALUES('" + older + "', x'00')");
  // The tag goes on the beach photo without a thumbnail, so that filtering by it leaves the
  // category with a match but no possible cover.
  exec("INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES('" + newest +
       "', 'classification', 'sea', 0.5, '', 'null')");

  CategoryGallery all = store->GetCategoryGallery(ctx, "", "", "", {}, false);
  ASSERT_EQ(all.Cards.size(), 3u);
  EXPECT_EQ(all.Cards[0].ID, beach);
  EXPECT_EQ(all.Cards[0].Count, 2);
  EXPECT_EQ(all.Cards[0].Matches, 2);
  EXPECT_EQ(all.Cards[0].Cover, older);
  // The time belongs to the photo chosen as cover, not to the newest one, which was processed at
  // 300.
  EXPECT_EQ(all.Cards[0].CoverAt, 200);
  // With no model named, the cutoff shown is the CLIP one (1.2), not the SigLIP one (1.5).
  EXPECT_EQ(all.Cards[0].Cutoff, 1.2);
  EXPECT_EQ(all.Cards[1].Cover, "");  // its only photo has no thumbnail
  // Without a thumbnail to show, the time still comes from the category's photo; it is 0 only for
  // the category that has no photos.
  EXPECT_EQ(all.Cards[1].CoverAt, 100);
  EXPECT_EQ(all.Cards[2].ID, empty);
  EXPECT_EQ(all.Cards[2].CoverAt, 0);
  EXPECT_EQ(all.TotalCategories, 3);
  EXPECT_EQ(all.TotalPhotos, 3);
  EXPECT_EQ(all.MatchingPhotos, 3);

  // With a tag filter only matching photos count, the cover is among them, and categories
  // without any are left out; the totals stay unfiltered.
  CategoryGallery sea = store->GetCategoryGallery(ctx, "", "", "", {"sea"}, false);
  ASSERT_EQ(sea.Cards.size(), 1u);
  EXPECT_EQ(sea.Cards[0].Matches, 1);
  EXPECT_EQ(sea.Cards[0].Count, 2);
  EXPECT_EQ(sea.Cards[0].Cover, "");
  // The time of the one matching photo, although it cannot be the cover. The older photo has a
  // thumbnail but lacks the tag.
  EXPECT_EQ(sea.Cards[0].CoverAt, 300);
  EXPECT_EQ(sea.MatchingPhotos, 1);
  EXPECT_EQ(sea.TotalPhotos, 3);

  auto order = [&](const std::string& query, const std::string& sort, const std::string& model) {
    std::vector<std::string> out;
    for (const auto& c : store->GetCategoryGallery(ctx, query, sort, model, {}, false).Cards) out.push_back(c.ID);
    return out;
  };
  // Search text is trimmed and matched without regard to case. The next check finds "streets at
  // night", so the category's query is searched as well as its name.
  EXPECT_EQ(order(" BEACH ", "", ""), std::vector<std::string>{beach});
  EXPECT_EQ(order("NIGHT", "", ""), std::vector<std::string>{city});
  EXPECT_EQ(order("", "count", ""), (std::vector<std::string>{beach, city, empty}));
  // Lowest cutoff first: CLIP gives 1.2, 1.25, 1.3 and SigLIP 1.1, 1.4, 1.5, which puts beach
  // first in one and last in the other.
  EXPECT_EQ(order("", "threshold", "clip"), (std::vector<std::string>{beach, empty, city}));
  EXPECT_EQ(order("", "threshold", "siglip2"), (std::vector<std::string>{city, empty, beach}));

  nlohmann::ordered_json j = all;
  // Comparing dumps of ordered_json fixes the order of the keys too, not just their values.
  EXPECT_EQ(j["cards"][0].dump(), nlohmann::ordered_json({{"id", beach},
                                                          {"name", "beach"},
                                                          {"query", "sand and sea"},
                                                          {"count", 2},
                                                          {"matches", 2},
                                                          {"cutoff", 1.2},
                                                          {"cover", older},
                                                          {"coverAt", 200}})
                                      .dump());
  clearCategories();
  // A gallery without cards has to serialize as an empty array, not as null.
  EXPECT_EQ(nlohmann::ordered_json(store->GetCategoryGallery(ctx, "", "", "", {}, false))["cards"],
            nlohmann::ordered_json::array());
}

TEST_F(ReviewStoreTest, TagsMostConfidentFirstWithBoxesAndTexts) {
  std::string id = addPhoto();
  exec(
      "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES"
      "('" +
      id +
      "', 'face', 'face', 0.7, '', '[0.1,0.2,0.3,0.4]'),"
      "('" +
      id +
      "', 'text', 'text detected', 0.9, 'TOTAL 12', 'null'),"
      "('" +
      id + "', 'face', 'has face', 0.7, '', 'null')");
  nlohmann::ordered_json tags = store->Tags(ctx, id);
  // Parsing and dumping the literal removes its line breaks but keeps the key order. An empty text
  // and a 'null' box are left out of the object instead of being written as empty values.
  EXPECT_EQ(tags.dump(), nlohmann::ordered_json::parse(R"([
    {"name":"text detected","source":"text","confidence":0.9,"text":"TOTAL 12"},
    {"name":"face","source":"face","confidence":0.7,"box":[0.1,0.2,0.3,0.4]},
    {"name":"has face","source":"face","confidence":0.7}])")
                             .dump());
  // Cuts the box off in the middle of its JSON. One unreadable box fails the whole call; the tag
  // is not returned without it.
  exec("UPDATE tags SET box = '[0.1,' WHERE name = 'face'");
  EXPECT_FALSE(errorOf([&] { store->Tags(ctx, id); }).empty());
}

}  // namespace
}  // namespace ondalux::catalog
