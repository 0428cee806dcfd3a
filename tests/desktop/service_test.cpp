// The service as the desktop meets it: activated by a real session bus through the service
// file that registration writes, called over D-Bus, starting the application on a pick.

#include "desktop/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "bus_fixture.h"
#include "catalog_fixture.h"
#include "desktop/names.h"
#include "desktop/registration.h"

namespace ondalux::desktop {
namespace {

using testing::Child;
using testing::SearchCatalog;
using testing::TempDir;
using testing::TestBus;

// V must be an array of strings and stays the caller's; "&s" only borrows each text from it, hence
// the copies.
std::vector<std::string> strings(GVariant* v) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const char* s;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// Returns a floating reference that the g_variant_new call around it takes over, so callers do not
// unref it. The explicit type makes an empty list valid too.
GVariant* terms(const std::vector<std::string>& t) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : t) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkfifo(launches.c_str(), 0600);
    // Opened both ways by us, so the pipe neither blocks the stand-in nor reads as closed.
    reader = ::open(launches.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reading end has to be open already: a non-blocking open for writing fails with ENXIO
    // while a FIFO has no reader.
    keeper = ::open(launches.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    env = {{"HOME", tmp / "home"},
           {"XDG_CONFIG_HOME", tmp / "config"},
           {"XDG_DATA_HOME", tmp / "share"},
           {"ONDALUX_TEST_LAUNCHES", launches}};
    // env sets no ONDALUX_DATA_DIR, so the service finds its catalog through XDG_CONFIG_HOME, and
    // the directory here must match.
    catalog = std::make_unique<SearchCatalog>(tmp / "config/Ondalux Desktop");
    bus = std::make_unique<TestBus>(tmp, tmp / "share/dbus-1/services", env);
    Session session;
    session.BusAddress = bus->address();
    session.Home = tmp / "home";
    session.DataHome = tmp / "share";
    Register(session, true, ONDALUX_SEARCH_HOST);
  }
  void TearDown() override {
    // Killing the daemon also ends the service, which exits when its bus goes. The service was
    // started by the daemon, so no Child here would stop it.
    bus.reset();
    ::close(reader);
    ::close(keeper);
  }

  std::vector<std::string> search(const std::vector<std::string>& t) {
    GVariant* r = bus->call(kShellPath, kShellInterface, "GetInitialResultSet", g_variant_new("(@as)", terms(t)));
    // A failed call is recorded here, so a test that expects an empty answer cannot pass on a
    // D-Bus error.
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    GVariant* ids = g_variant_get_child_value(r, 0);
    auto out = strings(ids);
    g_variant_unref(ids);
    g_variant_unref(r);
    return out;
  }

  /// The next line the stand-in application wrote, waiting up to 20 seconds for it.
  std::string nextLaunch() {
    std::string line;
    while (true) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return line + "(nothing)";
      char c;
      // Reads a byte at a time and stops at the newline, so a second line already in the pipe is
      // left for the next call. When the pipe runs dry in mid-line, the outer loop polls again and
      // keeps what it has.
      while (::read(reader, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
      }
    }
  }

  TempDir tmp;
  std::string launches = tmp / "launches";
  int reader = -1, keeper = -1;
  std::map<std::string, std::string> env;
  std::unique_ptr<SearchCatalog> catalog;
  std::unique_ptr<TestBus> bus;
};

TEST_F(ServiceTest, AnswersTheShellBesideTheRunningWriter) {
  std::string beach = catalog->add("beach 2023.jpg", 2, "cats");
  catalog->add("beach.jpg", 1);
  catalog->add("bad\xFF.jpg", 0);
  EXPECT_EQ(search({"beach", "2023"}), std::vector<std::string>{beach});
  EXPECT_EQ(search({"beach"}).size(), 2u);
  EXPECT_TRUE(search({"b"}).empty());

  // The first list holds the earlier results and does not narrow the search: beach is found though
  // the list lacks it.
  GVariant* sub = bus->call(kShellPath, kShellInterface, "GetSubsearchResultSet",
                            g_variant_new("(@as@as)", terms({"nothing-like-it"}), terms({"2023"})));
  ASSERT_NE(sub, nullptr);
  GVariant* subIDs = g_variant_get_child_value(sub, 0);
  EXPECT_EQ(strings(subIDs), std::vector<std::string>{beach});
  g_variant_unref(subIDs);
  g_variant_unref(sub);

  auto bad = search({"bad"});
  GVariant* metas = bus->call(kShellPath, kShellInterface, "GetResultMetas",
                              g_variant_new("(@as)", terms({beach, "junk", bad.at(0)})));
  ASSERT_NE(metas, nullptr);
  // Comparing the printed text checks keys, order and values in one go; junk leaves no gap between
  // the two entries.
  gchar* text = g_variant_print(metas, FALSE);
  EXPECT_EQ(std::string(text), "([{'id': <'" + beach +
                                   "'>, 'name': <'beach 2023.jpg'>, 'description': <'cats'>, 'gicon': "
                                   "<'com.brightfold.Ondalux'>}, {'id': <'" +
                                   bad[0] +
                                   "'>, 'name': <'bad\xEF\xBF\xBD.jpg'>, 'description': <''>, 'gicon': "
                                   "<'com.brightfold.Ondalux'>}],)");
  g_free(text);
  g_variant_unref(metas);
}

TEST_F(ServiceTest, AnswersKRunner) {
  std::string id = catalog->add("harbour.jpg", 0, "cats");
  GVariant* r = bus->call(kRunnerPath, kRunnerInterface, "Match", g_variant_new("(s)", "harbour"));
  ASSERT_NE(r, nullptr);
  gchar* text = g_variant_print(r, FALSE);
  // 0.85 has no exact double; printed with 17 digits the nearest one reads 0.84999999999999998.
  EXPECT_EQ(std::string(text), "([('" + id +
                                   "', 'harbour.jpg', 'com.brightfold.Ondalux', 100, 0.84999999999999998, "
                                   "{'subtext': <'cats'>})],)");
  g_free(text);
  g_variant_unref(r);
  GVariant* actions = bus->call(kRunnerPath, kRunnerInterface, "Actions", nullptr);
  ASSERT_NE(actions, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(actions), "(a(sss))");
  EXPECT_EQ(g_variant_n_children(g_variant_get_child_value(actions, 0)), 0u);
  g_variant_unref(actions);
}

TEST_F(ServiceTest, IntrospectionListsExactlyTheProviderMethods) {
  struct Case {
    const char* path;
    std::vector<std::string> interfaces, methods;
  } cases[] = {
      {kShellPath,
       {"org.freedesktop.DBus.Introspectable", kShellInterface},
       {"Introspect", "GetInitialResultSet", "GetSubsearchResultSet", "GetResultMetas", "ActivateResult",
        "LaunchSearch"}},
      {kRunnerPath,
       {"org.freedesktop.DBus.Introspectable", kRunnerInterface},
       {"Introspect", "Actions", "Match", "Run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GVariant* r = bus->call(c.path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_NE(r, nullptr);
    const char* xml = nullptr;
    // xml points into r, so r is released only after the last use of it.
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    ASSERT_NE(node, nullptr) << xml;
    EXPECT_STREQ(node->path, c.path);
    std::vector<std::string> interfaces, methods;
    // GDBus ends both arrays with a null pointer. Names are gathered in document order, so the
    // comparison below also fixes their order.
    for (auto** i = node->interfaces; *i; ++i) {
      interfaces.emplace_back((*i)->name);
      for (auto** m = (*i)->methods; *m; ++m) methods.emplace_back((*m)->name);
    }
    EXPECT_EQ(interfaces, c.interfaces);
    EXPECT_EQ(methods, c.methods);
    g_dbus_node_info_unref(node);
    g_variant_unref(r);
  }
}

TEST_F(ServiceTest, PickingAResultStartsTheApplicationOnItsPhotoAddress) {
  std::string id = catalog->add("boat.jpg");
  std::string error;
  GVariant* r = bus->call(kShellPath, kShellInterface, "ActivateResult",
                          g_variant_new("(s@asu)", id.c_str(), terms({"boat"}), 0u), &error);
  ASSERT_NE(r, nullptr) << error;
  g_variant_unref(r);
  // The reply does not mean that the application has written yet, so nextLaunch waits for its
  // line. Run on the other interface must lead to the same address.
  EXPECT_EQ(nextLaunch(), "ondalux://asset/" + id);

  r = bus->call(kRunnerPath, kRunnerInterface, "Run", g_variant_new("(ss)", id.c_str(), ""), &error);
  ASSERT_NE(r, nullptr) << error;
  g_variant_unref(r);
  EXPECT_EQ(nextLaunch(), "ondalux://asset/" + id);

  r = bus->call(kShellPath, kShellInterface, "LaunchSearch", g_variant_new("(@asu)", terms({"boat"}), 0u), &error);
  ASSERT_NE(r, nullptr) << error;
  g_variant_unref(r);
  EXPECT_EQ(nextLaunch(), "(none)");
}

TEST_F(ServiceTest, BadInputGetsEmptyAnswersAndTheServiceKeepsRunning) {
  std::string id = catalog->add("beach.jpg");
  ASSERT_EQ(search({"beach"}).size(), 1u);
  // The pid is compared again at the end: if the service died, the bus would start another on the
  // next call and the answers alone would not show it.
  pid_t service = bus->owner();
  ASSERT_GT(service, 0);

  // Joined with spaces, 10,000 times beach is 59,999 bytes, so the answer is empty although the
  // word alone matches.
  EXPECT_TRUE(search(std::vector<std::string>(10000, "beach")).empty());
  EXPECT_TRUE(search({std::string(1 << 20, 'b')}).empty());
  GVariant* r =
      bus->call(kRunnerPath, kRunnerInterface, "Match", g_variant_new("(s)", std::string(1 << 20, 'b').c_str()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(g_variant_n_children(g_variant_get_child_value(r, 0)), 0u);
  g_variant_unref(r);
  std::vector<std::string> junk(10000, "not an id");
  r = bus->call(kShellPath, kShellInterface, "GetResultMetas", g_variant_new("(@as)", terms(junk)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(g_variant_n_children(g_variant_get_child_value(r, 0)), 0u);
  g_variant_unref(r);
  catalog->remove(id);
  for (const std::string& pick : {std::string("junk"), id}) {
    std::string error;
    r = bus->call(kShellPath, kShellInterface, "ActivateResult", g_variant_new("(s@asu)", pick.c_str(), terms({}), 0u),
                  &error);
    ASSERT_NE(r, nullptr) << error;  // nothing to open is no error
    g_variant_unref(r);
  }
  catalog->add("beach-2.jpg");
  EXPECT_EQ(search({"beach"}).size(), 1u);
  EXPECT_EQ(bus->owner(), service);
}

TEST_F(ServiceTest, ASecondServiceCannotTakeTheNameAndTurningOffStopsTheFirst) {
  // This search is made only to have the bus start the service; asking for the owner does not
  // activate it.
  ASSERT_TRUE(search({"xx"}).empty());
  pid_t service = bus->owner();
  ASSERT_GT(service, 0);

  auto second = env;
  // The bus hands its address to programs it activates; one started by the test has to be given
  // it.
  second["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  Child again({ONDALUX_SEARCH_HOST, "--desktop-search-service"}, second);
  // Standard error is read to its end before wait(), so the program cannot block on a full pipe.
  std::string errors = again.errors();
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(errors.find(" could not open desktop search bus: the name is owned by another process\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(bus->owner(), service);

  // 30 seconds between reads plus 10 to spare give the limit of 40.
  catalog->enable(false);
  // The service reads the setting every 30 seconds.
  EXPECT_TRUE(testing::endsWithin(service, 40));
  EXPECT_EQ(bus->owner(), 0);
}

TEST_F(ServiceTest, EndsOnATerminationSignalAndWhenTheBusGoes) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(search({"xx"}).empty());
    pid_t service = bus->owner();
    ASSERT_GT(service, 0);
    ::kill(service, signal);
    // The service is not this process's child, so its end is watched through a pidfd instead of
    // waitpid.
    EXPECT_TRUE(testing::endsWithin(service, 20));
  }
  ASSERT_TRUE(search({"xx"}).empty());
  // Taken while the bus still runs, because owner() asks the bus.
  pid_t service = bus->owner();
  ASSERT_GT(service, 0);
  bus.reset();
  EXPECT_TRUE(testing::endsWithin(service, 20));
}

TEST(ProgramEntryTest, TheServiceEndsWithTheCatalogsError) {
  TempDir tmp;
  std::string newer = tmp / "newer";
  {
    // The inner block closes the writer before the program opens the same catalog.
    SearchCatalog catalog(newer);
    catalog.writer->withDB([](SQLite::Database& db) { db.exec("PRAGMA user_version = 6"); });
  }
  struct Case {
    std::string dataDir, message;
  } cases[] = {
      {tmp / "missing", "unable to open database file"},
      {newer, "this library requires a newer Ondalux build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir);
    // Nothing listens at this bus address, so the expected message also shows that the catalog's
    // error is met before the bus is needed.
    Child program({ONDALUX_BINARY_DIR "/ondalux", "--desktop-search-service"},
                  {{"ONDALUX_DATA_DIR", c.dataDir}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    std::string errors = program.errors();
    EXPECT_EQ(program.wait(), 1);
    // "YYYY/MM/DD HH:MM:SS message"
    ASSERT_GT(errors.size(), 20u);
    // Date 10, space, time 8, space: 20 characters precede the message. Equality to the end means
    // that nothing else was written.
    EXPECT_EQ(errors.substr(20), c.message + "\n");
  }
}

}  // namespace
}  // namespace ondalux::desktop
