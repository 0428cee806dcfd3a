#include "shell/browser/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/asset.h"
#include "app/library.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "shell/browser/authorize.h"
#include "shell/browser/dialog_broker.h"
#include "shell/browser/event_hub.h"
#include "shell/browser/folder_listing.h"
#include "shell/browser/loopback_server.h"
#include "shell/browser/wire.h"

namespace ondalux::shell::browser {

namespace {

using app::Json;
using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

// Event streams and the one waiting dialog hold a worker each; the rest stay for calls.
constexpr size_t kWorkers = 32;
constexpr size_t kMaxStreams = 8;
constexpr size_t kBodyLimit = 16u << 20;
// Bodies above this give their memory back to the system once answered.
constexpr size_t kLargeBody = 1u << 20;
// Each thread that meets a busy heap would otherwise get a heap of its own, which keeps the
// largest body it ever held.
constexpr int kMallocArenas = 4;

void fatal(const std::string& message) { std::cerr << common::timestampPrefix() << message << std::endl; }

// Libraries may start threads of their own before main, so a blocked mask plus sigwait cannot
// catch every delivery: handlers (on whichever thread) write to a pipe instead.
class SignalPipe {
public:
  bool install() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fatal(common::osError("pipe", "", errno));
      return false;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  /// Blocks until SIGINT or SIGTERM.
  void wait() {
    char byte = 0;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

private:
  static void onSignal(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
    errno = saved;
  }
  static inline int fds_[2] = {-1, -1};
};

void plain(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// A start address of another run reaches a person, not a script: say what to open instead.
// The page stands alone (no script, no style, nothing loaded) and may not be framed.
void refusedStartPage(Response& res, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.set_content(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"color-scheme\" content=\"dark light\"><title>Ondalux</title></head>\n"
      "<body><h1>Open the address Ondalux printed</h1>\n"
      "<p>This address does not belong to the Ondalux that is running now. Open the address that "
      "<code>ondalux --serve</code> printed when it started (it ends in <code>?token=</code> and a long "
      "code).</p></body></html>\n",
      "text/html; charset=utf-8");
}

void json(Response& res, int status, const Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

RequestHead headOf(const Request& req) {
  RequestHead head{req.method, req.path, {}, {}};
  head.Params.assign(req.params.begin(), req.params.end());
  head.Headers.assign(req.headers.begin(), req.headers.end());
  return head;
}

// The body up to the limit; otherwise answers 413 (or 400) and gives nothing.
std::optional<std::string> readBody(Response& res, const ContentReader& reader) {
  std::string body;
  bool tooLarge = false;
  bool read = reader([&](const char* data, size_t n) {
    // Past the limit the rest is still read, so that the client sees the answer.
    if (!tooLarge && body.size() + n > kBodyLimit) {
      tooLarge = true;
      std::string().swap(body);
    }
    if (!tooLarge) body.append(data, n);
    return true;
  });
  if (tooLarge || body.size() > kLargeBody || res.status == 413) LoopbackServer::noteLargeRequest();
  if (tooLarge || res.status == 413) {
    json(res, 413, {{"error", "the request body is larger than 16 MiB"}});
    return std::nullopt;
  }
  if (!read) {
    json(res, 400, {{"error", "the request body could not be read"}});
    return std::nullopt;
  }
  return body;
}

void sendAsset(Response& res, app::AssetResponse a) {
  res.status = a.Status;
  for (auto& [k, v] : a.Headers) {
    // Served over HTTP, the page must not be framed by other sites either.
    if (k == "Content-Security-Policy") v += "; frame-ancestors 'none'";
    res.set_header(k, v);
  }
  res.set_content(std::move(a.Body), a.ContentType);
}

// Every request passes the authorizer first; the answers carry the page's security headers.
// What is refused, and what the web root answers to a method that carries a body, is answered
// before any body is read, and the connection is closed after it.
void installGuard(LoopbackServer& svr, const Secrets& secrets, app::Library& lib, const app::WebRoot& root) {
  svr.set_default_headers({{"Referrer-Policy", "no-referrer"}});
  svr.set_pre_routing_handler([&secrets, &lib, &root](const Request& req, Response& res) {
    Verdict v = authorize(headOf(req), secrets, common::now() / 1000);
    Route route = routeOf(req.path);
    if (v.allowed()) {
      if (route != Route::Page || req.method == "GET" || req.method == "HEAD")
        return httplib::Server::HandlerResponse::Unhandled;
      sendAsset(res, app::handleRequest(lib, root, req.method, req.path));
    } else if (route == Route::Page && v.Status == 401) {
      refusedStartPage(res, v.Status);
    } else if (route == Route::Page || route == Route::Media) {
      plain(res, v.Status, v.Why);
    } else {
      json(res, v.Status, {{"error", v.Why}});
    }
    res.set_header("Connection", "close");
    LoopbackServer::closeAfterAnswer();
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_exception_handler(
      [](const Request&, Response& res, std::exception_ptr) { plain(res, 500, "500 internal server error"); });
}

void installCalls(LoopbackServer& svr, app::Library& lib, std::stop_token stopping) {
  svr.Post(R"(/rpc/Library/([^/]*))", [&lib, stopping](const Request& req, Response& res, const ContentReader& reader) {
    auto body = readBody(res, reader);
    if (!body) return;
    std::string name = req.matches[1];
    if (!lib.operations().has(name)) return json(res, 404, {{"error", "unknown operation " + name}});
    std::optional<Json> parsed;
    try {
      parsed = app::parseCallJSON(*body);
    } catch (const app::BadArguments& e) {
      return json(res, 413, {{"error", e.what()}});
    }
    body.reset();
    if (!parsed || !parsed->is_array())
      return json(res, 400, {{"error", "the body must be a JSON array of arguments"}});
    Json arguments = std::move(*parsed);
    parsed.reset();
    Json answer;
    try {
      answer = {{"result", lib.operations().call(common::Context(stopping), name, arguments)}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    } catch (...) {
      answer = {{"error", "the operation failed"}};
    }
    json(res, 200, answer);
  });
}

void installEvents(LoopbackServer& svr, EventHub& hub) {
  svr.Get("/events", [&hub](const Request&, Response& res) {
    auto sub = hub.subscribe();
    if (!sub) return json(res, 503, {{"error", "too many event streams are open"}});
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first = true, idle = 0](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          bool closed = false;
          auto messages = sub->wait(std::chrono::milliseconds(500), closed);
          if (closed) {
            sink.done();
            return true;
          }
          if (messages.empty()) {
            // A reader that has gone away shows on the socket; a comment now and then keeps
            // proxies and idle timers from closing a quiet stream.
            if (++idle < 20) return sink.is_writable();
            idle = 0;
            messages.push_back(": keep-alive\n\n");
          }
          idle = 0;
          for (const auto& m : messages)
            if (!sink.write(m.data(), m.size())) return false;
          return true;
        },
        [&hub, sub](bool) { hub.unsubscribe(sub); });
  });
}

void installDialogs(LoopbackServer& svr, DialogBroker& broker) {
  svr.Get("/dialogs", [&broker](const Request&, Response& res) { json(res, 200, broker.pending()); });
  svr.Post(R"(/dialogs/([^/]+))", [&broker](const Request& req, Response& res, const ContentReader& reader) {
    auto body = readBody(res, reader);
    if (!body) return;
    std::string id = req.matches[1];
    Json request;
    for (const auto& p : broker.pending())
      if (p["id"] == id) request = p;
    if (request.is_null()) return json(res, 404, {{"error", "no such dialog"}});
    std::string error;
    auto paths = parseDialogAnswer(*body, request.value("kind", ""), error);
    if (!paths) return json(res, 400, {{"error", error}});
    if (!broker.answer(id, std::move(*paths))) return json(res, 404, {{"error", "no such dialog"}});
    res.status = 204;
  });
}

void installFolders(LoopbackServer& svr) {
  svr.Get("/fs", [](const Request& req, Response& res) {
    std::string error;
    auto folder = folderFrom(Fields(req.params.begin(), req.params.end()), error);
    if (!folder) return json(res, 400, {{"error", error}});
    try {
      json(res, 200, listFolder(*folder));
    } catch (const std::exception& e) {
      json(res, 400, {{"error", e.what()}});
    }
  });
}

void installAssets(LoopbackServer& svr, app::Library& lib, const app::WebRoot& root) {
  auto asset = [&lib, &root](const Request& req, Response& res) {
    sendAsset(res, app::handleRequest(lib, root, req.method, req.path));
    if (req.has_param("token")) res.set_header("Cache-Control", "no-store");
  };
  svr.Get(".*", asset);
  svr.Post(".*", asset);
  svr.Put(".*", asset);
  svr.Patch(".*", asset);
  svr.Delete(".*", asset);
  svr.Options(".*", asset);
}

// Serves until a termination signal; UNBLOCK then releases whatever waits on the page before
// the server waits for its workers. False when the loop could not start.
bool runUntilSignalled(LoopbackServer& svr, SignalPipe& signals, int port, const std::string& token,
                       const std::function<void()>& unblock) {
  std::atomic<bool> listenEnded{false};
  std::thread listener([&] {
    svr.serve();
    listenEnded = true;
  });
  // Announce the address (after which a signal may come at any moment) once the loop runs.
  while (!svr.serving() && !listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.serving()) {
    listener.join();
    fatal("cannot listen on 127.0.0.1:" + std::to_string(port));
    return false;
  }
  std::cout << "Ondalux is serving at http://127.0.0.1:" << port << "/?token=" << token << std::endl;
  signals.wait();
  unblock();
  svr.stopServing();
  listener.join();
  return true;
}

}  // namespace

int Serve(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
          const std::vector<std::string>& args, int port) {
  return Serve(root, dataDir, env, args, port, {});
}

int Serve(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
          const std::vector<std::string>& args, int port, const std::function<void(app::Library&)>& configure) {
  SignalPipe signals;
  if (!signals.install()) return 1;
  ::mallopt(M_ARENA_MAX, kMallocArenas);

  EventHub hub(kMaxStreams);
  DialogBroker broker(hub, env.Home, LoopbackServer::callerGone);
  app::Library lib(broker, hub, dataDir, env);
  if (configure) configure(lib);
  try {
    lib.ServiceStartup();
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  lib.TakeLaunchArguments(args);

  Secrets secrets{common::hex(common::randomBytes(32)), 0};
  // Bodies are read only for requests the guard lets through to a handler that reads them.
  LoopbackServer svr(kWorkers, kBodyLimit, [&secrets](const RequestHead& head) {
    if (!authorize(head, secrets, common::now() / 1000).allowed()) return false;
    return routeOf(head.Path) != Route::Page || head.Method == "GET" || head.Method == "HEAD";
  });
  svr.set_keep_alive_timeout(1);
  try {
    secrets.Port = svr.bindLoopback(port);
  } catch (const std::exception& e) {
    fatal(e.what());
    lib.ServiceShutdown();
    return 1;
  }
  std::stop_source stopping;
  installGuard(svr, secrets, lib, root);
  installCalls(svr, lib, stopping.get_token());
  installEvents(svr, hub);
  installDialogs(svr, broker);
  installFolders(svr);
  installAssets(svr, lib, root);

  bool ran = runUntilSignalled(svr, signals, secrets.Port, secrets.Token, [&] {
    stopping.request_stop();
    broker.close();
    hub.close();
  });
  try {
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  return ran ? 0 : 1;
}

}  // namespace ondalux::shell::browser
