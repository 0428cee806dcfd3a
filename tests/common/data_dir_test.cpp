/*
 * Checks how the data folder is chosen: an absolute override is taken as it is, then an absolute
 * config home, then .config below the home folder; a relative config home is passed over, but a
 * relative override is an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/data_dir.h"
#include "common/error.h"

namespace ondalux {
namespace {

TEST(DataDirTest, EnvironmentRules) {
  struct Case {
    std::string override, xdg, home;
    std::string want;
  } cases[] = {
      {"/srv/photos", "", "/home/u", "/srv/photos"},
      {"", "/cfg", "/home/u", "/cfg/Ondalux Desktop"},
      {"", "", "/home/u", "/home/u/.config/Ondalux Desktop"},
      {"", "relative", "/home/u", "/home/u/.config/Ondalux Desktop"},
      {"relative/dir", "", "/home/u", "ONDALUX_DATA_DIR must be absolute"},
  };
  for (const auto& c : cases) {
    common::Environment env;
    env.DataDirOverride = c.override;
    env.ConfigHome = c.xdg;
    env.Home = c.home;
    std::string got;
    try {
      got = common::DataDir(env);
    } catch (const common::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.override << " " << c.xdg;
  }
}

TEST(DataDirTest, TheSnapshotHoldsTheVariablesAsTheyWere) {
  ::setenv("ONDALUX_DATA_DIR", "/srv/a", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // Must be taken before the variables are unset: DataDir still answers from this copy, while a
  // new snapshot reads the missing variable as an empty string.
  const common::Environment env = common::Environment::current();
  ::unsetenv("ONDALUX_DATA_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(env.DataDirOverride, "/srv/a");
  EXPECT_EQ(env.ConfigHome, "/cfg");
  EXPECT_EQ(common::DataDir(env), "/srv/a");
  EXPECT_EQ(common::Environment::current().DataDirOverride, "");
}

}  // namespace
}  // namespace ondalux
