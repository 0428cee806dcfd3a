/*
 * Puts the interface in a GTK window around one WebKit view and runs the process from claiming the
 * single-instance socket to shutdown. The page reaches C++ by script messages and by requests to
 * the program's own URI scheme; both are parsed on the main loop, executed on a pool thread
 * through Shell::submit, and answered back on the main loop, where widgets and WebKit objects may
 * be touched. File drops take a similar path after the page has named the element under the
 * pointer. Run holds Shell and the Library on its stack, so it must drain the submitted work
 * before it returns. The in-flight count that makes this possible covers both halves of each
 * submitted piece.
 */
#include "shell/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/asset.h"
#include "app/library.h"
#include "app/operations.h"
#include "common/error.h"
#include "common/util.h"
#include "shell/window/gtk_dialogs.h"
#include "shell/window/main_thread.h"
#include "shell/window/origin.h"
#include "shell/window/single_instance.h"
#include "shell/window/view_events.h"

namespace ondalux::shell::window {

namespace {

constexpr const char* kTitle = "Ondalux";
constexpr const char* kApplicationID = "com.brightfold.Ondalux";
// Page scripts post to this name under window.webkit.messageHandlers; the registration and the
// signal detail in makeView must both use it.
constexpr const char* kHandlerName = "ondalux";
constexpr int kWidth = 1180, kHeight = 780, kMinWidth = 720, kMinHeight = 500;
constexpr std::chrono::milliseconds kHandOverTimeout{10000};  // hand-overs are answered even during start-up

std::string jsonText(const nlohmann::ordered_json& value) {
  // Strings from file names need not be UTF-8; never let that fail an answer.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

/// Everything the window owns. Lives on Run's stack and outlives the Library.
class Shell {
public:
  // Binds events to the slot, not to its present value: storing null in view is enough to make
  // later events drop.
  Shell() : events(view) {}

  /// Runs WORK on a worker thread, then the function it returns on the main loop.
  /// The GTK loop never waits for the catalog, a decoder or a dialog.
  void submit(std::function<std::function<void()>()> work) {
    // Counted before the push, so drain cannot see zero while this piece still waits in the pool's
    // queue. The heap copy of the function belongs to runWork from here on.
    inflight.fetch_add(1);
    g_thread_pool_push(pool, new std::function<std::function<void()>()>(std::move(work)), nullptr);
  }

  // Pool entry point: runs one piece of work on a worker and posts its second half to the main
  // loop. The count falls after that second half has run, so drain also waits for replies still to
  // be sent. Work that throws leaves finish empty but is still counted off; otherwise drain would
  // wait forever.
  static void runWork(gpointer data, gpointer user) {
    auto* work = static_cast<std::function<std::function<void()>()>*>(data);
    auto* self = static_cast<Shell*>(user);
    std::function<void()> finish;
    try {
      finish = (*work)();
    } catch (...) {
      // Work functions report their own failures; nothing may unwind into GLib.
    }
    delete work;
    onMain([self, finish = std::move(finish)] {
      if (finish) finish();
      self->inflight.fetch_sub(1);
    });
  }

  /// Waits, still serving the main loop, until every submitted piece of work has finished.
  void drain() {
    while (inflight.load() > 0) g_main_context_iteration(nullptr, TRUE);
  }

  // Each context carries a token of the one stop source, so the single request_stop in Run reaches
  // every call that was given one.
  common::Context context() const { return common::Context(stop.get_token()); }

  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

  // Not owned. Run sets it before the server watch and the window exist, so handlers and workers
  // can use it without a null check.
  app::Library* lib = nullptr;
  const app::WebRoot* root = nullptr;
  GtkDialogs dialogs;
  ViewEvents events;
  bool automation = false;

  // Created by makeView and released at the end of Run; stays null when the window was never
  // built.
  WebKitWebContext* web = nullptr;
  GThreadPool* pool = nullptr;
  // Pieces submitted whose main-loop half has not finished yet; raised by submit, lowered at the
  // end of runWork's posted function.
  std::atomic<int> inflight{0};
  std::stop_source stop;

  // The paths of the drag over the window, read when its data arrives on drag enter.
  GdkDragContext* dragContext = nullptr;  // referenced while cached
  std::vector<std::string> dragPaths;
  // Set by onDragDrop and cleared by onDragDataReceived; the position and time below have meaning
  // only while it is true.
  bool dropWaiting = false;  // dropped before its data arrived
  int dropX = 0, dropY = 0;
  guint dropTime = 0;
};

// ---- Calls from the page -------------------------------------------------------------------

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, Shell* shell) {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  bool wellFormed = false;
  if (jsc_value_is_object(message)) {
    gchar* text = jsc_value_to_json(message, 0);
    std::optional<app::Json> parsed;
    try {
      parsed = app::parseCallJSON(text ? text : "");
    } catch (const app::BadArguments& e) {
      // This early return bypasses the release further down, so the text has to be freed here too.
      g_free(text);
      webkit_script_message_reply_return_error_message(reply, e.what());
      return TRUE;
    }
    g_free(text);
    // Text that yields no value becomes a JSON null, which fails the object test below and ends as
    // a malformed call.
    app::Json call = parsed ? std::move(*parsed) : app::Json();
    // A call is an object with a string name and an optional array args. {"name":"x"} and
    // {"name":"x","args":null} both run with an empty array, while {"name":"x","args":{}} is
    // refused because args is not an array.
    if (call.is_object() && call.contains("name") && call["name"].is_string()) {
      name = call["name"].get<std::string>();
      wellFormed = true;
      if (call.contains("args") && !call["args"].is_null()) {
        args = call["args"];
        wellFormed = args.is_array();
      }
    }
  }
  if (!wellFormed) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }

