#include "library/categorize.h"

#include <gtest/gtest.h>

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
    root = std::filesystem::canonical(files.path()).string();
  }
  void TearDown() override { store->Close(); }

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
  RunPlan plan = PreviewRun(ctx, *store, {}, spec);
  ASSERT_EQ(plan.Items.size(), 2u);
  EXPECT_EQ(plan.Items[0].Path, root + "/a.jpg");
  EXPECT_EQ(plan.Items[0].Seq, 1);
  EXPECT_EQ(plan.Items[1].Path, root + "/gone.jpg");
  EXPECT_EQ(plan.Preview.Total, 2);
  EXPECT_EQ(plan.Preview.Unavailable, 1);
  ASSERT_EQ(plan.Spec.Roots.size(), 2u) << "the unlistable picked folder is dropped";
  EXPECT_EQ(plan.Spec.Roots[1].Path, root + "/gone.jpg");
  ASSERT_EQ(plan.Preview.Warnings.size(), 2u);
  EXPECT_EQ(plan.Preview.Warnings[0].rfind("missing: ", 0), 0u) << plan.Preview.Warnings[0];
  EXPECT_EQ(plan.Preview.Warnings[1].rfind("gone.jpg: ", 0), 0u) << plan.Preview.Warnings[1];
  EXPECT_EQ(plan.Spec.Warnings, plan.Preview.Warnings);
}

}  // namespace
}  // namespace ondalux::library
