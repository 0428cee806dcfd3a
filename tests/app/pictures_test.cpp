/*
 * Checks where file dialogs open. The first two tests call picturesFolder directly with a scripted
 * tool answer and a temporary home folder. The last one starts a library on that home folder,
 * imports two sources and runs the operations that ask for a file or folder, then reads the
 * recorded dialog requests. The fake dialogs only record what was asked, so the outcome of an
 * operation after its dialog plays no part.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/library.h"
#include "app/services.h"
#include "fakes.h"
#include "fixture.h"
#include "library/fixtures.h"
#include "test_util.h"

namespace ondalux::app {
namespace {

using testing::ScriptedProcesses;

// The defaults describe a run that ended well with its whole output, so a case names a status or
// truncation only when that is what it tests.
common::ProcessResult answered(const std::string& output, int status = 0, bool truncated = false) {
  common::ProcessResult r;
  r.Output = output;
  r.ExitStatus = status;
  r.OutputTruncated = truncated;
  return r;
}

// Runs picturesFolder with a scripted xdg-user-dir and a home folder of the test's own.
class PicturesFolder : public ::testing::Test {
protected:
  testing::TempDir home;
};

TEST_F(PicturesFolder, PrefersTheDesktopSettingThenHomePictures) {
  // Each fallback row spoils the answer in one way. The overlong row has a usable path and status
  // 0, so only the truncation flag can reject it; a cut path might name another folder. A string
  // in place of a result stands for a tool that could not be run. An empty want means that neither
  // source gave a folder.
  struct Case {
    const char* name;
    ScriptedProcesses::Outcome tool;
    bool homePictures;
    std::string want;
  } cases[] = {
      {"desktop setting, trimmed", answered("  /srv/photos \n"), true, "/srv/photos"},
      {"relative answer falls back", answered("photos\n"), true, home / "Pictures"},
      {"failing tool falls back", answered("/srv/photos\n", 3), true, home / "Pictures"},
      {"overlong answer falls back", answered("/srv/photos", 0, true), true, home / "Pictures"},
      {"empty answer falls back", answered("\n"), true, home / "Pictures"},
      {"no tool falls back", std::string("No such file or directory"), true, home / "Pictures"},
      {"nothing found", answered("photos\n"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder first keeps a row from seeing the one made for the row before.
    std::filesystem::remove_all(home / "Pictures");
    if (c.homePictures) std::filesystem::create_directory(home / "Pictures");
    ScriptedProcesses tool;
    tool.outcomes.push_back(c.tool);
    EXPECT_EQ(picturesFolder(tool, home.path()), c.want);
    // The tool runs once, even when its answer is rejected. This stops the test on failure because
    // the next lines index the first command.
    ASSERT_EQ(tool.commands.size(), 1u);
    EXPECT_EQ(tool.commands[0].Program, "xdg-user-dir");
    EXPECT_EQ(tool.commands[0].Args, std::vector<std::string>{"PICTURES"});
    EXPECT_TRUE(tool.commands[0].CaptureOutput);
  }
}

TEST_F(PicturesFolder, AFileNamedPicturesIsNotAFolder) {
  ScriptedProcesses tool;
  tool.outcomes.push_back(answered("", 1));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // lookup. The tool fails with status 1, which leaves the home folder as the only candidate.
  std::ofstream(home / "Pictures") << "x";
  EXPECT_EQ(picturesFolder(tool, home.path()), "");
}

// Whatever the operation, its dialog opens in Pictures (else home), never on the dot-files of
// the working folder, and offers home, Pictures and the folder of each source.
TEST_F(PicturesFolder, EveryDialogStartsInPicturesWithShortcutsToHomePicturesAndTheSources) {
  ScriptedProcesses programs;  // no xdg-user-dir: Pictures in the home folder is the answer
  common::Environment env = common::Environment::current();
  env.Home = home.path();
  testing::LibraryFixture f(programs, env);
  f.lib.ServiceStartup();
  // Links in the temporary path are resolved because these strings are compared with the source
  // paths and shortcuts the library reports.
  const std::string files = std::filesystem::canonical(f.files.path()).string();
  std::filesystem::create_directories(files + "/trip/day one");
  std::filesystem::create_directories(files + "/solo");
  testing::writeJpeg(files + "/trip/day one/a.jpg", 1);
  testing::writeJpeg(files + "/solo/b.jpg", 2);
  // One source is a folder and the other a single file; the file's source is offered below as its
  // folder, solo.
  catalog::Job job = importPaths(f.lib, {files + "/trip", files + "/solo/b.jpg"});
  testing::finished(f.lib.jobRunner(), f.lib.store(), job.ID);
  using json = app::Json;
  // An exception becomes a null value, since an operation may fail once its dialog has no answer
  // and only the request matters here.
  auto call = [&](const std::string& name, json args = json::array()) {
    try {
      return f.lib.operations().call(common::Context(), name, args);
    } catch (const std::exception&) {
      return json();
    }
  };
  std::string category = call("Categories")[0]["id"];
  json photos = call("Browse", json::array({json::object()}));
  std::string source;
  for (const auto& r : call("Sources"))
    if (r["path"] == files + "/trip") source = r["id"];
  ASSERT_FALSE(source.empty());
  // Each operation gets the arguments it needs to reach its dialog: Relink an existing source,
  // LocateOriginal an imported photo, AddExample a category.
  const std::vector<std::pair<std::string, json>> operations = {
      {"ChooseFolder", json::array()},
      {"ChooseFiles", json::array()},
      {"ImportModel", json::array()},
      {"AddExample", json::array({category})},
      {"ImportCategories", json::array({false})},
      {"ExportCategories", json::array({false})},
      {"Reference", json::array()},
      {"ChooseCategorizeSources", json::array({"folder"})},
      {"ChooseCategorizeSources", json::array({"files"})},
      {"Backup", json::array()},
      {"ExportLibrary", json::array()},
      {"ImportLibrary", json::array()},
      {"Relink", json::array({source})},
      {"LocateOriginal", json::array({photos["photos"][0]["id"]})},
      {"PreviewExport", json::array({json::object(), nullptr, true})},
  };
  struct Case {
    const char* name;
    bool pictures;
    std::string start;
    std::vector<std::pair<std::string, std::string>> shortcuts;  // sources in the catalog's order
  };
  const Case cases[] = {
      {"with Pictures",
       true,
       home / "Pictures",
       {{"Home", home.path()}, {"Pictures", home / "Pictures"}, {"solo", files + "/solo"}, {"trip", files + "/trip"}}},
      {"without Pictures",
       false,
       home.path(),
       {{"Home", home.path()}, {"solo", files + "/solo"}, {"trip", files + "/trip"}}},
  };
  // Both cases use the same running library, so the folder has to be looked up for each dialog; a
  // value remembered from the first case would fail the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pictures) std::filesystem::create_directory(home / "Pictures");
    else std::filesystem::remove_all(home / "Pictures");
    f.dialogs.asked.clear();
    for (const auto& [name, args] : operations) {
      size_t before = f.dialogs.asked.size();
      call(name, args);
      // Exactly one dialog per operation. The test stops here otherwise, because back() needs an
      // element and would show the request of an earlier operation.
      ASSERT_EQ(f.dialogs.asked.size(), before + 1) << name << " asked no dialog";
      const DialogRequest& r = f.dialogs.asked.back();
      EXPECT_EQ(r.DefaultDirectory, c.start) << name;
      std::vector<std::pair<std::string, std::string>> offered;
      for (const auto& s : r.Shortcuts) offered.emplace_back(s.Label, s.Path);
      EXPECT_EQ(offered, c.shortcuts) << name;
    }
  }
}

}  // namespace
}  // namespace ondalux::app
