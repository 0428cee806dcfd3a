/*
 * Checks the search provider inside the test process, against a real catalog on disk. Photos go in
 * through a writer handle while the provider reads the same directory through a read-only one, so
 * a committed change must show in the provider's next call. Search turns terms into ids, Metas
 * turns ids into display fields, Match does both for one query string, and Open passes arguments
 * to a launcher given at construction. The fixture's launcher only records them; tests of program
 * starts build their own Provider.
 */
#include "desktop/provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog_fixture.h"
#include "fakes.h"
#include "test_util.h"

namespace ondalux::desktop {
namespace {

using testing::errorOf;
using testing::SearchCatalog;
using testing::TempDir;

class ProviderTest : public ::testing::Test {
protected:
  // The catalog comes first because its writer creates and enables the store that reader() then
  // opens; the lambda keeps this, so the fixture must outlive the provider.
  ProviderTest()
      : catalog(tmp.path()),
        provider(catalog.reader(), [this](const std::vector<std::string>& args) { launches.push_back(args); }) {}

  std::vector<std::string> names(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& m : provider.Metas(ids)) out.push_back(m.Name);
    return out;
  }

  TempDir tmp;
  SearchCatalog catalog;
  std::vector<std::vector<std::string>> launches;
  Provider provider;
};

TEST_F(ProviderTest, TermsAreOneQueryOfTwoTo256BytesMatchingAsciiLettersWithoutCase) {
  catalog.add("beach 2023.jpg", 5);
  catalog.add("beach.jpg", 4);
  catalog.add("BEACH-trip.JPG", 3);
  catalog.add("b.jpg", 2);
  // The literal is cut after \xA1 because b and c are hex digits: a hex escape has no length limit
  // and would swallow them.
  catalog.add(
      "\xC3\xA1"
      "bc.jpg",
      1);  // "ábc.jpg"
  catalog.add(std::string(252, 'a') + ".jpg", 0);
  // Terms are joined with one space and then trimmed, so {beach, 2023} must match as the single
  // text "beach 2023" and leaves out beach.jpg. The 10,000 terms come to 20,000 + 9,999 = 29,999
  // bytes, past the limit.
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    std::vector<std::string> want;
  } cases[] = {
      {"one letter", {"b"}, {}},
      {"two letters, any ASCII case", {"Be"}, {"beach 2023.jpg", "beach.jpg", "BEACH-trip.JPG"}},
      {"two terms are one query with a space", {"beach", "2023"}, {"beach 2023.jpg"}},
      {"white space around is trimmed", {" ", "2023.", " "}, {"beach 2023.jpg"}},
      {"only white space", {"   ", "  "}, {}},
      {"no terms", {}, {}},
      {"non-ASCII letters keep their case",
       {"\xC3\x81"
        "BC"},
       {}},
      {"non-ASCII letters as stored",
       {"\xC3\xA1"
        "b"},
       {"\xC3\xA1"
        "bc.jpg"}},
      {"256 bytes", {std::string(252, 'a') + ".jpg"}, {std::string(252, 'a') + ".jpg"}},
      {"257 bytes", {"a" + std::string(252, 'a') + ".jpg"}, {}},
      {"10,000 terms", std::vector<std::string>(10000, "be"), {}},
      {"1 MB", {std::string(1 << 20, 'e')}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(provider.Search(c.terms)), c.want);
  }
}

TEST_F(ProviderTest, AtMostTwentyResultsNewestFirst) {
  // i doubles as the processing time, so the newest twenty of 0 to 24 are 24 down to 5.
  for (int i = 0; i < 25; ++i) catalog.add("img" + std::to_string(i) + ".jpg", i);
  auto ids = provider.Search({"img"});
  ASSERT_EQ(ids.size(), 20u);
  auto got = names(ids);
  EXPECT_EQ(got.front(), "img24.jpg");
  EXPECT_EQ(got.back(), "img5.jpg");
  EXPECT_EQ(provider.Match("img").size(), 20u);
}

