/*
 * Runs the review operations of a started library with real model packs and small one-colour
 * JPEGs, whose nearest category is easy to foresee. Tests import photos, create a category per
 * colour and then call operations by name with JSON arguments, checking the replies against the
 * catalog or against distances worked out here. The order of install, categories, import and
 * Reindex decides whether a photo is waiting, unmatched or assigned, so moving these steps changes
 * what a test proves. Manual assignments share a single undo entry, and several tests depend on
 * which call wrote it last.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/services.h"
#include "catalog/embeddings.h"
#include "common/util.h"
#include "service_fixture.h"
#include "library/review.h"
#include "library/rules.h"
#include "media/media.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using ondalux::testing::kPacks;
using ondalux::testing::solidJpeg;

// ServiceCalls supplies call, callError, wait and the import helpers, and reaches the library
// through fixture(). gtest builds a new object for each test, so catalog, folder and ids start
// afresh.
class ReviewServiceTest : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override {
    // The runtime library is set before start-up, so it is in place before a model can be loaded.
    f.lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    f.lib.ServiceStartup();
    pics = fs::canonical(f.files.path()).string();
  }

  testing::LibraryFixture& fixture() override { return f; }
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void install() { ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed); }
  // Replaces the categories with one per colour word, each with CUTOFF.
  void colourCategories(const std::vector<std::string>& colours, double cutoff) {
    // The qualified name is needed because this method hides the inherited one. Entries of ids
    // from an earlier call stay unless the same colour comes again, even though their categories
    // were replaced.
    for (const auto& [colour, id] : ServiceCalls::colourCategories(colours, cutoff)) ids[colour] = id;
  }
  // Photos are added to the same folder on each call and the whole folder is imported again, so a
  // second call also covers the files written before.
  void importPhotos(const std::map<std::string, std::array<unsigned char, 3>>& photos) {
    for (const auto& [name, rgb] : photos)
      testing::writeBytes(pics + "/" + name, solidJpeg(rgb[0], rgb[1], rgb[2], 40, 30));
    Job job = importFolder(pics);
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }
  // Null while no model is active. expectKeptMatchesCatalog allows for that, but distance does
  // not: it needs an installed model and a photo already indexed in its space.
  std::shared_ptr<vision::Encoder> encoder() { return f.lib.model().encoder(); }
  // The distance of the stored vector of PHOTOID to the text TEXT, computed here.
  double distance(const std::string& photoID, const std::string& text) {
    common::Context ctx;
    auto e = encoder();
    auto v = catalog::DecodeVector(f.lib.store().Embedding(ctx, photoID, e->Space()), e->Descriptor().Dimension);
    return vision::Distance(vision::Unit(v), vision::Unit(e->Text(ctx, text)));
  }
  // The cutoff under test goes into the clip field and siglip stays fixed, which suits tests that
  // install the clip pack. An empty id describes a category that has not been saved.
  static Json category(const std::string& id, const std::string& query, double cutoff) {
    return Json{{"id", id}, {"name", "preview"}, {"query", query}, {"clip", cutoff}, {"siglip", 0.1}};
  }
  // Forty bins of width 0.05 cover distances from 0 to 2. A distance of 0.31 gives 6.2 and lands
  // in bin 6; exactly 2.0 gives 40 and is held to the last bin, 39.
  static int binOf(double d) { return std::min(39, static_cast<int>(d * 20)); }

  // What the catalog keeps in memory for the active space says what its queries say now: a
  // Triage page of either order holds the photos, queues and problems TriageCandidates gives,
  // with its counts, and Models reports IndexCoverage.
  void expectKeptMatchesCatalog() {
    common::Context ctx;
    auto e = encoder();
    // Without a model the space is empty, and the catalog is asked with that same empty space.
    const std::string space = e ? e->Space() : std::string();
    for (const char* sort : {"", "name"}) {
      SCOPED_TRACE(std::string("sort ") + sort);
      catalog::Filter filter;
      filter.Sort = sort;
      std::vector<catalog::TriageCandidate> want = f.lib.store().TriageCandidates(ctx, space, filter);
      std::map<std::string, int64_t> counts;
      // Only states that occur get a key, so the page must also leave out states with no photo
      // rather than report zero.
      for (const auto& c : want) ++counts[c.Status];
      Json page = call("Triage", Json::array({Json{{"sort", sort}, {"limit", 60}}, "", ""}));
      EXPECT_EQ(page["total"], want.size());
      EXPECT_EQ(page["counts"], Json(counts));
      // The total covers all the photos while the cards stop at the page limit of 60. Stopping on
      // a mismatch keeps the loop below from reading past the end of want.
      ASSERT_EQ(page["cards"].size(), std::min<size_t>(want.size(), 60));
      for (size_t i = 0; i < page["cards"].size(); ++i) {
        // Cards are compared by position, so a wrong order fails as surely as a wrong photo.
        EXPECT_EQ(page["cards"][i]["photo"]["id"], want[i].ID) << i;
        EXPECT_EQ(page["cards"][i]["state"], want[i].Status) << i;
        EXPECT_EQ(page["cards"][i]["problem"], want[i].Problem) << i;
      }
    }
    Json status = call("Models");
    auto [ready, indexed] = f.lib.store().IndexCoverage(ctx, space);
    EXPECT_EQ(status["ready"], ready);
    // With no active space the status must say 0 indexed, whatever the coverage query returns for
    // an empty space.
    EXPECT_EQ(status["indexed"], space.empty() ? 0 : indexed);
  }

  // The mutex and condition variable are used by jobs that tests run inside f. Members are
  // destroyed in reverse order, so declaring these before f keeps them alive until the library is
  // gone.
  std::mutex m;
  std::condition_variable_any cv;
  testing::LibraryFixture f;
  std::string pics;
  // Category id by colour word, filled by colourCategories.
  std::map<std::string, std::string> ids;
};

TEST_F(ReviewServiceTest, MatchPreviewRanksRedPhotosFirstAndCountsThemBelowTheCutoff) {
  EXPECT_EQ(callError("MatchPreview", Json::array({category("", "red", 1)})), "install a model first");
  install();
  // With a model but no photos the reply still has all forty bins, each zero, rather than an empty
  // list.
  Json empty = call("MatchPreview", Json::array({category("", "a photo of something red", 1.3)}));
  EXPECT_EQ(empty, Json({{"bins", std::vector<int>(40, 0)}, {"included", 0}, {"total", 0}}));

  colourCategories({"green"}, 0.2);
  importPhotos({{"red1.jpg", {220, 20, 20}},
                {"red2.jpg", {200, 30, 30}},
                {"blue.jpg", {20, 20, 220}},
                {"green.jpg", {20, 220, 20}}});
  auto photos = photosByName();
  const std::string red = "a photo of something red";
  double redFar = std::max(distance(photos["red1.jpg"].ID, red), distance(photos["red2.jpg"].ID, red));
  double otherNear = std::min(distance(photos["blue.jpg"].ID, red), distance(photos["green.jpg"].ID, red));
  // The rest of the test rests on the model placing both reds nearer to the text than the other
  // two. The cutoff then goes halfway: for example, 1.30 and 1.40 would give 1.35, which takes in
  // exactly the two reds without fixing the model's own numbers in the test.
  ASSERT_LT(redFar, otherNear);
  double cutoff = (redFar + otherNear) / 2;
  Json h = call("MatchPreview", Json::array({category("", red, cutoff)}));
  EXPECT_EQ(h["total"], 4);
  EXPECT_EQ(h["included"], 2);
  std::vector<int> want(40, 0);
  // The histogram is rebuilt from distances computed here. It holds all four photos, as the cutoff
  // affects only the included count.
  for (const auto& [name, p] : photos) ++want[binOf(distance(p.ID, red))];
  EXPECT_EQ(h["bins"], Json(want));

  // An example image of blue, stored with the saved category, pulls the rule towards blue.
  Json saved = category("", red, cutoff);
  saved["name"] = "reds";
  std::string id = call("SaveCategory", Json::array({saved})).get<std::string>();
  // The example lies in the photo folder but is written after the import, so it does not become a
  // fifth photo.
  testing::writeBytes(f.files / "example.jpg", solidJpeg(20, 20, 220, 40, 30));
  // The answer has to be queued before AddExample runs, since that operation asks for the file in
  // a dialog.
  f.dialogs.answers.push_back({f.files / "example.jpg"});
  call("AddExample", Json::array({id}));
  Json unsaved = call("MatchPreview", Json::array({category("", red, cutoff)}));
  EXPECT_EQ(unsaved, h);  // without an id only the text counts
  // The query is the same as before; only the id differs, and it brings in the stored example.
  Json mixed = call("MatchPreview", Json::array({category(id, red, cutoff)}));
  EXPECT_NE(mixed["bins"], h["bins"]);
  // Text and example weigh the same: the reds and the blue photo end up equally far from the
  // rule, farther than the reds were from the text alone.
  auto firstBin = [](const Json& bins) {
    // The bins must hold at least one photo, as the loop stops only at a count above zero.
    int i = 0;
    while (bins[i] == 0) ++i;
    return i;
  };
  int shared = firstBin(mixed["bins"]);
  // The three are both reds and the blue photo; green falls in another bin.
  EXPECT_EQ(mixed["bins"][shared], 3);
  EXPECT_GT(shared, firstBin(h["bins"]));

  // A query of blanks counts as no description, and one that is too long gets the same message.
  for (const std::string& query : {std::string("  \t"), std::string(2049, 'r')})
    EXPECT_EQ(callError("MatchPreview", Json::array({category("", query, 1)})), library::kEnterDescription);
  EXPECT_EQ(callError("MatchPreview", Json::array({"red"})), "argument 1 must be a category");
}

TEST_F(ReviewServiceTest, TriageAssignmentAndItsUndoRestoreThePhotoExactly) {
  install();
  colourCategories({"red", "blue"}, 0.05);  // so strict that nothing matches
  importPhotos({{"a.jpg", {220, 20, 20}}, {"b.jpg", {20, 20, 220}}});
  auto before = photosByName();
  // Copies taken before any change, against which the undo is compared at the end.
  const catalog::Photo a = before["a.jpg"], b = before["b.jpg"];
  ASSERT_EQ(a.Category, "");
  // The photo has a space but no category: it was scored and nothing was near enough. The manual
  // assignment clears the space, so undo has something to restore besides the category.
  ASSERT_FALSE(a.Space.empty());

  Json page = call("Triage", Json::array({Json{{"sort", "best"}}, "", ""}));
  EXPECT_EQ(page["counts"], Json({{"unmatched", 2}}));
  ASSERT_EQ(page["cards"].size(), 2u);
  EXPECT_EQ(page["cards"][0]["state"], "unmatched");
  ASSERT_TRUE(page["cards"][0]["suggestions"].is_array());
  EXPECT_EQ(page["cards"][0]["suggestions"].size(), 2u);
  // Suggestions include categories beyond their cutoff and mark them as not eligible, so an
  // unmatched photo still gets a ranked list.
  EXPECT_FALSE(page["cards"][0]["suggestions"][0]["eligible"].get<bool>());
  // The order of the two cards is not assumed; the card of the red photo is found by its id.
  Json cardA = page["cards"][0]["photo"]["id"] == a.ID ? page["cards"][0] : page["cards"][1];
  EXPECT_EQ(cardA["suggestions"][0]["id"], ids["red"]);
  EXPECT_EQ(cardA["suggestions"][0]["cutoff"], 0.05);

  // These run before anything is assigned, so the undo rows find no entry. The long id is well
  // formed but belongs to no photo, while "A" is not an id at all, and the two get different
  // messages.
  struct Bad {
    const char* op;
    Json args;
    std::string message;
  };
  const Bad bad[] = {
      {"AssignUncategorized", Json::array({a.ID, ""}), "choose a category"},
      {"AssignUncategorized", Json::array({"2f1b8a0e-0000-4000-8000-000000000000", ids["red"]}),
       "that photo (or run) no longer exists"},
      {"UndoTriageAssignment", Json::array({"A"}), "invalid photo"},
      {"UndoTriageAssignment", Json::array({a.ID}), "that assignment can no longer be undone here"},
      {"Undo", Json::array(), "that assignment can no longer be undone here"},
  };
  for (const auto& c : bad) EXPECT_EQ(callError(c.op, c.args), c.message) << c.op;
  // A category that no longer exists is refused by the catalog.
  EXPECT_NE(callError("AssignUncategorized", Json::array({a.ID, "2f1b8a0e-0000-4000-8000-000000000001"})),
            "(no error)");
  EXPECT_EQ(photosByName()["a.jpg"].Category, "");

  // The red photo goes to blue, which is neither its nearest category nor within its cutoff: a
  // choice by hand is not held to the rule.
  call("AssignUncategorized", Json::array({a.ID, ids["blue"]}));
  catalog::Photo assigned = photosByName()["a.jpg"];
  EXPECT_EQ(assigned.Category, ids["blue"]);
  EXPECT_TRUE(assigned.Manual);
  // A manual assignment records neither distance nor space, since no model made it.
  EXPECT_FALSE(assigned.Distance);
  EXPECT_EQ(assigned.Space, "");
  EXPECT_EQ(call("Triage", Json::array({Json::object(), "", ""}))["total"], 1);
  // AssignUncategorized only fills an empty place. This refusal must also leave the undo entry
  // alone, as the undo below still has to bring back the first state.
  EXPECT_EQ(callError("AssignUncategorized", Json::array({a.ID, ids["red"]})),
            "this photo already has a category; refresh the review");
  // The entry belongs to the other photo, so naming this one is refused and does not use the entry
  // up.
  EXPECT_EQ(callError("UndoTriageAssignment", Json::array({b.ID})), "that assignment can no longer be undone here");

  call("UndoTriageAssignment", Json::array({a.ID}));
  catalog::Photo undone = photosByName()["a.jpg"];
  EXPECT_EQ(undone.Category, a.Category);
  EXPECT_EQ(undone.Manual, a.Manual);
  EXPECT_EQ(undone.Distance, a.Distance);
  EXPECT_EQ(undone.Space, a.Space);
  // An entry works once; a second undo finds nothing.
  EXPECT_EQ(callError("UndoTriageAssignment", Json::array({a.ID})), "that assignment can no longer be undone here");
}

TEST_F(ReviewServiceTest, AManualAssignmentSurvivesReindexingAndUndoBringsBackTheAutomaticOne) {
  install();
  // With a cutoff this wide the red photo matches, so it starts with an automatic assignment.
  colourCategories({"red", "blue"}, 2.0);
  importPhotos({{"red.jpg", {220, 20, 20}}});
  catalog::Photo automatic = photosByName()["red.jpg"];
  ASSERT_EQ(automatic.Category, ids["red"]);
  ASSERT_TRUE(automatic.Distance);

  call("Assign", Json::array({automatic.ID, ids["blue"]}));
  Job job = wait(call("Reindex"));
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  // Reindexing scores the photos again but must leave a category set by hand in place, even though
  // red is nearer.
  catalog::Photo manual = photosByName()["red.jpg"];
  EXPECT_EQ(manual.Category, ids["blue"]);
  EXPECT_TRUE(manual.Manual);

  call("Assign", Json::array({automatic.ID, ""}));  // by hand to no category
  EXPECT_EQ(photosByName()["red.jpg"].Category, "");
  // No category chosen by hand differs from no category found: the category is empty in both, but
  // here the photo counts as manual.
  EXPECT_TRUE(photosByName()["red.jpg"].Manual);
  call("Undo");
  call("Assign", Json::array({automatic.ID, ids["red"]}));
  // Each assignment replaces the single undo entry. After "" and its undo the photo is back at
  // blue; after red and its undo it is at blue again, still manual.
  call("Undo");
  catalog::Photo back = photosByName()["red.jpg"];
  EXPECT_EQ(back.Category, ids["blue"]);
  EXPECT_TRUE(back.Manual);
  // The first move to blue was overwritten as an undo entry long ago, so there is no further step
  // back.
  EXPECT_EQ(callError("Undo"), "that assignment can no longer be undone here");
  EXPECT_EQ(callError("Assign", Json::array({"2f1b8a0e-0000-4000-8000-000000000000", ""})),
            "that photo (or run) no longer exists");
}

TEST_F(ReviewServiceTest, AssignManyAssignsASelectionAtOnceAndUndoBringsBackEachPhotosAssignment) {
  install();
  colourCategories({"red", "blue"}, 2.0);
  importPhotos({{"red.jpg", {220, 20, 20}}, {"blue.jpg", {20, 20, 220}}, {"other.jpg", {20, 220, 20}}});
  auto photos = photosByName();
  const std::string red = photos["red.jpg"].ID, blue = photos["blue.jpg"].ID, other = photos["other.jpg"].ID;
  call("Assign", Json::array({other, ""}));  // by hand to no category: the single entry
  // The snapshot comes after the manual assignment, so the selection mixes two automatic photos
  // and one manual one, and undo has to restore both kinds.
  const auto before = photosByName();
  ASSERT_TRUE(before.at("red.jpg").Distance);
  ASSERT_FALSE(before.at("red.jpg").Manual);
  ASSERT_TRUE(before.at("other.jpg").Manual);

  std::vector<std::string> tooMany;
  // The ids are all different, so the selection is refused for its size and not for a repeated id.
  for (int i = 0; i < 20001; ++i) tooMany.push_back(common::newID());
  struct Bad {
    Json args;
    std::string message;
  };
  // The last row puts an unknown id between two existing photos: had the assignment been written
  // photo by photo, red would have changed before the failure.
  const Bad bad[] = {
      {Json::array({tooMany, ids["blue"]}), "invalid photo selection"},
      {Json::array({Json::array(), ids["blue"]}), "invalid photo selection"},
      {Json::array({Json::array({red, red}), ids["blue"]}), "invalid photo selection"},
      {Json::array({Json::array({red, common::newID(), blue}), ids["blue"]}),
       "one of these photos is no longer in the library"},
  };
  for (const auto& c : bad) EXPECT_EQ(callError("AssignMany", c.args), c.message);
  // Nothing was written, and the single entry is still the one to undo.
  for (const auto& [name, photo] : photosByName()) {
    // Compared with the snapshot, so a partial write by one of the refused calls would show here.
    EXPECT_EQ(photo.Category, before.at(name).Category) << name;
    EXPECT_EQ(photo.Manual, before.at(name).Manual) << name;
  }

  call("AssignMany", Json::array({Json::array({red, blue, other}), ids["blue"]}));
  for (const auto& [name, photo] : photosByName()) {
    EXPECT_EQ(photo.Category, ids["blue"]) << name;
    EXPECT_TRUE(photo.Manual) << name;
    EXPECT_FALSE(photo.Distance) << name;
    EXPECT_EQ(photo.Space, "") << name;
  }
  // Triage's undo names one photo; an entry of three is not undone through one of them.
  for (const auto& id : {red, other})
    EXPECT_EQ(callError("UndoTriageAssignment", Json::array({id})), "that assignment can no longer be undone here");

  // One undo covers all three photos, each going back to its own earlier state rather than to a
  // common one.
  call("Undo");
  for (const auto& [name, photo] : photosByName()) {
    const catalog::Photo& was = before.at(name);
    EXPECT_EQ(photo.Category, was.Category) << name;
    EXPECT_EQ(photo.Manual, was.Manual) << name;
    EXPECT_EQ(photo.Distance, was.Distance) << name;
    EXPECT_EQ(photo.Space, was.Space) << name;
  }
  EXPECT_EQ(callError("Undo"), "that assignment can no longer be undone here");

  // Like every manual assignment, it waits for no job: it is refused while one runs.
  bool release = false;
  // The job blocks until release is set, which keeps the runner busy for as long as the test
  // needs.
  Job running = f.lib.jobRunner().Start("index", Json(), [&](const common::Context&, Job&, const auto&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(callError("AssignMany", Json::array({Json::array({red}), ids["red"]})),
            "finish or cancel the current job first");
  {
    // The flag changes under the mutex so the job cannot miss it between testing the condition and
    // going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The job refers to the local release by reference, so it has to end before the test returns.
  wait(Json(running));
  // Undo had made the red photo automatic again; still being so shows that the refused call wrote
  // nothing.
  EXPECT_EQ(photosByName()["red.jpg"].Manual, false);
}

TEST_F(ReviewServiceTest, WhileAJobRunsTriageWorksWithoutSuggestionsAndNothingIsScored) {
  install();
  colourCategories({"red", "blue"}, 0.05);
  importPhotos({{"a.jpg", {220, 20, 20}}});
  // With no job running the card has its suggestions, so the nulls seen later come from the job.
  auto idle = call("Triage", Json::array({Json::object(), "", ""}));
  ASSERT_TRUE(idle["cards"][0]["suggestions"].is_array());

  // A new vector moves the embeddings counter while the job holds the runner.
  bool release = false;
  Job running = f.lib.jobRunner().Start("index", Json(), [&](const common::Context&, Job&, const auto&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  std::string photo = photosByName()["a.jpg"].ID;
  // The second photo goes straight into the database because an import would need the runner,
  // which is taken. Only the photos row is written, so nothing links the photo to a source.
  std::string other = testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    db.exec(
        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
        "processed) VALUES('2f1b8a0e-0000-4000-8000-00000000000b', '/x/b.jpg', '/x/b.jpg', 'b.jpg', 1, 1, "
        "'d', 'ready', '', '{}', 1)");
    return std::string("2f1b8a0e-0000-4000-8000-00000000000b");
  });
  auto e = encoder();
  // The new photo gets a copy of the first one's vector, so no encoding is needed.
  f.lib.store().PutEmbedding(common::Context(), other, e->Space(),
                             f.lib.store().Embedding(common::Context(), photo, e->Space()));
  Json busy = call("Triage", Json::array({Json::object(), "", ""}));
  EXPECT_EQ(busy["total"], 2);
  // Null means not computed, unlike an empty array, which would mean that nothing could be
  // suggested. Even the photo that had suggestions a moment ago has none now.
  for (const auto& card : busy["cards"]) EXPECT_TRUE(card["suggestions"].is_null());
  EXPECT_EQ(callError("AssignUncategorized", Json::array({photo, ids["red"]})),
            "finish or cancel the current job first");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  wait(Json(running));
  // The second argument limits the page to one state. No job is running any more, yet an
  // unavailable photo still gets no suggestions.
  Json after = call("Triage", Json::array({Json::object(), "unavailable", ""}));
  ASSERT_EQ(after["cards"].size(), 1u);  // the added photo has no source
  EXPECT_TRUE(after["cards"][0]["suggestions"].is_null());
  after = call("Triage", Json::array({Json::object(), "unmatched", ""}));
  // The unmatched photo has its suggestions back once the job is over.
  EXPECT_TRUE(after["cards"][0]["suggestions"].is_array());
}

TEST_F(ReviewServiceTest, TriagePagesAndTheModelStatusFollowEveryWriteOfTheCatalog) {
  // The capital in C.jpg makes the order by name depend on how case is treated, and the page and
  // the catalog query must agree on it.
  importPhotos({{"a.jpg", {220, 20, 20}}, {"b.jpg", {20, 20, 220}}, {"C.jpg", {200, 30, 30}}});
  expectKeptMatchesCatalog();  // no model: everything waits
  install();                   // a model switch
  expectKeptMatchesCatalog();
  colourCategories({"red", "blue"}, 0.05);  // so strict that nothing matches
  // The categories were made after the import, so the photos are indexed and scored against them
  // only now.
  ASSERT_EQ(wait(call("Reindex")).State, catalog::job_state::Completed);
  expectKeptMatchesCatalog();

  // Imports with indexing, a manual assignment and its undo.
  importPhotos({{"d.jpg", {30, 200, 30}}, {"e.jpg", {210, 210, 20}}});
  expectKeptMatchesCatalog();
  // The id is kept because the photo is given another name further down.
  std::string a = photosByName()["a.jpg"].ID;
  call("AssignUncategorized", Json::array({a, ids["red"]}));
  expectKeptMatchesCatalog();
  call("UndoTriageAssignment", Json::array({a}));
  expectKeptMatchesCatalog();

  // Rescans of a changed and of a removed original, an analysis failure, a category removed
  // with its photos, and a write by another connection.
  testing::writeBytes(pics + "/b.jpg", solidJpeg(220, 20, 20, 44, 30));
  ASSERT_EQ(wait(call("Rescan", Json::array({""}))).State, catalog::job_state::Completed);
  expectKeptMatchesCatalog();
  fs::remove(pics + "/C.jpg");
  ASSERT_EQ(wait(call("Rescan", Json::array({""}))).State, catalog::job_state::Completed);
  expectKeptMatchesCatalog();
  // Written through the store rather than by an operation, so the kept data cannot depend on
  // operations alone to learn of a change.
  f.lib.store().SetAnalysisFailure(common::Context(), photosByName()["d.jpg"].ID, encoder()->Space(), "broken");
  expectKeptMatchesCatalog();
  call("Assign", Json::array({a, ids["blue"]}));
  call("DeleteCategory", Json::array({ids["blue"]}));
  expectKeptMatchesCatalog();
  // These updates go through a connection of their own and none of the library's write methods
  // run. What is kept in memory has to notice that the database itself changed.
  testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    db.exec("UPDATE photos SET name = 'renamed.jpg', processed = 1 WHERE id = '" + a + "'");
    db.exec("UPDATE root_photos SET present = 0 WHERE photo_id = '" + photosByName()["e.jpg"].ID + "'");
  });
  expectKeptMatchesCatalog();

  // Removal of the source, and of everything, then another model.
  call("ForgetSource", Json::array({call("Sources")[0]["id"]}));
  expectKeptMatchesCatalog();
  importPhotos({{"f.jpg", {220, 20, 20}}, {"g.jpg", {20, 20, 220}}});
  // A new model means a new space, in which the photos have no vectors until the Reindex below;
  // counts kept for the previous space would be wrong on both sides of it.
  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  expectKeptMatchesCatalog();
  ASSERT_EQ(wait(call("Reindex")).State, catalog::job_state::Completed);
  expectKeptMatchesCatalog();
  call("ClearLibrary");
  // An emptied library must give an empty page and zero counts, not the last page that was kept.
  expectKeptMatchesCatalog();
}

// A waiting photo tells whether it has its vector in the active space: a card reads "Needs
// categorizing" then, and "Needs indexing" only when it truly has to be indexed.
TEST_F(ReviewServiceTest, PendingCardsSayWhetherThePhotoIsIndexedInTheActiveSpace) {
  // Imported before a model exists, so both photos start without a vector.
  importPhotos({{"red.jpg", {220, 20, 20}}, {"blue.jpg", {20, 20, 220}}});
  using Cards = std::map<std::string, std::pair<std::string, bool>>;
  // Keyed by photo name, so the comparison does not depend on the order of the page.
  auto cards = [&] {
    Json page = call("Triage", Json::array({Json{{"limit", 24}}, "", ""}));
    Cards out;
    for (const auto& c : page["cards"]) out[c["photo"]["name"]] = {c["state"], c["indexed"]};
    return out;
  };
  // Steps run in order and each builds on the state the previous one left, so they cannot be
  // rearranged or run alone.
  struct Step {
    const char* name;
    std::function<void()> run;
    Cards expected;
  };
  std::vector<Step> steps = {
      {"no model", [] {}, {{"blue.jpg", {"pending", false}}, {"red.jpg", {"pending", false}}}},
      {"installed", [&] { install(); }, {{"blue.jpg", {"pending", false}}, {"red.jpg", {"pending", false}}}},
      {"indexed into one category",
       [&] {
         // The wide cutoff lets the only category take both photos, which then leave triage; hence
         // the empty map expected after this step.
         colourCategories({"red"}, 2.0);
         ASSERT_EQ(wait(call("Reindex")).State, catalog::job_state::Completed);
       },
       {}},
      // Its photos keep their vectors but lose their assignment: they wait for categorization.
      {"category deleted",
       [&] { call("DeleteCategory", Json::array({ids["red"]})); },
       {{"blue.jpg", {"pending", true}}, {"red.jpg", {"pending", true}}}},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(cards(), step.expected) << step.name;
  }
}

TEST_F(ReviewServiceTest, SuggestionsAndDetail) {
  importPhotos({{"red.jpg", {220, 20, 20}}});
  std::string id = photosByName()["red.jpg"].ID;
  EXPECT_EQ(call("Suggestions", Json::array({id})), Json::array());  // no model
  install();
  // An active model alone is not enough: the photo was imported before it and has no vector yet.
  EXPECT_EQ(callError("Suggestions", Json::array({id})), "index this photo with the active model first");
  colourCategories({"green", "red", "blue", "yellow"}, 0.3);
  Job job = wait(call("Reindex"));
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  Json s = call("Suggestions", Json::array({id}));
  // Four categories exist, but the list stops at three, nearest first.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["id"], ids["red"]);
  EXPECT_EQ(s[0]["name"], "red");
  EXPECT_EQ(s[0].size(), 3u);  // matches only: id, name, distance
  EXPECT_LE(s[0]["distance"].get<double>(), s[1]["distance"].get<double>());
  EXPECT_LE(s[1]["distance"].get<double>(), s[2]["distance"].get<double>());

  // The tag is written directly, so the test needs no text recognition. Its box is stored as the
  // JSON text null and does not appear in the reply.
  testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    db.exec("INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES('" + id +
            "', 'text', 'text detected', 0.8, 'EXIT', 'null')");
  });
  Json d = call("Detail", Json::array({id}));
  EXPECT_EQ(d["photo"]["id"], id);
  EXPECT_TRUE(d["photo"]["present"].get<bool>());
  // The JSON type keeps the order of its keys and compares it too, so the order of the fields is
  // part of what is checked.
  EXPECT_EQ(d["tags"], Json::parse(R"([{"name":"text detected","source":"text","confidence":0.8,"text":"EXIT"}])"));
  EXPECT_EQ(d["suggestions"], Json::array());
  // The folder that holds the file comes with the detail; the photo record still has no path.
  EXPECT_EQ(d["folder"], pics);
  EXPECT_FALSE(d["photo"].contains("path"));
  // Present says whether the original opens now, whatever the last scan recorded.
  fs::remove(pics + "/red.jpg");
  // The file was deleted without a rescan, so the catalog still records it as present and only a
  // look at the disk gives false.
  EXPECT_FALSE(call("Detail", Json::array({id}))["photo"]["present"].get<bool>());
  EXPECT_EQ(callError("Detail", Json::array({"2f1b8a0e-0000-4000-8000-000000000000"})),
            "that photo (or run) no longer exists");
}

TEST_F(ReviewServiceTest, CategoryGalleryUsesTheActiveModelsCutoffs) {
  colourCategories({"red"}, 1.25);
  // colourCategories replaced all the others, so the first category is the only one.
  catalog::Category red = f.lib.store().Categories(common::Context())[0];
  // The two cutoffs now differ, 1.25 against 1.5, so the number on a card tells which field was
  // used.
  red.SigLIP = 1.5;
  f.lib.store().SaveCategory(common::Context(), red);
  Json none = call("CategoryGallery", Json::array({"", "name", Json::array(), false}));
  // With no model installed the card falls back on the clip cutoff.
  EXPECT_EQ(none["cards"][0]["cutoff"], 1.25);
  EXPECT_EQ(none["totalCategories"], 1);
  // ImportModel asks for its file in a dialog, so the answer must be waiting before the call.
  f.dialogs.answers.push_back({kPacks + "/siglip2.zip"});
  ASSERT_EQ(wait(call("ImportModel")).State, catalog::job_state::Completed);
  // "RE" finds the category red, so the search ignores case, and null is accepted where the first
  // call passed an empty list.
  Json siglip = call("CategoryGallery", Json::array({"RE", "threshold", nullptr, false}));
  EXPECT_EQ(siglip["cards"][0]["cutoff"], 1.5);
  // A search without a match gives an empty array rather than null.
  EXPECT_EQ(call("CategoryGallery", Json::array({"nothing", "", Json::array(), false}))["cards"], Json::array());
}

}  // namespace
}  // namespace ondalux::app
