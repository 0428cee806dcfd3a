#pragma once
// The pack signing key, Ed25519 verification, and the private keys that publishers sign with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace ondalux::vision {

/// True when SIGNATURE (64 bytes) is a valid plain Ed25519 signature of MESSAGE under KEY
/// (32 bytes). Any malformed input gives false.
bool verifyEd25519(std::span<const uint8_t> key, std::string_view message, std::string_view signature);

/// The trusted pack key bytes: the development key in development builds, otherwise the
/// built-in key text decoded. Empty (no pack verifies) when that text is not 32 bytes of base64.
std::vector<uint8_t> PackKey();

/// True when this build trusts the development pack key instead of the publisher's.
bool developmentKey();

/// The public half of the development key that signs the generated colour packs, in builds that
/// trust it; empty in the others, which cannot tell those packs apart.
std::vector<uint8_t> developmentPackKey();

/// An Ed25519 private key that signs pack manifests. Kept as PKCS #8 PEM text on disk, the form
/// `openssl genpkey -algorithm ed25519` writes.
class PrivateKey {
public:
  /// A new random key. Throws common::Error when the generator fails.
  static PrivateKey generate();
  /// The key in the PEM text TEXT; throws common::Error "not an unencrypted Ed25519 private key
  /// in PEM form" for anything else (a public key, another algorithm, a passphrase-protected key).
  static PrivateKey fromPEM(std::string_view text);

  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  /// Unencrypted PKCS #8 PEM text of the key.
  std::string pem() const;
  /// The 32 bytes of the public half, as PackKey returns them.
  std::vector<uint8_t> publicKey() const;
  /// The 64-byte plain Ed25519 signature of MESSAGE.
  std::string sign(std::string_view message) const;

private:
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

}  // namespace ondalux::vision
