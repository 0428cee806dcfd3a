// libFuzzer target of browser mode's request handling: the authorizer, the parsing of dialog
// answers, paths and folder queries, the text and byte forms of file names, and a call's JSON
// arguments through the operation table of a Library that is never started. Each entry point is
// checked against what it promises, not only for crashes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/library.h"
#include "browser_request_input.h"
#include "common/error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/browser/authorize.h"
#include "shell/browser/wire.h"

namespace {

using namespace ondalux;
using namespace ondalux::shell::browser;
using nlohmann::json;

// Traps instead of throwing, so no catch block below can swallow a broken expectation and
// libFuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Keeps empty pieces, so n separators give n + 1 fields: "a", NUL, NUL, "b" becomes "a", "", "b".
// Empty input gives one empty field, not none.
std::vector<std::string> split(std::string_view rest, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find(sep, start);
    out.emplace_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A field the input was too short to hold reads as empty, so short inputs still reach the checks.
std::string field(const std::vector<std::string>& fields, size_t i) {
  return i < fields.size() ? fields[i] : std::string();
}

// Cuts each item at its first separator, so "a=b=c" gives "a" and "b=c", and an item without one
// gets an empty value. Order and duplicates are kept, because the checks below count repeated
// names.
Fields pairs(const std::vector<std::string>& items, char sep) {
  Fields out;
  for (const auto& item : items) {
    size_t at = item.find(sep);
    if (at == std::string::npos) {
      out.emplace_back(item, "");
    } else {
      std::string value = item.substr(at + 1);
      // Drops a single space after the colon; a second one stays part of the value.
      if (sep == ':' && value.starts_with(' ')) value.erase(0, 1);
      out.emplace_back(item.substr(0, at), value);
    }
  }
  return out;
}

// Folds ASCII letters alone, independent of the locale; bytes from 0x80 up pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// How often header NAME occurs (any case), and its first value.
int countHeader(const Fields& headers, std::string_view name, std::string* value) {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (lower(k) != lower(name)) continue;
    if (n++ == 0 && value) *value = v;
  }
  return n;
}

// Parameter names must match in exact case, unlike header names. VALUE gets the first match, may
// be null, and stays untouched when there is none.
int countParam(const Fields& params, std::string_view name, std::string* value) {
  int n = 0;
  for (const auto& [k, v] : params) {
    if (k != name) continue;
    if (n++ == 0 && value) *value = v;
  }
  return n;
}

// The rule by which the dialog, path, name and folder checks below judge a path. It looks at the
// first byte and for NUL, not at whether the path exists.
bool absoluteNoNul(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

// Decodes hex digits of either case, so "2f41" gives "/A", and empty text succeeds with empty
// bytes. After a bad digit OUT holds the part decoded so far, so callers must test the result
// before reading it.
bool hexText(std::string_view text, std::string* out) {
  if (text.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Well-formed UTF-8 by decoding each code point: the shortest form, no surrogate, at most U+10FFFF.
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up fits no pattern and gets
    // length 0.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Works out the verdict a second time from the raw fields and demands that authorize agrees. The
// third field is the query string, and each later field is one header line.
void authorizeEntry(const std::vector<std::string>& f) {
  RequestHead req{field(f, 0), field(f, 1), {}, {}};
  // Without the test for empty, split would return one empty piece and pairs would turn it into a
  // parameter with no name.
  if (f.size() > 2 && !f[2].empty()) req.Params = pairs(split(f[2], '&'), '=');
  if (f.size() > 3) req.Headers = pairs(std::vector<std::string>(f.begin() + 3, f.end()), ':');
  const Secrets secrets{fuzzing::kFuzzToken, fuzzing::kFuzzPort};
  const Verdict v = authorize(req, secrets, fuzzing::kFuzzNow);
  check(v.allowed() == v.Why.empty());
  check(v.Status == 0 || v.Status == 401 || v.Status == 403);

  std::string host, auth, call;
  const std::string port = ":" + std::to_string(fuzzing::kFuzzPort);
  // Exactly one Host header must be present: two count as a mismatch even if both are right. The
  // port is required.
  const bool hostOK = countHeader(req.Headers, "host", &host) == 1 &&
                      (lower(host) == "127.0.0.1" + port || lower(host) == "localhost" + port);
  const bool bearerOK =
      countHeader(req.Headers, "authorization", &auth) == 1 && auth == std::string("Bearer ") + fuzzing::kFuzzToken;
  const bool callOK = countHeader(req.Headers, kCallHeader, &call) == 1 && call == "1";
  const std::string& path = req.Path;
  const bool media = path.starts_with("/media/");
  // The prefixes end in a slash, so "/rpc/x" is a call while "/rpcx" is a page, as is "/media"
  // without its slash.
  const bool page = !media && !(path == "/rpc" || path.starts_with("/rpc/")) && path != "/events" &&
                    !(path == "/dialogs" || path.starts_with("/dialogs/")) && path != "/fs";
  check((routeOf(path) == Route::Page) == page && (routeOf(path) == Route::Media) == media);

  std::string exp, sig;
  bool signedOK = false;
  // Repeated parameters void the signature. Digits alone, at most 12 of them, keep std::stoll
  // below from throwing.
  if (countParam(req.Params, "exp", &exp) == 1 && countParam(req.Params, "sig", &sig) == 1 && !exp.empty() &&
      exp.size() <= 12 && exp.find_first_not_of("0123456789") == std::string::npos) {
    const int64_t expires = std::stoll(exp);
    // Both ends are inclusive. An expiry too far ahead is refused even with a correct signature.
    if (expires >= fuzzing::kFuzzNow && expires <= fuzzing::kFuzzNow + kMediaLifetime) {
      const std::string want = mediaSignature(fuzzing::kFuzzToken, path, expires);
      check(want.size() == 64 && want.find_first_not_of("0123456789abcdef") == std::string::npos);
      signedOK = sig == want;
    }
  }

  // The order of the tests decides the status: a wrong host gives 403 even when the token is
  // missing too.
  int expected = 0;
  if (!hostOK) {
    expected = 403;
  } else if (page) {
    std::string token;
    const int tokens = countParam(req.Params, "token", &token);
    // A missing token is accepted here, but one wrong token, or the right one given twice, is not.
    if (path == "/" && tokens > 0 && (tokens != 1 || token != fuzzing::kFuzzToken)) expected = 401;
  } else if (media) {
    if (!bearerOK && !signedOK) expected = 401;
  } else if (!bearerOK) {
    expected = 401;
  } else if (req.Method != "GET" && req.Method != "HEAD" && !callOK) {
    expected = 403;
  }
  check(v.Status == expected);

  // Starts at -1 so that a headerValue which leaves the count unset fails the check.
  int found = -1;
  const std::string value = headerValue(req.Headers, "Host", &found);
  check(found == countHeader(req.Headers, "Host", nullptr) && (found == 1 ? value == host : value.empty()));
}

// Parses the body again on its own and compares both outcomes: a refusal needs an error text, and
// accepted paths must match what was sent, one by one.
void dialogEntry(const std::vector<std::string>& f) {
  const std::string kind = field(f, 0), body = field(f, 1);
  std::string error;
  const auto paths = parseDialogAnswer(body, kind, error);
  const json v = json::parse(body, nullptr, false);
  const bool object = !v.is_discarded() && v.is_object();
  if (!paths) {
    check(!error.empty());
    if (!object) return;
    // A well-formed answer is never refused.
    if (v.contains("cancel") && v.at("cancel") == true) __builtin_trap();
    if (v.contains("paths") && v.at("paths").is_array()) {
      // An empty list counts as fine for every kind; more than one path needs "open-multiple". An
      // entry that is not a string clears the flag, so the check below covers lists of strings.
      bool fine = v.at("paths").size() <= 1 || kind == "open-multiple";
      for (const auto& p : v.at("paths")) fine = fine && p.is_string() && absoluteNoNul(p.get<std::string>());
      check(!fine);
    }
    return;
  }
  check(object);
  // A true "cancel" wins over any "paths" sent with it and must yield an empty list.
  if (v.contains("cancel") && v.at("cancel") == true) {
    check(paths->empty());
    return;
  }
  check(v.contains("paths") && v.at("paths").is_array() && v.at("paths").size() == paths->size());
  check(paths->size() <= 1 || kind == "open-multiple");
  for (size_t i = 0; i < paths->size(); ++i) {
    const std::string& p = (*paths)[i];
    check(absoluteNoNul(p));
    const json& sent = v.at("paths")[i];
    std::string bytes;
    check(sent.is_string()
              ? sent.get<std::string>() == p
              : sent.contains("bytes") && hexText(sent.at("bytes").get<std::string>(), &bytes) && bytes == p);
  }
}

// For a JSON string the result is checked both ways, accepted exactly when absolute and free of
// NUL. For other values an accepted path must come from an object whose sole key is "bytes".
void pathEntry(std::string_view rest) {
  const json v = json::parse(rest, nullptr, false);
  if (v.is_discarded()) return;
  const auto path = pathFrom(v);
  if (v.is_string()) {
    check(path.has_value() == absoluteNoNul(v.get<std::string>()));
    if (path) check(*path == v.get<std::string>());
    return;
  }
  if (!path) return;
  std::string bytes;
  check(v.is_object() && v.size() == 1 && v.contains("bytes") && v.at("bytes").is_string() &&
        hexText(v.at("bytes").get<std::string>(), &bytes) && bytes == *path && absoluteNoNul(*path));
}

// Takes raw bytes through validation, replacement and JSON, then back through pathFrom and
// folderFrom, which must return the original bytes whenever they accept them.
void namesEntry(std::string_view bytes) {
  const bool valid = common::validUTF8(bytes);
  check(valid == wellFormed(bytes));
  const std::string shown = common::replaceInvalidUTF8(bytes);
  check(wellFormed(shown));
  // Replacement must leave valid text alone and must change invalid text.
  check((shown == bytes) == valid);

  json object = json::object();
  putName(object, "name", "nameBytes", bytes);
  // Strict dump: throws on text that is not UTF-8.
  const std::string text = object.dump();
  check(json::parse(text) == object);
  check(object["name"].get<std::string>() == shown);
  check(object.contains("nameBytes") == !valid);
  if (!valid) {
    std::string back;
    check(hexText(object["nameBytes"].get<std::string>(), &back) && back == bytes);
    // What the page sends back is the name itself.
    const auto path = pathFrom(json{{"bytes", object["nameBytes"]}});
    check(path.has_value() == absoluteNoNul(std::string(bytes)));
    if (path) check(*path == bytes);
    std::string error;
    const auto folder = folderFrom({{"bytes", object["nameBytes"].get<std::string>()}}, error);
    check(folder ? *folder == bytes : !error.empty());
  }
}

void folderEntry(const std::vector<std::string>& f) {
  const Fields params = pairs(f, '=');
  std::string error;
  const auto folder = folderFrom(params, error);
  std::string text, hex;
  const int texts = countParam(params, "path", &text), hexes = countParam(params, "bytes", &hex);
  if (!folder) {
    check(!error.empty());
    // One absolute "path" with no "bytes" beside it must not be refused.
    check(!(texts == 1 && hexes == 0 && absoluteNoNul(text)));
    return;
  }
  check(texts + hexes == 1 && absoluteNoNul(*folder));
  std::string bytes;
  check(texts == 1 ? *folder == text : hexText(hex, &bytes) && bytes == *folder);
}

// Answers at once with no paths, so an operation that asks does not wait for a user.
class NoDialogs : public app::Dialogs {
public:
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};

class NoEvents : public app::Events {
public:
  void Emit(const std::string&, const json&) override {}
};

// Fails with common::Error, which callEntry accepts as an ordinary failure, so fuzzed calls start
// no program through it.
class NoProcesses : public common::ProcessStarter {
public:
  common::ProcessResult Run(const common::Context&, const common::Command& command) override {
    throw common::Error("start " + command.Program + ": not available");
  }
  void Start(const common::Command& command) override {
    throw common::Error("start " + command.Program + ": not available");
  }
};

// The server's step after the body is read: a JSON array of arguments, then the call. An
// operation reports bad input as the library's own errors, never as a JSON library exception.
void callEntry(const std::vector<std::string>& f) {
  // Declared before the library that is given them, so they are destroyed after it. One library
  // serves all inputs in the process.
  static NoDialogs dialogs;
  static NoEvents events;
  static NoProcesses processes;
  static app::Library lib(dialogs, events, "/nonexistent/ondalux-fuzz", common::Environment::current(), processes);
  const std::string name = field(f, 0);
  const json arguments = json::parse(field(f, 1), nullptr, false);
  // The bounded parse the shells use reads exactly what the library does, within its bounds.
  std::optional<json> bounded;
  try {
    bounded = app::parseCallJSON(field(f, 1));
  } catch (const app::BadArguments&) {
    // Input beyond the parser's bounds ends here, since there is no bounded result to compare.
    return;
  }
  check(bounded.has_value() == !arguments.is_discarded());
  if (arguments.is_discarded()) return;
  check(*bounded == arguments);
  try {
    lib.operations().call(common::Context(), name, arguments);
    // A normal return is right only for a known operation given an array.
    check(lib.operations().has(name) && arguments.is_array());
  } catch (const app::UnknownOperation&) {
    check(!lib.operations().has(name));
  } catch (const app::BadArguments&) {
  } catch (const common::Error&) {
    check(lib.operations().has(name) && arguments.is_array());
  } catch (...) {
    // Any other exception, such as one from the JSON library, counts as a finding.
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return 0;
  using fuzzing::BrowserEntry;
  // The remainder maps every byte to an entry point: with six of them, byte 9 gives 3, Names.
  // Count itself cannot result.
  const auto entry = static_cast<BrowserEntry>(data[0] % static_cast<uint8_t>(BrowserEntry::Count));
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (entry) {
    case BrowserEntry::Authorize:
      authorizeEntry(split(rest, '\0'));
      break;
    case BrowserEntry::DialogAnswer:
      dialogEntry(split(rest, '\0'));
      break;
    case BrowserEntry::PathValue:
      pathEntry(rest);
      break;
    case BrowserEntry::Names:
      // Passed whole, not split, because the bytes under test may include NUL.
      namesEntry(rest);
      break;
    case BrowserEntry::Folder:
      folderEntry(split(rest, '\0'));
      break;
    case BrowserEntry::Call:
      callEntry(split(rest, '\0'));
      break;
    case BrowserEntry::Count:
      break;
  }
  return 0;
}
