/*
 * Serves the GNOME Shell and KRunner search interfaces on the session bus, with one Provider
 * behind both. Run opens the catalog, connects, exports the objects, claims the bus name and then
 * blocks in a GLib loop that dispatches the method calls, the signals and the periodic check of
 * the setting. A call is unpacked from its GVariant, answered through the provider and followed by
 * settle. The callbacks share one State of borrowed pointers, whose targets live in Run until the
 * loop has ended.
 */
#include "desktop/service.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "catalog/store.h"
#include "common/error.h"
#include "common/files.h"
#include "desktop/names.h"

namespace ondalux::desktop {

using common::Error;

namespace {

// introspection() puts this into both nodes, so exportObject registers it too and Introspect calls
// arrive at our own handlers.
constexpr const char* kIntrospectable =
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method>"
    "</interface>";

// GDBus checks a call's arguments against these signatures before it runs the handler, which is
// why the handlers unpack them without tests. A signature and its handler must change together.
constexpr const char* kShellMethods =
    "<interface name=\"org.gnome.Shell.SearchProvider2\">"
    "<method name=\"GetInitialResultSet\"><arg name=\"terms\" type=\"as\" direction=\"in\"/>"
    "<arg name=\"results\" type=\"as\" direction=\"out\"/></method>"
    "<method name=\"GetSubsearchResultSet\"><arg name=\"previous_results\" type=\"as\" direction=\"in\"/>"
    "<arg name=\"terms\" type=\"as\" direction=\"in\"/><arg name=\"results\" type=\"as\" direction=\"out\"/></method>"
    "<method name=\"GetResultMetas\"><arg name=\"identifiers\" type=\"as\" direction=\"in\"/>"
    "<arg name=\"metas\" type=\"aa{sv}\" direction=\"out\"/></method>"
    "<method name=\"ActivateResult\"><arg name=\"identifier\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"terms\" type=\"as\" direction=\"in\"/><arg name=\"timestamp\" type=\"u\" direction=\"in\"/></method>"
    "<method name=\"LaunchSearch\"><arg name=\"terms\" type=\"as\" direction=\"in\"/>"
    "<arg name=\"timestamp\" type=\"u\" direction=\"in\"/></method>"
    "</interface>";

// The fields of a(sssida{sv}) stand in the order in which onRunnerCall adds them: id, name, icon,
// kind, relevance, properties.
constexpr const char* kRunnerMethods =
    "<interface name=\"org.kde.krunner1\">"
    "<method name=\"Actions\"><arg name=\"matches\" type=\"a(sss)\" direction=\"out\"/></method>"
    "<method name=\"Match\"><arg name=\"query\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"matches\" type=\"a(sssida{sv})\" direction=\"out\"/></method>"
    "<method name=\"Run\"><arg name=\"matchId\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"actionId\" type=\"s\" direction=\"in\"/></method>"
    "</interface>";

// The release function is a template argument, so the unique_ptr needs to store no function
// pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using NodeInfo = std::unique_ptr<GDBusNodeInfo, Deleter<GDBusNodeInfo, g_dbus_node_info_unref>>;
using Loop = std::unique_ptr<GMainLoop, Deleter<GMainLoop, g_main_loop_unref>>;

/// The session bus connection, closed on every way out.
struct Bus {
  GDBusConnection* connection = nullptr;
  ~Bus() {
    if (!connection) return;
    // Closing a connection does not flush it, so replies still queued would be lost without this.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// Takes over ERROR and frees it once the text is copied. The caller's own pointer is not reset, so
// it must not be used afterwards.
std::string errorText(GError* error) {
  std::string text = error ? error->message : "";
  g_clear_error(&error);
  return text;
}

// "&s" lends a pointer into the array and emplace_back copies it, so the result outlives the
// variant.
std::vector<std::string> strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const char* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// g_variant_new consumes the builder and returns a floating reference, which the reply takes over,
// so nothing is freed here. An empty list still yields a typed, empty array.
GVariant* idList(const std::vector<std::string>& ids) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& id : ids) g_variant_builder_add(&b, "s", id.c_str());
  return g_variant_new("(as)", &b);
}

struct State {
  Provider* provider;
  catalog::DesktopSearchStore* search;
  GMainLoop* loop;
};

// Calls come in bursts while the user types, with long idle times between: keep nothing
// cached for them.
void settle(State& state) {
  // An exception must not travel out through GLib's C frames, and failing to free a cache costs
  // the caller nothing.
  try {
    state.search->ReleaseMemory();
  } catch (...) {
  }
  ::malloc_trim(0);
}

// Answers both ways of opening; without an id the application starts on no photo. The null value
// is an empty reply, since these methods return nothing. It is also sent when Open decides to
// start nothing, so the caller sees an error only when Open throws. A return function takes over
// the invocation, so a path must answer exactly once.
void open(GDBusMethodInvocation* call, Provider& provider, const std::optional<std::string>& id) {
  try {
    provider.Open(id);
    g_dbus_method_invocation_return_value(call, nullptr);
  } catch (const std::exception& e) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", e.what());
  }
}

void onShellCall(GDBusConnection*, const char*, const char* path, const char* interface, const char* method,
                 GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  Provider& provider = *static_cast<State*>(data)->provider;
  std::string m = method;
  // The interface is looked at before the method because both interfaces of an object share one
  // handler. PATH selects which object is described.
  if (std::string(interface) == "org.freedesktop.DBus.Introspectable") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(s)", introspection(path).c_str()));
  } else if (m == "GetInitialResultSet") {
    GVariant* terms = g_variant_get_child_value(params, 0);
    g_dbus_method_invocation_return_value(call, idList(provider.Search(strings(terms))));
    g_variant_unref(terms);
  } else if (m == "GetSubsearchResultSet") {
    // Argument 0, the previous results, is not used: a refined query is searched afresh in the
    // whole catalog.
    GVariant* terms = g_variant_get_child_value(params, 1);
    g_dbus_method_invocation_return_value(call, idList(provider.Search(strings(terms))));
    g_variant_unref(terms);
  } else if (m == "GetResultMetas") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    auto metas = provider.Metas(strings(ids));
    // strings() has copied the ids, so the variant can go before the reply is built.
    g_variant_unref(ids);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("aa{sv}"));
    for (const auto& meta : metas) {
      // One dictionary per photo: it must be closed before the next is opened, or the entries
      // would not form an aa{sv}.
      g_variant_builder_open(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "id", g_variant_new_string(meta.ID.c_str()));
      // g_variant_new_string demands valid UTF-8, which Metas ensures for names and categories by
      // replacing stray bytes.
      g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(meta.Name.c_str()));
      g_variant_builder_add(&b, "{sv}", "description", g_variant_new_string(meta.Description.c_str()));
      // A themed icon's name is also the text form of a GIcon, so the application ID serves as it
      // is.
      g_variant_builder_add(&b, "{sv}", "gicon", g_variant_new_string(kApplicationID));
      g_variant_builder_close(&b);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(aa{sv})", &b));
  } else if (m == "ActivateResult") {
    const char* id = nullptr;
    g_variant_get_child(params, 0, "&s", &id);
    // The terms and the timestamp that come with the id are not used.
    open(call, provider, std::string(id));
  } else if (m == "LaunchSearch") {
    open(call, provider, std::nullopt);
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
  // The reply has already been handed to GDBus, so the caller does not wait for this.
  settle(*static_cast<State*>(data));
}

