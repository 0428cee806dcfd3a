#include "shell/browser/server.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stop_token>
#include <thread>

#include <httplib.h>

#include "app/asset.h"
#include "app/library.h"
#include "common/files.h"
#include "common/util.h"
#include "shell/browser/dialog_broker.h"
#include "shell/browser/event_hub.h"
#include "shell/browser/folder_listing.h"

namespace ondalux::shell::browser {

namespace {

using app::Json;

constexpr const char* kCookie = "ondalux_token";
constexpr const char* kCallHeader = "X-Ondalux-Call";
// Every open event stream and every operation waiting on a dialog holds one worker.
constexpr size_t kWorkers = 32;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void fatal(const std::string& message) { std::cerr << common::timestampPrefix() << message << std::endl; }

bool sameSecret(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool hostAllowed(const std::string& host, int port) {
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || common::asciiLower(host) == "localhost" + p;
}

// Cookie: a=b; ondalux_token=T
bool cookieMatches(const std::string& header, const std::string& token) {
  bool ok = false;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    std::string_view part = common::trimSpace(std::string_view(header).substr(start, end - start));
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == kCookie)
      ok = sameSecret(std::string(part.substr(eq + 1)), token) || ok;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ok;
}

bool authorized(const httplib::Request& req, const std::string& token) {
  const std::string bearer = "Bearer ";
  std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with(bearer) && sameSecret(auth.substr(bearer.size()), token)) return true;
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it)
    if (cookieMatches(it->second, token)) return true;
  return false;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void json(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendAsset(httplib::Response& res, const app::AssetResponse& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.contentType);
}

// {"paths":[...]} or {"cancel":true}; the paths of the answer, or an error text.
std::optional<std::vector<std::string>> dialogAnswer(const std::string& body, const Json& request, std::string& error) {
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    error = "the answer must be a JSON object";
    return std::nullopt;
  }
  if (v.contains("cancel") && v["cancel"] == true) return std::vector<std::string>{};
  if (!v.contains("paths") || !v["paths"].is_array()) {
    error = "the answer needs \"paths\" or \"cancel\"";
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& p : v["paths"]) {
    if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().front() != '/' ||
        p.get<std::string>().find('\0') != std::string::npos) {
      error = "every path must be absolute";
      return std::nullopt;
    }
    paths.push_back(p.get<std::string>());
  }
  if (paths.size() > 1 && request.value("kind", "") != "open-multiple") {
    error = "this dialog takes one path";
    return std::nullopt;
  }
  return paths;
}

}  // namespace

int Serve(const app::WebRoot& root, const std::string& dataDir, const std::vector<std::string>& args, int port) {
  // Libraries may start threads of their own before main, so a blocked mask plus sigwait
  // cannot catch every delivery: handlers (on whichever thread) write to a pipe instead.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    fatal(common::osError("pipe", "", errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  EventHub hub;
  DialogBroker broker(hub);
  app::Library lib(broker, hub, dataDir);
  try {
    lib.ServiceStartup();
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  lib.TakeLaunchArguments(args);

  const std::string token = common::hex(common::randomBytes(32));
  std::stop_source stopping;
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_keep_alive_timeout(1);
  svr.set_payload_max_length(64u << 20);
  int bound = 0;

  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"), bound)) {
      plain(res, 403, "403 forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/" && req.has_param("token")) {
      if (req.method == "GET" && sameSecret(req.get_param_value("token"), token)) {
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
        res.set_header("Cache-Control", "no-store");
        res.set_redirect("/");
      } else {
        plain(res, 401, "401 unauthorized");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authorized(req, token)) {
      plain(res, 401, "401 unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    plain(res, 500, "500 internal server error");
  });

  svr.Post(R"(/rpc/Library/([^/]*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value(kCallHeader) != "1") return json(res, 403, {{"error", "calls need the X-Ondalux-Call header"}});
    std::string name = req.matches[1];
    if (!lib.operations().has(name)) return json(res, 404, {{"error", "unknown operation " + name}});
    Json arguments = Json::parse(req.body, nullptr, false);
    if (arguments.is_discarded() || !arguments.is_array())
      return json(res, 400, {{"error", "the body must be a JSON array of arguments"}});
    Json answer;
    try {
      answer = {{"result", lib.operations().call(common::Context(stopping.get_token()), name, arguments)}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    } catch (...) {
      answer = {{"error", "the operation failed"}};
    }
    json(res, 200, answer);
  });

  svr.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto sub = hub.subscribe();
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
            // A comment now and then finds streams whose reader has gone away.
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

  svr.Get("/dialogs", [&](const httplib::Request&, httplib::Response& res) { json(res, 200, broker.pending()); });
  svr.Post(R"(/dialogs/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    Json request;
    for (const auto& p : broker.pending())
      if (p["id"] == id) request = p;
    if (request.is_null()) return json(res, 404, {{"error", "no such dialog"}});
    std::string error;
    auto paths = dialogAnswer(req.body, request, error);
    if (!paths) return json(res, 400, {{"error", error}});
    if (!broker.answer(id, std::move(*paths))) return json(res, 404, {{"error", "no such dialog"}});
    res.status = 204;
  });

  svr.Get("/fs", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      json(res, 200, listFolder(req.get_param_value("path")));
    } catch (const std::exception& e) {
      json(res, 400, {{"error", e.what()}});
    }
  });

  auto asset = [&](const httplib::Request& req, httplib::Response& res) {
    sendAsset(res, app::handleRequest(lib, root, req.method, req.path));
  };
  svr.Get(".*", asset);
  svr.Post(".*", asset);
  svr.Put(".*", asset);
  svr.Patch(".*", asset);
  svr.Delete(".*", asset);
  svr.Options(".*", asset);

  bound = port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    fatal("cannot listen on 127.0.0.1:" + std::to_string(port));
    lib.ServiceShutdown();
    return 1;
  }
  std::atomic<bool> listenEnded{false};
  std::thread listener([&] {
    svr.listen_after_bind();
    listenEnded = true;
  });
  // stop() only takes effect once the loop runs, so announce the address (after which a
  // signal may come at any moment) only then.
  while (!svr.is_running() && !listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    listener.join();
    fatal("cannot listen on 127.0.0.1:" + std::to_string(bound));
    lib.ServiceShutdown();
    return 1;
  }
  std::cout << "Ondalux is serving at http://127.0.0.1:" << bound << "/?token=" << token << std::endl;

  char byte = 0;
  while (::read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }

  // Unblock everything that waits on the page before the server waits for its workers.
  stopping.request_stop();
  broker.close();
  hub.close();
  svr.stop();
  listener.join();
  try {
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  return 0;
}

}  // namespace ondalux::shell::browser
