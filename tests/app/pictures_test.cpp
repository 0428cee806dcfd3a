/*
 * Runs picturesFolder against a scripted process runner and a temporary home folder, so the result
 * depends on neither the desktop nor the user's files. A usable answer from xdg-user-dir wins;
 * otherwise an existing Pictures folder in HOME is taken, and failing that the result is empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/library.h"
#include "fakes.h"
#include "test_util.h"

namespace ondalux::app {
namespace {

using testing::ScriptedProcesses;

// The defaults describe a successful run with complete output; a case overrides the status or the
// truncation flag to make the answer unusable.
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
  void SetUp() override {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A null
    // pointer must not reach std::string, hence the test.
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

  testing::TempDir home;
  std::string oldHome;
};

TEST_F(PicturesFolder, PrefersTheDesktopSettingThenHomePictures) {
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
    // The cases share one home folder, so what an earlier case created must go first.
    std::filesystem::remove_all(home / "Pictures");
    if (c.homePictures) std::filesystem::create_directory(home / "Pictures");
    ScriptedProcesses tool;
    tool.outcomes.push_back(c.tool);
    EXPECT_EQ(picturesFolder(tool), c.want);
    // The size is asserted before commands[0] is read; it also shows that the tool is asked once,
    // without a retry.
    ASSERT_EQ(tool.commands.size(), 1u);
    EXPECT_EQ(tool.commands[0].Program, "xdg-user-dir");
    EXPECT_EQ(tool.commands[0].Args, std::vector<std::string>{"PICTURES"});
    EXPECT_TRUE(tool.commands[0].CaptureOutput);
  }
}

TEST_F(PicturesFolder, AFileNamedPicturesIsNotAFolder) {
  ScriptedProcesses tool;
  // Exit status 1 forces the fallback to the home folder, where a regular file now has the
  // expected name.
  tool.outcomes.push_back(answered("", 1));
  std::ofstream(home / "Pictures") << "x";
  EXPECT_EQ(picturesFolder(tool), "");
}

}  // namespace
}  // namespace ondalux::app
