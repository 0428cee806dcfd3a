/*
 * Wraps one OpenSSL digest context that is initialised on construction and again after each
 * result, so one object can hash several streams in turn. A moved-from object has no State left,
 * so it may be destroyed or assigned to but not updated.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/util.h"

namespace ondalux::common {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

namespace {

[[noreturn]] void failed() { throw Error("sha-256 failed"); }

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) { reset(); }
// Destroying the unique_ptr needs the complete State, which the header only declares.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (!state_->md || EVP_DigestInit_ex(state_->md.get(), EVP_sha256(), nullptr) != 1) failed();
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->md.get(), bytes.data(), bytes.size()) != 1) failed();
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->md.get(), digest, &size) != 1) failed();
  // A finalised context takes no more bytes until it is initialised again.
  reset();
  return common::hex(std::span<const uint8_t>(digest, size));
}

}  // namespace ondalux::common
