#pragma once
// Small helpers shared by every subsystem: clock, ids, hex, digests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/time.h"

namespace ondalux::common {

/// Current time in whole milliseconds since the Unix epoch (UTC). Code whose times a test
/// must control reads a common::Clock instead (common/clock.h).
UnixMillis now();

/// A random version-4 UUID in canonical lowercase text.
std::string newID();

/// True exactly for a canonical lowercase 8-4-4-4-12 UUID text.
bool ValidID(std::string_view text);

/// Lowercase hexadecimal text of the bytes.
std::string hex(std::span<const uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

/// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

/// Cryptographically random bytes.
std::string randomBytes(size_t count);

/// The text with ASCII white space removed at both ends.
std::string_view trimSpace(std::string_view text);

/// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view text);

/// How many processors this process may run on (its affinity mask), at least 1.
int usableProcessors();

/// Local date and time prefix for messages printed on standard error.
std::string timestampPrefix();

/// Prints "YYYY/MM/DD HH:MM:SS MESSAGE" and a line break on standard error in local time, the
/// form of every fatal error the programs report.
void printError(std::string_view message);

}  // namespace ondalux::common
