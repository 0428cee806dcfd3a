/*
 * Runs model downloads against a local TLS server and checks the file left on disk, the error text
 * and the requests the server saw. A test passes a handler to the fixture, which starts the
 * server, then calls Download with a DownloadSystem made of the client, a fixed amount of free
 * space and a clock. Certificates and client are shared by the whole suite, while archive, release
 * entry and folder are new for each test. Partial files are planted or kept under the release's
 * file name, because that is where a later Download looks for bytes to resume from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/util.h"
#include "fakes.h"
#include "test_util.h"
#include "tls_server.h"
#include "vision/disk.h"
#include "vision/download.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::chunkedBody;
using ondalux::testing::errorOf;
using ondalux::testing::HttpRequest;
using ondalux::testing::lengthHeader;
using ondalux::testing::responseHead;
using ondalux::testing::ResponseWriter;
using ondalux::testing::TempDir;
using ondalux::testing::TlsServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies raw bytes, whitespace included. A file that cannot be opened reads as empty text, so a
// missing archive shows up as a failed comparison and not as an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Replaces existing contents, and the temporary stream is closed when the statement ends, so the
// bytes can be read back on the next line. It creates no folders, which is why callers run
// create_directories first.
void writeAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Reports the same free space for every path.
class FixedSpace : public FreeSpace {
public:
  uint64_t Available(const std::string&) const override { return bytes; }
  // 2^40 bytes, far more than the 300,000-byte archive. It is public so that a test can lower it
  // and make the space check fail.
  uint64_t bytes = uint64_t(1) << 40;
};

class DownloadTest : public ::testing::Test {
protected:
  // Runs once before the first test. The folder comes first, then the certificates in it, then the
  // client, which is given a path inside that folder.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    ondalux::testing::makeTestCertificates(certs_->path());
    https_ = new CurlHttps(certs_->path() + "/ca.pem");
  }
  // Reverse order of the setup: deleting the TempDir removes the certificate files, so the client
  // goes first.
  static void TearDownTestSuite() {
    delete https_;
    delete certs_;
  }
  void SetUp() override {
    archive_ = common::randomBytes(300000);
    // The digest and size are computed from this test's random bytes, so an unaltered transfer
    // verifies. The 5000 is the installed size, which counts towards the required space.
    spec_ = {"pack.zip", common::sha256Hex(archive_), static_cast<int64_t>(archive_.size()), 5000};
  }
  DownloadSystem system() { return {*https_, space_, common::systemClock()}; }

  // A server that answers GET /models/pack.zip with FN.
  std::unique_ptr<TlsServer> serve(std::function<void(const HttpRequest&, ResponseWriter&)> fn) {
    // Handlers capture test locals by reference. Declare those locals before the server, so that
    // the server is destroyed first and no handler can touch a dead variable.
    return std::make_unique<TlsServer>(certs_->path(), std::move(fn));
  }
  // The usual well-behaved answer: 206 for a range, else 200.
  void honest(const HttpRequest& r, ResponseWriter& w) { ondalux::testing::serveArchive(r, w, archive_); }
  static TempDir* certs_;
  static CurlHttps* https_;  // trusts the test certificates
  FixedSpace space_;
  std::string archive_;
  DownloadSpec spec_;
  TempDir dir_;
  // The fixture does not create this folder. Tests that plant a partial file make it themselves;
  // the others rely on Download to do so.
  std::string models() const { return dir_.path() + "/models"; }
};
TempDir* DownloadTest::certs_ = nullptr;
CurlHttps* DownloadTest::https_ = nullptr;

TEST_F(DownloadTest, FreshDownloadIsVerifiedAndReported) {
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) { honest(r, w); });
  std::vector<std::pair<int64_t, int64_t>> ticks;
  std::string path = spec_.Download(
      Context(), server->url("/models/pack.zip"), models(),
      [&](int64_t n, int64_t total) { ticks.emplace_back(n, total); }, system());
  EXPECT_EQ(path, spec_.file(models()));
  EXPECT_EQ(readAll(path), archive_);
  // A fatal check, because front() and back() are undefined on an empty vector.
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks.front(), (std::pair<int64_t, int64_t>(0, spec_.Bytes)));
  EXPECT_EQ(ticks.back(), std::make_pair(spec_.Bytes, spec_.Bytes));
  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The size and digest describe the archive's own bytes, so a transfer compressed on the way
  // could match neither.
  EXPECT_EQ(seen[0].Headers["accept-encoding"], "identity");
  EXPECT_EQ(seen[0].Headers.count("range"), 0u);
  struct stat st {};
  ::stat(models().c_str(), &st);
  // The mask drops the file type bits from st_mode. What remains must give access to the owner
  // alone: 0700 for the folder and 0600 for the archive.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Answers with a 200 whose body arrives in equal pieces, moving the clock before each one.
class SteppedServer : public HttpsClient {
public:
  SteppedServer(std::string body, std::vector<std::chrono::milliseconds> steps, ondalux::testing::ManualClock& clock)
      : body_(std::move(body)), steps_(std::move(steps)), clock_(clock) {}
  // Ignores the address and the headers, so even a range request would get the whole body. STEPS
  // must not be empty, since the body size is divided by its length.
  void Get(const Context&, const std::string&, const std::vector<std::string>&, BodySink& sink) override {
    ResponseHead head;
    head.Status = 200;
    head.Length = static_cast<int64_t>(body_.size());
    sink.begin(head);
    size_t piece = body_.size() / steps_.size();
    for (size_t i = 0; i < steps_.size(); ++i) {
      clock_.advance(steps_[i]);
      // The last piece also takes the remainder of the division: 10 bytes in 3 steps arrive as 3,
      // 3 and 4.
      sink.data(body_.data() + i * piece, i + 1 == steps_.size() ? body_.size() - i * piece : piece);
    }
  }

private:
  std::string body_;
  std::vector<std::chrono::milliseconds> steps_;
  ondalux::testing::ManualClock& clock_;
};

TEST_F(DownloadTest, ProgressReportsArePacedByTheClock) {
  ondalux::testing::ManualClock clock;
  // Ten pieces of 30,000 bytes, 100 ms apart, with the clock set back by five seconds once.
  SteppedServer server(archive_, {100ms, 100ms, 100ms, 100ms, -5000ms, 100ms, 100ms, 100ms, 100ms, 100ms}, clock);
  // Worked through: 30,000 is reported at 100 ms. 60,000 and 90,000 come 100 and 200 ms later and
  // are skipped, and 120,000 comes after 300 ms and is reported. The jump back forces 150,000, the
  // same spacing then gives 240,000, and 300,000 is reported after only 200 ms because it is the
  // end.
  std::vector<int64_t> ticks;
  spec_.Download(Context(), "https://models.example/models/pack.zip", models(),
                 [&](int64_t n, int64_t total) {
                   EXPECT_EQ(total, spec_.Bytes);
                   ticks.push_back(n);
                 },
                 {server, space_, clock});
  // Before anything arrives, at the first piece, once more than 250 ms passed, when the clock
  // went back, and at the end.
  EXPECT_EQ(ticks, (std::vector<int64_t>{0, 30000, 120000, 150000, 240000, 300000}));
}

TEST_F(DownloadTest, ResumeAsksForTheMissingTail) {
  fs::create_directories(models());
  writeAll(spec_.file(models()), archive_.substr(0, 1000));
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) { honest(r, w); });
  std::string path = spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system());
  EXPECT_EQ(readAll(path), archive_);
  // Offsets count from zero, so 1000 bytes on disk cover 0 to 999 and the first missing one is
  // 1000.
  EXPECT_EQ(server->seen().at(0).Headers["range"], "bytes=1000-");
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsFromZero) {
  fs::create_directories(models());
  writeAll(spec_.file(models()), std::string(1000, 'x'));  // a wrong head is overwritten
  // Sends status 200 and the full body even though a range was asked for. Appending that to the
  // 1000 planted bytes would give a file of the wrong size and digest.
  auto server = serve([&](const HttpRequest&, ResponseWriter& w) {
    w.write(responseHead(200, lengthHeader(archive_.size())) + archive_);
  });
  EXPECT_EQ(readAll(spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system())), archive_);
}

TEST_F(DownloadTest, CompletePartialFileNeedsNoRequest) {
  // The digest in the release entry may be written in either case, so the comparison must not
  // depend on it.
  for (auto& c : spec_.SHA256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // upper case verifies too
  fs::create_directories(models());
  writeAll(spec_.file(models()), archive_);
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) { honest(r, w); });
  EXPECT_NO_THROW(spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system()));
  // With the full size already on disk there is no tail to ask for; the digest is checked on the
  // local file alone.
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, MisbehavingServersNeverYieldAnArchive) {
  struct Case {
    const char* name;
    std::function<std::string()> response;  // raw answer to the first request
    size_t partial;                         // bytes in the partial file before the attempt
    const char* message;
    bool partialKept;  // the partial file is left exactly as it was
  };
  const std::string& a = archive_;
  // The range itself is right, 1000-299999, but the total after the slash says 300001 where the
  // release has 300000.
  std::string badTotal =
      "Content-Range: bytes 1000-" + std::to_string(a.size() - 1) + "/" + std::to_string(a.size() + 1) + "\r\n";
  // A partial size of 1000 makes the client send a range and gives the test bytes that must
  // survive; 0 means a request without a range. Keep the entry that stops mid-body last: the check
  // after the loop reads the 100,000 bytes it leaves in the folder.
  Case cases[] = {
      {"206 with another total",
       [&] { return responseHead(206, badTotal + lengthHeader(a.size() - 1000)) + a.substr(1000); }, 1000,
       "model server returned an unexpected byte range", true},
      {"206 without a range request",
       [&] { return responseHead(206, "Content-Range: bytes 0-1/2\r\n" + lengthHeader(a.size())) + a; }, 0,
       "model server returned an unexpected byte range", true},
      {"compressed", [&] { return responseHead(200, "Content-Encoding: gzip\r\n" + lengthHeader(a.size())) + a; }, 1000,
       "model server did not return the requested byte representation", true},
      {"wrong advertised length", [&] { return responseHead(200, lengthHeader(a.size() - 1)) + a.substr(1); }, 1000,
       "model download size does not match the release", true},
      {"not found", [&] { return responseHead(404, lengthHeader(0)); }, 1000, "model download unavailable (HTTP 404)",
       true},
      {"chunked one byte too long",
       [&] { return responseHead(200, "Transfer-Encoding: chunked\r\n") + chunkedBody(a + "!"); }, 0,
       "model server exceeded the advertised size", false},
      {"stops mid-body", [&] { return responseHead(200, lengthHeader(a.size())) + a.substr(0, 100000); }, 0,
       "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, or the leftovers of the one before would turn its
    // request into a resume.
    fs::remove_all(models());
    fs::create_directories(models());
    std::string part = spec_.file(models());
    if (c.partial) writeAll(part, a.substr(0, c.partial));
    std::string answer = c.response();
    auto server = serve([&](const HttpRequest&, ResponseWriter& w) { w.write(answer); });
    EXPECT_EQ(errorOf([&] { spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system()); }),
              c.message);
    if (c.partialKept) {
      // A missing file counts as empty, which equals the zero-length prefix expected when nothing
      // was planted.
      EXPECT_EQ(fs::exists(part) ? readAll(part) : "", a.substr(0, c.partial));
    }
  }
  // The body that stopped early stays for resumption; the oversized one is gone.
  EXPECT_EQ(readAll(spec_.file(models())), a.substr(0, 100000));
}

TEST_F(DownloadTest, ChunkedResponseOfExactlyTheRightSizeIsAccepted) {
  // Chunked answers carry no length up front, so the size can only be judged by counting the bytes
  // that arrive.
  auto server = serve([&](const HttpRequest&, ResponseWriter& w) {
    w.write(responseHead(200, "Transfer-Encoding: chunked\r\n") + chunkedBody(archive_));
  });
  EXPECT_EQ(readAll(spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system())), archive_);
}

TEST_F(DownloadTest, DigestMismatchDeletesThePartialFile) {
  std::string other = archive_;
  // Flips one bit and leaves the length alone, so the size checks pass and only the digest can
  // reveal the change.
  other[5] ^= 1;
  auto server = serve(
      [&](const HttpRequest&, ResponseWriter& w) { w.write(responseHead(200, lengthHeader(other.size())) + other); });
  EXPECT_EQ(errorOf([&] { spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system()); }),
            "model archive did not match its release checksum; download it again");
  // If it were kept, a bad file of full size would leave nothing to resume, and the next attempt
  // would start from the same wrong bytes.
  EXPECT_FALSE(fs::exists(spec_.file(models())));
}

TEST_F(DownloadTest, RedirectsStayOnTheSameHostAndAreBounded) {
  // /r/N redirects to /r/N-1; /r/0 serves the archive.
  std::string target;
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) {
    if (r.Path.starts_with("/r/")) {
      // stoi stops at the slash, so "3/pack.zip" gives 3. The addresses end in pack.zip because
      // Download refuses one whose last part differs from the release's file name.
      int n = std::stoi(r.Path.substr(3));
      std::string next = n == 0 ? "/models/pack.zip" : "/r/" + std::to_string(n - 1) + "/pack.zip";
      w.write(responseHead(302, "Location: " + next + "\r\n" + lengthHeader(0)));
      return;
    }
    if (r.Path == "/away") {
      w.write(responseHead(302, "Location: " + target + "\r\n" + lengthHeader(0)));
      return;
    }
    honest(r, w);
  });
  // Four redirects are followed (/r/3 -> /r/2 -> /r/1 -> /r/0 -> the archive), five are not.
  EXPECT_EQ(readAll(spec_.Download(Context(), server->url("/r/3/pack.zip"), models(), nullptr, system())), archive_);
  // The finished archive has to go: a complete file needs no request, so the redirect limit would
  // not be reached.
  fs::remove_all(models());
  EXPECT_EQ(errorOf([&] { spec_.Download(Context(), server->url("/r/4/pack.zip"), models(), nullptr, system()); }),
            "unexpected download redirect");
  for (std::string t : {server->url("/models/pack.zip", "localhost"),
                        "http://127.0.0.1:" + std::to_string(server->port()) + "/models/pack.zip",
                        "https://user@127.0.0.1:" + std::to_string(server->port()) + "/models/pack.zip"}) {
    // The handler reads this variable by reference, so one server can serve the three targets in
    // turn: another host name, plain http, and an address with a user name.
    target = t;
    SCOPED_TRACE(t);
    DownloadSpec s = spec_;
    // The start address ends in /away, so the entry needs that file name to get past the address
    // check and as far as the redirect.
    s.Filename = "away";
    EXPECT_EQ(errorOf([&] { s.Download(Context(), server->url("/away"), models(), nullptr, system()); }),
              "unexpected download redirect");
  }
}

TEST_F(DownloadTest, CancelKeepsThePartialFileForResume) {
  std::atomic<bool> release{false};
  std::atomic<bool> halfSent{false};
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) {
    // The second download resumes with a range and gets the normal answer; only the first one is
    // held halfway.
    if (r.Headers.count("range")) return honest(r, w);
    // Announces the full length but sends half, then waits with the connection open. The download
    // therefore ends through the cancellation and not through an early end of the body.
    w.write(responseHead(200, lengthHeader(archive_.size())) + archive_.substr(0, 150000));
    halfSent = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  std::stop_source stop;
  // Cancels once the first half is on disk, so the partial file is known to hold all of it.
  std::thread canceller([&] {
    while (!halfSent || partialBytes(spec_.file(models()), spec_.Bytes) < 150000) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_THROW(spec_.Download(Context(stop.get_token()), server->url("/models/pack.zip"), models(), nullptr, system()),
               common::Cancelled);
  // Lets the waiting handler return; without this it would loop forever.
  release = true;
  // Destroying a thread that is still joinable ends the program, so the join has to come before
  // the end of the test.
  canceller.join();
  EXPECT_EQ(readAll(spec_.file(models())), archive_.substr(0, 150000));
  EXPECT_EQ(readAll(spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system())), archive_);
  EXPECT_EQ(server->seen().back().Headers["range"], "bytes=150000-");
}

TEST_F(DownloadTest, ProgressAndFreeSpace) {
  fs::create_directories(models());
  writeAll(spec_.file(models()), archive_.substr(0, 10));
  DownloadProgress p = spec_.Progress(models(), space_);
  EXPECT_EQ(p.Received, 10);
  // Bytes already received are subtracted: 300,000 + 5,000 - 10 = 304,990, plus the margin.
  EXPECT_EQ(p.Required, spec_.Bytes + spec_.InstalledBytes - 10 + kDownloadMargin);
  EXPECT_EQ(p.Available, uint64_t(1) << 40);
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j["received"], 10);
  EXPECT_EQ(j["filename"], "pack.zip");
  // A folder that does not exist yet is measured through its parent.
  EXPECT_EQ(spec_.Progress(models() + "/not-yet", space_).Received, 0);

  // One byte more than the release allows. The directory and the symbolic link that follow are
  // refused with the same message, as only a regular file of at most the full size can be resumed.
  writeAll(spec_.file(models()), archive_ + "!");
  EXPECT_EQ(errorOf([&] { spec_.Progress(models(), space_); }), "invalid saved model download");
  fs::remove(spec_.file(models()));
  fs::create_directory(spec_.file(models()));
  EXPECT_EQ(errorOf([&] { spec_.Progress(models(), space_); }), "invalid saved model download");
  fs::remove(spec_.file(models()));
  fs::create_symlink("/etc/hostname", spec_.file(models()));
  EXPECT_EQ(errorOf([&] { spec_.Progress(models(), space_); }), "invalid saved model download");
  // Clears the link so that the download below fails for lack of space and not because of an
  // invalid partial file.
  fs::remove(spec_.file(models()));

  space_.bytes = 1000;
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) { honest(r, w); });
  EXPECT_TRUE(errorOf([&] {
                spec_.Download(Context(), server->url("/models/pack.zip"), models(), nullptr, system());
              }).starts_with("not enough space for this model: "));
  // The space check comes before any network traffic.
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, EntryAndAddressRules) {
  // VALID judges the release entry alone, while MATCHES also needs a fitting address, so it is
  // false for every invalid entry. The last five rows probe the limits: a digest needs exactly 64
  // hex digits in either case, and the size must lie between 1 and kMaxDownloadBytes inclusive.
  struct Case {
    DownloadSpec spec;
    std::string address;
    bool valid, matches;
  } cases[] = {
      {spec_, "https://models.example/models/pack.zip", true, true},
      {spec_, "HTTPS://models.example/x/pack.zip", true, true},
      {spec_, "http://models.example/models/pack.zip", true, false},
      {spec_, "https://user@models.example/models/pack.zip", true, false},
      {spec_, "https://models.example/models/pack.zip#frag", true, false},
      {spec_, "https://models.example/models/other.zip", true, false},
      {spec_, "https:///models/pack.zip", true, false},
      {{"pack.zip", std::string(63, 'a'), 1, 1}, "https://h/pack.zip", false, false},
      {{"pack.zip", std::string(64, 'g'), 1, 1}, "https://h/pack.zip", false, false},
      {{"pack.zip", std::string(64, 'A'), 0, 1}, "https://h/pack.zip", false, false},
      {{"pack.zip", std::string(64, 'A'), kMaxDownloadBytes, kMaxDownloadBytes}, "https://h/pack.zip", true, true},
      {{"pack.zip", std::string(64, 'A'), kMaxDownloadBytes + 1, 1}, "https://h/pack.zip", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.valid(), c.valid) << c.address;
    EXPECT_EQ(c.spec.Matches(c.address), c.matches) << c.address;
  }
  // Index 7 is the row with the 63-digit digest. Adding or removing rows above it shifts this
  // number.
  EXPECT_EQ(errorOf([&] { cases[7].spec.Progress(models(), space_); }), "invalid model download metadata");
  EXPECT_EQ(errorOf([&] { spec_.Download(Context(), "https://h/other.zip", models(), nullptr, system()); }),
            "invalid model download URL");
  // The raw strings are cut around the digest, so the quotes that enclose it sit at the end of the
  // first piece and the start of the second.
  auto table = parseReleases(R"({"clip": {"filename": "a.zip", "sha256": ")" + std::string(64, 'b') +
                             R"(", "bytes": 5, "installedBytes": 6}})");
  EXPECT_EQ(table.at("clip").InstalledBytes, 6);
  EXPECT_EQ(errorOf([] { parseReleases("{\"clip\": 3}"); }), "invalid model download metadata");
}

TEST_F(DownloadTest, PlainDownloadWritesATemporaryArchive) {
  auto server = serve([&](const HttpRequest& r, ResponseWriter& w) {
    // The cast to void lets the handler leave early with a single statement while its return type
    // stays void on every path.
    if (r.Path == "/missing") return (void)w.write(responseHead(404, lengthHeader(0)));
    if (r.Path == "/short")
      return (void)w.write(responseHead(200, lengthHeader(archive_.size())) + archive_.substr(0, 10));
    w.write(responseHead(200, "Transfer-Encoding: chunked\r\n") + chunkedBody(archive_));
  });
  std::vector<std::pair<int64_t, int64_t>> reports;
  // This overload gets no release entry, so it has neither a size nor a digest to compare with;
  // the total is reported as 0 when the server names no length.
  std::string path = Download(
      Context(), server->url("/any.zip"), models(), [&](int64_t a, int64_t b) { reports.emplace_back(a, b); },
      system());
  EXPECT_EQ(readAll(path), archive_);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with(".download-"));
  EXPECT_EQ(fs::path(path).extension(), ".zip");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], (std::pair<int64_t, int64_t>(0, 0)));  // under one MiB, no advertised length
  // Removes the one successful result, so the final emptiness check speaks only for the failed
  // attempts.
  fs::remove(path);

  EXPECT_EQ(errorOf([&] { Download(Context(), "http://127.0.0.1/x.zip", models(), nullptr, system()); }),
            "this build has no HTTPS download for the selected model");
  EXPECT_EQ(errorOf([&] { Download(Context(), server->url("/missing"), models(), nullptr, system()); }),
            "download unavailable (HTTP 404)");
  // The header promises 300,000 bytes but only 10 follow.
  EXPECT_EQ(errorOf([&] { Download(Context(), server->url("/short"), models(), nullptr, system()); }),
            "unexpected EOF");
  // The last argument lowers the limit to 1000 bytes, so the 300,000-byte body exceeds it. The
  // message names 8 GiB whatever limit was passed.
  EXPECT_EQ(errorOf([&] { Download(Context(), server->url("/big.zip"), models(), nullptr, system(), 1000); }),
            "download exceeds 8 GiB");
  EXPECT_TRUE(fs::is_empty(models()));  // failed attempts leave nothing behind
}

}  // namespace
}  // namespace ondalux::vision
