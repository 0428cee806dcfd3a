/*
 * Checks how chooseRunMode turns a list of arguments into a mode, a port and the arguments left
 * for the program. One test runs a table of accepted command lines, the other feeds it ports that
 * must end in the kBrowserUsage error.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "program/run_mode.h"
#include "test_util.h"

namespace ondalux::program {
namespace {

using Args = std::vector<std::string>;

TEST(RunMode, TheCommandLineChoosesTheMode) {
  struct Case {
    const char* name;
    Args args;
    Mode mode;
    int port;
    Args given;
  };
  const std::string photo = "ondalux://asset/0f8fad5b-d9cb-469f-a165-70867728950e";
  // Port 0 in a row means that no port was given. In browser mode the switches are taken out of
  // what is left: "--serve", photo, "--port", "8123" gives port 8123 and just the photo.
  const Case cases[] = {
      {"nothing", {}, Mode::Window, 0, {}},
      {"the search service alone", {"--desktop-search-service"}, Mode::DesktopSearch, 0, {}},
      {"the search switch with anything else is an ordinary argument",
       {"--desktop-search-service", photo},
       Mode::Window,
       0,
       {"--desktop-search-service", photo}},
      {"a launch address", {photo}, Mode::Window, 0, {photo}},
      {"browser mode on any port", {"--serve"}, Mode::Browser, 0, {}},
      {"browser mode on a port, with a launch address",
       {"--serve", photo, "--port", "8123"},
       Mode::Browser,
       8123,
       {photo}},
      {"--serve only counts first", {photo, "--serve"}, Mode::Window, 0, {photo, "--serve"}},
      {"help alone", {"--help"}, Mode::Help, 0, {}},
      {"the version alone", {"--version"}, Mode::Version, 0, {}},
      {"help with anything else is an ordinary argument", {"--help", photo}, Mode::Window, 0, {"--help", photo}},
      {"the version after a photo is an ordinary argument",
       {photo, "--version"},
       Mode::Window,
       0,
       {photo, "--version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunMode run = chooseRunMode(c.args);
    EXPECT_EQ(run.Mode, c.mode);
    EXPECT_EQ(run.Port, c.port);
    EXPECT_EQ(run.Arguments, c.given);
  }
}

TEST(RunMode, ABadPortIsAUsageError) {
  // Zero and 65536 lie just outside the valid range, and "80x" shows that a number with text after
  // it is refused rather than read as 80.
  for (const Args& args :
       {Args{"--serve", "--port"}, Args{"--serve", "--port", "0"}, Args{"--serve", "--port", "65536"},
        Args{"--serve", "--port", "80x"}, Args{"--serve", "--port", ""}, Args{"--serve", "--port", "-1"}}) {
    EXPECT_EQ(ondalux::testing::errorOf([&] { chooseRunMode(args); }), kBrowserUsage) << args.back();
  }
  // The highest valid port passes, so the refusal of 65536 above is a true limit.
  EXPECT_EQ(chooseRunMode({"--serve", "--port", "65535"}).Port, 65535);
}

}  // namespace
}  // namespace ondalux::program
