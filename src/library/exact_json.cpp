/*
 * Encodes strings that are not valid UTF-8 for JSON and decodes them again. Writing first asks
 * needsEscaping whether the plain text will do, and only otherwise dumps the copy that escaped
 * builds; reading parses the text and passes the result through restored. The rewrites in escaped
 * and restored are inverses, so a change to one needs the matching change in the other.
 */
#include "library/exact_json.h"

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ondalux::library {

using Json = nlohmann::ordered_json;

namespace {

// Whether VALUE differs from its plain dump() in exactJSON's form.
bool needsEscaping(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return !common::validUTF8(value.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const auto& e : value)
        if (needsEscaping(e)) return true;
      return false;
    case Json::value_t::object:
      for (const auto& [k, e] : value.items())
        if (k.starts_with('$') || needsEscaping(e)) return true;
      return false;
    default:
      return false;
  }
}

// Bytes that start no valid sequence are escaped one at a time, and '%' goes the same way so that
// decoding stays unambiguous: "5%" followed by byte FF becomes "5%25%FF".
std::string percentEscaped(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    size_t n = text[i] == '%' ? 0 : common::utf8SequenceAt(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    auto b = static_cast<unsigned char>(text[i++]);
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Json escaped(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (common::validUTF8(s)) return value;
      return Json{{kBytesKey, percentEscaped(s)}};
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(escaped(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // The extra '$' keeps a real "$bytes" key apart from the marker, as it is written "$$bytes".
      for (const auto& [k, e] : value.items()) out[k.starts_with('$') ? "$" + k : k] = escaped(e);
      return out;
    }
    default:
      return value;
  }
}

Json restored(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(restored(e));
    return out;
  }
  if (!value.is_object()) return value;
  // Tested before the general object case, which would otherwise return the marker as an ordinary
  // object.
  if (value.size() == 1 && value.contains(kBytesKey) && value.at(kBytesKey).is_string()) {
    auto bytes = common::percentDecode(value.at(kBytesKey).get_ref<const std::string&>());
    if (!bytes) throw common::Error("malformed escaped bytes in JSON text");
    return *bytes;
  }
  Json out = Json::object();
  // Only a doubled '$' loses one, so "$$a" becomes "$a" while a lone "$a" from plain JSON stays.
  for (const auto& [k, e] : value.items()) out[k.starts_with("$$") ? k.substr(1) : k] = restored(e);
  return out;
}

}  // namespace

std::string exactJSON(const Json& value) {
  // Ordinary values, nearly all of them, skip the copy.
  return needsEscaping(value) ? escaped(value).dump() : value.dump();
}

Json parseExactJSON(std::string_view text) { return restored(Json::parse(text)); }

}  // namespace ondalux::library
