#pragma once
// SHA-256 of bytes that arrive in pieces (a file read in blocks); common::sha256Hex for bytes at hand.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ondalux::common {

/// A running SHA-256. Every failure of the digest library throws common::Error("sha-256 failed").
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  /// Adds the next bytes.
  void update(std::string_view bytes);
  void update(const char* data, size_t size) { update(std::string_view(data, size)); }
  /// The digest of every byte added since the start, as 64 lowercase hexadecimal digits; the
  /// digest then starts again from no bytes.
  std::string hex();
  /// Forgets the bytes added so far.
  void reset();

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ondalux::common
