/*
 * Builds the text of error messages and adds context to an exception already in flight.
 */
#include "common/error.h"

#include <exception>

namespace ondalux::common {

std::string wrapMessage(std::string_view outer, std::string_view inner) {
  std::string out(outer);
  out += ": ";
  out += inner;
  return out;
}

std::string joinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.empty()) continue;
    if (!out.empty()) out += '\n';
    out += m;
  }
  return out;
}

void rethrowWrapped(std::string_view outer) {
  try {
    // Raises the exception being handled again so the clauses below can sort it by type; with none
    // in flight this ends in std::terminate. Cancelled and NoRows must come before std::exception,
    // their base, or they would turn into a plain Error.
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const NoRows&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(wrapMessage(outer, e.what()));
  }
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'd' || pattern[i + 1] == 'v')) {
      // A hole without an argument vanishes and surplus arguments are ignored: "%s: %d" with only
      // "a" gives "a: ".
      if (it != args.end()) out += *it++;
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace ondalux::common
