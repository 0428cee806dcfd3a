/*
 * Drives one categorizing run through the store: CreateRun saves the spec and its items,
 * CompleteRunItem records the outcome of one item, and ContinueRun reopens a stopped run. The
 * fixture first registers the folder /src and one category, because a spec carries the root's id
 * and the rules revision, and CreateRun compares both with the database. Job state is moved with
 * plain SQL where a test needs a stopped run. Refusals are compared by message through errorOf,
 * and row counts show that a refused call wrote nothing.
 */
#include "catalog/runs.h"

#include <gtest/gtest.h>

#include "catalog/catalog_fixture.h"

namespace ondalux::catalog {
namespace {

// Order matters in this fixture: spec() and items() read the source and the revision that SetUp
// stores, so they work only after SetUp has run.
class RunsTest : public CatalogTest {
protected:
  // A spec over one registered folder /src at the current rules revision.
  RunSpec spec() {
    RunSpec s;
    s.ID = common::newID();
    s.Space = "space-a";
    s.Model = "CLIP";
    // Read from the store at call time, so a spec built before a category edit goes stale. The
    // tests use this to provoke the refusal for changed rules.
    s.Revision = store->RuleRevision(ctx);
    s.RuleCount = 1;
    s.Workers = 2;
    s.Roots = {source};
    s.Sources = {"src"};
    s.Started = 5;
    return s;
  }

  // File names count from 0 while stored sequence numbers count from 1, so /src/2.jpg comes back
  // as item 3. The leading 0 is a placeholder; the store hands out the real number.
  std::vector<RunItem> items(int n) {
    std::vector<RunItem> out;
    for (int i = 0; i < n; ++i) out.push_back(RunItem{0, "/src/" + std::to_string(i) + ".jpg", {source.ID}, ""});
    return out;
  }

  void SetUp() override {
    CatalogTest::SetUp();
    Root r;
    r.ID = common::newID();
    r.Path = "/src";
    // Assigns just the Root part of the RunRoot, so what RunRoot adds keeps its initial value. The
    // id must be taken from the returned row, since specs and items refer to it.
    static_cast<Root&>(source) = store->AddRoot(ctx, r);
    Category c;
    c.Name = "Reds";
    c.Query = "red";
    c.CLIP = c.SigLIP = 1;
    category = store->SaveCategory(ctx, c);
  }

  // Finishes item SEQ of the run with STATE and no photo.
  void finish(const RunSpec& s, int64_t seq, const char* state) {
    RunResult r;
    r.State = state;
    // The state arrives as a char pointer; the std::string on one side makes this compare the
    // characters and not the addresses.
    r.Problem = state == std::string(item_state::Failed) ? "broken" : "";
    store->CompleteRunItem(ctx, s, seq, r);
  }

  // The photo is read back by id, so it must already be in the catalog. An empty categoryID stands
  // for no match and carries no distance; any other id gets the distance 0.5.
  RunResult photoResult(const std::string& id, const char* state, const std::string& categoryID) {
    RunResult r;
    r.Photo = store->GetPhoto(ctx, id);
    r.State = state;
    r.Assignment =
        Assignment{categoryID, false, categoryID.empty() ? std::nullopt : std::optional<double>(0.5), "space-a"};
    return r;
  }

  // The stored form of /src; its ID is the value items must end up pointing at.
  RunRoot source;
  std::string category;
};

TEST_F(RunsTest, CreatingARunChecksItsInputsAndWritesNothingOnRefusal) {
  RunSpec stale = spec();
  // One less than the stored revision is enough: the spec must match it exactly or the run is
  // refused.
  stale.Revision -= 1;
  RunSpec forgotten = spec();
  // The ID still exists but its path no longer agrees, so the store has to compare both and not
  // just look the root up.
  forgotten.Roots[0].Path = "/elsewhere";
  struct Case {
    const char* name;
    RunSpec spec;
    int items;
    std::string want;
  } cases[] = {
      {"no items", spec(), 0, kPreviewWithPhotos},
      {"rules edited since the preview", stale, 3, kRulesChangedPreview},
      {"source relinked since the preview", forgotten, 3, kSourceForgotten},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { store->CreateRun(ctx, c.spec, items(c.items)); }), c.want);
  }
  // These counts run before the first successful CreateRun, so a job or item row left by a refusal
  // would show here.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM categorize_items"), 0);

