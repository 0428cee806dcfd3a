#pragma once
// The parsing of what the page sends in browser mode, and the forms in which file names travel.
// File names on Linux are bytes; JSON carries text. A name that is not UTF-8 therefore travels
// twice: as text with U+FFFD for each stray byte (to show) and as hexadecimal bytes under the
// key with "Bytes" appended, or "bytes" alone (to send back). Pure functions, for tests and
// fuzzers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/browser/authorize.h"

namespace ondalux::shell::browser {

/// Sets OBJECT[KEY] to the text form of BYTES and, when that is not BYTES themselves,
/// OBJECT[BYTESKEY] to their hexadecimal form.
void putName(nlohmann::json& object, const std::string& key, const std::string& bytesKey, std::string_view bytes);

/// A path the page sent: a text, or {"bytes": HEX} for one that is not UTF-8. Nothing for any
/// other value or when the path is not absolute or holds a NUL byte.
std::optional<std::string> pathFrom(const nlohmann::json& value);

/// The folder of GET /fs: the query field "path" (text) or "bytes" (hex), exactly one of them.
/// Returns the error message when neither gives an absolute path.
std::optional<std::string> folderFrom(const Fields& params, std::string& error);

/// The paths of a dialog answer: {"paths":[PATH, ...]} or {"cancel":true} (no paths). KIND is
/// the dialog's kind: only "open-multiple" takes more than one path. Sets ERROR otherwise.
std::optional<std::vector<std::string>> parseDialogAnswer(std::string_view body, std::string_view kind,
                                                          std::string& error);

/// A request head as it came off the connection: what the authorizer looks at, how the body is
/// framed, and the lines to pass the request on with.
struct WireHead {
  RequestHead Head;
  std::string RequestLine;
  std::vector<std::string> Lines;  // header lines as sent, except Content-Length, Transfer-Encoding, Expect
  bool Chunked = false;
  std::optional<uint64_t> Length;  // Content-Length
  bool ExpectContinue = false;
  bool Framed = true;  // false: a length or transfer coding that cannot be followed
};

/// Parses the bytes of a request head, up to and including its empty line.
WireHead parseRequestHead(std::string_view bytes);

/// HEAD's request line and lines, with "Content-Length: LENGTH" when HEAD announced a body.
std::string rebuiltHead(const WireHead& head, uint64_t length);

/// Follows the framing of a chunked body, handing the data of its chunks on.
class ChunkedReader {
public:
  /// Reads framing from IN and gives SINK each piece of chunk data. Returns the bytes of IN used:
  /// all of them, unless the body ended (done()) or its framing is broken (failed()).
  size_t feed(std::string_view in, const std::function<void(std::string_view)>& sink);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }

private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  bool line(std::string_view& in, size_t& used);
  State state_ = State::Size;
  uint64_t left_ = 0;
  std::string line_;
};

}  // namespace ondalux::shell::browser
