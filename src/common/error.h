#pragma once
// The one error type of the program: a user-visible message, optionally wrapping a cause.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondalux::common {

/// A failure whose message is shown to the user unchanged.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

/// A catalog lookup that matched no row; callers test for it by type.
class NoRows : public Error {
public:
  NoRows() : Error("that photo (or run) no longer exists") {}
};

/// The operation's cancellation token fired.
class Cancelled : public Error {
public:
  Cancelled() : Error("operation cancelled") {}
};

/// "outer: inner", the way every wrapped cause reads.
std::string wrapMessage(std::string_view outer, std::string_view inner);

/// Several failures joined one per line.
std::string joinMessages(const std::vector<std::string>& messages);

/// Throws Error("outer: " + current exception's message) from inside a catch block.
/// NoRows and Cancelled keep their type so callers can still tell them apart.
[[noreturn]] void rethrowWrapped(std::string_view outer);

/// "%s"-style formatting for messages with one or more text holes.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace ondalux::common
