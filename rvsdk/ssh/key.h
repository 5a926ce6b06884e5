// SSH keys: the Ed25519 signer a client logs in with, and public keys as
// SSH writes them (wire form, "ssh-ed25519 AAAA..." one-line form, SHA256
// fingerprint).
//
//   auto signer = rvsdk::ssh::NewSignerFromKey(private_key_64_bytes);
//   if (!signer) return signer.error();
//   std::string line = signer->Public().AuthorizedKey();
//
// Signer and PublicKey are immutable values; share them between tasks freely.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace rvsdk::ssh {

struct PublicKey {
  std::string type;  // "ssh-ed25519"
  std::string wire;  // the key in SSH wire form (type name included)

  // "ssh-ed25519 AAAA..." (no comment).
  std::string AuthorizedKey() const;
  // "SHA256:" and the unpadded base64 of the digest of the wire form.
  std::string Fingerprint() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct SignerImpl;

class Signer {
 public:
  PublicKey Public() const;
  const std::shared_ptr<const SignerImpl>& impl() const { return impl_; }
  explicit Signer(std::shared_ptr<const SignerImpl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const SignerImpl> impl_;
};

// A signer for an Ed25519 private key in its 64-byte form (seed, then the
// public half). Fails with "ed25519: bad private key length %d" or when
// the key does not load.
[[nodiscard]] base::Result<Signer> NewSignerFromKey(const std::string& ed25519_private_key);

// A new Ed25519 private key in its 64-byte form, from the system's
// cryptographic random source.
[[nodiscard]] base::Result<std::string> GenerateEd25519Key();

// Parses a one-line public key ("ssh-ed25519 AAAA... comment").
[[nodiscard]] base::Result<PublicKey> ParseAuthorizedKey(const std::string& line);

}  // namespace rvsdk::ssh
