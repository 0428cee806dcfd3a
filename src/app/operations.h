#pragma once
// The operation table: every service operation the page may call, by name, over JSON
// positional arguments. Both shells call it; neither knows an operation by name.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace ondalux::app {

using Json = nlohmann::ordered_json;
using Handler = std::function<Json(const common::Context&, const Json& args)>;

/// Raised for a call whose name is not in the table (browser mode answers 404).
class UnknownOperation : public common::Error {
public:
  explicit UnknownOperation(const std::string& name) : common::Error("unknown operation " + name) {}
};

/// Raised for arguments of the wrong number or type.
class BadArguments : public common::Error {
public:
  explicit BadArguments(const std::string& message) : common::Error(message) {}
};

/// What a call's JSON may hold once parsed: the bytes of a call expand many times over in
/// memory, so they are bounded as they are parsed, not only as they arrive.
inline constexpr size_t kMaxCallValues = 500000;
inline constexpr size_t kMaxCallDepth = 32;
inline constexpr size_t kMaxCallTextBytes = 16u << 20;

/// Parses TEXT, JSON that a caller sent, within those limits. Nothing when it is not JSON;
/// BadArguments, saying which limit, when it holds too much.
std::optional<Json> parseCallJSON(std::string_view text);

class OperationTable {
public:
  /// Registers NAME once; a second registration of the same name is a programming error.
  void add(const std::string& name, Handler handler);
  bool has(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> names() const;

  /// Calls NAME with ARGS (a JSON array). Returns null for operations without a result.
  Json call(const common::Context& ctx, const std::string& name, const Json& args) const;

private:
  std::map<std::string, Handler> handlers_;
};

/// Typed access to positional arguments; a wrong type or missing argument raises BadArguments.
/// JSON null counts as absent for the optional forms.
namespace args {
std::string text(const Json& a, size_t i);
bool flag(const Json& a, size_t i);
int64_t integer(const Json& a, size_t i);
double number(const Json& a, size_t i);
std::vector<std::string> texts(const Json& a, size_t i);
std::optional<std::vector<std::string>> optionalTexts(const Json& a, size_t i);
const Json& value(const Json& a, size_t i);
}  // namespace args

}  // namespace ondalux::app