  RunSpec s = spec();
  Job job = store->CreateRun(ctx, s, items(3));
  EXPECT_EQ(job.ID, s.ID);
  EXPECT_EQ(job.Kind, "categorize");
  EXPECT_EQ(job.State, "running");
  EXPECT_EQ(job.Total, 3);
  EXPECT_EQ(job.Detail, "Preparing category rules");
  EXPECT_EQ(store->GetJob(ctx, s.ID).Total, 3);
  // Reading the spec back shows that it survives storage, which a continued run depends on after
  // the creating call is over.
  RunSpec back = store->GetRunSpec(ctx, s.ID);
  EXPECT_EQ(back.Space, "space-a");
  EXPECT_EQ(back.Workers, 2);
  ASSERT_EQ(back.Roots.size(), 1u);
  EXPECT_EQ(back.Roots[0].ID, source.ID);
  EXPECT_EQ(back.Sources, std::vector<std::string>{"src"});
  EXPECT_TRUE(back.Warnings.empty());
  auto pending = store->PendingRunItems(ctx, s.ID, 0, 256);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2].Seq, 3);
  EXPECT_EQ(pending[2].Path, "/src/2.jpg");
  EXPECT_EQ(pending[2].RootIDs, std::vector<std::string>{source.ID});
  // The third argument is the last sequence number already seen and the fourth is the page size:
  // after 1, with a page of 1, item 2 comes first. Starting from 0 therefore returns the run from
  // item 1.
  EXPECT_EQ(store->PendingRunItems(ctx, s.ID, 1, 1).front().Seq, 2);
  EXPECT_THROW(store->GetRunSpec(ctx, common::newID()), common::NoRows);
}

// A picked folder becomes a source; one whose path already is a source takes that source's id.
TEST_F(RunsTest, PickedRootsAreStoredAndItemsPointAtTheStoredIds) {
  RunSpec s = spec();
  RunRoot fresh, known;
  fresh.ID = common::newID();
  fresh.Path = "/new";
  fresh.Picked = true;
  // A fresh ID for a path that is already registered. The item below names this ID, so the store
  // has to rewrite it to source.ID or the item would point at a root that has no row.
  known.ID = common::newID();
  known.Path = "/src";
  known.Picked = true;
  s.Roots = {fresh, known};
  std::vector<RunItem> list = {RunItem{0, "/new/a.jpg", {fresh.ID}, ""}, RunItem{0, "/src/b.jpg", {known.ID}, ""}};
  store->CreateRun(ctx, s, list);
  std::string newID = text("SELECT id FROM roots WHERE path = '/new'");
  auto pending = store->PendingRunItems(ctx, s.ID, 0, 10);
  EXPECT_EQ(pending[0].RootIDs, std::vector<std::string>{newID});
  EXPECT_EQ(pending[1].RootIDs, std::vector<std::string>{source.ID});
  RunSpec back = store->GetRunSpec(ctx, s.ID);
  ASSERT_EQ(back.Roots.size(), 2u);
  EXPECT_EQ(back.Roots[1].ID, source.ID);
  // Once stored, a picked folder is an ordinary source, so the saved spec no longer carries the
  // flag.
  EXPECT_FALSE(back.Roots[0].Picked);
  // Two picked roots add one row: /new is inserted, while /src is found by its path.
  EXPECT_EQ(count("SELECT count(*) FROM roots"), 2);
}

