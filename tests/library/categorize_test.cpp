/*
 * Checks what a categorization run would cover before it starts: the short names shown for paths,
 * and the plan PreviewRun builds from folders, single files and albums. The fixture keeps the
 * catalog in one temporary directory and the pictures in another, so the catalog's own files are
 * not among the sources. Tests plant rows with plain SQL through withCatalogFile and then call
 * PreviewRun on the store that is already open. They compare the plan's items, its remaining roots
 * and its warnings.
 */
#include "library/categorize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/util.h"
#include "library/fixtures.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

TEST(PreviewNames, RepeatedBaseNamesShowTheirFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> paths, want;
  } cases[] = {
      {"unique names stand alone", {"/x/a/IMG_1.jpg", "/x/b/IMG_2.jpg"}, {"IMG_1.jpg", "IMG_2.jpg"}},
      {"a repeated name gets its parent",
       {"/x/a/IMG_1.jpg", "/x/b/IMG_1.jpg", "/x/c.jpg"},
       {"a/IMG_1.jpg", "b/IMG_1.jpg", "c.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(previewNames(c.paths), c.want);
  }
}

class PreviewTest : public ::testing::Test {
protected:
  void SetUp() override {
    store = catalog::Store::Open(ctx, data.path());
    // Links in the temporary path are resolved first, so the expected paths can be compared as
    // plain strings.
    root = std::filesystem::canonical(files.path()).string();
  }
  void TearDown() override { store->Close(); }

  // Individual keeps its default here; a caller that means a single file sets it afterwards.
  catalog::RunRoot folder(const std::string& path, bool picked) {
    catalog::RunRoot r;
    r.ID = common::newID();
    r.Path = path;
    r.Picked = picked;
    return r;
  }

  common::Context ctx;
  testing::TempDir data, files;
  std::string root;
  std::shared_ptr<catalog::Store> store;
};

// Export folders inside a chosen folder are left out; a folder that cannot be listed warns and
// adds nothing; a registered single file that is gone still counts, as unavailable.
TEST_F(PreviewTest, ExportFoldersAreLeftOutAndUnlistableSourcesWarn) {
  // The second picture lies two levels down, so registering "out" has to exclude a whole subtree
  // and not just the files directly in it.
  std::filesystem::create_directories(root + "/out/Reds");
  testing::writeJpeg(root + "/a.jpg");
  testing::writeJpeg(root + "/out/Reds/a.jpg");
  testing::withCatalogFile(*store, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "INSERT INTO exports(path) VALUES(?)");
    st.bind(1, root + "/out");
    st.exec();
  });
  catalog::RunRoot gone = folder(root + "/gone.jpg", false);
  gone.Individual = true;
  catalog::RunSpec spec;
  spec.ID = common::newID();
  spec.Roots = {folder(root, true), folder(root + "/missing", true), gone};
  RunPlan plan = PreviewRun(ctx, *store, *store, {}, spec);
  // The chosen folder gives a.jpg only, "missing" gives nothing, and gone.jpg still counts: 1 + 0
  // + 1 = 2.
  ASSERT_EQ(plan.Items.size(), 2u);
  EXPECT_EQ(plan.Items[0].Path, root + "/a.jpg");
  EXPECT_EQ(plan.Items[0].Seq, 1);
  EXPECT_EQ(plan.Items[1].Path, root + "/gone.jpg");
  EXPECT_EQ(plan.Preview.Total, 2);
  EXPECT_EQ(plan.Preview.Unavailable, 1);
  ASSERT_EQ(plan.Spec.Roots.size(), 2u) << "the unlistable picked folder is dropped";
  // With "missing" dropped, the single file moves up from index 2 to index 1.
  EXPECT_EQ(plan.Spec.Roots[1].Path, root + "/gone.jpg");
  ASSERT_EQ(plan.Preview.Warnings.size(), 2u);
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the reason
  // after it open.
  EXPECT_EQ(plan.Preview.Warnings[0].rfind("missing: ", 0), 0u) << plan.Preview.Warnings[0];
  EXPECT_EQ(plan.Preview.Warnings[1].rfind("gone.jpg: ", 0), 0u) << plan.Preview.Warnings[1];
  EXPECT_EQ(plan.Spec.Warnings, plan.Preview.Warnings);
}

// The limit counts distinct files, here an album's members: 250,000 fit, one more does not.
TEST_F(PreviewTest, ARunHoldsAtMost250000Photos) {
  const std::string album = common::newID();
  testing::withCatalogFile(*store, [&](SQLite::Database& db) {
    // A negative cache size is in KiB: 262144 KiB is 256 MiB.
    db.exec("PRAGMA cache_size = -262144");
    // One transaction for about half a million inserts; otherwise each would be committed on its
    // own.
    db.exec("BEGIN");
    SQLite::Statement a(db, "INSERT INTO albums(id, name, name_key) VALUES(?, 'Big', 'big')");
    a.bind(1, album);
    a.exec();
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?1, ?2, ?2, 'x.jpg', 1, 1, '', 'ready', '', '{}', 1)");
    SQLite::Statement member(db, "INSERT INTO album_photos(album_id, photo_id) VALUES(?, ?)");
    // Ids in ascending order keep the inserts at the end of the indexes.
    char id[40];
    // Counts 0 to 250000, which is 250,001 photos: exactly one over the limit.
    for (int i = 0; i < 250001; ++i) {
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      // A statement that has run must be reset before it takes new values.
      photo.reset();
      photo.bind(1, id);
      photo.bind(2, "/none/" + std::to_string(i) + ".jpg");
      photo.exec();
      member.reset();
      member.bind(1, album);
      member.bind(2, id);
      member.exec();
    }
    db.exec("COMMIT");
  });
  catalog::RunSpec spec;
  spec.ID = common::newID();
  EXPECT_EQ(testing::errorOf([&] { PreviewRun(ctx, *store, *store, {album}, spec); }), kTooManyRunPhotos);
  // Removing one photo brings the album to exactly 250,000, so the same request now passes.
  testing::withCatalogFile(*store,
                           [&](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE path = '/none/0.jpg'"); });
  RunPlan plan = PreviewRun(ctx, *store, *store, {album}, spec);
  EXPECT_EQ(plan.Preview.Total, 250000);
  // No file exists under /none, so each photo counts as unavailable yet stays in the total.
  EXPECT_EQ(plan.Preview.Unavailable, 250000);
  // The item comes from the album alone: it carries its catalog ID and belongs to no root.
  EXPECT_FALSE(plan.Items.front().ExistingID.empty());
  EXPECT_TRUE(plan.Items.front().RootIDs.empty());
}

}  // namespace
}  // namespace ondalux::library
