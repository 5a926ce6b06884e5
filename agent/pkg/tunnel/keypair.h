// The agent's SSH key pair: an Ed25519 key made at each start and kept only
// in memory. The public half goes to the lease service; the private half
// logs in to workers through the connection kit.
//
//   auto kp = tunnel::NewKeyPair();
//   if (!kp) return kp.error();
//   request.key = kp->PublicKey.wire;        // SSH wire form
//   auto auth = kp->AsRVAuth();               // for rvsdk::connection::Establish
//
// A KeyPair is a value; copies may be used from several tasks at once.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "rvsdk/connection/connection.h"
#include "rvsdk/ssh/key.h"

namespace agent::tunnel {

struct KeyPair {
  // The Ed25519 private key, 64 bytes (seed, then the public half). Never
  // logged or written anywhere.
  std::string PrivateKey;
  // The public half in SSH form (type "ssh-ed25519" and its wire form).
  rvsdk::ssh::PublicKey PublicKey;

  // The kit's Auth for the private key. An Ed25519 key never fails here.
  std::shared_ptr<rvsdk::connection::Auth> AsRVAuth() const;
};

// A new pair from the system's cryptographic random source.
[[nodiscard]] base::Result<KeyPair> NewKeyPair();

// The kit's Auth holding a signer for the key.
class shimAuth : public rvsdk::connection::Auth {
 public:
  explicit shimAuth(std::shared_ptr<rvsdk::ssh::Signer> signer) : signer_(std::move(signer)) {}
  std::any Credentials() const override { return signer_; }

 private:
  std::shared_ptr<rvsdk::ssh::Signer> signer_;
};

// A shimAuth for an Ed25519 private key (64 bytes); fails with
// "new signer from key: %w".
[[nodiscard]] base::Result<std::shared_ptr<shimAuth>> authFromKey(const std::string& private_key);

}  // namespace agent::tunnel