// ContinueRun is tried in each state that changes its answer. The checks build on one another,
// since every accepted call sets the job running again and changes which items are pending.
TEST_F(RunsTest, ContinuingFollowsTheActionAndTheCounts) {
  // Ten items: six categorized, two failed, two skipped.
  RunSpec s = spec();
  store->CreateRun(ctx, s, items(10));
  EXPECT_EQ(errorOf([&] { store->ContinueRun(ctx, s.ID, "space-a", "resume"); }), kAlreadyRunning);
  for (int i = 1; i <= 6; ++i) finish(s, i, item_state::Categorized);
  finish(s, 7, item_state::Failed);
  finish(s, 8, item_state::Failed);
  finish(s, 9, item_state::Skipped);
  finish(s, 10, item_state::Skipped);
  // A freshly created job is running and would be refused before the other checks are reached, so
  // its state is changed by hand.
  store->withDB([&](SQLite::Database& db) { db.exec("UPDATE jobs SET state = 'partial'"); });

  struct Case {
    const char* name;
    std::string space, action, want;
  } refused[] = {
      {"another model", "space-b", "retry", kModelOrRulesChanged},
      {"nothing pending", "space-a", "resume", kNoUnfinished},
      {"an unknown action", "space-a", "redo", kUnknownAction},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { store->ContinueRun(ctx, s.ID, c.space, c.action); }), c.want);
  }
  // Retry puts the two failed items back to pending, so processed drops from 10 to 8. The job's
  // Failed is still 2 although GetRunCounts reports no failed item: the number matches the two
  // skipped items, and it falls to 0 once those are retried too.
  Job job = store->ContinueRun(ctx, s.ID, "space-a", "retry");
  EXPECT_EQ(job.State, "running");
  EXPECT_EQ(job.Processed, 8);
  EXPECT_EQ(job.Failed, 2);
  EXPECT_FALSE(job.Ended.has_value());
  RunCounts c = store->GetRunCounts(ctx, s.ID);
  EXPECT_EQ(c.Pending, 2);
  EXPECT_EQ(c.Failed, 0);
  EXPECT_EQ(store->GetJob(ctx, s.ID).Processed, 8);

  store->withDB([&](SQLite::Database& db) { db.exec("UPDATE jobs SET state = 'cancelled'"); });
  // Items 7 and 8 are pending again after the retry, and unfinished work has to be resumed before
  // skipped items may be reopened.
  EXPECT_EQ(errorOf([&] { store->ContinueRun(ctx, s.ID, "space-a", "retry-skipped"); }), kResumeFirst);
  // With 7 and 8 categorized nothing is pending or failed, so retry has nothing to act on while
  // retry-skipped still finds items 9 and 10.
  finish(s, 7, item_state::Categorized);
  finish(s, 8, item_state::Categorized);
  EXPECT_EQ(errorOf([&] { store->ContinueRun(ctx, s.ID, "space-a", "retry"); }), kNoSuchIssue);
  EXPECT_EQ(store->ContinueRun(ctx, s.ID, "space-a", "retry-skipped").Failed, 0);

  // An edited category ends every continuation.
  store->withDB([&](SQLite::Database& db) { db.exec("UPDATE jobs SET state = 'cancelled'"); });
  Category edit = store->Categories(ctx).front();
  edit.Query = "crimson";
  // Saving the changed query moves the rules revision past the one in the spec. Items 9 and 10 are
  // pending and the job is cancelled, so resume would otherwise be accepted.
  store->SaveCategory(ctx, edit);
  EXPECT_EQ(errorOf([&] { store->ContinueRun(ctx, s.ID, "space-a", "resume"); }), kModelOrRulesChanged);
  EXPECT_THROW(store->ContinueRun(ctx, common::newID(), "space-a", "resume"), common::NoRows);
}

TEST_F(RunsTest, IssuesComeFortyAPageInOrder) {
  RunSpec s = spec();
  store->CreateRun(ctx, s, items(90));
  // Every tenth item is skipped, which gives 9 skipped and 81 failed. The failed ones fill pages
  // of 40, 40 and 1.
  for (int i = 1; i <= 90; ++i) finish(s, i, i % 10 == 0 ? item_state::Skipped : item_state::Failed);
  EXPECT_EQ(errorOf([&] { store->RunIssues(ctx, s.ID, "pending", 0); }), kUnknownIssue);
  // A negative offset is read as 0, so this page starts at the first failed item.
  auto first = store->RunIssues(ctx, s.ID, "failed", -5);
  // Skipped items do not use up places in the page: sequences 1 to 39 hold 36 failed items, and 41
  // to 45 bring the total to 41.
  auto second = store->RunIssues(ctx, s.ID, "failed", 40);
  ASSERT_EQ(first.size(), 40u);
  ASSERT_EQ(second.size(), 40u);
  EXPECT_EQ(first[0].Name, "0.jpg");
  EXPECT_EQ(second[0].Name, "44.jpg");  // the 41st failed item: seq 45
  EXPECT_EQ(second[0].Problem, "broken");
  EXPECT_EQ(store->RunIssues(ctx, s.ID, "failed", 80).size(), 1u);
  EXPECT_EQ(store->RunIssues(ctx, s.ID, "skipped", 0).size(), 9u);
}

