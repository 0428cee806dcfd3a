/*
 * Tests how categories become rules and how those rules drive indexing, against a real store in a
 * temporary directory and a test encoder, both opened anew for each test. Rule turns one
 * category's description and stored examples into a vector with a limit, and LoadRules does so for
 * the categories in the store. Reindex then takes the loaded rules and reports through a job,
 * whose detail and counters the last test reads at each progress call and at the end.
 */
#include <gtest/gtest.h>

#include "catalog/store.h"
#include "common/error.h"
#include "library/discover.h"
#include "library/fixtures.h"
#include "library/import.h"
#include "library/index.h"
#include "library/rules.h"
#include "media/media.h"
#include "test_util.h"
#include "vision/encoder.h"

namespace ondalux::library {
namespace {

class RulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    store = catalog::Store::Open(ctx, dir.path());
    encoder = testing::openTestEncoder(ctx);
  }
  void TearDown() override {
    encoder->Close();
    store->Close();
  }

  common::Context ctx;
  // Declared before the store, so it is destroyed after the fixture's handle to the store is
  // released.
  testing::TempDir dir;
  std::shared_ptr<catalog::Store> store;
  std::shared_ptr<vision::Encoder> encoder;
};

// The description and each stored example count the same, whatever their raw lengths.
TEST_F(RulesTest, TextAndExamplesWeighEquallyAndOnlyStoredExamplesCount) {
  catalog::Category c;
  c.Name = "reds";
  c.Query = "a photo of something red";
  c.CLIP = 1.25;
  c.SigLIP = 1.5;
  c.ID = store->SaveCategory(ctx, c);
  std::string example = testing::jpegBytes(32, 32, 200);
  store->AddExample(ctx, c.ID, "example.jpg", example);

  std::vector<float> text = vision::Unit(encoder->Text(ctx, c.Query));
  std::vector<float> image = vision::Unit(encoder->Image(ctx, media::Decode(example, "example.jpg").Image));
  // Were the two vectors nearly the same, the equal distances checked below would hold for any
  // weighting.
  ASSERT_GT(vision::Distance(text, image), 0.1);
  vision::Rule rule = Rule(ctx, *store, *encoder, c);
  EXPECT_EQ(rule.ID, c.ID);
  // The two limits differ so that this shows which one was taken: 1.25 is the CLIP value.
  EXPECT_EQ(rule.Limit, 1.25);
  EXPECT_NEAR(vision::Distance(rule.Vector, text), vision::Distance(rule.Vector, image), 1e-5);

  catalog::Category unsaved = c;
  // Examples are looked up by ID, so without one the rule rests on the description alone.
  unsaved.ID.clear();
  EXPECT_NEAR(vision::Distance(Rule(ctx, *store, *encoder, unsaved).Vector, text), 0, 1e-3);

  std::vector<vision::Rule> rules = LoadRules(ctx, *store, *encoder);
  ASSERT_FALSE(rules.empty());
  EXPECT_EQ(rules.back().ID, c.ID);
}

TEST_F(RulesTest, BlankOrLongDescriptionsAreRefusedWithTheCategoryName) {
  catalog::Category c;
  c.Name = "blank";
  c.CLIP = c.SigLIP = 1;
  for (const std::string& query : {std::string(" \t\n"), std::string(2049, 'a')}) {
    c.Query = query;
    EXPECT_EQ(testing::errorOf([&] { Rule(ctx, *store, *encoder, c); }), kEnterDescription);
  }
  // A stored example that no longer decodes stops the load, named by its category.
  c.Query = "red";
  c.Name = "broken";
  c.ID = store->SaveCategory(ctx, c);
  store->AddExample(ctx, c.ID, "x.jpg", "not an image");
  std::string error = testing::errorOf([&] { LoadRules(ctx, *store, *encoder); });
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error.rfind("broken: ", 0), 0u) << error;
}

// While photos are indexed the detail says so; once one failed it names that photo, and the
// final text tells a clean run from one with failures.
TEST_F(RulesTest, ReindexSaysItIsIndexingUntilAPhotoFails) {
  std::string folder = dir.path() + "/pics";
  std::filesystem::create_directories(folder);
  testing::writeJpeg(folder + "/a.jpg", 10);
  testing::writeJpeg(folder + "/b.jpg", 200);
  catalog::Root root = store->AddRoot(ctx, RecognizePath(folder));
  for (const char* name : {"a.jpg", "b.jpg"}) importOne(ctx, *store, root, folder + "/" + name, "scan");
  std::vector<vision::Rule> rules = LoadRules(ctx, *store, *encoder);

  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> details;  // at each progress call, repeats collapsed
    std::string final;
    int64_t failed;
  };
  // The cases build on each other and must run in this order: the first changes b.jpg after its
  // import, the second imports it again, and the third finds both photos already indexed.
  std::vector<Case> cases = {
      {"a changed original",
       [&] { testing::writeJpeg(folder + "/b.jpg", 90); },
       {kIndexingPhotos, "b.jpg: original changed; rescan source"},
       "b.jpg: original changed; rescan source",
       1},
      {"after its rescan",
       [&] { importOne(ctx, *store, root, folder + "/b.jpg", "rescan"); },
       {kIndexingPhotos},
       kIndexUpToDate,
       0},
      {"stored vectors only", [] {}, {kIndexingPhotos}, kIndexUpToDate, 0},
  };
  for (const auto& c : cases) {
    c.before();
    catalog::Job job;
    // A leftover from an earlier step; it must be replaced before the first progress call, or it
    // would show up in the details seen.
    job.Detail = "Encoding category descriptions";
    std::vector<std::string> seen;
    Reindex(ctx, *store, *store, *encoder, rules, job, [&] {
      if (seen.empty() || seen.back() != job.Detail) seen.push_back(job.Detail);
    });
    EXPECT_EQ(seen, c.details) << c.name;
    EXPECT_EQ(job.Detail, c.final) << c.name;
    EXPECT_EQ(job.Failed, c.failed) << c.name;
    // A failed photo counts as processed too: the first case ends with 2 processed, 1 of them
    // failed.
    EXPECT_EQ(job.Processed, 2) << c.name;
  }
}

}  // namespace
}  // namespace ondalux::library
