/*
 * Checks tagging through the library's operations: which providers are available, how options are
 * stored, and how tagging runs, fails, is cleared and is cancelled. Each test first points the
 * model settings at a detector runtime and an OCR program, then starts the service, imports photos
 * and looks at the job and the tags. The OCR program is a small shell script, so a test decides
 * what text is read and how long the job lasts. Where timing matters, the script and the test
 * signal each other through files in the data directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/services.h"
#include "service_fixture.h"
#include "library/tagging.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class TagServiceTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  // Does not start the service, unlike a plain setup: the tests set the runtime and OCR paths
  // first and call ServiceStartup themselves.
  void SetUp() override { pics = fs::canonical(f.files.path()).string(); }

  ondalux::testing::LibraryFixture& fixture() override { return f; }
  // Empty text when the operation succeeds.
  std::string callError(const std::string& name, Json args = Json::array()) {
    return ServiceCalls::callError(name, std::move(args), "");
  }
  // An OCR stand-in that reads every photo as the same receipt line.
  std::string receiptReader() {
    std::string path = f.data.path() + "/ocr";
    // The script reads its input to the end before answering, so the writer does not hit a closed
    // pipe. The doubled backslashes leave \t and \n for the shell's printf to expand. Its two rows
    // come back from the search as one line, "RECEIPT 4711".
    ondalux::testing::writeBytes(
        path,
        "#!/bin/sh\ncat > /dev/null\nprintf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t91\\tRECEIPT\\n"
        "5\\t1\\t1\\t1\\t1\\t2\\t0\\t0\\t1\\t1\\t93\\t4711\\n'\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ondalux::testing::LibraryFixture f;
  std::string pics;
};

TEST_F(TagServiceTest, NothingAvailableFailsTheJob) {
  f.lib.models().Runtime = f.data.path() + "/runtime/libonnxruntime.so.1";  // no detector files beside it
  // An empty path means that there is no OCR program, so text detection is reported as unavailable
  // too.
  f.lib.models().OCR = [] { return std::string(); };
  f.lib.ServiceStartup();
  EXPECT_EQ(call("TagSupport"), (Json{{"classification", false}, {"animal", false}, {"face", false}, {"text", false}}));
  // The lack of a provider does not refuse the call: a job is started, and the reason ends up in
  // its record.
  Job job = wait(call("TagLibrary", Json::array({false})));
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Detail, library::kNoTagProvider);
}

// Automatic tagging without any provider: the photos are still imported, and the tagging
// reports its own failure.
TEST_F(TagServiceTest, AnImportWithoutATagProviderStillImportsEveryPhoto) {
  f.lib.models().Runtime = f.data.path() + "/runtime/libonnxruntime.so.1";  // no detector files beside it
  f.lib.models().OCR = [] { return std::string(); };
  f.lib.ServiceStartup();
  // Saved before the import, because it is the import that reads it and goes on to tagging.
  call("SaveTagOptions", Json::array({{{"auto", true}}}));
  ondalux::testing::writeJpeg(pics + "/a.jpg", 3, 64, 48);
  ondalux::testing::writeJpeg(pics + "/b.jpg", 5, 64, 48);
  f.dialogs.answers.push_back({pics});
  Job import = wait(call("ChooseFolder"));
  EXPECT_EQ(import.State, "partial");
  EXPECT_EQ(import.Processed, 2);
  // The one failure is the tagging, not a photo: both files are processed and listed, which makes
  // the job partial instead of failed.
  EXPECT_EQ(import.Failed, 1);
  EXPECT_EQ(import.Detail, library::kNoTagProvider);
  EXPECT_EQ(call("Browse", Json::array({Json::object()})).at("total"), 2);
  EXPECT_TRUE(call("TagSummary").empty());
}

TEST_F(TagServiceTest, OptionsAreValidatedAndStoredInFieldOrder) {
  f.lib.ServiceStartup();
  // With nothing stored yet, the operation returns the built-in defaults.
  EXPECT_EQ(call("TagOptions"), Json(library::TagOptions{}));
  // The refused values lie just outside the limits: 0.04 and 1.01 for a threshold, 0 and 31 for
  // the number of labels. The last case sits on the limits, with 0.05, 1 and 30, and is accepted.
  struct Case {
    Json options;
    std::string message;
  } cases[] = {
      {{{"face", 0.04}}, library::kBadTagThresholds},
      {{{"text", 1.01}}, library::kBadTagThresholds},
      {{{"maxLabels", 0}}, library::kBadMaxLabels},
      {{{"maxLabels", 31}}, library::kBadMaxLabels},
      {{{"animal", 0.05}, {"classification", 1}, {"maxLabels", 30}, {"auto", true}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(callError("SaveTagOptions", Json::array({c.options})), c.message) << c.options;
  // The stored text follows the order of the fields, not of the submitted object, which began with
  // animal. The fields left out, face and text, are filled in with 0.5, and the integer 1 is
  // written as 1.0.
  EXPECT_EQ(f.lib.store().Get(common::Context(), "tags"),
            R"({"classification":1.0,"animal":0.05,"face":0.5,"text":0.5,"maxLabels":30,"auto":true})");
  EXPECT_EQ(call("TagOptions").at("maxLabels"), 30);
}

TEST_F(TagServiceTest, ImportTagsWhenAutoIsOnAndSearchFindsTheText) {
  // This runtime comes from the build directory and has the animal and face detectors with it;
  // classification stays unavailable even so.
  f.lib.models().Runtime = std::string(ONDALUX_BINARY_DIR) + "/runtime/libonnxruntime.so.1.31.1";
  // The script is written when the library asks for the path, not at this line.
  f.lib.models().OCR = [this] { return receiptReader(); };
  f.lib.ServiceStartup();
  EXPECT_EQ(call("TagSupport"), (Json{{"classification", false}, {"animal", true}, {"face", true}, {"text", true}}));
  fs::copy_file(std::string(ONDALUX_SHARED_DIR) + "/photos/astronaut.png", pics + "/astronaut.png");
  ondalux::testing::writeJpeg(pics + "/plain.jpg", 3, 64, 48);
  call("SaveTagOptions", Json::array({{{"auto", true}}}));
  f.dialogs.answers.push_back({pics});
  Job import = wait(call("ChooseFolder"));
  ASSERT_EQ(import.State, "completed") << import.Detail;

  Json facets = call("TagFacets", Json::array({Json::object(), false, ""}));
  // The script reads the same text in every photo, so "text detected" counts both, while only the
  // astronaut picture has a face.
  EXPECT_EQ(facets, Json::parse(R"([{"name":"text detected","count":2},{"name":"has face","count":1}])"));
  Json faces = call("Browse", Json::array({{{"tags", {"has face"}}}}));
  ASSERT_EQ(faces.at("total"), 1);
  EXPECT_EQ(faces.at("photos")[0].at("name"), "astronaut.png");

  // The limit shortens the list of matches but not the counts: one match is returned out of a
  // total of 2.
  Json page = call("SearchText", Json::array({"receipt 4711", "ocr", {{"limit", 1}}}));
  EXPECT_EQ(page.at("total"), 2);
  EXPECT_EQ(page.at("ocr"), 2);
  EXPECT_EQ(page.at("matches").size(), 1u);
  EXPECT_EQ(page.at("matches")[0].at("snippet"), "RECEIPT 4711");

  // Everything is current: a second run tags nothing but still counts every ready photo.
  Job again = wait(call("TagLibrary", Json::array({false})));
  EXPECT_EQ(again.State, "completed");
  EXPECT_EQ(again.Processed, 2);
  EXPECT_EQ(again.Detail, "Tags updated");

  call("ClearTags");
  EXPECT_TRUE(call("TagSummary").empty());
  // Clearing removes the recognised text along with the tags, so the search that found two photos
  // now finds none.
  EXPECT_EQ(call("SearchText", Json::array({"receipt", "ocr", nullptr})).at("total"), 0);
}

TEST_F(TagServiceTest, ClearingWaitsForTheRunningJob) {
  // The script creates started when it runs and then polls for release, so the job stays busy for
  // exactly as long as the test needs.
  std::string started = f.data.path() + "/started", release = f.data.path() + "/release";
  std::string ocr = f.data.path() + "/ocr";
  ondalux::testing::writeBytes(
      ocr, "#!/bin/sh\ncat > /dev/null\ntouch " + started + "\nwhile [ ! -e " + release + " ]; do sleep 0.02; done\n");
  ::chmod(ocr.c_str(), 0755);
  f.lib.models().Runtime = f.data.path() + "/runtime/libonnxruntime.so.1";
  f.lib.models().OCR = [ocr] { return ocr; };
  f.lib.ServiceStartup();
  ondalux::testing::writeJpeg(pics + "/a.jpg", 3, 64, 48);
  f.dialogs.answers.push_back({pics});
  // Automatic tagging has not been switched on, so this import ends without running the script,
  // which would block until release exists.
  wait(call("ChooseFolder"));
  Json job = call("TagLibrary", Json::array({true}));
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(callError("ClearTags"), "finish or cancel the current job first");
  EXPECT_EQ(callError("TagLibrary", Json::array({false})), "another library job is running");
  // An empty file is enough, since the script only tests that it exists. Without it the wait below
  // would not return.
  ondalux::testing::writeBytes(release, "");
  EXPECT_EQ(wait(job).State, "completed");
  EXPECT_EQ(callError("ClearTags"), "");
}

// Tagging cannot be resumed: its cancelled record says to start it again, and Resume refuses.
TEST_F(TagServiceTest, ACancelledTaggingRunIsStartedAgainFromItsScreen) {
  std::string started = f.data.path() + "/started";
  std::string ocr = f.data.path() + "/ocr";
  // Sleeps far longer than the test should take, so the job ends through the cancellation and not
  // because the script is done.
  ondalux::testing::writeBytes(ocr, "#!/bin/sh\ncat > /dev/null\ntouch " + started + "\nsleep 60\n");
  ::chmod(ocr.c_str(), 0755);
  f.lib.models().Runtime = f.data.path() + "/runtime/libonnxruntime.so.1";
  f.lib.models().OCR = [ocr] { return ocr; };
  f.lib.ServiceStartup();
  ondalux::testing::writeJpeg(pics + "/a.jpg", 3, 64, 48);
  f.dialogs.answers.push_back({pics});
  wait(call("ChooseFolder"));
  Json job = call("TagLibrary", Json::array({true}));
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once started exists, so the cancellation meets a running OCR program and not a job
  // still waiting to begin.
  call("Cancel");
  Job cancelled = wait(job);
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(cancelled.Detail, "Completed items have been kept. Start it again from its screen.");
  EXPECT_EQ(callError("Resume", Json::array({cancelled.ID})), "start this operation again from its screen");
  // A newly started job would take the first place in the list; finding the cancelled one there
  // shows that the refusal had no side effect.
  EXPECT_EQ(call("Jobs")[0].at("id"), cancelled.ID) << "no job was started";
}

}  // namespace
}  // namespace ondalux::app
