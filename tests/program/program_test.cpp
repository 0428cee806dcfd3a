// The program itself, run as a process for the arguments that must never open a window.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/build_settings.h"
#include "program/run_mode.h"
#include "test_util.h"

namespace ondalux::program {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with ARG and no display; its data directory and configuration folder lie
// inside HOME, which must stay empty.
Outcome runProgram(const std::string& arg, const std::string& home) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                              "/config' ONDALUX_DATA_DIR='" + home + "/data' '" + ONDALUX_PROGRAM + "' " + arg +
                              " 2>/dev/null";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(Program, HelpAndVersionPrintAndTouchNothing) {
  const struct {
    const char* arg;
    std::string printed;
  } cases[] = {
      {"--help", kUsage},
      {"--version", std::string("Ondalux ") + common::build::kVersion + " (" + common::build::kReleaseDate + ")\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ondalux::testing::TempDir home;
    Outcome outcome = runProgram(c.arg, home.path());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.printed);
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the program created files";
  }
}

}  // namespace
}  // namespace ondalux::program
