/*
 * Checks Ed25519 signatures, supplies the public key that packs are verified against, and wraps an
 * OpenSSL private key for signing. Both sides use OpenSSL's one-shot EVP calls with raw 32-byte
 * public keys and 64-byte signatures, so what sign and publicKey return can go straight into
 * verifyEd25519. ONDALUX_DEV_KEYS picks the pack key at compile time. PrivateKey owns a single
 * EVP_PKEY, and its methods empty OpenSSL's per-thread error queue before they throw, so later
 * code does not read a stale error.
 */
#include "vision/signing.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "common/base64.h"
#include "common/build_settings.h"
#include "common/error.h"

namespace ondalux::vision {

namespace {

#ifdef ONDALUX_DEV_KEYS
// Public half of tools/dev-pack-key.pem; that private key signs the generated test packs.
constexpr const char* kDevelopmentPackKey = "ZcicwxWvvUfxSWDjE9EPDVjnOnyUn/gQ/g9y1w5pxoM=";
#endif

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Refuses every passphrase prompt: keys are read unattended and must not be encrypted.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

bool verifyEd25519(std::span<const uint8_t> key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so the digest argument must stay null; naming one makes the
  // init fail.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result can be 0 for a mismatch or negative for an error, so only a comparison with 1 may
  // count as valid.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

namespace {

// Gives an empty vector for bad base64 or a length other than 32. verifyEd25519 refuses an empty
// key by its size, so a malformed key text fails each check instead of throwing.
std::vector<uint8_t> keyBytes(std::string_view text) {
  auto bytes = common::decodeBase64(text);
  if (!bytes || bytes->size() != 32) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

std::vector<uint8_t> PackKey() {
#ifdef ONDALUX_DEV_KEYS
  return keyBytes(kDevelopmentPackKey);
#else
  return keyBytes(common::build::kPackKey);
#endif
}

std::vector<uint8_t> developmentPackKey() {
#ifdef ONDALUX_DEV_KEYS
  return keyBytes(kDevelopmentPackKey);
#else
  return {};
#endif
}

PrivateKey PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) {
    ERR_clear_error();
    throw common::Error("Ed25519 key generation failed");
  }
  return PrivateKey(key);
}

PrivateKey PrivateKey::fromPEM(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    // A valid key of another algorithm also lands here and must be released, because no PrivateKey
    // owns it yet; freeing null does nothing.
    EVP_PKEY_free(key);
    throw common::Error("not an unencrypted Ed25519 private key in PEM form");
  }
  return PrivateKey(key);
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test, self-assignment would free the key and then lose the pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

std::string PrivateKey::pem() const {
  // A secure-memory BIO clears the key text when it is freed.
  Bio bio(BIO_new(BIO_s_secmem()), BIO_free);
  // The null cipher is what leaves the PKCS #8 text unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw common::Error("cannot encode the private key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is destroyed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::vector<uint8_t> PrivateKey::publicKey() const {
  std::vector<uint8_t> out(32);
  size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key_, out.data(), &size) != 1 || size != out.size()) {
    ERR_clear_error();
    throw common::Error("cannot read the public key");
  }
  return out;
}

std::string PrivateKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  // Goes in as the room available and comes back as the length written, which must still be 64.
  size_t size = signature.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    ERR_clear_error();
    throw common::Error("Ed25519 signing failed");
  }
  return signature;
}

bool developmentKey() {
#ifdef ONDALUX_DEV_KEYS
  return true;
#else
  return false;
#endif
}

}  // namespace ondalux::vision
