// Finding a program in the folders of a $PATH value, as the OCR program is found.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/environment.h"
#include "test_util.h"

namespace ondalux::common {
namespace {

using ondalux::testing::TempDir;

TEST(FindProgram, TakesTheFirstExecutableInAnAbsoluteFolder) {
  TempDir tmp;
  for (const char* dir : {"plain", "exec", "later"}) ::mkdir((tmp / dir).c_str(), 0700);
  std::ofstream(tmp / "plain/tool") << "not executable";
  for (const char* file : {"exec/tool", "later/tool"}) {
    std::ofstream(tmp / file) << "#!/bin/sh\n";
    ::chmod((tmp / file).c_str(), 0700);
  }
  const std::string plain = tmp / "plain", exec = tmp / "exec", later = tmp / "later";
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {exec + ":" + later, exec + "/tool"},
      {plain + ":" + later, later + "/tool"},    // a file that is not executable is passed over
      {"::relative:" + later, later + "/tool"},  // empty and relative folders are skipped
      {tmp / "missing" + ":" + exec, exec + "/tool"},
      {plain, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findProgram(c.path, "tool"), c.want) << c.path;
  // Looked up on every call: a program that appears later is found.
  std::ofstream(tmp / "plain/new") << "#!/bin/sh\n";
  EXPECT_EQ(findProgram(plain, "new"), "");
  ::chmod((tmp / "plain/new").c_str(), 0700);
  EXPECT_EQ(findProgram(plain, "new"), plain + "/new");
}

}  // namespace
}  // namespace ondalux::common