  // The handler returns before the answer exists, so the reply and the script context are
  // referenced here and released by the finishing function. TRUE at the end tells WebKit that the
  // reply will come.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  shell->submit([shell, reply, js, name = std::move(name), args = std::move(args)]() -> std::function<void()> {
    std::string result, error;
    bool ok = false;
    try {
      // Runs on a worker and may block there, for instance in a file chooser. Failures are caught
      // here because runWork would swallow them and leave the page's promise pending.
      result = jsonText(shell->lib->operations().call(shell->context(), name, args));
      ok = true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "internal error";
    }
    return [reply, js, ok, result = std::move(result), error = std::move(error)] {
      if (ok) {
        // The page receives the result as a string of JSON text, not as an object. Passing it as a
        // C string loses nothing, since the serializer escapes control characters, NUL included.
        JSCValue* value = jsc_value_new_string(js, result.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
  });
  return TRUE;
}

// ---- The interface's origin ------------------------------------------------------------------

void finishRequest(WebKitURISchemeRequest* request, const app::AssetResponse& r, bool head) {
  // A HEAD answer keeps the status and headers but has an empty body, so the stream length given
  // below is 0. g_bytes_new copies the body, so the stream does not depend on the lifetime of r.
  GBytes* bytes = head ? g_bytes_new(nullptr, 0) : g_bytes_new(r.Body.data(), r.Body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.Status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [key, value] : r.Headers) soup_message_headers_append(headers, key.c_str(), value.c_str());
  if (!r.ContentType.empty()) {
    webkit_uri_scheme_response_set_content_type(response, r.ContentType.c_str());
    // Without the header itself fetch() sees no Content-Type.
    soup_message_headers_replace(headers, "Content-Type", r.ContentType.c_str());
  }
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a load from the interface's own scheme. The main loop copies method and path out of the
// request, a worker builds the response, and the main loop delivers it.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  std::string method = m ? m : "GET";
  const char* p = webkit_uri_scheme_request_get_path(request);
  std::string path = p && *p ? p : "/";
  // The path arrives percent-encoded; the handler works on file names, as in browser mode.
  if (gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    // "/a%20b.jpg" becomes "/a b.jpg". With an invalid escape the decoder returns null and the
    // path is passed on as it arrived.
    path = decoded;
    g_free(decoded);
  }
  // Keeps the request alive until the finishing function has answered it.
  g_object_ref(request);
  shell->submit([shell, request, method, path]() -> std::function<void()> {
    app::AssetResponse response;
    try {
      response = app::handleRequest(*shell->lib, *shell->root, method, path);
    } catch (const std::exception&) {
      // An exception still has to produce a response, or the load would never complete in the
      // page.
      response = app::AssetResponse{500, "text/plain; charset=utf-8", {}, "500 internal server error"};
    }
    return [request, method, response = std::move(response)] {
      finishRequest(request, response, method == "HEAD");
      g_object_unref(request);
    };
  });
}

// Keeps the view on the interface's origin. FALSE leaves a decision to WebKit's default handling,
// TRUE means it was settled here. Navigations and new windows are checked, and a missing address
// is refused like a foreign one; response decisions pass through.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && appOrigin(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- File drops ---------------------------------------------------------------------------------

bool offersFiles(GdkDragContext* context) {
  GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  // Atoms are interned, so equal names are equal pointers. The list belongs to the drag context
  // and is not freed.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
  return false;
}

/// A drag that starts inside the page stays the page's own business.
bool foreignFileDrag(Shell* shell, GdkDragContext* context) {
  // Null when the drag comes from another program, which therefore counts as foreign.
  GtkWidget* source = gtk_drag_get_source_widget(context);
  return source != GTK_WIDGET(shell->view) && offersFiles(context);
}

// Finds the page element under a drop and hands its id with the paths to the Library. The page has
// to be asked asynchronously, so the paths travel in a heap object until the answer arrives.
void routeDrop(Shell* shell, int x, int y, std::vector<std::string> paths) {
  if (paths.empty()) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Widget coordinates are scaled back to the page's CSS pixels: at zoom 2, a drop at x = 300
  // looks up x = 150.
  double zoom = webkit_web_view_get_zoom_level(shell->view);
  g_variant_builder_add(&b, "{sv}", "x", g_variant_new_double(x / zoom));
  g_variant_builder_add(&b, "{sv}", "y", g_variant_new_double(y / zoom));
  struct Drop {
    Shell* shell;
    std::vector<std::string> paths;
  };
  // closest also considers the element itself, so the nearest id at or above the pointer's element
  // wins; without one the id is empty and the drop is still delivered.
  webkit_web_view_call_async_javascript_function(
      shell->view, "const e = document.elementFromPoint(x, y); const t = e && e.closest('[id]'); return t ? t.id : '';",
      -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes ownership first, so the paths are freed on the early return as well.
        std::unique_ptr<Drop> drop(static_cast<Drop*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // The script call failed, so no target is known and the drop is discarded.
        if (!value) return;
        std::string id;
        if (jsc_value_is_string(value)) {
          gchar* s = jsc_value_to_string(value);
          id = s;
          g_free(s);
        }
        g_object_unref(value);
        Shell* shell = drop->shell;
        // Library work belongs on a worker. The empty function returned means there is nothing to
        // do afterwards on the main loop.
        shell->submit([shell, id, paths = std::move(drop->paths)]() -> std::function<void()> {
          shell->lib->Drop(id, paths);
          return {};
        });
      },
      new Drop{shell, std::move(paths)});
}

// Receives the file list, either early during the drag or in answer to the request made by
// onDragDrop. In the first case it just caches the paths; in the second it also completes the
// waiting drop.
void onDragDataReceived(GtkWidget*, GdkDragContext* context, int, int, GtkSelectionData* data, guint, guint,
                        Shell* shell) {
  if (!foreignFileDrag(shell, context)) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Entries that do not convert to a local file name are skipped, so the list may end up
      // shorter than the drag, or empty.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  // onDragDrop recognizes the cache by comparing context pointers. Holding a reference keeps the
  // address from being reused by a later drag, which would then match stale paths.
  if (shell->dragContext != context) {
    if (shell->dragContext) g_object_unref(shell->dragContext);
    shell->dragContext = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  shell->dragPaths = paths;
  if (shell->dropWaiting) {
    shell->dropWaiting = false;
    // TRUE reports success to the source; FALSE tells it not to delete its data, so the dropped
    // files stay where they are.
    gtk_drag_finish(context, TRUE, FALSE, shell->dropTime);
    routeDrop(shell, shell->dropX, shell->dropY, std::move(paths));
  }
}

// Completes a drop at once when the paths of this drag are cached, else records it and asks for
// the data. TRUE claims the drop and ends the signal there; FALSE lets WebKit handle drags that
// are not foreign files.
gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, Shell* shell) {
  if (!foreignFileDrag(shell, context)) return FALSE;
  // Handled here, before the view: the page gets no DOM drop and never navigates to file://.
  if (shell->dragContext == context) {
    gtk_drag_finish(context, TRUE, FALSE, time);
    routeDrop(shell, x, y, shell->dragPaths);
    return TRUE;
  }
  // The flag, position and time are stored before the request, so the data handler finds them
  // whenever it runs.
  shell->dropWaiting = true;
  shell->dropX = x;
  shell->dropY = y;
  shell->dropTime = time;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// ---- Window ----------------------------------------------------------------------------------

void setIcon(Shell* shell) {
  auto png = shell->root->Files.find("/appicon.png");
  if (png == shell->root->Files.end()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->second.data()), png->second.size(), nullptr);
  // The loader must be closed even after a failed write, so the close stands on the left of &&
  // where it cannot be skipped.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The pixbuf belongs to the loader. The window functions take their own references, so the
  // loader can be released below.
  if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(shell->window, icon);
  }
  g_object_unref(loader);
}

// Builds the web context, then the script channel, then the view that joins them. The scheme and
// the message handler are registered before onActivate loads the start page, which needs both.
WebKitWebView* makeView(Shell* shell) {
  // Kept under the data directory, so each directory has its own cookies, storage and cache.
  std::string profile = shell->lib->dir + "/WebView";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", (profile + "/cache").c_str(), nullptr);
  shell->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web);
  // Pages of this scheme count as a secure context, which some web APIs require; the next call
  // lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(shell->web, kScheme, onSchemeRequest, shell, nullptr);