TEST_F(ProviderTest, FewAndManyMatchesComeInThePagesOrder) {
  // 2,500 "img" names, 40 of them also "beach": both ways of finding matches, against the
  // photo pages' own name filter and order.
  catalog.addMany(2500, [](int i) { return "IMG_" + std::to_string(i) + (i % 60 == 0 ? "_Beach.jpg" : ".jpg"); });
  // The processing times are i * 7919 % 1000, so each value occurs two or three times among the
  // 2,500 photos and the provider must break ties as the pages do. IMG_1 fits 1 + 10 + 100 + 1,000
  // = 1,111 names.
  for (const char* query : {"img_", "beach", "IMG_1"}) {
    SCOPED_TRACE(query);
    catalog::Filter f;
    f.Name = query;
    f.Limit = 20;
    std::vector<std::string> want;
    for (const auto& p : catalog.writer->GetPage(catalog.ctx, f).Photos) want.push_back(p.ID);
    ASSERT_EQ(want.size(), 20u);
    EXPECT_EQ(provider.Search({query}), want);
  }
}

TEST_F(ProviderTest, MetasKeepTheOrderOfTheFirstTwentyIdsAndSkipWhatNamesNoPhoto) {
  std::string dog = catalog.add("dog.jpg", 1, "cats");
  std::string cat = catalog.add("cat.jpg", 2);
  std::string gone = catalog.add("gone.jpg", 3);
  std::string odd = catalog.add("odd\xFF\xFEname.jpg", 4);
  catalog.remove(gone);
  std::string upper = dog;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Seven ids give three entries: cat, a single one for dog although it is asked for in upper case
  // and as stored, and odd. The others are passed over without an error or a gap.
  auto metas = provider.Metas({cat, "not-an-id", upper, gone, dog, odd, "{" + dog + "}"});
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(metas[0].ID, cat);
  EXPECT_EQ(metas[0].Name, "cat.jpg");
  EXPECT_EQ(metas[0].Description, "");
  EXPECT_EQ(metas[1].ID, dog);
  EXPECT_EQ(metas[1].Description, "cats");
  // The bytes FF and FE are not UTF-8; each is replaced by U+FFFD, which is EF BF BD, since D-Bus
  // strings must be valid UTF-8.
  EXPECT_EQ(metas[2].Name, "odd\xEF\xBF\xBD\xEF\xBF\xBDname.jpg");

  // The limit counts ids as given, not photos found, so twenty unknown ones use it up.
  std::vector<std::string> many(20, "x");
  many.push_back(cat);  // the 21st id is past the limit
  EXPECT_TRUE(provider.Metas(many).empty());
}

TEST_F(ProviderTest, KRunnerMatchesCarryTheFixedFieldsAndTheCategory) {
  std::string id = catalog.add("harbour.jpg", 1, "cats");
  catalog.add("harbour-2.jpg", 0);
  auto matches = provider.Match("  harbour ");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].ID, id);
  EXPECT_EQ(matches[0].Name, "harbour.jpg");
  EXPECT_EQ(matches[0].Icon, "com.brightfold.Ondalux");
  EXPECT_EQ(matches[0].Kind, 100);
  EXPECT_DOUBLE_EQ(matches[0].Relevance, 0.85);
  EXPECT_EQ(matches[0].Subtext, "cats");
  EXPECT_EQ(matches[1].Subtext, "");
  EXPECT_TRUE(provider.Match(std::string(1 << 20, 'h')).empty());
}

TEST_F(ProviderTest, OpeningStartsTheApplicationOnAPhotoOrWithoutOne) {
  std::string id = catalog.add("boat.jpg");
  std::string gone = catalog.add("gone.jpg");
  catalog.remove(gone);
  // Only the first two calls may launch: nullopt means the application without a photo, while an
  // unknown id, a removed photo and a full address instead of a bare id are dropped silently.
  provider.Open(id);
  provider.Open(std::nullopt);
  provider.Open(std::string("nonsense"));
  provider.Open(gone);
  provider.Open(std::string("ondalux://asset/") + id);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], std::vector<std::string>{std::string(kLaunchPrefix) + id});
  EXPECT_TRUE(launches[1].empty());
}

