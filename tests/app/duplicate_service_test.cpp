/*
 * Runs the duplicate search, review and comparison calls on real imports: a test installs a model
 * pack, writes single-colour JPEGs into a folder, imports it and then scans. That order matters,
 * as a scan without a model is refused. Decisions are stored under a group's key, so the tests
 * alter files or membership, rescan and watch whether the key and its decision return. The others
 * cover bad requests, a running job, the order of compared photos and the limit on how many photos
 * one scan takes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/services.h"
#include "catalog/embeddings.h"
#include "common/util.h"
#include "service_fixture.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeBytes;

using ondalux::testing::kPacks;
using ondalux::testing::solidJpeg;

class DuplicateServiceTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  void SetUp() override {
    // Set ahead of startup, so the runtime path is in place before any model is loaded.
    f.lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    f.lib.ServiceStartup();
    // Symbolic links are resolved because tests compare paths built from this one with the folders
    // the library reports.
    pics = fs::canonical(f.files.path()).string();
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }

  // A failed ASSERT in a helper like this returns from the helper only; the test records the
  // failure and carries on.
  void installClip() { ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed); }

  void importPictures() {
    Job job = importFolder(pics);
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  void rescan() {
    // The call hands back a job, and waiting for it makes sure that later reads see the new
    // digests.
    Job job = wait(call("Rescan", Json::array({""})));
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  std::map<std::string, std::string> idsByName() {
    std::map<std::string, std::string> out;
    // An empty filter selects the whole library. The key is the bare file name, so two photos of
    // the same name in different folders would leave just one entry.
    for (auto& p : f.lib.store().Selection(common::Context(), catalog::Filter{})) out[p.Name] = p.ID;
    return out;
  }

  // The groups with their members' file names, sorted.
  std::vector<std::vector<std::string>> groupNames(const Json& groups) {
    // Turns the map round, because groups hold ids. Members come in id order, which says nothing
    // about names, so they are sorted by name; the order of the groups is left alone for tests to
    // check.
    std::map<std::string, std::string> names;
    for (const auto& [name, id] : idsByName()) names[id] = name;
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
      out.emplace_back();
      for (const auto& id : g["photos"]) out.back().push_back(names[id.get<std::string>()]);
      std::sort(out.back().begin(), out.back().end());
    }
    return out;
  }

  // By default this scans the whole library at the middle of the three presets. The filter comes
  // second here but first in the call.
  Json scan(double preset = 0.12, Json filter = Json::object()) {
    return call("Duplicates", Json::array({filter, preset}));
  }

  ondalux::testing::LibraryFixture f;
  std::string pics;
};

TEST_F(DuplicateServiceTest, PhotosOfOneColourGroupTogetherAndDifferentColoursNever) {
  // Made before a model is installed, so the refusal doesn't depend on there being photos.
  EXPECT_EQ(callError("Duplicates", Json::array({Json::object(), 0.12})), "index photos with a model first");
  installClip();
  // Files of one colour get the very same bytes, so their distance is zero up to rounding.
  const std::string red = solidJpeg(220, 20, 20), blue = solidJpeg(20, 20, 220);
  writeBytes(pics + "/red-a.jpg", red);
  writeBytes(pics + "/red-b.jpg", red);
  writeBytes(pics + "/red-c.jpg", red);
  writeBytes(pics + "/blue-a.jpg", blue);
  writeBytes(pics + "/blue-b.jpg", blue);
  writeBytes(pics + "/green.jpg", solidJpeg(20, 200, 20));
  importPictures();
  auto ids = idsByName();
  // All three presets give the same groups: copies are at distance 0, and the colours lie further
  // apart than even 0.18 allows. The green photo has no partner and so forms no group.
  for (double preset : {0.08, 0.12, 0.18}) {
    Json groups = scan(preset);
    // More members first.
    EXPECT_EQ(groupNames(groups), (std::vector<std::vector<std::string>>{{"red-a.jpg", "red-b.jpg", "red-c.jpg"},
                                                                         {"blue-a.jpg", "blue-b.jpg"}}))
        << preset;
    for (const auto& g : groups) {
      EXPECT_NEAR(g["span"].get<double>(), 0, 1e-6);
      EXPECT_EQ(g["key"].get<std::string>().size(), 64u);
      // The field is left out until a decision exists, rather than being sent empty.
      EXPECT_FALSE(g.contains("review"));
      std::vector<std::string> photos = g["photos"];
      EXPECT_TRUE(std::is_sorted(photos.begin(), photos.end()));
    }
  }
  // 0.1 lies between two presets and is refused, not rounded to the nearest.
  EXPECT_EQ(callError("Duplicates", Json::array({Json::object(), 0.1})),
            "choose one of the duplicate distance presets");
  // A scope narrows the scan to the photos it selects.
  EXPECT_EQ(groupNames(scan(0.12, Json{{"name", "blue"}})),
            (std::vector<std::vector<std::string>>{{"blue-a.jpg", "blue-b.jpg"}}));
}

TEST_F(DuplicateServiceTest, ADecisionFollowsTheSamePhotosAndContentsAcrossScans) {
  installClip();
  const std::string red = solidJpeg(220, 20, 20);
  writeBytes(pics + "/p1.jpg", red);
  writeBytes(pics + "/p2.jpg", red);
  importPictures();
  auto ids = idsByName();
  Json group = scan()[0];
  const std::string key = group["key"];
  // The key and members go back just as the scan gave them, since a key with other members is
  // refused. Success returns null.
  EXPECT_EQ(call("ReviewDuplicate", Json::array({key, group["photos"], "keep", ids["p2.jpg"]})), Json());

  // A rescan of unchanged files forms the same group with the decision.
  rescan();
  Json again = scan()[0];
  EXPECT_EQ(again["key"], key);
  // The keeper still matches the id read before the rescan, so photos keep their ids when their
  // files are unchanged.
  EXPECT_EQ(again["review"], (Json{{"action", "keep"}, {"keeper", ids["p2.jpg"]}}));

  // A third copy, from a source of its own, changes the membership: the decision is not shown
  // with the new group, and shown again once the same two photos group alone again.
  const std::string more = fs::canonical(f.data.path()).string() + "/more";
  // Lies outside the pictures folder, so it becomes a separate source that can be forgotten
  // without touching p1 and p2.
  fs::create_directories(more);
  writeBytes(more + "/p3.jpg", red);
  ASSERT_EQ(wait(Json(importPaths(f.lib, {more}))).State, catalog::job_state::Completed);
  Json three = scan()[0];
  ASSERT_EQ(three["photos"].size(), 3u);
  EXPECT_NE(three["key"], key);
  EXPECT_FALSE(three.contains("review"));
  // Finds the source's id by its path. Forgetting it takes p3 out of the scan and leaves the
  // original pair.
  for (const auto& root : f.lib.store().Roots(common::Context()))
    if (root.Path == more) call("ForgetSource", Json::array({root.ID}));
  EXPECT_EQ(scan()[0]["key"], key);
  EXPECT_EQ(scan()[0]["review"]["keeper"], ids["p2.jpg"]);

  // Edited content (a new digest) gives another key; the old decision stays stored, unshown.
  {
    auto p1 = f.lib.store().GetPhoto(common::Context(), ids["p1.jpg"]);
    // The same colour with different trailing arguments: the bytes and digest change, yet the
    // picture still groups with p2.
    writeBytes(pics + "/p1.jpg", solidJpeg(220, 20, 20, 48, 32, 80));
    rescan();
    EXPECT_NE(f.lib.store().GetPhoto(common::Context(), ids["p1.jpg"]).Digest, p1.Digest);
  }
  Json edited = scan()[0];
  EXPECT_EQ(edited["photos"].size(), 2u);
  EXPECT_NE(edited["key"], key);
  EXPECT_FALSE(edited.contains("review"));

  // The original content back: the same key, and the decision is shown again.
  writeBytes(pics + "/p1.jpg", red);
  rescan();
  // The key depends on the members and their contents and not on the edits in between, so
  // restoring the bytes is enough to find the stored decision.
  Json restored = scan()[0];
  ASSERT_EQ(restored["key"], key);
  EXPECT_EQ(restored["review"]["action"], "keep");

  // Undo deletes the group's decision; undoing again is no error.
  EXPECT_EQ(call("UndoDuplicate", Json::array({key})), Json());
  EXPECT_FALSE(scan()[0].contains("review"));
  EXPECT_EQ(call("UndoDuplicate", Json::array({key})), Json());

  // The group can be decided again after an undo. A dismissal names no keeper, and the review then
  // has no keeper field at all.
  call("ReviewDuplicate", Json::array({key, restored["photos"], "dismiss", ""}));
  EXPECT_EQ(scan()[0]["review"], (Json{{"action", "dismiss"}}));
}

TEST_F(DuplicateServiceTest, BadRequestsGetTheirMessagesAndChangeNothing) {
  installClip();
  const std::string red = solidJpeg(220, 20, 20);
  writeBytes(pics + "/p1.jpg", red);
  writeBytes(pics + "/p2.jpg", red);
  writeBytes(pics + "/other.jpg", solidJpeg(20, 20, 220));
  importPictures();
  auto ids = idsByName();
  Json group = scan()[0];
  const std::string key = group["key"];
  // A decision is stored first, so that a bad request which changed something would be noticed.
  call("ReviewDuplicate", Json::array({key, group["photos"], "keep", ids["p1.jpg"]}));
  const Json kept = scan()[0]["review"];
  struct Case {
    const char* name;
    const char* operation;
    Json args;
    std::string message;
  };
  // The argument list of one pair of ids.
  auto pairOf = [](const std::string& a, const std::string& b) {
    // Built step by step because nested braces around two strings would be read as a JSON object,
    // with the first id as the key and the second as its value.
    Json args = Json::array();
    args.push_back(Json::array({a, b}));
    return args;
  };
  const std::string choose = "choose a keeper from the group or dismiss the group";
  const std::string changed = "the photos changed; scan for duplicates again";
  // The rows vary one thing each. The photo outside the group does exist in the library, so
  // membership is what fails. A photo paired with itself gets the same message as a wrong number
  // of photos. The last row uses a new id that no photo has.
  const Case cases[] = {
      {"an unknown group key", "ReviewDuplicate", {std::string(64, '0'), group["photos"], "dismiss", ""}, changed},
      {"a photo outside the group",
       "ReviewDuplicate",
       {key, {ids["p1.jpg"], ids["other.jpg"]}, "dismiss", ""},
       changed},
      {"a keeper not in the list", "ReviewDuplicate", {key, group["photos"], "keep", ids["other.jpg"]}, choose},
      {"an action of its own", "ReviewDuplicate", {key, group["photos"], "delete", ""}, choose},
      {"a dismissal with a keeper", "ReviewDuplicate", {key, group["photos"], "dismiss", ids["p1.jpg"]}, choose},
      {"a preset other than the three",
       "Duplicates",
       {Json::object(), 0.2},
       "choose one of the duplicate distance presets"},
      {"one photo to compare", "ComparePhotos", {{ids["p1.jpg"]}}, "select two photos to compare"},
      {"three photos to compare",
       "ComparePhotos",
       {{ids["p1.jpg"], ids["p2.jpg"], ids["other.jpg"]}},
       "select two photos to compare"},
      {"a photo compared with itself", "ComparePhotos", pairOf(ids["p1.jpg"], ids["p1.jpg"]),
       "select two photos to compare"},
      {"a photo no longer there", "ComparePhotos", pairOf(ids["p1.jpg"], common::newID()),
       "one of these photos is no longer in the library"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callError(c.operation, c.args), c.message) << c.name;
    // Scans again after each request, so a change is pinned to the row that caused it.
    EXPECT_EQ(scan()[0]["review"], kept) << c.name;
  }
}

TEST_F(DuplicateServiceTest, DecisionsWaitForTheRunningJob) {
  installClip();
  const std::string red = solidJpeg(255, 0, 0);
  writeBytes(pics + "/p1.jpg", red);
  writeBytes(pics + "/p2.jpg", red);
  importPictures();
  Json group = scan()[0];
  // Made before the job starts, so the refused calls below have a decision they could overwrite or
  // delete.
  call("ReviewDuplicate", Json::array({group["key"], group["photos"], "dismiss", ""}));
  // The slow pack takes long over vivid photos: its index is still running below.
  f.dialogs.answers.push_back({kPacks + "/clip-slow.zip"});
  ASSERT_EQ(wait(call("ImportModel")).State, catalog::job_state::Completed);
  // Not waited for, unlike the import above, so the index is still running while the next calls
  // are made.
  Json job = call("Reindex");
  const std::string busy = "finish or cancel the current job first";
  EXPECT_EQ(callError("ReviewDuplicate", Json::array({group["key"], group["photos"], "keep", group["photos"][0]})),
            busy);
  EXPECT_EQ(callError("UndoDuplicate", Json::array({group["key"]})), busy);
  // Checked after both calls: if the job is running now, it was running during them as well.
  EXPECT_EQ(f.lib.jobRunner().RunningID(), job["id"]) << "the index ended before the calls were made";
  f.lib.Cancel();
  // Waits for the cancelled job to end before the store is read.
  wait(job);
  auto reviews = f.lib.store().DuplicateReviews(common::Context());
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews.begin()->second.Action, "dismiss");
}

TEST_F(DuplicateServiceTest, CompareReturnsBothPhotosInTheOrderAskedWithTheirFolders) {
  installClip();
  fs::create_directories(pics + "/sub");
  writeBytes(pics + "/p1.jpg", solidJpeg(220, 20, 20));
  writeBytes(pics + "/sub/p2.jpg", solidJpeg(220, 20, 20, 64));
  importPictures();
  auto ids = idsByName();
  // Asks in both orders, since a result sorted by name or id would satisfy one of them and fail
  // the other.
  for (const auto& order : {std::vector<std::string>{"sub/p2.jpg", "p1.jpg"}, {"p1.jpg", "sub/p2.jpg"}}) {
    Json pair =
        call("ComparePhotos", Json::array({{ids[fs::path(order[0]).filename()], ids[fs::path(order[1]).filename()]}}));
    ASSERT_EQ(pair.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(pair[i]["photo"]["name"], fs::path(order[i]).filename().string());
      // The folder is the full path of the photo's parent, so p2 reports the sub folder and p1 the
      // pictures folder itself.
      EXPECT_EQ(pair[i]["folder"], fs::path(pics + "/" + order[i]).parent_path().string());
    }
  }
}

TEST_F(DuplicateServiceTest, MoreThanTwentyThousandIndexedPhotosAreRefusedUntilNarrowed) {
  installClip();
  std::string space, blob;
  {
    // The rows below need the active model's space and vector length to count as photos indexed
    // with it.
    vision::Pack active = f.lib.model().current().Pack;
    space = active.Space;
    // Every photo shares this one vector, so whatever a scan selects falls into a single group.
    blob = catalog::EncodeVector(std::vector<float>(active.Descriptor.Dimension, 1.0f));
  }
  // Rows go straight into the catalog file, with no pictures behind them, because importing 20,001
  // files would take far too long.
  ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    // One transaction for all rows; otherwise SQLite would commit each insert by itself, which is
    // much slower.
    db.exec("BEGIN");
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    // One photo over the limit: few-0 to few-2, then 19,998 named many-.
    for (int i = 0; i < 20001; ++i) {
      std::string id = common::newID(), name = (i < 3 ? "few-" : "many-") + std::to_string(i) + ".jpg";
      // SQLite refuses new bindings on a statement that has run until it is reset.
      photo.reset();
      photo.bind(1, id);
      photo.bind(2, "/p/" + name);
      photo.bind(3, "/p/" + name);
      photo.bind(4, name);
      photo.exec();
      vector.reset();
      vector.bind(1, id);
      vector.bind(2, space);
      // Bound with its length, as the encoded floats may contain zero bytes.
      vector.bind(3, blob.data(), static_cast<int>(blob.size()));
      vector.exec();
    }
    db.exec("COMMIT");
  });
  EXPECT_EQ(callError("Duplicates", Json::array({Json::object(), 0.08})),
            "narrow the selection to at most 20,000 indexed photos for exact comparison");
  // The limit counts the photos selected, not the whole library, so a filter that leaves 3 of the
  // 20,001 is accepted.
  Json few = scan(0.08, Json{{"name", "few-"}});
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0]["photos"].size(), 3u);
}

}  // namespace
}  // namespace ondalux::app
