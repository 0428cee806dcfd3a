// Writes the seed corpus of fuzz_browser_request into OUT/fuzz_browser_request: the requests the
// page really makes (with and without the token, signed media addresses, calls with and without
// the call header), dialog answers with text and byte-form names, folder queries and calls.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/library.h"
#include "browser_request_input.h"
#include "shell/browser/authorize.h"

using namespace ondalux;
using fuzzing::BrowserEntry;
using fuzzing::frame;

namespace {

// Builds the query of a signed media address. The signature covers the path and the expiry under
// the fuzz token, so the result belongs to that one path: media-signed-other-path pairs the query
// made for the preview with an original's path to get a mismatch.
std::string signedQuery(const std::string& path, int64_t expires) {
  return "exp=" + std::to_string(expires) +
         "&sig=" + shell::browser::mediaSignature(fuzzing::kFuzzToken, path, expires);
}

// The Library constructor needs a dialog handler. No operation runs in this program, so an empty
// answer is enough.
class NoDialogs : public app::Dialogs {
public:
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};

class NoEvents : public app::Events {
public:
  void Emit(const std::string&, const nlohmann::json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Wrong usage ends with 2, a seed that cannot be written with
  // 1.
  if (argc != 2) {
    std::cerr << "usage: fuzz_browser_seeds OUT\n";
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/fuzz_browser_request";
  // Has to come before the writes, since an ofstream creates a file but not its folder. A folder
  // that already exists is fine, and files from an earlier run stay in it.
  std::filesystem::create_directories(dir);
  const std::string token = fuzzing::kFuzzToken;
  // A change of kFuzzPort reaches the seeds built from this string, but not the two that spell out
  // 8123.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(fuzzing::kFuzzPort);
  const std::string bearer = "Authorization: Bearer " + token;
  const std::string photo = "/media/preview/3f2a";
  // Counted from kFuzzNow and not from the system clock, so that a later run writes the same
  // expiry. The expired and too-far seeds sit just past the two ends: kFuzzNow - 1, and kFuzzNow +
  // kMediaLifetime + 1.
  const int64_t soon = fuzzing::kFuzzNow + 600;

  // Each pair is a file name and the framed input. Authorize fields go by position: method, path,
  // query, then headers, so a request without a query still needs its empty third field. Names
  // must be unique, because a repeated one would overwrite the earlier file.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"start-page", frame(BrowserEntry::Authorize, {"GET", "/", "token=" + token, host, "Accept: text/html"})},
      {"start-page-old-token", frame(BrowserEntry::Authorize, {"GET", "/", "token=00ff", host})},
      {"asset", frame(BrowserEntry::Authorize, {"GET", "/assets/index.js", "", "Host: localhost:8123"})},
      {"asset-wrong-host", frame(BrowserEntry::Authorize, {"GET", "/", "", "Host: evil.example:8123"})},
      {"call", frame(BrowserEntry::Authorize, {"POST", "/rpc/Library/Browse", "", host, bearer, "X-Ondalux-Call: 1",
                                               "Content-Type: application/json"})},
      {"call-no-header", frame(BrowserEntry::Authorize, {"POST", "/rpc/Library/Albums", "", host, bearer})},
      {"call-no-token", frame(BrowserEntry::Authorize, {"POST", "/rpc/Library/Albums", "", host, "X-Ondalux-Call: 1"})},
      {"events", frame(BrowserEntry::Authorize, {"GET", "/events", "", host, bearer, "Accept: text/event-stream"})},
      {"dialogs", frame(BrowserEntry::Authorize, {"GET", "/dialogs", "", host, bearer})},
      {"dialog-answer", frame(BrowserEntry::Authorize, {"POST", "/dialogs/7", "", host, bearer, "x-ondalux-call: 1"})},
      {"folders", frame(BrowserEntry::Authorize, {"GET", "/fs", "path=/home", host, bearer})},
      {"media-bearer", frame(BrowserEntry::Authorize, {"GET", photo, "", host, bearer})},
      {"media-signed", frame(BrowserEntry::Authorize, {"GET", photo, signedQuery(photo, soon), host})},
      {"media-signed-expired",
       frame(BrowserEntry::Authorize, {"GET", photo, signedQuery(photo, fuzzing::kFuzzNow - 1), host})},
      {"media-signed-too-far",
       frame(BrowserEntry::Authorize,
             {"GET", photo, signedQuery(photo, fuzzing::kFuzzNow + shell::browser::kMediaLifetime + 1), host})},
      {"media-signed-other-path",
       frame(BrowserEntry::Authorize, {"GET", "/media/original/3f2a", signedQuery(photo, soon), host})},
      {"media-two-hosts", frame(BrowserEntry::Authorize, {"HEAD", photo, signedQuery(photo, soon), host, host})},
      {"answer-one", frame(BrowserEntry::DialogAnswer, {"folder", R"({"paths":["/home/ana/Pictures"]})"})},
      {"answer-many", frame(BrowserEntry::DialogAnswer, {"open-multiple", R"({"paths":["/a.jpg","/b/c.png"]})"})},
      {"answer-bytes", frame(BrowserEntry::DialogAnswer, {"open", R"({"paths":[{"bytes":"2f746d702fff2e6a7067"}]})"})},
      {"answer-cancel", frame(BrowserEntry::DialogAnswer, {"save", R"({"cancel":true})"})},
      {"answer-relative", frame(BrowserEntry::DialogAnswer, {"open", R"({"paths":["photo.jpg"]})"})},
      {"path-text", frame(BrowserEntry::PathValue, {R"("/home/ana/été.jpg")"})},
      {"path-bytes", frame(BrowserEntry::PathValue, {R"({"bytes":"2f66e92e6a7067"})"})},
      {"name-utf8", frame(BrowserEntry::Names, {"/home/ana/été 2021/日本.jpg"})},
      {"name-latin1", frame(BrowserEntry::Names, {"/home/ana/\xe9t\xe9.jpg"})},
      {"name-overlong", frame(BrowserEntry::Names, {"/x/\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80"})},
      {"folder-text", frame(BrowserEntry::Folder, {"path=/home/ana"})},
      {"folder-bytes", frame(BrowserEntry::Folder, {"bytes=2f686f6d652fe9"})},
      {"folder-both", frame(BrowserEntry::Folder, {"path=/home", "bytes=2f"})},
  };
  // A call of every operation, with arguments of a plausible shape and of the wrong one.
  NoDialogs dialogs;
  // Declared, like dialogs, before lib, so both are destroyed after the library that was given
  // them.
  NoEvents events;
  // Built only to list the operation names.
  app::Library lib(dialogs, events, "/nonexistent/ondalux-fuzz", common::Environment::current());
  // Taking the names from the table means a newly registered operation gets its two seeds without
  // an edit here.
  for (const std::string& name : lib.operations().names()) {
    seeds.emplace_back("call-" + name, frame(BrowserEntry::Call, {name, R"(["3f2a",true,{"query":"","offset":0}])"}));
    // Numbers and null where operations expect other types: SaveAlbum, which takes its first
    // argument as text, meets 1 here.
    seeds.emplace_back("call-" + name + "-numbers", frame(BrowserEntry::Call, {name, "[1,2.5,-3,null]"}));
  }
  // An object in place of the argument array.
  seeds.emplace_back("call-not-array", frame(BrowserEntry::Call, {"Albums", R"({"name":"x"})"}));
  // The reverse case: the arguments are a valid empty array, which leaves the name as the odd
  // part.
  seeds.emplace_back("call-unknown", frame(BrowserEntry::Call, {"Nothing", "[]"}));
  for (const auto& [name, bytes] : seeds) {
    // Binary mode keeps the framed bytes unchanged on every platform. An existing file of the same
    // name is replaced.
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << bytes;
    // A failed open also ends up here, because writing to a failed stream does nothing and leaves
    // it failed.
    if (!out) {
      std::cerr << dir << "/" << name << ": cannot be written\n";
      return 1;
    }
  }
  return 0;
}
