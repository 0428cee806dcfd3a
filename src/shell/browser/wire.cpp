/*
 * Converts between file names as raw bytes and the JSON or query fields that carry them. Outgoing
 * names go through putName, which adds a hexadecimal copy when the text form would lose bytes.
 * Incoming ones go through pathFrom or folderFrom, which decode that copy with unhex and hold both
 * forms to absolutePath. No state is kept, and a refused path or answer comes back as an empty
 * optional.
 */
#include "shell/browser/wire.h"

#include "common/text.h"
#include "common/util.h"

namespace ondalux::shell::browser {

namespace {

using Json = nlohmann::json;

// Two digits make one byte: "2f61" gives 2*16+15 = 47 and 6*16+1 = 97, which is "/a". Empty text
// gives an empty string, not a failure.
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

bool absolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = common::utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = common::utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets a sequence right after a stray one survive: 61 FF 62 becomes
      // 61 EF BF BD 62.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void putName(Json& object, const std::string& key, const std::string& bytesKey, std::string_view bytes) {
  if (validUTF8(bytes)) {
    object[key] = std::string(bytes);
    return;
  }
  object[key] = displayText(bytes);
  object[bytesKey] = common::hex(bytes);
}

std::optional<std::string> pathFrom(const Json& value) {
  std::optional<std::string> path;
  if (value.is_string()) {
    path = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.contains("bytes") && value["bytes"].is_string()) {
    path = unhex(value["bytes"].get<std::string>());
  }
  // Failed hex and a relative path end alike: {"bytes":"61"} decodes to "a" and is refused here.
  if (!path || !absolutePath(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> folderFrom(const Fields& params, std::string& error) {
  const std::string* text = nullptr;
  const std::string* bytes = nullptr;
  int fields = 0;
  for (const auto& [k, v] : params) {
    if (k == "path") text = &v, ++fields;
    if (k == "bytes") bytes = &v, ++fields;
  }
  if (fields != 1) {
    error = "name the folder with one \"path\" or \"bytes\" field";
    return std::nullopt;
  }
  // A count of one means exactly one pointer is set, so bytes is not null when text is. A repeated
  // "path" counted twice and was refused above.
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
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    error = "the answer must be a JSON object";
    return std::nullopt;
  }
  // Only a literal true cancels, and it wins over "paths". The empty list returned differs from
  // the empty optional of a refused answer.
  if (auto c = v.find("cancel"); c != v.end() && *c == true) return std::vector<std::string>{};
  auto list = v.find("paths");
  if (list == v.end() || !list->is_array()) {
    error = "the answer needs \"paths\" or \"cancel\"";
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& p : *list) {
    auto path = pathFrom(p);
    if (!path) {
      error = "every path must be absolute";
      return std::nullopt;
    }
    paths.push_back(std::move(*path));
  }
  if (paths.size() > 1 && kind != "open-multiple") {
    error = "this dialog takes one path";
    return std::nullopt;
  }
  return paths;
}

}  // namespace ondalux::shell::browser