TEST_F(ProviderTest, WithTheSettingOffEverythingIsEmptyAndOpeningDoesNothing) {
  std::string id = catalog.add("beach.jpg");
  // Only the exact value kEnabled turns search on; near misses such as "Enabled" count as off.
  for (const char* value : {"", "Enabled", "on"}) {
    SCOPED_TRACE(value);
    catalog.writer->Set(catalog.ctx, kSetting, value);
    EXPECT_TRUE(provider.Search({"beach"}).empty());
    EXPECT_TRUE(provider.Match("beach").empty());
    EXPECT_TRUE(provider.Metas({id}).empty());
    provider.Open(id);
    provider.Open(std::nullopt);
    EXPECT_TRUE(launches.empty());
    EXPECT_FALSE(provider.enabled());
  }
  // The same provider answers again without being reopened, so it must not hold on to the value it
  // saw before.
  catalog.enable(true);
  EXPECT_TRUE(provider.enabled());
  EXPECT_EQ(provider.Search({"beach"}), std::vector<std::string>{id});
}

TEST_F(ProviderTest, AFailedStartIsTheCallersError) {
  std::string id = catalog.add("boat.jpg");
  // A program that cannot be started makes the launcher throw, and Open lets that through with the
  // system's error text. /bin/true does start, so errorOf returns an empty string.
  Provider failing(catalog.reader(), detachedLauncher("/nonexistent/ondalux"));
  EXPECT_EQ(errorOf([&] { failing.Open(id); }), "start /nonexistent/ondalux: No such file or directory");
  Provider real(catalog.reader(), detachedLauncher("/bin/true"));
  EXPECT_EQ(errorOf([&] { real.Open(id); }), "");
}

TEST_F(ProviderTest, OpeningStartsTheProgramDetachedWithThePhotoAddress) {
  std::string id = catalog.add("boat.jpg");
  ondalux::testing::ScriptedProcesses processes;
  Provider provider(catalog.reader(), detachedLauncher("/usr/lib/ondalux/ondalux", processes));
  provider.Open(id);
  ASSERT_EQ(processes.started.size(), 1u);
  EXPECT_EQ(processes.started[0].Program, "/usr/lib/ondalux/ondalux");
  EXPECT_EQ(processes.started[0].Args, std::vector<std::string>{std::string(kLaunchPrefix) + id});
  EXPECT_TRUE(processes.commands.empty());  // nothing waits for the window
}

TEST_F(ProviderTest, AnImportInProgressNeitherBlocksNorShowsItsUncommittedPhotos) {
  catalog.add("before.jpg");
  catalog.writer->transaction(catalog.ctx, [&](SQLite::Database& db) {
    db.exec("UPDATE photos SET name = 'during.jpg'");
    // The writer's transaction is still open here, so the read-only handle must answer with the
    // last committed name.
    EXPECT_EQ(names(provider.Search({".jpg"})), std::vector<std::string>{"before.jpg"});
  });
  EXPECT_EQ(names(provider.Search({".jpg"})), std::vector<std::string>{"during.jpg"});
}

TEST_F(ProviderTest, ACatalogLockedByTheWriterGivesNoResultWithinTheLimitAndLaterResultsAgain) {
  catalog.add("beach.jpg");
  catalog.writer->withDB([&](SQLite::Database& db) {
    // An exclusive lock mode keeps readers out entirely until the writer lets go.
    db.exec("PRAGMA locking_mode = EXCLUSIVE");
    // Setting the mode takes no lock by itself: a write has to run, and in this mode SQLite then
    // keeps the lock after the COMMIT.
    db.exec("BEGIN EXCLUSIVE");
    db.exec("UPDATE photos SET processed = 1");
    db.exec("COMMIT");
  });
  Provider fresh(catalog.reader(), [](const std::vector<std::string>&) {});
  // A locked catalog counts as no result, not an exception, and the same provider must recover
  // below.
  EXPECT_TRUE(fresh.Search({"beach"}).empty());
  catalog.writer->withDB([&](SQLite::Database& db) {
    db.exec("PRAGMA locking_mode = NORMAL");
    db.exec("SELECT count(*) FROM photos");  // the next access gives the exclusive lock up
  });
  EXPECT_EQ(fresh.Search({"beach"}).size(), 1u);
}

TEST(DesktopCatalogTest, ACatalogOfANewerBuildIsRefused) {
  TempDir tmp;
  SearchCatalog catalog(tmp.path());
  catalog.writer->withDB([](SQLite::Database& db) { db.exec("PRAGMA user_version = 6"); });
  EXPECT_EQ(errorOf([&] { catalog.reader()->CheckReadable(common::Context()); }), catalog::kNewerCatalog);
  EXPECT_NE(errorOf([&] { catalog::Store::connect(tmp / "missing", true); }), "");
}

}  // namespace
}  // namespace ondalux::desktop
