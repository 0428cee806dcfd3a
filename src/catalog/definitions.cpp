/*
 * Converts categories to and from a YAML text. For reading, parseDefinitions has loadOne insist on
 * a single document, decode turns its nodes into plain entries while refusing unknown keys and
 * wrong types, and the entries are then trimmed, validated and given new ids. One bad entry fails
 * the whole text with an Error, so a caller gets the full list or nothing. Writing builds the text
 * directly and quotes every name and query. The text holds one cutoff per category; the siglip
 * flag says which, and reading fills in the other.
 */
#include "catalog/definitions.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "catalog/names.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;

namespace {

// Walks a document without building it, so the documents after the first can be counted.
class DiscardEvents : public YAML::EventHandler {
public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The first and only document of TEXT.
YAML::Node loadOne(const std::string& text) {
  {
    // This first pass only counts documents. YAML::Load returns the first one and ignores the
    // rest, so extra documents would otherwise be dropped unnoticed.
    std::istringstream in(text);
    YAML::Parser parser(in);
    DiscardEvents events;
    try {
      // False means the text holds no document, as when it is empty or has only comments.
      if (!parser.HandleNextDocument(events)) throw Error("yaml: unexpected end of input, no document found");
    } catch (const YAML::Exception& e) {
      throw Error(e.what());
    }
    bool more;
    try {
      more = parser.HandleNextDocument(events);
    } catch (const YAML::Exception&) {
      // Content after the first document that cannot be parsed is still extra content, so it gets
      // the same error as a valid second document.
      more = true;
    }
    if (more) throw Error("expected one YAML document");
  }
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw Error(e.what());
  }
}

constexpr size_t kEchoedKeyChars = 40;

[[noreturn]] void fail(const YAML::Node& node, const std::string& what) {
  // The parser counts lines from 0.
  throw Error("yaml: line " + std::to_string(node.Mark().line + 1) + ": " + what);
}

// The keys of MAP, each checked against the allowed ones and seen at most once.
template <class F>
void eachKey(const YAML::Node& map, std::initializer_list<const char*> allowed, F&& f) {
  // Without this set a repeated key would reach the callback twice and the later value would
  // silently win.
  std::set<std::string> seen;
  for (const auto& kv : map) {
    const YAML::Node& key = kv.first;
    if (!key.IsScalar()) fail(key, "a key must be plain text");
    const std::string& k = key.Scalar();
    bool known = false;
    for (const char* a : allowed) known = known || k == a;
    // A file that is no definitions text at all often turns its first line into a key.
    if (!known) fail(key, "unknown key " + quote(excerpt(k, kEchoedKeyChars)));
    if (!seen.insert(k).second) fail(key, "key " + quote(k) + " appears twice");
    // The callback runs before later keys are checked, so it may already have stored values when a
    // bad key throws. The callers here fill only local objects, which are then discarded.
    f(k, kv.second);
  }
}

// Any scalar counts as text, so an unquoted 123 is the name "123". Null becomes an empty string,
// the same as a missing key.
std::string text(const YAML::Node& node, const char* key) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) fail(node, std::string(key) + " must be text");
  return node.Scalar();
}

// A YAML float: decimal notation with optional exponent, or .inf / .nan.
double number(const YAML::Node& node, const char* key) {
  // Zero is also what a missing key leaves, and validCategory refuses it because a cutoff must be
  // above 0.
  if (node.IsNull()) return 0;
  std::string what = std::string(key) + " must be a number";
  if (!node.IsScalar()) fail(node, what);
  // A quoted scalar is text even when its content looks like a number.
  if (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:float" && node.Tag() != "tag:yaml.org,2002:int")
    fail(node, what + ", not " + quote(node.Scalar()));
  std::string_view s = node.Scalar();
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -INFINITY : INFINITY;
  // This compares the text with its sign, so "+.nan" does not match; it goes on to the digit scan
  // and is refused there.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // Digits on both sides of the point are counted together: ".5" and "5." pass, while "." has none
  // and fails.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++expDigits;
    // The exponent is consumed only if it has a digit. For "1e", i stays on the e and the length
    // check below refuses the text.
    if (expDigits > 0) i = j;
  }
  if (digits == 0 || i != body.size()) fail(node, what + ", not " + quote(s));
  // strtod_l: the C locale's decimal point whatever the user's locale; out-of-range values
  // come back as infinity or zero, which the cutoff check then refuses.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // The copy supplies the terminating zero that strtod_l needs and a string_view lacks. The sign
  // was cut off above and is put back on return.
  std::string digitsText(body);
  double v = strtod_l(digitsText.c_str(), nullptr, cLocale);
  return negative ? -v : v;
}

// One list item as written. Whether distance is a CLIP or a SigLIP cutoff is decided later, in
// parseDefinitions.
struct Entry {
  std::string name, query;
  double distance = 0;
};