void onRunnerCall(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                  const char* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  Provider& provider = *static_cast<State*>(data)->provider;
  std::string m = method;
  if (std::string(interface) == "org.freedesktop.DBus.Introspectable") {
    // The path is passed on unchanged, so introspection() describes the runner's object.
    onShellCall(connection, sender, path, interface, method, params, call, data);
  } else if (m == "Match") {
    const char* query = nullptr;
    g_variant_get_child(params, 0, "&s", &query);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sssida{sv})"));
    for (const auto& match : provider.Match(query)) {
      // Adding &props to the outer builder consumes it, so a new one is set up for the next match.
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "subtext", g_variant_new_string(match.Subtext.c_str()));
      g_variant_builder_add(&b, "(sssida{sv})", match.ID.c_str(), match.Name.c_str(), match.Icon.c_str(), match.Kind,
                            match.Relevance, &props);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(sssida{sv}))", &b));
  } else if (m == "Run") {
    const char* id = nullptr;
    g_variant_get_child(params, 0, "&s", &id);
    open(call, provider, std::string(id));
  } else if (m == "Actions") {
    // The element type is fixed, so a null builder stands for an empty array: the matches offer no
    // further actions.
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(sss))", nullptr));
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
  settle(*static_cast<State*>(data));
}

// The sources stay until the loop has ended and Run removes them.
gboolean quit(gpointer data) {
  g_main_loop_quit(static_cast<State*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean check(gpointer data) {
  auto* state = static_cast<State*>(data);
  // enabled() is also false when the setting cannot be read, so a failed read ends the loop just
  // as switching the feature off does.
  if (!state->provider->enabled()) g_main_loop_quit(state->loop);
  return G_SOURCE_CONTINUE;
}

// Losing the bus ends the loop, so Run returns and its destructors still close the catalog.
void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) { g_main_loop_quit(static_cast<State*>(data)->loop); }

// The null entries are the property getter and setter; the interfaces declare no properties.
const GDBusInterfaceVTable kShellTable = {onShellCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kRunnerTable = {onRunnerCall, nullptr, nullptr, {}};

/// Registers the provider interface and our own introspection at PATH; returns the ids.
std::vector<guint> exportObject(GDBusConnection* bus, const char* path, GDBusNodeInfo* node,
                                const GDBusInterfaceVTable& table, State& state) {
  std::vector<guint> ids;
  // The array ends with a null pointer. Here it holds Introspectable and the provider's interface,
  // so a node yields two ids.
  for (GDBusInterfaceInfo** info = node->interfaces; *info; ++info) {
    GError* error = nullptr;
    guint id = g_dbus_connection_register_object(bus, path, *info, &table, &state, nullptr, &error);
    if (id == 0) {
      // The caller receives the ids only when all succeeded, so those registered so far are
      // withdrawn here.
      for (guint done : ids) g_dbus_connection_unregister_object(bus, done);
      throw Error(std::string(kBusFailure) + ": " + errorText(error));
    }
    ids.push_back(id);
  }
  return ids;
}

/// The program also carries the window's libraries, and loading them touches tens of megabytes
/// of their pages that the service never uses again. Handing the clean file pages back keeps
/// the idle service small; whatever a later call needs is read back from the page cache.
void releaseStartupPages() {
#ifdef MADV_PAGEOUT
  // Nothing here is allowed to fail the service: without the maps file the loop reads no line, and
  // a refused madvise merely leaves pages in memory.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    unsigned long offset = 0, inode = 0;
    char device[16] = {};
    // The widths 4 and 15 leave room for the closing zero in perms[5] and device[16]. All six
    // fields must be read; a path after them is ignored. In "rw-p" the second character, perms[1],
    // is the write flag.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &start, &end, perms, &offset, device, &inode) != 6)
      continue;
    // Only file-backed pages that were never written: those need no swap to give back.
    if (inode == 0 || perms[1] == 'w') continue;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
#endif
}

}  // namespace

std::string introspection(const std::string& path) {
  // Any path but the runner's gets the shell's methods. Run parses this same text to register the
  // interfaces, so what Introspect reports matches what is exported.
  std::string methods = path == kRunnerPath ? kRunnerMethods : kShellMethods;
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node name=\"" +
         path + "\">" + kIntrospectable + methods + "</node>\n";
}

void Run(const std::string& dataDir) {
  auto store = catalog::Store::connect(dataDir, true);
  // Comes before the bus connection, so an exception here ends Run while nothing is exported.
  store->CheckReadable(common::Context());
  // The executable is looked up at each launch, so that a failure is the call's answer.
  Provider provider(store,
                    [](const std::vector<std::string>& args) { detachedLauncher(common::executablePath())(args); });

  // Declared before the bus, the loop and the exports, and therefore destroyed after them: the
  // catalog closes once the objects are gone. The destructor swallows errors because one thrown
  // while another exception unwinds would terminate the program.
  struct CloseCatalog {
    catalog::Store& store;
    ~CloseCatalog() {
      try {
        store.Close();
      } catch (...) {
      }
    }
  } closeCatalog{*store};

  GError* error = nullptr;
  Bus bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)};
  if (!bus.connection) throw Error(std::string(kBusFailure) + ": " + errorText(error));
  // By default GLib ends the process when the session bus closes, which would skip the destructors
  // here; onClosed takes that part instead.
  g_dbus_connection_set_exit_on_close(bus.connection, FALSE);

  Loop loop(g_main_loop_new(nullptr, FALSE));
  State state{&provider, store.get(), loop.get()};
  NodeInfo shell(g_dbus_node_info_new_for_xml(introspection(kShellPath).c_str(), nullptr));
  NodeInfo runner(g_dbus_node_info_new_for_xml(introspection(kRunnerPath).c_str(), nullptr));
  // Exported before the name is requested, because a call that made the bus start this service is
  // delivered as soon as the name is owned and must find its object.
  auto objects = exportObject(bus.connection, kShellPath, shell.get(), kShellTable, state);
  auto more = exportObject(bus.connection, kRunnerPath, runner.get(), kRunnerTable, state);
  objects.insert(objects.end(), more.begin(), more.end());
  // Destroyed before bus, so the connection is still open when the objects are withdrawn; ids
  // refers to objects, which lives longer than this guard.
  struct Unexport {
    GDBusConnection* bus;
    std::vector<guint>& ids;
    ~Unexport() {
      for (guint id : ids) g_dbus_connection_unregister_object(bus, id);
    }
  } unexport{bus.connection, objects};

  // Asked directly rather than through g_bus_own_name so that a taken name is an answer now.
  GVariant* reply = g_dbus_connection_call_sync(bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kBusName, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) throw Error(std::string(kBusFailure) + ": " + errorText(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // With queueing refused, a name held by another process is answered at once with a value other
  // than 1, and Run ends instead of staying on without its name.
  if (answer != 1 /* primary owner */) throw Error(common::wrapMessage(kBusFailure, kNameOwned));

  releaseStartupPages();
  gulong closed = g_signal_connect(bus.connection, "closed", G_CALLBACK(onClosed), &state);
  // The sources attach to the default context, the one the loop runs. quit is therefore called
  // from the loop and not inside a signal handler, so it may use GLib freely.
  guint sources[] = {g_unix_signal_add(SIGINT, quit, &state), g_unix_signal_add(SIGTERM, quit, &state),
                     g_timeout_add_seconds(static_cast<guint>(kCheckInterval.count()), check, &state)};
  g_main_loop_run(loop.get());
  // The sources and the handler hold &state, so they are removed before it goes out of scope.
  for (guint s : sources) g_source_remove(s);
  g_signal_handler_disconnect(bus.connection, closed);
}

}  // namespace ondalux::desktop
