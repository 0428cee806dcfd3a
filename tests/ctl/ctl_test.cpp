// ondaluxctl run as a real process against a real catalog, also while the application holds it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "app/library.h"
#include "app/shell.h"
#include "catalog/store.h"
#include "test_util.h"

namespace ondalux {
namespace {

using testing::TempDir;

// Starts ondaluxctl as a child process and compares its exit status, output and error text with
// exact expectations, or with what the library answers in this process. The ctl helper forks, runs
// the program and drains both pipes into an Outcome, from which message takes the error line
// without its date. NoDialogs and NoEvents let an app::Library run here without a window. That
// library must be started before the child reads beside it, and shut down before a restore can
// succeed. The status stays -1 if the child did not exit by itself.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs ondaluxctl with ARGS and ONDALUX_DATA_DIR set to DATA; collects both outputs.
Outcome ctl(const std::vector<std::string>& args, const std::string& data) {
  int out[2], err[2];
  // Close-on-exec removes the original pipe ends from the program. The copies dup2 makes on 1 and
  // 2 do not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  // The child leaves this block only through execv or _exit. _exit skips the exit handlers and
  // stdio buffers copied from the test process, and 127 shows up as the status when the program
  // could not be started.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("ONDALUX_DATA_DIR", data.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ONDALUX_CTL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(ONDALUX_CTL, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome r;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and stops.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // End of file arrives only because the parent closed its own write ends above; with one still
  // open, poll would wait for ever.
  while (open > 0) {
    ::poll(fds.data(), fds.size(), -1);
    for (size_t i = 0; i < 2; ++i) {
      // A pipe closed with nothing left in it may report POLLHUP without POLLIN, and the read must
      // still happen to see the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished pipe no longer wakes
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting comes after the draining, since a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The message ondaluxctl printed: its one line without the date and time in front.
std::string message(const Outcome& r) {
  std::string line = r.err;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos) << r.err;
  // The prefix is 20 characters: 10 for the date, a space, 8 for the time and a space. A line no
  // longer than that is returned whole.
  return line.size() > 20 ? line.substr(20) : line;
}

class NoDialogs : public app::Dialogs {
public:
  // Answers at once with an empty list, so nothing in the test can wait for a user.
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};
class NoEvents : public app::Events {
public:
  void Emit(const std::string&, const nlohmann::json&) override {}
};

TEST(Ctl, ArgumentErrorsExitWithStatusOne) {
  TempDir data;
  const std::string usage = "usage: ondaluxctl (stats|categories) --json | restore-backup <file>";
  struct Case {
    std::vector<std::string> args;
    std::string dir, message;
  };
  // A wrong number of arguments gives the usage line; with two, --yaml gets the more specific
  // message. The last case has correct arguments, so only the relative folder can be refused.
  const Case cases[] = {
      {{}, data.path(), usage},
      {{"stats"}, data.path(), usage},
      {{"stats", "--json", "extra"}, data.path(), usage},
      {{"stats", "--yaml"}, data.path(), "use --json with stats or categories"},
      {{"stats", "--json"}, "relative/dir", "ONDALUX_DATA_DIR must be absolute"},
  };
  for (const auto& c : cases) {
    Outcome r = ctl(c.args, c.dir);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(message(r), c.message);
    EXPECT_EQ(r.out, "");
  }
  // The refused commands must not have created a catalog in the data folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(data / "library.sqlite3"));
}

// A folder without a catalog is named as such, and the restore creates nothing in it.
TEST(Ctl, AFolderWithoutACatalogIsNamed) {
  TempDir data, other;
  {
    // The backup is a real one, made in a second folder, so the restore below fails over the
    // missing catalog and not over its file.
    auto backup = catalog::Store::Open(common::Context(), other.path());
    backup->Backup(common::Context(), other / "backup.sqlite3");
    backup->Close();
  }
  const std::string named = "no Ondalux catalog in " + data.path();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"stats", "--json"}, {"categories", "--json"}, {"restore-backup", other / "backup.sqlite3"}}) {
    Outcome r = ctl(args, data.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(message(r), named) << args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "not even a lock file is left";
}

TEST(Ctl, ReadsBesideTheRunningApplicationAndRefusesToRestore) {
  TempDir data, other;
  NoDialogs dialogs;
  NoEvents events;
  app::Library lib(dialogs, events, data.path(), common::Environment::current());
  lib.ServiceStartup();
  common::Context ctx;
  // Non-ASCII letters, quotes and fractions make the comparison below cover escaping and number
  // formatting as well.
  lib.store().SaveCategory(ctx, [] {
    catalog::Category c;
    c.Name = "Ünïcode «name»";
    c.Query = "a \"quoted\" query";
    c.CLIP = 1.2;
    c.SigLIP = 1.3;
    return c;
  }());

  for (const char* command : {"stats", "categories"}) {
    Outcome r = ctl({command, "--json"}, data.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The conversion to std::string compares the text; two char pointers would be compared by
    // address.
    std::string op = command == std::string("stats") ? "Stats" : "Categories";
    EXPECT_EQ(r.out, lib.operations().call(ctx, op, nlohmann::json::array()).dump() + "\n") << command;
  }
  // Scripts read the records' fields in their documented order, not sorted.
  auto stats = nlohmann::ordered_json::parse(ctl({"stats", "--json"}, data.path()).out);
  // ordered_json keeps the keys as they stood in the output, whereas nlohmann::json would sort
  // them and hide a wrong order.
  EXPECT_EQ(testing::keysOf(stats),
            (std::vector<std::string>{"total", "categorized", "uncategorized", "categories", "tagged", "sessions",
                                      "distribution", "tagSources", "histogram", "mean", "median", "recent"}));
  auto categories = nlohmann::ordered_json::parse(ctl({"categories", "--json"}, data.path()).out);
  ASSERT_FALSE(categories.empty());
  EXPECT_EQ(testing::keysOf(categories[0]),
            (std::vector<std::string>{"id", "name", "query", "clip", "siglip", "count", "examples"}));
  Outcome unknown = ctl({"photos", "--json"}, data.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(message(unknown), "unknown subcommand");

  lib.store().Backup(ctx, other / "backup.sqlite3");
  Outcome refused = ctl({"restore-backup", other / "backup.sqlite3"}, data.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(message(refused), "another Ondalux process is using this catalog; quit it first");
  EXPECT_EQ(refused.out, "");

  // The same command with the same backup now succeeds, which ties the refusal above to the
  // running library.
  lib.ServiceShutdown();
  Outcome restored = ctl({"restore-backup", other / "backup.sqlite3"}, data.path());
  EXPECT_EQ(restored.status, 0) << restored.err;
  ASSERT_FALSE(restored.out.empty());
  // The output is the snapshot's path and a newline. The assertion before it matters, because
  // size() - 1 would wrap round on an empty string.
  std::string snapshot = restored.out.substr(0, restored.out.size() - 1);
  EXPECT_EQ(restored.out.back(), '\n');
  EXPECT_TRUE(std::filesystem::path(snapshot).filename().string().starts_with("before-restore-")) << snapshot;
  EXPECT_TRUE(std::filesystem::is_regular_file(snapshot));
}

TEST(Ctl, LinksOnlyTheCatalogAndCommonLibraries) {
  EXPECT_EQ(std::string(ONDALUX_CTL_LINKS), "ondalux_catalog+ondalux_common");
  // Nothing of media, vision or the window reaches the binary through them either.
  FILE* p = ::popen(("ldd " + std::string(ONDALUX_CTL)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string deps;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) deps.append(buf, n);
  ::pclose(p);
  // Guards the loop below: if ldd printed nothing, every search for an unwanted library would pass
  // without proving anything.
  ASSERT_NE(deps.find("libc.so"), std::string::npos) << deps;
  for (const char* lib : {"libjpeg", "libturbojpeg", "libspng", "libwebp", "libgif", "libexif", "libzip", "libcurl",
                          "libgtk", "libwebkit", "libonnxruntime"})
    EXPECT_EQ(deps.find(lib), std::string::npos) << lib;
}

}  // namespace
}  // namespace ondalux
