#include "vision/signing.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "common/build_settings.h"

namespace ondalux::vision {

namespace {

#ifdef ONDALUX_DEV_KEYS
// Public half of tools/dev-pack-key.pem; that private key signs the generated test packs.
constexpr const char* kDevelopmentPackKey = "ZcicwxWvvUfxSWDjE9EPDVjnOnyUn/gQ/g9y1w5pxoM=";
#endif

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v;
      if (c == '=' && last && k >= 4 - padding) {
        v = 0;
      } else {
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    size_t bytes = last ? 3 - padding : 3;
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
  }
  return out;
}

bool verifyEd25519(std::span<const uint8_t> key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::vector<uint8_t> PackKey() {
#ifdef ONDALUX_DEV_KEYS
  std::string_view text = kDevelopmentPackKey;
#else
  std::string_view text = common::build::kPackKey;
#endif
  auto bytes = decodeBase64(text);
  if (!bytes || bytes->size() != 32) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

bool developmentKey() {
#ifdef ONDALUX_DEV_KEYS
  return true;
#else
  return false;
#endif
}

}  // namespace ondalux::vision
