#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/library.h"
#include "test_util.h"

namespace ondalux::app {
namespace {

// Runs picturesFolder with a stand-in xdg-user-dir (a real script on PATH) and HOME.
class PicturesFolder : public ::testing::Test {
protected:
  void SetUp() override {
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Only the stand-in: the real tool would answer from this machine's settings.
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::setenv("HOME", oldHome.c_str(), 1);
  }
  void tool(const std::string& body) {
    std::string path = bin / "xdg-user-dir";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  testing::TempDir bin, home;
  std::string oldPath, oldHome;
};

TEST_F(PicturesFolder, PrefersTheDesktopSettingThenHomePictures) {
  struct Case {
    const char* name;
    std::string script;  // empty: no xdg-user-dir at all
    bool homePictures;
    std::string want;
  } cases[] = {
      {"desktop setting, trimmed", "[ \"$1\" = PICTURES ] && printf '  /srv/photos \\n'", true, "/srv/photos"},
      {"relative answer falls back", "echo photos", true, home / "Pictures"},
      {"failing tool falls back", "echo /srv/photos; exit 3", true, home / "Pictures"},
      {"empty answer falls back", "echo", true, home / "Pictures"},
      {"no tool falls back", "", true, home / "Pictures"},
      {"nothing found", "echo photos", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin / "xdg-user-dir");
    if (!c.script.empty()) tool(c.script);
    std::filesystem::remove_all(home / "Pictures");
    if (c.homePictures) std::filesystem::create_directory(home / "Pictures");
    EXPECT_EQ(picturesFolder(), c.want);
  }
}

TEST_F(PicturesFolder, AFileNamedPicturesIsNotAFolder) {
  tool("exit 1");
  std::ofstream(home / "Pictures") << "x";
  EXPECT_EQ(picturesFolder(), "");
}

}  // namespace
}  // namespace ondalux::app
