#pragma once
// The pack signing key and Ed25519 verification.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondalux::vision {

/// The decoded standard (padded) base64 TEXT, or nothing when it is not valid base64.
std::optional<std::string> decodeBase64(std::string_view text);

/// True when SIGNATURE (64 bytes) is a valid plain Ed25519 signature of MESSAGE under KEY
/// (32 bytes). Any malformed input gives false.
bool verifyEd25519(std::span<const uint8_t> key, std::string_view message, std::string_view signature);

/// The trusted pack key bytes: the development key in development builds, otherwise the
/// built-in key text decoded. Empty (no pack verifies) when that text is not 32 bytes of base64.
std::vector<uint8_t> PackKey();

/// True when this build trusts the development pack key instead of the publisher's.
bool developmentKey();

}  // namespace ondalux::vision