TEST_F(RunsTest, CompletingWritesEverythingOnceAndKeepsManualChoices) {
  RunSpec s = spec();
  std::string automatic = addPhoto("auto.jpg"), manual = addPhoto("manual.jpg"), fresh = addPhoto("fresh.jpg");
  // The two photos differ in the manual flag, which decides whether an unmatched result may clear
  // the category.
  store->Assign(ctx, automatic, Assignment{category, false, 0.3, "space-a"}, false);
  store->Assign(ctx, manual, Assignment{category, true, std::nullopt, ""}, false);
  std::vector<RunItem> list = {RunItem{0, "/a", {source.ID}, ""}, RunItem{0, "/b", {source.ID}, ""},
                               RunItem{0, "/c", {source.ID}, ""}};
  store->CreateRun(ctx, s, list);

  // An unmatched photo loses its automatic category; a manual one keeps its own.
  RunResult unmatched = photoResult(automatic, item_state::Unmatched, "");
  unmatched.Roots = {{source.ID, "auto.jpg"}};
  unmatched.Embedding = EncodeVector(std::vector<float>{1, 0});
  store->CompleteRunItem(ctx, s, 1, unmatched);
  EXPECT_EQ(store->GetPhoto(ctx, automatic).Category, "");
  // The vector is saved even though no category matched.
  EXPECT_EQ(store->Embedding(ctx, automatic, "space-a"), unmatched.Embedding);
  store->CompleteRunItem(ctx, s, 2, photoResult(manual, item_state::Unmatched, ""));
  EXPECT_EQ(store->GetPhoto(ctx, manual).Category, category);
  store->CompleteRunItem(ctx, s, 3, photoResult(fresh, item_state::Categorized, category));
  EXPECT_EQ(store->GetPhoto(ctx, fresh).Category, category);

  // The second completion of an item fails and writes none of its parts.
  RunResult again = photoResult(fresh, item_state::Failed, "");
  again.Embedding = EncodeVector(std::vector<float>{0, 1});
  again.Roots = {{source.ID, "fresh.jpg"}};
  again.Problem = "late";
  // Item 3 was completed above and is no longer pending. The checks below cover the parts this
  // call carried: vector, folder link and failure record.
  EXPECT_EQ(errorOf([&] { store->CompleteRunItem(ctx, s, 3, again); }), kEntryGone);
  EXPECT_THROW(store->Embedding(ctx, fresh, "space-a"), common::NoRows);
  EXPECT_EQ(count("SELECT count(*) FROM root_photos WHERE photo_id = '" + fresh + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM analysis_failures"), 0);
  // The one link marked with this run belongs to item 1, the only accepted result that carried
  // Roots.
  EXPECT_EQ(count("SELECT count(*) FROM root_photos WHERE seen = '" + s.ID + "' AND present = 1"), 1);

  RunCounts c = store->GetRunCounts(ctx, s.ID);
  // The manual photo is counted by its item's state, so it is unmatched here although it kept its
  // category.
  EXPECT_EQ(c.Unmatched, 2);
  EXPECT_EQ(c.Categorized, 1);
  EXPECT_EQ(c.Processed(), 3);
  // The manual photo counts in its category though the run did not decide it; names are copies.
  auto categories = store->RunCategories(ctx, s.ID);
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].Name, "Reds");
  EXPECT_EQ(categories[0].Count, 1);
  store->DeleteCategory(ctx, category);
  EXPECT_EQ(store->RunCategories(ctx, s.ID).at(0).Name, "Reds");
}

TEST_F(RunsTest, SourcePhotosTellWhichAreIndexedInTheSpace) {
  std::string a = addPhoto("a.jpg"), b = addPhoto("b.jpg");
  store->PutEmbedding(ctx, a, "space-a", EncodeVector(std::vector<float>{1}));
  std::string album = store->AddToAlbum(ctx, "Trip", {b});
  // A map makes the comparison independent of the order in which photos are returned.
  std::map<std::string, bool> all;
  // An empty album id selects the whole catalog; with an id, just the album's members come back,
  // indexed or not.
  for (const auto& p : store->SourcePhotos(ctx, "space-a", "")) all[p.ID] = p.Indexed;
  EXPECT_EQ(all, (std::map<std::string, bool>{{a, true}, {b, false}}));
  auto members = store->SourcePhotos(ctx, "space-a", album);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].ID, b);
}

}  // namespace
}  // namespace ondalux::catalog
