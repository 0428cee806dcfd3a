#pragma once
// cpp-httplib's request handling on connections that this class reads and writes itself: a
// request head must arrive in whole within a deadline, so slow or silent clients cannot keep
// the workers, and a handler can tell when its client has gone away.

#include <chrono>

#include <httplib.h>

namespace ondalux::shell::browser {

class LoopbackServer : public httplib::Server {
public:
  /// The time a request head (request line and headers) may take to arrive, from the moment
  /// the connection was accepted or its previous request began.
  static constexpr std::chrono::seconds kHeadDeadline{5};

  /// Serves with WORKERS threads; connections beyond them wait in turn.
  explicit LoopbackServer(size_t workers);

  /// Listens on 127.0.0.1:PORT (0: any free port), refusing a port that another socket holds;
  /// the port bound. Throws common::Error ("port N is in use").
  int bindLoopback(int port);

  /// Whether the client of the connection served on this thread has closed it.
  static bool callerGone();

  /// Marks the request served on this thread as large: once it is answered, freed memory is
  /// given back to the system.
  static void noteLargeRequest();

  /// Closes the connection served on this thread once the answer is sent: for answers given
  /// without reading the request's body.
  static void closeAfterAnswer();

private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace ondalux::shell::browser
