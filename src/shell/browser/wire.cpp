/*
 * Turns the bytes and JSON a page sends into checked values, and writes request heads back out. A
 * head is split once into a WireHead, which holds the decoded method, path, parameters and headers
 * next to the raw lines and the body's framing; rebuiltHead writes from that same struct. Chunked
 * bodies go through ChunkedReader, whose state survives between calls, so input may be cut at any
 * byte. Folder queries and dialog answers accept a path as text or hexadecimal, and both forms end
 * in the same absolute-path check.
 */
#include "shell/browser/wire.h"

#include <charconv>

#include "app/operations.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/util.h"

namespace ondalux::shell::browser {

namespace {

using Json = nlohmann::json;

// Two digits make one byte, so "2f61" gives "/a". Empty text gives an empty string rather than
// nothing; both callers then turn it away through absolutePath.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = common::hexDigit(text[i]), lo = common::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Checks the form alone and looks nothing up on disk. A NUL is refused because a C call would take
// the path as ending there.
bool absolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

// A query's fields decode "+" as a space; text with a broken escape stays as sent.
std::string decoded(std::string_view text, bool query) {
  std::string t(text);
  // Pluses are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  if (query)
    for (char& c : t)
      if (c == '+') c = ' ';
  auto d = common::percentDecode(t);
  return d ? *d : t;
}

// Fields are split before they are decoded, so an escaped "&" or "=" stays inside its name or
// value. "a=1&&b" gives ("a", "1") and ("b", ""); repeated names are kept in order.
void parseQuery(std::string_view query, Fields& out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    out.emplace_back(decoded(field.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : decoded(field.substr(eq + 1), true));
  }
}

// Header lines that only frame the body: the request is passed on with a length of its own.
bool framingHeader(const std::string& lowerName) {
  return lowerName == "content-length" || lowerName == "transfer-encoding" || lowerName == "expect";
}

// Bounds what line_ may gather across calls, line end included, when a sender never ends its line.
constexpr size_t kChunkLineLimit = 4096;

}  // namespace

void putName(Json& object, const std::string& key, const std::string& bytesKey, std::string_view bytes) {
  if (common::validUTF8(bytes)) {
    object[key] = std::string(bytes);
    return;
  }
  // The replacement loses which byte stood there, so only the hexadecimal form can name the file
  // again: bytes 61 80 travel as "a" plus U+FFFD, and as "6180".
  object[key] = common::replaceInvalidUTF8(bytes);
  object[bytesKey] = common::hex(bytes);
}

std::optional<std::string> pathFrom(const Json& value) {
  std::optional<std::string> path;
  if (value.is_string()) {
    path = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.contains("bytes") && value["bytes"].is_string()) {
    // The object may hold no key besides "bytes". The decoded bytes may be valid UTF-8 too;
    // hexadecimal is not reserved for odd names.
    path = unhex(value["bytes"].get<std::string>());
  }
  if (!path || !absolutePath(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> folderFrom(const Fields& params, std::string& error) {
  const std::string* text = nullptr;
  const std::string* bytes = nullptr;
  int fields = 0;
  for (const auto& [k, v] : params) {
    // Occurrences are counted, not names, so "path" given twice is refused as well. With a count
    // of exactly one, a null text means that bytes is set, which the dereference below relies on.
    if (k == "path") text = &v, ++fields;
    if (k == "bytes") bytes = &v, ++fields;
  }
  if (fields != 1) {
    error = "name the folder with one \"path\" or \"bytes\" field";
    return std::nullopt;
  }
  std::optional<std::string> path = text ? std::optional<std::string>(*text) : unhex(*bytes);
  if (!path) {
    error = "the folder bytes must be hexadecimal";
    return std::nullopt;
  }
  if (!absolutePath(*path)) {
    error = "the folder path must be absolute";
    return std::nullopt;
  }
  return path;
}

std::optional<std::vector<std::string>> parseDialogAnswer(std::string_view body, std::string_view kind,
                                                          std::string& error) {
  std::optional<Json> parsed;
  try {
    parsed = app::parseCallJSON(body);
  } catch (const app::BadArguments& e) {
    error = e.what();
    return std::nullopt;
  }
  if (!parsed || !parsed->is_object()) {
    error = "the answer must be a JSON object";
    return std::nullopt;
  }
  const Json& v = *parsed;
  // Only a literal true cancels, and it wins over any "paths" beside it. The empty list returned
  // is a valid answer; an error is the empty optional.
  if (auto c = v.find("cancel"); c != v.end() && *c == true) return std::vector<std::string>{};
  auto list = v.find("paths");
  if (list == v.end() || !list->is_array()) {
    error = "the answer needs \"paths\" or \"cancel\"";
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& p : *list) {
    // One bad entry rejects the whole answer, so a dialog never gets part of a selection.
    auto path = pathFrom(p);
    if (!path) {
      error = "every path must be absolute";
      return std::nullopt;
    }
    paths.push_back(std::move(*path));
  }
  // An empty "paths" list passes for every kind and reads the same as a cancel.
  if (paths.size() > 1 && kind != "open-multiple") {
    error = "this dialog takes one path";
    return std::nullopt;
  }
  return paths;
}

WireHead parseRequestHead(std::string_view bytes) {
  WireHead w;
  size_t eol = bytes.find("\r\n");
  w.RequestLine = std::string(bytes.substr(0, eol));
  std::string_view line = w.RequestLine;
  // The target is what lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives
  // "/a?b=1". With fewer than two spaces, method and path stay empty while RequestLine keeps the
  // text.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    w.Head.Method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Cut at "?" before decoding, so an escaped question mark stays part of the path.
    size_t q = target.find('?');
    w.Head.Path = decoded(target.substr(0, q), false);
    if (q != std::string_view::npos) parseQuery(target.substr(q + 1), w.Head.Params);
  }
  size_t at = eol == std::string_view::npos ? bytes.size() : eol + 2;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view text = bytes.substr(at, end - at);
    at = end + 2;
    if (text.empty()) break;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      w.Lines.emplace_back(text);
      continue;
    }
    std::string name(text.substr(0, colon));
    std::string value(common::trimSpace(text.substr(colon + 1)));
    std::string lower = common::asciiLower(name);
    if (lower == "content-length") {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits that fit 64 bits; "12, 12" stops at the comma and fails.
      // Repeats are accepted when they agree. After a failure Length may hold 0, so it means
      // something only while Framed is true.
      bool number = !value.empty() && ec == std::errc() && p == value.data() + value.size();
      if (!number || (w.Length && *w.Length != n)) w.Framed = false;
      w.Length = n;
    } else if (lower == "transfer-encoding") {
      // Only a single "chunked" can be followed; another coding, a list of codings or a second
      // such header clears Framed.
      if (common::asciiLower(value) == "chunked" && !w.Chunked) w.Chunked = true;
      else w.Framed = false;
    } else if (lower == "expect") {
      w.ExpectContinue = common::asciiLower(value) == "100-continue";
    }
    // Lines keeps the text untrimmed for passing on, without the framing headers; Head.Headers
    // below receives those too.
    if (!framingHeader(lower)) w.Lines.emplace_back(text);
    w.Head.Headers.emplace_back(std::move(name), std::move(value));
  }
  return w;
}

// LENGTH stands in for the framing headers left out of Lines. A chunked body that came to 5 bytes
// is passed on with "Content-Length: 5", an empty one with 0, and a head that announced no body
// gets no length.
std::string rebuiltHead(const WireHead& head, uint64_t length) {
  std::string out = head.RequestLine + "\r\n";
  for (const auto& l : head.Lines) out += l + "\r\n";
  if (head.Chunked || head.Length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  return out + "\r\n";
}

// Gathers one line of framing into line_; true once it is complete (its CRLF taken off).
bool ChunkedReader::line(std::string_view& in, size_t& used) {
  // A line may arrive in pieces: "1" and then "a\r\n" in the next call gives "1a". A bare line
  // feed ends a line too.
  size_t nl = in.find('\n');
  size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  line_.append(in.substr(0, take));
  in.remove_prefix(take);
  used += take;
  if (line_.size() > kChunkLineLimit) {
    state_ = State::Failed;
    return false;
  }
  if (nl == std::string_view::npos) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// States run Size, Data, DataEnd and back to Size, until a zero size leads to Trailer and Done.
// "3\r\nabc\r\n0\r\n\r\n" hands on "abc" and uses 13 bytes; whatever follows is left to the
// caller, since it is not part of this body.
size_t ChunkedReader::feed(std::string_view in, const std::function<void(std::string_view)>& sink) {
  size_t used = 0;
  while (!in.empty() && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Data) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
      sink(in.substr(0, n));
      in.remove_prefix(n);
      used += n;
      left_ -= n;
      if (left_ == 0) state_ = State::DataEnd;
      continue;
    }
    // False means the input ran out or the line grew too long; the loop condition ends the loop in
    // both cases.
    if (!line(in, used)) continue;
    std::string text = std::move(line_);
    line_.clear();
    if (state_ == State::Size) {
      // Extensions after ";" are dropped: "1a;x=y" is 26 bytes. A "0x" prefix fails, because
      // parsing stops at the "x".
      std::string_view size = common::trimSpace(std::string_view(text).substr(0, text.find(';')));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc() || p != size.data() + size.size()) {
        state_ = State::Failed;
      } else {
        left_ = n;
        state_ = n == 0 ? State::Trailer : State::Data;
      }
    } else if (state_ == State::DataEnd) {
      // Text here means that the chunk's data ran past its announced size.
      state_ = text.empty() ? State::Size : State::Failed;
    } else if (text.empty()) {
      // Trailer lines before this empty one are read and discarded.
      state_ = State::Done;
    }
  }
  return used;
}

}  // namespace ondalux::shell::browser
