/*
 * Checks how DataDir chooses the data directory: an absolute ONDALUX_DATA_DIR is used as it
 * stands, an empty one counts as unset and gives way to XDG_CONFIG_HOME, and a relative one is
 * refused.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/data_dir.h"
#include "common/error.h"

namespace ondalux {
namespace {

TEST(DataDirTest, EnvironmentRules) {
  struct Case {
    const char* env;
    const char* xdg;
    const char* want;
  } cases[] = {
      {"/srv/photos", nullptr, "/srv/photos"},
      {nullptr, "/cfg", "/cfg/Ondalux Desktop"},
      {"", "/cfg", "/cfg/Ondalux Desktop"},
      {"relative/dir", nullptr, "ONDALUX_DATA_DIR must be absolute"},
  };
  for (const auto& c : cases) {
    // Unsetting matters too: a value left by the previous case would otherwise decide this one.
    c.env ? ::setenv("ONDALUX_DATA_DIR", c.env, 1) : ::unsetenv("ONDALUX_DATA_DIR");
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    std::string got;
    try {
      got = common::DataDir();
    } catch (const common::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("ONDALUX_DATA_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ondalux