std::vector<Entry> decode(const YAML::Node& root) {
  std::vector<Entry> out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) fail(root, "the definitions must be a mapping with the key \"categories\"");
  YAML::Node list;
  eachKey(root, {"categories"}, [&](const std::string&, const YAML::Node& v) { list = v; });
  // A missing categories key and a null one both give an empty list, which parseDefinitions then
  // refuses by its count.
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) fail(list, "categories must be a list");
  for (const auto& item : list) {
    Entry e;
    // A bare dash still adds an empty entry instead of being skipped, so it fails validation and
    // does not vanish unnoticed.
    if (!item.IsNull()) {
      if (!item.IsMap()) fail(item, "each category must be a mapping of name, query and maxDistance");
      eachKey(item, {"name", "query", "maxDistance"}, [&](const std::string& k, const YAML::Node& v) {
        // eachKey has already refused other keys, so the last branch can only be maxDistance.
        if (k == "name") e.name = text(v, "name");
        else if (k == "query") e.query = text(v, "query");
        else e.distance = number(v, "maxDistance");
      });
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Characters that must not appear raw inside a double-quoted scalar if it is to read back
// byte for byte: controls, the line separators of older YAML, the byte-order mark.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff;
}

void writeQuoted(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = common::decodeUTF8At(s, i);
    if (len == 0) {
      // Only one byte is skipped, so valid text right after a bad byte is kept.
      out += "\\uFFFD";  // not representable in YAML; stored text that is not UTF-8
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, len);
    if (cp == '"') out += "\\\"";
    else if (cp == '\\') out += "\\\\";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\t') out += "\\t";
    else if (needsEscape(cp)) {
      // Four hex digits are enough because needsEscape picks nothing above 0xFEFF. For 0x2028 the
      // shifts 12, 8, 4 and 0 give 2, 0, 2 and 8.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 15];
    } else {
      out.append(seq);
    }
    i += len;
  }
  out += '"';
}

void writeNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += ".nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-.inf" : ".inf";
  } else {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale. That takes at most 24 characters, so the buffer suffices.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

}  // namespace

double companionSigLIP(double clip) {
  static constexpr std::pair<double, double> table[] = {
      {1.25, 1.338}, {1.28, 1.356}, {1.30, 1.369}, {1.32, 1.382}, {1.35, 1.404}, {1.38, 1.428},
  };
  // Rounding to hundredths makes the exact comparison below work: 1.3000001 becomes 130 / 100, the
  // same double as the literal 1.30. A value between rows, such as 1.31, is not interpolated and
  // gets the default.
  double rounded = std::round(clip * 100) / 100;
  for (const auto& [c, s] : table)
    if (rounded == c) return s;
  return kDefaultSigLIP;
}

std::vector<Category> parseDefinitions(std::string_view text, bool siglip) {
  // Checked before parsing, so an oversized text costs no parser work.
  if (text.size() > kMaxDefinitionBytes) throw Error("category YAML exceeds 512 KiB");
  std::vector<Entry> entries = decode(loadOne(std::string(text)));
  if (entries.empty() || entries.size() > kMaxDefinitions) throw Error("expected 1\u2013500 categories");
  std::vector<Category> out;
  out.reserve(entries.size());
  std::set<std::string> seen;
  for (const auto& e : entries) {
    Category c;
    c.ID = common::newID();
    c.Name = trimUnicodeSpace(e.name);
    c.Query = trimUnicodeSpace(e.query);
    if (siglip) {
      // There is no table from SigLIP back to CLIP, so CLIP gets its default. In the other
      // direction a CLIP cutoff of 1.28 brings a SigLIP cutoff of 1.356.
      c.CLIP = kDefaultCLIP;
      c.SigLIP = e.distance;
    } else {
      c.CLIP = e.distance;
      c.SigLIP = companionSigLIP(e.distance);
    }
    // Names are compared by key after trimming, so "Food" and " food " in one text count as
    // duplicates.
    if (!validCategory(c) || !seen.insert(nameKey(c.Name)).second)
      throw Error("invalid or duplicated category " + quote(e.name));
    out.push_back(std::move(c));
  }
  return out;
}

std::string writeDefinitions(const std::vector<Category>& categories, bool siglip) {
  // With no categories, a bare key would read as null and not as a list, so the empty list is
  // written out.
  std::string out = categories.empty() ? "categories: []\n" : "categories:\n";
  for (const auto& c : categories) {
    out += "  - name: ";
    writeQuoted(out, c.Name);
    out += "\n    query: ";
    writeQuoted(out, c.Query);
    out += "\n    maxDistance: ";
    // The other cutoff is not in the text, so exporting and importing again does not preserve it.
    writeNumber(out, siglip ? c.SigLIP : c.CLIP);
    out += '\n';
  }
  return out;
}

}  // namespace ondalux::catalog
