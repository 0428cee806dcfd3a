#pragma once
// cpp-httplib's request handling behind a loop of our own: one thread waits on every connection
// (epoll) and reads request heads and bodies under their deadlines, so idle, slow or silent
// clients hold only a socket; the workers are given complete requests and write the answers.
// A handler can tell when its client has gone away.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <httplib.h>

#include "shell/browser/authorize.h"

namespace ondalux::shell::browser {

class LoopbackServer : public httplib::Server {
public:
  /// The time a request head (request line and headers) may take to arrive, from the moment
  /// the connection was accepted or its previous request began.
  static constexpr std::chrono::seconds kHeadDeadline{5};
  /// The time the whole request (head and body) may take, from the same moment.
  static constexpr std::chrono::seconds kRequestDeadline{10};
  /// A request head larger than this closes the connection: headers are a few hundred bytes.
  static constexpr size_t kHeadLimit = 64 * 1024;

  /// Whether the body of a request with this head is read: false passes the request on without
  /// it, to be refused, and closes the connection after the answer.
  using BodyWanted = std::function<bool(const RequestHead&)>;

  /// Serves with WORKERS threads; bodies above BODYLIMIT are read and dropped, and the request is
  /// passed on with only its length (so that the handler answers 413).
  LoopbackServer(size_t workers, size_t bodyLimit, BodyWanted bodyWanted);
  ~LoopbackServer() override;

  /// Listens on 127.0.0.1:PORT (0: any free port), refusing a port that another socket holds;
  /// the port bound. Throws common::Error ("port N is in use").
  int bindLoopback(int port);

  /// Serves on the bound port until stopServing(), then waits for the workers. False when the
  /// loop could not start.
  bool serve();
  /// Ends serve() (from any thread): connections still being read are closed, the workers
  /// finish what they hold.
  void stopServing();
  bool serving() const { return serving_; }

  /// Whether the client of the connection served on this thread has closed it.
  static bool callerGone();

  /// Marks the request served on this thread as large: once it is answered, freed memory is
  /// given back to the system.
  static void noteLargeRequest();

  /// Closes the connection served on this thread once the answer is sent: for answers given
  /// without reading the request's body.
  static void closeAfterAnswer();

private:
  class Loop;
  friend class Loop;

  // One complete request from STRM, answered; LAST closes the connection after it.
  bool answer(httplib::Stream& strm, bool last, bool& closed);
  int writeTimeoutMs() const;
  size_t keepAliveMax() const { return keep_alive_max_count_; }
  std::chrono::seconds keepAliveTimeout() const { return std::chrono::seconds(keep_alive_timeout_sec_); }

  size_t workers_;
  size_t bodyLimit_;
  BodyWanted bodyWanted_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  int wake_ = -1;
};

}  // namespace ondalux::shell::browser
