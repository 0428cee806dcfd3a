/*
 * Tests how Register writes, replaces and removes the three files that make the desktop aware of
 * the search service, and when it refuses to. Each test that touches files builds a Session whose
 * folders lie in a temporary directory, so the user's own data home is left alone. Failures are
 * compared as text through errorOf, where an empty string means that nothing was thrown.
 */
#include "desktop/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.h"

namespace ondalux::desktop {
namespace {

using testing::errorOf;
using testing::TempDir;

// Reads in binary so that contents compare byte for byte. A missing file reads as an empty string
// and so shows up as a difference in content.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// No bus listens at this address. Register accepts it all the same, since it refuses just an empty
// one, and it creates the share folder itself when needed.
Session session(const TempDir& tmp) {
  Session s;
  s.BusAddress = "unix:path=/nowhere";
  s.Home = tmp / "home";
  s.DataHome = tmp / "share";
  return s;
}

TEST(DesktopRegistrationTest, WritesTheThreeFilesWordForWord) {
  TempDir tmp;
  std::string share = tmp / "share";
  // The executable's path has spaces in it, which is why the Exec line expected below puts it in
  // double quotes.
  ASSERT_EQ(errorOf([&] { Register(session(tmp), true, "/opt/On da lux/ondalux"); }), "");
  struct Case {
    std::string path, content;
  } cases[] = {
      {share + "/dbus-1/services/com.brightfold.Ondalux.Search.service",
       "[D-BUS Service]\nName=com.brightfold.Ondalux.Search\nExec=\"/opt/On da lux/ondalux\" "
       "--desktop-search-service\n"},
      {share + "/gnome-shell/search-providers/com.brightfold.Ondalux.desktop.ini",
       "[Shell Search Provider]\nDesktopId=com.brightfold.Ondalux.desktop\nBusName=com.brightfold.Ondalux.Search\n"
       "ObjectPath=/com/brightfold/Ondalux/Search\nVersion=2\n"},
      {share + "/krunner/dbusplugins/ondalux.desktop",
       "[Desktop Entry]\nName=Ondalux\nComment=Search indexed photos\nIcon=com.brightfold.Ondalux\nType=Service\n"
       "X-KDE-ServiceTypes=Plasma/Runner\nX-KDE-PluginInfo-Name=ondalux\nX-Plasma-API=DBus\n"
       "X-Plasma-DBusRunner-Service=com.brightfold.Ondalux.Search\nX-Plasma-DBusRunner-Path=/runner\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path), c.content);
    struct stat folder {};
    ASSERT_EQ(::stat(std::filesystem::path(c.path).parent_path().c_str(), &folder), 0);
    // Register created these folders too, so their mode is part of what it must get right: others
    // need to enter them to reach the files.
    EXPECT_EQ(folder.st_mode & 0777, 0755u);
    struct stat file {};
    ASSERT_EQ(::stat(c.path.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0644u);  // the bus daemon and the shell read it
  }
}

TEST(DesktopRegistrationTest, EnablingAgainReplacesEachFileByRenameAndLeavesNoTemporaryFile) {
  TempDir tmp;
  Register(session(tmp), true, "/old/ondalux");
  std::string service = tmp / "share/dbus-1/services/com.brightfold.Ondalux.Search.service";
  // The inode number tells a rename from a rewrite. The old file still exists while its
  // replacement is being written, so the two cannot share a number.
  struct stat before {};
  ASSERT_EQ(::stat(service.c_str(), &before), 0);
  Register(session(tmp), true, "/new/ondalux");
  struct stat after {};
  ASSERT_EQ(::stat(service.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old, not rewritten in place
  EXPECT_NE(read(service).find("Exec=\"/new/ondalux\""), std::string::npos);
  // Searching backwards from position 0 can match only at the start of the name, so this is a test
  // for the prefix of temporary files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "share"))
    EXPECT_NE(entry.path().filename().string().rfind(".ondalux-", 0), 0u) << entry.path();
}

TEST(DesktopRegistrationTest, DisablingRemovesTheFilesAndSucceedsTwice) {
  TempDir tmp;
  Register(session(tmp), true, "/usr/bin/ondalux");
  // The executable is left empty because removal does not need it. The second call finds no files
  // and must still succeed.
  EXPECT_EQ(errorOf([&] { Register(session(tmp), false, ""); }), "");
  EXPECT_EQ(errorOf([&] { Register(session(tmp), false, ""); }), "");
  for (const auto& f : registrationFiles(tmp / "share", "")) EXPECT_FALSE(std::filesystem::exists(f.Path)) << f.Path;
}

TEST(DesktopRegistrationTest, RefusesWhatTheDesktopCannotUse) {
  TempDir tmp;
  Session custom = session(tmp);
  // An override of the data directory is enough to make registration unavailable, even with a good
  // bus address, and for turning off as well as on.
  custom.DataDirOverride = "/elsewhere";
  Session noBus = session(tmp);
  noBus.BusAddress = "";
  // The path cases each hold one character that is refused in the quoted Exec line; spaces are
  // accepted, as the first test shows.
  struct Case {
    const char* name;
    Session session;
    bool enable;
    std::string executable, message;
  } cases[] = {
      {"custom data directory, on", custom, true, "/usr/bin/ondalux", kUnavailable},
      {"custom data directory, off", custom, false, "", kUnavailable},
      {"no session bus", noBus, true, "/usr/bin/ondalux", kUnavailable},
      {"line feed", session(tmp), true, "/opt/a\nb/ondalux", kUnsupportedPath},
      {"carriage return", session(tmp), true, "/opt/a\rb/ondalux", kUnsupportedPath},
      {"backslash", session(tmp), true, "/opt/a\\b/ondalux", kUnsupportedPath},
      {"double quote", session(tmp), true, "/opt/a\"b/ondalux", kUnsupportedPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { Register(c.session, c.enable, c.executable); }), c.message);
  }
  // The cases share one temporary directory, so a single check at the end covers them together.
  EXPECT_FALSE(std::filesystem::exists(tmp / "share"));  // nothing was written by any refusal
}

// A relative data home is treated like an empty one and gives way to the folder under the home
// directory.
TEST(DesktopRegistrationTest, DataHomeIsAnAbsoluteXdgDataHomeElseTheHomeFolder) {
  struct Case {
    std::string dataHome, want;
  } cases[] = {
      {"/x/share", "/x/share"},
      {"", "/home/u/.local/share"},
      {"relative/share", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    Session s;
    s.Home = "/home/u";
    s.DataHome = c.dataHome;
    EXPECT_EQ(dataHome(s), c.want) << c.dataHome;
  }
  // With neither folder set there is nothing to fall back on, so this throws instead of returning
  // a relative path.
  EXPECT_EQ(errorOf([] { dataHome(Session{}); }), "home directory is not known");
}

TEST(DesktopRegistrationTest, AFailedRenameRemovesItsTemporaryFile) {
  TempDir tmp;
  // A folder in the service file's place: the rename onto it fails after the file was written.
  std::string services = tmp / "share/dbus-1/services";
  std::filesystem::create_directories(services + "/com.brightfold.Ondalux.Search.service/inside");
  EXPECT_NE(errorOf([&] { Register(session(tmp), true, "/usr/bin/ondalux"); }), "");
  // The blocking folder must be the one entry left. A leftover temporary file would raise the
  // count and also fail the name check.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(services)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "com.brightfold.Ondalux.Search.service");
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace ondalux::desktop
