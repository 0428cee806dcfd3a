// `ondalux --serve` for the page's download test: the same browser shell, whose model download
// server is the scripted HTTPS server of the download tests, on 127.0.0.1 with a certificate
// authority made at start that only this process trusts. It serves the generated pack under
// the "clip" release name:
//   - the first transfer hangs up after a third of the archive;
//   - a resumed transfer sends up to 5 MiB, then waits until the file "send-the-rest" appears
//     in the data directory, so the page can be seen while the download runs.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/library.h"
#include "app/model_system.h"
#include "app/web_root.h"
#include "common/data_dir.h"
#include "common/files.h"
#include "common/util.h"
#include "shell/browser/server.h"
#include "test_util.h"
#include "vision/tls_server.h"

namespace {

using namespace ondalux;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main() {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const common::Environment env = common::Environment::current();
  const std::string dataDir = common::DataDir(env);
  const std::string archive = common::readFileLimited(std::string(ONDALUX_TEST_PACKS_DIR) + "/clip.zip", 64u << 20);
  const size_t hold = 5 * 1048576;

  testing::TempDir certs;
  testing::makeTestCertificates(certs.path());
  testing::TlsServer server(certs.path(), [&](const testing::HttpRequest& r, testing::ResponseWriter& w) {
    size_t from = testing::rangeStart(r);
    if (from == 0) {
      w.write(testing::responseHead(200, testing::lengthHeader(archive.size())) +
              archive.substr(0, archive.size() / 3));
      return;
    }
    std::string range = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) +
                        "/" + std::to_string(archive.size()) + "\r\n";
    if (!w.write(testing::responseHead(206, range + testing::lengthHeader(archive.size() - from)))) return;
    if (from < hold) {
      if (!w.write(archive.substr(from, hold - from))) return;
      while (!exists(dataDir + "/send-the-rest")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      from = hold;
    }
    w.write(archive.substr(from));
  });
  vision::CurlHttps https(certs.path() + "/ca.pem");
  vision::DownloadSpec release{"Ondalux-CLIP-DataComp-ONNX-v1.zip", common::sha256Hex(archive),
                               static_cast<int64_t>(archive.size()), static_cast<int64_t>(archive.size())};

  return shell::browser::Serve(app::WebRoot::embedded(), dataDir, env, {}, 0, [&](app::Library& lib) {
    lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    lib.models().Host = "127.0.0.1:" + std::to_string(server.port());
    lib.models().Releases = {{"clip", release}};
    lib.models().Https = &https;
  });
}
