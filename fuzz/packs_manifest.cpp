// Feeds arbitrary manifest documents through the manifest check. The input is signed here with a
// key made at start-up, so that the strict reader and the member rules behind the signature
// check are reached; a first byte of 0 sends the input through unsigned instead.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "vision/pack.h"

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> pub = std::vector<uint8_t>(32);

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  }

  std::string sign(const std::string& message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    std::string out(89, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, 64)));
    return out + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  std::string manifest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string signature = data[0] == 0 ? manifest : signer.sign(manifest);
  try {
    ondalux::vision::Pack pack = ondalux::vision::manifest(manifest, signature, signer.pub);
    if (pack.ID.size() != 64 || pack.Space.size() != 64) __builtin_trap();
  } catch (const ondalux::common::Error&) {
  }
  return 0;
}
