/*
 * Computes SHA-256 piece by piece through OpenSSL and prints raw bytes as hexadecimal. The OpenSSL
 * context is kept behind Impl, so users of the class do not need its headers.
 */
#include "syncengine/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace syncengine {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Hasher::~Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Hasher::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  // Sets the context up again, so the next Update begins a new digest.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    // High half first: the byte 0xAF gives "af".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace syncengine