  if (shell->automation) {
    webkit_web_context_set_automation_allowed(shell->web, TRUE);
    g_signal_connect(shell->web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, Shell* s) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, kTitle);
                       webkit_application_info_set_version(info, 1, 0, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The automation session drives the window's existing view instead of
                       // opening another. WebKit expects such a view to have been created with
                       // is-controlled-by-automation, set below.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, Shell* s2) { return s2->view; }), s);
                     }),
                     shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(onScriptMessage), shell);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The context, the content manager and the automation flag can be set only at construction, so
  // they are passed here as properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            shell->automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), shell);
  // WebKit's own drag handlers run after these, so a file drop is ours first.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragDataReceived), shell);
  g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), shell);
  // A page closing itself destroys the window, and the destroy handler in onActivate then clears
  // the pointers.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, Shell* s) {
                     if (s->window) gtk_widget_destroy(GTK_WIDGET(s->window));
                   }),
                   shell);
  return view;
}

// The first activation builds the window; a later one while it is open just brings it forward.
void onActivate(GtkApplication* application, Shell* shell) {
  if (shell->window) {
    gtk_window_present(shell->window);
    return;
  }
  shell->window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(shell->window, kTitle);
  gtk_window_set_default_size(shell->window, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(shell->window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  setIcon(shell);
  shell->dialogs.setParent(shell->window);
  // Runs however the window goes away. Closing the dialogs frees workers blocked in Ask, and the
  // cleared pointers make later events drop and stop the hand-over and signal handlers from using
  // a dead window.
  g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, Shell* s) {
                     s->dialogs.closeAll();
                     s->view = nullptr;
                     s->window = nullptr;
                     s->dialogs.setParent(nullptr);
                   }),
                   shell);

  shell->view = makeView(shell);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  webkit_web_view_load_uri(shell->view, kStartURL);
  gtk_widget_show_all(GTK_WIDGET(shell->window));
  gtk_widget_grab_focus(GTK_WIDGET(shell->view));
}

