/*
 * Checks how the store keeps one embedding vector per photo, each labelled with the space it was
 * computed in, and what happens when the active space changes. The fixture opens a store in a
 * temporary directory and inserts photo rows by SQL, which lets a test set status, assignment and
 * presence freely. Vectors then go in through the store and are read back singly, filtered or in
 * batches. The switch tests compare photo rows before and after, and others cover index coverage,
 * analysis failures, deletion and cancelled calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/store_db.h"
#include "common/error.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using common::Context;
using ondalux::testing::TempDir;

// Tests treat these as two different models' spaces: kOld is the one being left and kNew the one
// being switched to.
const std::string kOld(64, 'a');  // space ids
const std::string kNew(64, 'b');

// The number is padded with zeros to 12 digits, so text order equals numeric order for the small
// positive numbers used here. The digits begin at offset 24, which lets a test recover the number
// from an id: photoID(3) ends in 000000000003 and reads back as 3.
std::string photoID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Gives each test its own database with one source, 'r', and two categories. addPhoto links its
// photos to that source, and the tests assign them to cat-a or cat-b, so these rows have to be in
// place first.
class EmbeddingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    store = Store::Open(Context(), tmp.path());
    exec("INSERT INTO roots(id, path, path_key, individual) VALUES('r', '/p', '/p', 0)");
    exec(
        "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES"
        " ('cat-a', 'A', 'a', '', 0, 1, 1), ('cat-b', 'B', 'b', '', 1, 1, 1)");
  }
  // TearDown runs before the fixture's members are destroyed, so the store is closed while its
  // directory still exists.
  void TearDown() override { store->Close(); }

  // The text may hold several statements separated by semicolons; some tests create or drop two
  // triggers in one call.
  void exec(const std::string& sql) {
    store->withDB([&](SQLite::Database& db) { db.exec(sql); });
  }
  int64_t count(const std::string& sql) {
    return store->withDB([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
  }
  std::string text(const std::string& sql) {
    return store->withDB([&](SQLite::Database& db) { return db.execAndGet(sql).getString(); });
  }

  // A photo row; PRESENT adds its link to the source.
  void addPhoto(int n, const std::string& name, const std::string& status = "ready", bool present = true,
                const std::string& category = "", bool manual = false, const std::string& assignedSpace = "") {
    std::string id = photoID(n);
    store->withDB([&](SQLite::Database& db) {
      // An empty category becomes NULL through nullif. The processed value falls as n rises: photo
      // 1 gets 999 and photo 5 gets 995.
      SQLite::Statement st(db,
                           "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem,"
                           " metadata, processed, category_id, manual, distance, assigned_space)"
                           " VALUES(?, ?, ?, ?, 1, 1, ?, ?, '', '{}', ?, nullif(?, ''), ?, ?, ?)");
      st.bind(1, id);
      st.bind(2, "/p/" + name);
      st.bind(3, "/p/" + name);
      st.bind(4, name);
      st.bind(5, "digest-" + name);
      st.bind(6, status);
      st.bind(7, 1000 - n);
      st.bind(8, category);
      st.bind(9, manual ? 1 : 0);
      // Binding without a value stores NULL. A photo with a category gets distance 0.5 even when
      // it is manual, so a test that needs a manual row without a distance has to clear it
      // afterwards.
      if (category.empty()) {
        st.bind(10);
      } else {
        st.bind(10, 0.5);
      }
      st.bind(11, assignedSpace);
      st.exec();
      // The link row is written in either case; present only sets its flag. A missing photo is
      // thus one whose link is marked 0, not one without a link.
      SQLite::Statement link(
          db, "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES('r', ?, ?, '', ?)");
      link.bind(1, id);
      link.bind(2, name);
      link.bind(3, present ? 1 : 0);
      link.exec();
    });
  }

  std::vector<std::string> ids(const std::vector<Embedding>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.ID);
    return out;
  }

  TempDir tmp;
  std::shared_ptr<Store> store;
  Context ctx;
};

TEST_F(EmbeddingsTest, OneVectorPerPhotoWhateverTheSpace) {
  addPhoto(1, "a.jpg");
  const std::string first = EncodeVector(std::vector<float>{1, 2});
  const std::string second = EncodeVector(std::vector<float>{3, 4, 5});
  EXPECT_THROW(store->Embedding(ctx, photoID(1), kOld), common::NoRows);

  // The counter in review_version must move with each stored vector, including one that replaces
  // another, hence version + 2 after two writes.
  int64_t version = count("SELECT embeddings FROM review_version WHERE id = 1");
  store->PutEmbedding(ctx, photoID(1), kOld, first);
  EXPECT_EQ(store->Embedding(ctx, photoID(1), kOld), first);
  // A write for another space replaces the stored vector instead of adding a second one, even
  // though the lengths differ. After it, the old space has no vector for this photo and reading it
  // throws NoRows.
  store->PutEmbedding(ctx, photoID(1), kNew, second);
  EXPECT_EQ(store->Embedding(ctx, photoID(1), kNew), second);
  EXPECT_THROW(store->Embedding(ctx, photoID(1), kOld), common::NoRows);
  EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 1);
  EXPECT_EQ(count("SELECT embeddings FROM review_version WHERE id = 1"), version + 2);
}

TEST_F(EmbeddingsTest, PutRejectsBlobsNoReaderAccepts) {
  addPhoto(1, "a.jpg");
  // A vector is a run of 4-byte floats, so neither an empty blob nor one of 5 bytes can be
  // decoded. Both must be refused on writing, before a reader meets them.
  for (const std::string& blob : {std::string(), std::string("abcde")}) {
    try {
      store->PutEmbedding(ctx, photoID(1), kOld, blob);
      // ADD_FAILURE records the failure without throwing, so the catch below cannot swallow it.
      ADD_FAILURE() << "accepted " << blob.size() << " bytes";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid embedding size");
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 0);
  // A photo that does not exist is refused by the catalog itself.
  EXPECT_THROW(store->PutEmbedding(ctx, photoID(99), kOld, EncodeVector(std::vector<float>{1})), common::Error);
}

TEST_F(EmbeddingsTest, EmbeddingsFollowTheFilterInIDOrder) {
  // Inserted out of id order, with the newest-first order the opposite of id order.
  addPhoto(3, "c.jpg", "ready", true, "cat-a");
  addPhoto(1, "a.jpg", "ready", true, "cat-a");
  addPhoto(2, "b.jpg");
  addPhoto(4, "d.jpg", "ready", true, "cat-a");
  addPhoto(5, "e.jpg", "ready", true, "cat-a");
  for (int n : {1, 2, 3, 5}) store->PutEmbedding(ctx, photoID(n), kNew, EncodeVector(std::vector<float>{float(n)}));
  // Photo 4 matches the category filter used below but has its vector in the other space, so it
  // must be absent from each result for kNew.
  store->PutEmbedding(ctx, photoID(4), kOld, EncodeVector(std::vector<float>{4}));

  Filter all;
  std::vector<Embedding> es = store->Embeddings(ctx, kNew, all);
  EXPECT_EQ(ids(es), (std::vector<std::string>{photoID(1), photoID(2), photoID(3), photoID(5)}));
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].Name, "a.jpg");
  EXPECT_EQ(es[0].Category, "cat-a");
  EXPECT_EQ(es[0].Digest, "digest-a.jpg");
  EXPECT_EQ(DecodeVector(es[0].Data, 1), std::vector<float>{1});
  EXPECT_EQ(es[1].Category, "");

  // Sort, Offset and Limit of the filter must have no effect here; just its conditions count.
  // Photos 1, 3 and 5 are in cat-a with a vector in kNew. If paging were applied, an offset of 1
  // and a limit of 1 would return a single photo.
  Filter category;
  category.Category = "cat-a";
  category.Sort = "name";
  category.Offset = 1;
  category.Limit = 1;
  EXPECT_EQ(ids(store->Embeddings(ctx, kNew, category)),
            (std::vector<std::string>{photoID(1), photoID(3), photoID(5)}));
  Filter none;
  none.Name = "zzz";
  EXPECT_TRUE(store->Embeddings(ctx, kNew, none).empty());
}

TEST_F(EmbeddingsTest, EmbeddingsStopAfterTheLimitInIDOrder) {
  addPhoto(3, "three.jpg");
  addPhoto(1, "one.jpg");
  addPhoto(2, "two.jpg");
  addPhoto(4, "other.jpg");
  // The content does not matter in this test, but the length does: 8 bytes pass the size check as
  // two floats.
  for (int n : {1, 2, 3}) store->PutEmbedding(ctx, photoID(n), kNew, std::string(8, '\1'));
  store->PutEmbedding(ctx, photoID(4), kOld, std::string(8, '\1'));
  const std::vector<std::string> all = {photoID(1), photoID(2), photoID(3)};
  // The limit is a separate argument, and 0 means no rows, not no limit. Photo 3 was inserted
  // first, yet a limit of 2 must give photos 1 and 2. A limit of 10 gives the three that exist,
  // which is why want is clamped to 3.
  for (int64_t limit : {0, 2, 3, 10}) {
    auto got = store->Embeddings(ctx, kNew, Filter{}, limit);
    for (const auto& e : got) EXPECT_EQ(e.Digest, "digest-" + e.Name);
    std::vector<std::string> want(all.begin(), all.begin() + std::min<int64_t>(limit, 3));
    EXPECT_EQ(ids(got), want) << limit;
  }
  Filter named;
  // The name filter matches part of the name and ignores case, so "TWO" finds two.jpg.
  named.Name = "TWO";
  auto got = store->Embeddings(ctx, kNew, named, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, photoID(2));
}

TEST_F(EmbeddingsTest, BatchesPageThroughOneSpace) {
  for (int n = 1; n <= 5; ++n) {
    addPhoto(n, "p" + std::to_string(n) + ".jpg");
    // Photo 3 goes into the other space and leaves a gap that paging has to step over.
    store->PutEmbedding(ctx, photoID(n), n == 3 ? kOld : kNew, EncodeVector(std::vector<float>{float(n)}));
  }
  std::vector<std::string> seen;
  std::string after;
  int batches = 0;
  for (;;) {
    // Each call returns up to two vectors with ids after the cursor. The first gives photos 1 and
    // 2, the second 4 and 5, and the third is empty and ends the loop, so two batches are counted.
    std::vector<Embedding> batch = store->EmbeddingBatch(ctx, kNew, after, 2);
    if (batch.empty()) break;
    ++batches;
    EXPECT_LE(batch.size(), 2u);
    for (const auto& e : batch) {
      seen.push_back(e.ID);
      // Batches leave the name empty, unlike the results of Embeddings.
      EXPECT_TRUE(e.Name.empty());
      EXPECT_EQ(DecodeVector(e.Data, 1)[0], float(std::stoi(e.ID.substr(24))));
    }
    // Continuing from the last id works because a batch is in id order. Without this step the loop
    // would fetch the first page for ever.
    after = batch.back().ID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{photoID(1), photoID(2), photoID(4), photoID(5)}));
  EXPECT_EQ(batches, 2);
  EXPECT_TRUE(store->EmbeddingBatch(ctx, kNew, "", 0).empty());
  EXPECT_TRUE(store->EmbeddingBatch(ctx, kNew, "", -1).empty());
}

TEST_F(EmbeddingsTest, SwitchSpaceWithdrawsOtherModelsAssignments) {
  addPhoto(1, "auto-old.jpg", "ready", true, "cat-a", false, kOld);
  addPhoto(2, "manual-old.jpg", "ready", true, "cat-b", true, kOld);
  addPhoto(3, "auto-new.jpg", "ready", true, "cat-a", false, kNew);
  addPhoto(4, "manual-unlabelled.jpg", "ready", true, "cat-b", true, "");
  store->PutEmbedding(ctx, photoID(1), kOld, EncodeVector(std::vector<float>{1}));
  // Joins the three columns into one string, such as "cat-a|0.5|" followed by the space. Without
  // coalesce a single NULL would turn the whole result into NULL.
  const std::string row =
      "SELECT coalesce(category_id, '-') || '|' || coalesce(distance, '-') || '|' || assigned_space"
      " FROM photos WHERE id = '";

  // Photo 1 was assigned automatically in another space and loses category, distance and label.
  // Photo 2 is manual, so it keeps its category and loses the other two. Photo 3 already belongs
  // to the new space and stays as it was.
  store->SwitchSpace(ctx, "pack-new", kNew);
  EXPECT_EQ(text(row + photoID(1) + "'"), "-|-|");
  EXPECT_EQ(text(row + photoID(2) + "'"), "cat-b|-|");
  EXPECT_EQ(text(row + photoID(3) + "'"), "cat-a|0.5|" + kNew);
  EXPECT_EQ(text(row + photoID(4) + "'"), "cat-b|-|");
  EXPECT_EQ(store->Get(ctx, "model"), "pack-new");
  // Stored vectors stay; they only no longer count in the new space.
  EXPECT_EQ(store->Embedding(ctx, photoID(1), kOld), EncodeVector(std::vector<float>{1}));

  // Switching again to the same space keeps every assignment and rewrites the setting.
  store->SwitchSpace(ctx, "pack-new-2", kNew);
  EXPECT_EQ(text(row + photoID(3) + "'"), "cat-a|0.5|" + kNew);
  EXPECT_EQ(store->Get(ctx, "model"), "pack-new-2");
}

// A switch at start-up meets a library whose rows already hold what it would write: none of them
// is written again.
TEST_F(EmbeddingsTest, SwitchSpaceRewritesOnlyTheRowsItChanges) {
  addPhoto(1, "auto-old.jpg", "ready", true, "cat-a", false, kOld);
  addPhoto(2, "manual-old.jpg", "ready", true, "cat-b", true, kOld);
  addPhoto(3, "auto-new.jpg", "ready", true, "cat-a", false, kNew);
  addPhoto(4, "manual-with-distance.jpg", "ready", true, "cat-b", true, "");
  addPhoto(5, "plain.jpg");
  addPhoto(6, "manual-bare.jpg", "ready", true, "cat-b", true, "");
  addPhoto(7, "auto-unlabelled.jpg", "ready", true, "cat-a", false, "");
  // addPhoto gave this row a distance of 0.5, so it is cleared by hand to make a manual row with
  // nothing left to remove. This must happen before the trigger exists, or the update would be
  // logged too.
  exec("UPDATE photos SET distance = NULL WHERE id = '" + photoID(6) + "'");
  // The trigger fires for each updated row, even if the new values equal the old ones, so needless
  // writes show up. Temporary tables and triggers belong to one connection, so the log covers
  // writes made through the connection that withDB hands out.
  exec(
      "CREATE TEMP TABLE rewritten(id TEXT);"
      "CREATE TEMP TRIGGER count_rewrites AFTER UPDATE ON main.photos BEGIN INSERT INTO rewritten VALUES(NEW.id); "
      "END;");
  const std::string row =
      "SELECT coalesce(category_id, '-') || '|' || coalesce(distance, '-') || '|' || assigned_space"
      " FROM photos WHERE id = '";

  store->SwitchSpace(ctx, "pack-new", kNew);
  // Photo 1 has another space, 2 is manual with a label, 4 is manual with a distance, and 7 is
  // automatic without a label. Photos 3, 5 and 6 already hold their final values. A row written
  // twice would be listed twice and fail the comparison.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM rewritten ORDER BY id)"),
            photoID(1) + " " + photoID(2) + " " + photoID(4) + " " + photoID(7));
  const std::map<int, std::string> want = {{1, "-|-|"},     {2, "cat-b|-|"}, {3, "cat-a|0.5|" + kNew},
                                           {4, "cat-b|-|"}, {5, "-|-|"},     {6, "cat-b|-|"},
                                           {7, "-|-|"}};
  for (const auto& [n, values] : want) EXPECT_EQ(text(row + photoID(n) + "'"), values) << n;
  EXPECT_EQ(store->Get(ctx, "model"), "pack-new");

  // Again at the next start: only the setting is written.
  exec("DELETE FROM rewritten");
  // Another pack name with the same space shows that the setting is still saved when no photo row
  // needs a change.
  store->SwitchSpace(ctx, "pack-new-2", kNew);
  EXPECT_EQ(count("SELECT count(*) FROM rewritten"), 0);
  EXPECT_EQ(store->Get(ctx, "model"), "pack-new-2");
  for (const auto& [n, values] : want) EXPECT_EQ(text(row + photoID(n) + "'"), values) << n;
}

TEST_F(EmbeddingsTest, FailedSwitchLeavesTheCatalogAsItWas) {
  addPhoto(1, "auto-old.jpg", "ready", true, "cat-a", false, kOld);
  store->Set(ctx, "model", "pack-old");
  // Both triggers are needed because the setting already exists: storing it again may go through
  // an insert or an update, and either must fail.
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
  try {
    store->SwitchSpace(ctx, "pack-new", kNew);
    ADD_FAILURE() << "switched";
  } catch (const common::Error& e) {
    EXPECT_NE(std::string(e.what()).find("settings are read-only"), std::string::npos) << e.what();
  }
  // The photo still has its old assignment, so withdrawing assignments and saving the setting have
  // to succeed or fail together. Otherwise the catalog would lose assignments while still naming
  // the old model.
  EXPECT_EQ(text("SELECT category_id || '|' || assigned_space FROM photos"), "cat-a|" + kOld);
  EXPECT_EQ(store->Get(ctx, "model"), "pack-old");

  std::stop_source stop;
  stop.request_stop();
  // With the triggers gone, the write itself could succeed, which leaves the stopped token as the
  // cause of the exception.
  exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;");
  EXPECT_THROW(store->SwitchSpace(Context(stop.get_token()), "pack-new", kNew), common::Cancelled);
  EXPECT_EQ(store->Get(ctx, "model"), "pack-old");
}

TEST_F(EmbeddingsTest, IndexCoverageCountsReadyPresentPhotos) {
  addPhoto(1, "indexed.jpg");
  addPhoto(2, "not-indexed.jpg");
  addPhoto(3, "other-space.jpg");
  addPhoto(4, "missing.jpg", "ready", false);
  addPhoto(5, "unreadable.jpg", "unreadable");
  // Photos 4 and 5 get vectors in kNew although one is missing and the other unreadable. They must
  // raise neither number.
  for (int n : {1, 4, 5}) store->PutEmbedding(ctx, photoID(n), kNew, EncodeVector(std::vector<float>{1}));
  store->PutEmbedding(ctx, photoID(3), kOld, EncodeVector(std::vector<float>{1}));
  // The pair is the number of ready, present photos and how many of them have a vector in the
  // given space. Photos 1, 2 and 3 qualify, and for kNew only photo 1 is indexed, giving {3, 1}.
  // The first number does not depend on the space, as the unknown one below still yields 3.
  EXPECT_EQ(store->IndexCoverage(ctx, kNew), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(store->IndexCoverage(ctx, kOld), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(store->IndexCoverage(ctx, std::string(64, 'c')), (std::pair<int64_t, int64_t>{3, 0}));
  // A photo in two sources, present in only one, is still counted once.
  exec("INSERT INTO roots(id, path, path_key, individual) VALUES('r2', '/q', '/q', 0)");
  exec("INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES('r2', '" + photoID(1) +
       "', 'x', '', 0)");
  EXPECT_EQ(store->IndexCoverage(ctx, kNew), (std::pair<int64_t, int64_t>{3, 1}));
}

TEST_F(EmbeddingsTest, AnalysisFailures) {
  addPhoto(1, "a.jpg");
  addPhoto(2, "b.jpg");
  const std::string row = "SELECT space || '|' || problem FROM analysis_failures WHERE photo_id = '";
  store->SetAnalysisFailure(ctx, photoID(1), kOld, "cannot decode");
  store->SetAnalysisFailure(ctx, photoID(2), kOld, "too small");
  EXPECT_EQ(text(row + photoID(1) + "'"), kOld + "|cannot decode");
  // A photo has one failure record, so a failure in another space overwrites both the space and
  // the text.
  store->SetAnalysisFailure(ctx, photoID(1), kNew, "timed out");
  EXPECT_EQ(text(row + photoID(1) + "'"), kNew + "|timed out");
  // Clearing for another space than the recorded one deletes nothing.
  store->SetAnalysisFailure(ctx, photoID(1), kOld, "");
  EXPECT_EQ(count("SELECT count(*) FROM analysis_failures"), 2);
  // Now the space matches the recorded one and the row goes, while photo 2 keeps its own record.
  store->SetAnalysisFailure(ctx, photoID(1), kNew, "");
  EXPECT_EQ(count("SELECT count(*) FROM analysis_failures WHERE photo_id = '" + photoID(1) + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM analysis_failures WHERE photo_id = '" + photoID(2) + "'"), 1);
}

TEST_F(EmbeddingsTest, DeletingAPhotoRemovesItsRows) {
  addPhoto(1, "a.jpg");
  addPhoto(2, "b.jpg");
  for (int n : {1, 2}) {
    store->PutEmbedding(ctx, photoID(n), kNew, EncodeVector(std::vector<float>{1}));
    store->SetAnalysisFailure(ctx, photoID(n), kNew, "problem");
  }
  // Deleting the photo row directly, without the store's help, must still remove its vector and
  // failure record, so the cleanup has to come from the database. The rows of photo 2 show that
  // nothing else is taken along.
  exec("DELETE FROM photos WHERE id = '" + photoID(1) + "'");
  EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM analysis_failures"), 1);
  EXPECT_THROW(store->Embedding(ctx, photoID(1), kNew), common::NoRows);
  EXPECT_NO_THROW(store->Embedding(ctx, photoID(2), kNew));
}

TEST_F(EmbeddingsTest, CancelledReadsReturnNothing) {
  addPhoto(1, "a.jpg");
  store->PutEmbedding(ctx, photoID(1), kNew, EncodeVector(std::vector<float>{1}));
  // The stop is requested before the calls begin. The photo and its vector exist, so without the
  // stop these reads would succeed, and a cancelled read must throw instead of returning an empty
  // result that looks like a real answer.
  std::stop_source stop;
  stop.request_stop();
  Context cancelled(stop.get_token());
  EXPECT_THROW(store->Embeddings(cancelled, kNew, Filter()), common::Cancelled);
  EXPECT_THROW(store->EmbeddingBatch(cancelled, kNew, "", 10), common::Cancelled);
  EXPECT_THROW(store->Embedding(cancelled, photoID(1), kNew), common::Cancelled);
}

}  // namespace
}  // namespace ondalux::catalog
