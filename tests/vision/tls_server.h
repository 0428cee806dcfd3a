/*
 * Runs a small TLS server on its own thread and supplies the pieces for writing answers.
 * makeTestCertificates() must have filled the directory before a TlsServer is built on it. The
 * constructor opens the port and starts loop(), which takes one connection at a time, reads one
 * request head, records it, lets the handler answer through a ResponseWriter and closes. The test
 * thread reads the port, the request count and the recorded requests meanwhile, the last under a
 * mutex.
 */
#pragma once
// A scriptable HTTPS server on 127.0.0.1 for download tests: each request is answered by a
// handler that writes raw response bytes, so tests can misbehave exactly as a server might.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ondalux::testing {

// Holds the request head without the method. When a header is repeated, the last value stays.
struct HttpRequest {
  std::string Path;
  std::map<std::string, std::string> Headers;  // lower-case names
};

// Borrows the connection, which loop() frees after the handler returns, so a handler must not keep
// the writer.
class ResponseWriter {
public:
  explicit ResponseWriter(SSL* ssl) : ssl_(ssl) {}
  /// Sends BYTES; false once the client has gone away.
  bool write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // May take fewer bytes than offered, so the loop goes on from the offset reached.
      int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

private:
  SSL* ssl_;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

/// The status line and headers of an answer after which the server closes the connection.
inline std::string responseHead(int status, const std::string& extra) {
  // EXTRA must consist of whole header lines, each ending in CRLF, as lengthHeader() makes them;
  // the final CRLF here ends the head.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra + "\r\n";
}
inline std::string lengthHeader(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

/// BODY as one chunk and the closing chunk of "Transfer-Encoding: chunked".
inline std::string chunkedBody(const std::string& body) {
  char size[32];
  // Chunk sizes are hexadecimal: a body of 26 bytes is announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return std::string(size) + body + "\r\n0\r\n\r\n";
}

/// The first byte a "Range: bytes=N-" request asks for; 0 without one.
inline size_t rangeStart(const HttpRequest& r) {
  auto range = r.Headers.find("range");
  // Skips the six characters of "bytes=", and the number ends at the dash: "bytes=100-" gives 100.
  return range == r.Headers.end() ? 0 : std::stoul(range->second.substr(6));
}

/// Answers as a well-behaved download server: 206 with the rest of ARCHIVE for a range
/// request, else 200 with all of it.
inline void serveArchive(const HttpRequest& r, ResponseWriter& w, const std::string& archive) {
  if (!r.Headers.count("range")) {
    w.write(responseHead(200, lengthHeader(archive.size())) + archive);
    return;
  }
  size_t from = rangeStart(r);
  // The last position is inclusive, hence the minus one. For 1000 bytes from 400 this is "bytes
  // 400-999/1000" with a length of 600.
  std::string cr = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) + "/" +
                   std::to_string(archive.size()) + "\r\n";
  w.write(responseHead(206, cr + lengthHeader(archive.size() - from)) + archive.substr(from));
}

/// Makes a CA and a certificate for 127.0.0.1 and localhost in DIR with the openssl tool.
inline void makeTestCertificates(const std::string& dir) {
  // Makes a self-signed CA, then a server key and request, then signs the request with the CA. The
  // names go into subjectAltName, where clients look for the host. The steps are joined by &&, so
  // a failed one shows in the exit status.
  std::string cmd =
      "cd '" + dir +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test-ca "
      "-keyout ca.key -out ca.pem 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out server.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
}

// The handler runs on the server's thread, so data it shares with the test needs its own locking
// or atomics. The destructor waits for a running handler to return.
class TlsServer {
public:
  TlsServer(const std::string& certDir, HttpHandler handler) : handler_(std::move(handler)) {
    // A client that hangs up mid-answer must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (certDir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load test certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one; getsockname() below reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the context, the socket and the port that loop() and the test rely on are
    // set.
    thread_ = std::thread([this] { loop(); });
  }

  ~TlsServer() {
    // Set before the socket is shut down, so that loop(), woken from its accept, sees it and
    // returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must come before the context is freed, since loop() creates connections from it.
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  // "localhost" works as HOST too, as the certificate names both.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  // Counts requests whose head was read in full; a failed handshake does not count.
  int requests() const { return requests_; }
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Fails when, for example, the client rejects the certificate; the connection is then
      // dropped without calling the handler.
      if (SSL_accept(ssl) == 1) {
        HttpRequest req;
        if (readRequest(ssl, req)) {
          // Counted and recorded before the handler answers, so a client that has its answer
          // already finds the request in seen().
          ++requests_;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
          }
          ResponseWriter w(ssl);
          handler_(req, w);
        }
        // Tells the client that the data ended on purpose. SSL_free() leaves the socket open, so
        // it is closed separately.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  static bool readRequest(SSL* ssl, HttpRequest& req) {
    std::string head;
    char buf[1024];
    // The head may arrive in several reads. Searching all of it finds the blank line even when
    // that is split between two.
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
      if (head.size() > 65536) return false;
    }
    auto lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // For "GET /a.tar HTTP/1.1" the spaces are at 3 and 10, which leaves "/a.tar".
    req.Path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    while (true) {
      auto end = head.find("\r\n", pos);
      // An empty line, where the next CRLF starts right at pos, ends the headers.
      if (end == pos || end == std::string::npos) break;
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Lower case lets rangeStart() find "range" however the client spells it. The cast is needed
      // because tolower() is undefined for negative values.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.Headers[name] = value;
      pos = end + 2;
    }
    return true;
  }

  HttpHandler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards seen_, which loop() extends while a test may be copying it.
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  std::thread thread_;
};

}  // namespace ondalux::testing