// GLib delivers the signal as a main-loop callback, not in signal context, so GTK calls are
// allowed. The source must stay installed, because Run removes it by its id afterwards.
gboolean onQuitSignal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) gtk_widget_destroy(GTK_WIDGET(shell->window));
  g_application_quit(G_APPLICATION(shell->application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Returns 0 after handing its arguments to a running instance, 1 on a start-up or shutdown
// failure, else the application's status. The socket is claimed before GTK is initialized, so a
// second launch needs no display of its own.
int Run(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
        const std::vector<std::string>& args, const Startup& startup) {
  const std::string id = InstanceID(dataDir);

  InstanceServer server;
  try {
    // The running instance may be quitting while we knock: then its name frees up, try again.
    bool listening = false;
    // Another try follows only when the name was taken and then nobody listened. An instance that
    // is there but does not acknowledge makes HandOver throw, which ends the launch with an error.
    for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
      listening = server.Listen(id);
      if (!listening && HandOver(id, args, kHandOverTimeout)) return 0;
    }
    if (!listening) throw common::Error("could not claim the single-instance socket");
  } catch (const std::exception& e) {
    common::printError(e.what());
    return 1;
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    common::printError(
        "cannot open the display; ondalux --serve serves the interface to a browser on this machine instead");
    return 1;
  }

  Shell shell;
  shell.root = &root;
  const char* automation = std::getenv("ONDALUX_WEBDRIVER");
  shell.automation = automation && std::strcmp(automation, "1") == 0;
  // At most 32 pieces run at once and the rest queue. A worker waiting in an open chooser occupies
  // one of these places.
  shell.pool = g_thread_pool_new(&Shell::runWork, &shell, 32, FALSE, nullptr);

  app::Library lib(shell.dialogs, shell.events, dataDir, env);
  shell.lib = &lib;
  // Taken before Watch, so this launch's own arguments come ahead of handed-over ones.
  lib.TakeLaunchArguments(args);

  // Hand-overs are answered from here on, while the catalog is still being opened: a start-up
  // that backs up and upgrades a large catalog takes minutes, and a second launch must not
  // give up meanwhile. Its photo waits in the Library until the page asks.
  server.Watch([&shell](const std::vector<std::string>& handed) {
    shell.lib->TakeLaunchArguments(handed);
    if (shell.window) gtk_window_present(shell.window);
  });
  // Written by the start-up thread and read after join, so it needs no lock. An empty string means
  // success, which is why an exception without text is given one below.
  std::string failure;
  bool started = false;  // main loop only
  std::thread starting([&] {
    try {
      if (startup) startup(lib);
      else lib.ServiceStartup();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "start-up failed";
    }
    onMain([&started] { started = true; });
  });
  while (!started) g_main_context_iteration(nullptr, TRUE);
  starting.join();
  if (!failure.empty()) {
    common::printError(failure);
    g_thread_pool_free(shell.pool, FALSE, TRUE);
    return 1;
  }

  g_set_prgname(kTitle);
  g_set_application_name(kTitle);
  // Single instance is ours (per data directory), so GApplication must not try its own.
  shell.application = gtk_application_new(kApplicationID, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell.application, "activate", G_CALLBACK(onActivate), &shell);
  guint term = g_unix_signal_add(SIGTERM, onQuitSignal, &shell);
  guint intr = g_unix_signal_add(SIGINT, onQuitSignal, &shell);
  // The application sees just a program name. The real arguments already went to the Library, and
  // GApplication would try to interpret them itself.
  char program[] = "ondalux";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(shell.application), 1, argv);
  g_source_remove(term);
  g_source_remove(intr);

  // The order matters: cancelling choosers and requesting stop lets blocked or long work end, and
  // drain then waits while still serving the main loop that the finishing functions need. Freeing
  // the pool waits without turning that loop, so the second drain covers anything posted
  // meanwhile.
  shell.dialogs.closeAll();
  shell.stop.request_stop();
  shell.drain();
  g_thread_pool_free(shell.pool, FALSE, TRUE);
  shell.drain();
  if (shell.dragContext) g_object_unref(shell.dragContext);
  try {
    // Comes after the drain, so no submitted operation is still using the Library.
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    common::printError(e.what());
    status = 1;
  }
  g_object_unref(shell.application);
  if (shell.web) g_object_unref(shell.web);
  return status;
}

}  // namespace ondalux::shell::window
