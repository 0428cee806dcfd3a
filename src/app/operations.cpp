/*
 * Turns a caller's JSON text into a bounded document, then dispatches a named call over its
 * positional arguments to a registered handler. The parser feeds each event through running
 * counters before the DOM builder stores it, so an oversized call stops midway. The table looks
 * the name up, insists on an array and runs the handler, which can read its arguments through the
 * typed accessors. Those share one bounds-checked lookup and raise BadArguments on a mismatch.
 */
#include "app/operations.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/text.h"

namespace ondalux::app {

namespace {

// Builds the document while counting what it holds; stops at the first limit passed.
class BoundedBuilder {
public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false turns off the DOM parser's exceptions: a syntax error makes its callback return
  // false, which ends the parse.
  explicit BoundedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return value() && text(v.size()) && dom_.string(v); }
  bool binary(Json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return value() && deeper() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return text(v.size()) && dom_.key(v); }
  // The depth drops here so that it measures open containers, not their total: [[],[]] peaks at 2.
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return value() && deeper() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

  const char* exceeded() const { return exceeded_; }

private:
  bool fail(const char* why) {
    exceeded_ = why;
    return false;
  }
  // Object keys do not pass through here; they count towards the text limit only. {"a":[1,2]}
  // holds four values: the object, the array and two numbers.
  bool value() { return ++values_ <= kMaxCallValues || fail("the call holds more than 500,000 values"); }
  bool deeper() { return ++depth_ <= kMaxCallDepth || fail("the call is nested more than 32 levels deep"); }
  bool text(size_t n) {
    textBytes_ += n;
    return textBytes_ <= kMaxCallTextBytes || fail("the call holds more than 16 MiB of text");
  }

  Dom dom_;
  size_t values_ = 0, depth_ = 0, textBytes_ = 0;
  const char* exceeded_ = nullptr;
};

}  // namespace

std::optional<Json> parseCallJSON(std::string_view text) {
  Json root;
  BoundedBuilder builder(root);
  // The final true demands that the whole text be one value, so "[] x" is rejected.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  // Must come before the test of ok: passing a limit also makes the parse return false, and would
  // otherwise be reported as text that is not JSON.
  if (builder.exceeded()) throw BadArguments(builder.exceeded());
  if (!ok) return std::nullopt;
  return root;
}

// emplace leaves an existing entry untouched, so the first handler stays in place when a duplicate
// throws.
void OperationTable::add(const std::string& name, Handler handler) {
  if (!handlers_.emplace(name, std::move(handler)).second)
    throw std::logic_error("operation registered twice: " + name);
}

std::vector<std::string> OperationTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

Json OperationTable::call(const common::Context& ctx, const std::string& name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) throw UnknownOperation(name);
  if (!args.is_array()) throw BadArguments("arguments must be a JSON array");
  try {
    return it->second(ctx, args);
  } catch (const Json::exception& e) {
    // An argument of the wrong shape that a record's reader did not catch itself.
    throw BadArguments(common::withoutJSONPrefix(e.what()));
  }
}

namespace args {

namespace {
// The bounds test is needed because indexing a const array past its end is undefined. A missing
// argument therefore reads as null, and the reference returned for a present one lives only as
// long as A.
const Json& at(const Json& a, size_t i) {
  static const Json null;
  return i < a.size() ? a[i] : null;
}
// Positions are counted from 1 in the message: index 0 is reported as "argument 1".
[[noreturn]] void bad(size_t i, const char* want) {
  throw BadArguments("argument " + std::to_string(i + 1) + " must be " + want);
}
}  // namespace

std::string text(const Json& a, size_t i) {
  const Json& v = at(a, i);
  if (!v.is_string()) bad(i, "a string");
  return v.get<std::string>();
}

bool flag(const Json& a, size_t i) {
  const Json& v = at(a, i);
  if (!v.is_boolean()) bad(i, "a boolean");
  return v.get<bool>();
}

int64_t integer(const Json& a, size_t i) {
  const Json& v = at(a, i);
  // Tested first because is_number_integer is also true for unsigned values. One above the int64_t
  // maximum, such as 9223372036854775808, falls through to the error instead of wrapping negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  } else if (v.is_number_float()) {
    // The range test comes first: converting a double outside it is undefined. 2^63 is exact
    // as a double; NaN fails both comparisons.
    constexpr double limit = 9223372036854775808.0;
    double d = v.get<double>();
    // Whole floats are accepted, so 3.0 gives 3 while 2.5 is refused.
    if (d >= -limit && d < limit && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  bad(i, "an integer");
}

double number(const Json& a, size_t i) {
  const Json& v = at(a, i);
  if (!v.is_number()) bad(i, "a number");
  return v.get<double>();
}

std::vector<std::string> texts(const Json& a, size_t i) {
  const Json& v = at(a, i);
  if (!v.is_array()) bad(i, "a list of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) bad(i, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An empty array is not absent: it gives an empty list, while null or a missing argument gives
// nullopt.
std::optional<std::vector<std::string>> optionalTexts(const Json& a, size_t i) {
  if (at(a, i).is_null()) return std::nullopt;
  return texts(a, i);
}

const Json& value(const Json& a, size_t i) { return at(a, i); }

}  // namespace args
}  // namespace ondalux::app
