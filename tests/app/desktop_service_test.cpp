/*
 * Checks the desktop search switch against a library store and temporary folders. Turning it on
 * writes a D-Bus service file and stores a setting; turning it off clears both, and the tests read
 * these two traces separately to see what a failure leaves behind. The fixture supplies a made-up
 * session whose data folder lies under the test files, so direct calls must pass that session on.
 * The last test goes through the operation registry instead, with no session among its arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/desktop_search.h"
#include "desktop/names.h"
#include "fixture.h"

namespace ondalux::app {
namespace {

using testing::errorOf;
using testing::LibraryFixture;

class DesktopServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    fx.lib.ServiceStartup();
    session.BusAddress = "unix:path=/run/user/1000/bus";
    session.Home = fx.files / "home";
    session.DataHome = fx.files / "share";
  }
  std::string setting() { return fx.lib.store().Get(ctx, desktop::kSetting); }
  // Built from the same share folder as session.DataHome, so the two must change together.
  std::string serviceFile() { return fx.files / "share/dbus-1/services/com.brightfold.Ondalux.Search.service"; }

  LibraryFixture fx;
  common::Context ctx;
  desktop::Session session;
};

TEST_F(DesktopServiceTest, TurningOnRegistersThenRecordsAndTurningOffUndoesBoth) {
  EXPECT_EQ(Json(desktopSearchStatus(fx.lib, ctx, session)), Json::parse(R"({"available":true,"enabled":false})"));
  setDesktopSearch(fx.lib, ctx, true, session, "/usr/bin/ondalux");
  EXPECT_EQ(setting(), "enabled");
  EXPECT_TRUE(std::filesystem::exists(serviceFile()));
  EXPECT_EQ(Json(desktopSearchStatus(fx.lib, ctx, session)), Json::parse(R"({"available":true,"enabled":true})"));
  setDesktopSearch(fx.lib, ctx, false, session, "");
  EXPECT_EQ(setting(), "");
  EXPECT_FALSE(std::filesystem::exists(serviceFile()));
}

TEST_F(DesktopServiceTest, AFailedRegistrationLeavesTheFeatureOff) {
  desktop::Session custom = session;
  custom.DataDirOverride = "/data";
  struct Case {
    const char* name;
    desktop::Session session;
    std::string executable, message;
  } cases[] = {
      {"custom data directory", custom, "/usr/bin/ondalux", desktop::kUnavailable},
      {"quote in the path", session, "/opt/\"x\"/ondalux", desktop::kUnsupportedPath},
  };
  // Either refusal must leave the setting empty, so that the status still reads as off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { setDesktopSearch(fx.lib, ctx, true, c.session, c.executable); }), c.message);
    EXPECT_EQ(setting(), "");
    EXPECT_EQ(Json(desktopSearchStatus(fx.lib, ctx, c.session))["enabled"], false);
  }
  EXPECT_EQ(Json(desktopSearchStatus(fx.lib, ctx, custom))["available"], false);
}

TEST_F(DesktopServiceTest, TurningOffRecordsOffEvenWhenAFileCannotBeRemoved) {
  setDesktopSearch(fx.lib, ctx, true, session, "/usr/bin/ondalux");
  // The file has to go first, since a directory cannot be created where a regular file of that
  // name exists.
  std::filesystem::remove(serviceFile());
  std::filesystem::create_directories(serviceFile() + "/blocker");  // a folder that unlink refuses
  EXPECT_NE(errorOf([&] { setDesktopSearch(fx.lib, ctx, false, session, ""); }), "");
  EXPECT_EQ(setting(), "");
}

TEST_F(DesktopServiceTest, OperationsAreRegistered) {
  const auto& ops = fx.lib.operations();
  Json status = ops.call(ctx, "DesktopSearch", Json::array());
  EXPECT_TRUE(status.contains("available"));
  EXPECT_EQ(status["enabled"], false);
  // A string where a boolean belongs is refused, and the setting stays empty.
  EXPECT_NE(errorOf([&] { ops.call(ctx, "SetDesktopSearch", Json::array({"yes"})); }), "");
  EXPECT_EQ(setting(), "");
}

}  // namespace
}  // namespace ondalux::app
