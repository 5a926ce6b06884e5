/*
 * Makes Ed25519 key pairs and rebuilds a signer from the private key each time AsRVAuth is called.
 */
#include "agent/pkg/tunnel/keypair.h"

#include <cstdlib>

namespace agent::tunnel {

base::Result<KeyPair> NewKeyPair() {
  auto key = rvsdk::ssh::GenerateEd25519Key();
  if (!key) return key.error();
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  if (!signer) return signer.error();
  // The public key is taken from the signer of this same private key, so the two halves match and
  // the key is known to parse.
  return KeyPair{.PrivateKey = *key, .PublicKey = signer->Public()};
}

base::Result<std::shared_ptr<shimAuth>> authFromKey(const std::string& private_key) {
  auto signer = rvsdk::ssh::NewSignerFromKey(private_key);
  if (!signer) return base::Wrap(signer.error(), "new signer from key");
  return std::make_shared<shimAuth>(std::make_shared<rvsdk::ssh::Signer>(*signer));
}

// Returns a new auth object at each call and never null: a key that does not parse ends the
// process.
std::shared_ptr<rvsdk::connection::Auth> KeyPair::AsRVAuth() const {
  auto auth = authFromKey(PrivateKey);
  // Only a broken invariant gets here: the pair was made from a good key.
  if (!auth) {
    fprintf(stderr, "tunnel: key pair unusable: %s\n", auth.error().Message().c_str());
    std::abort();
  }
  return *auth;
}

}  // namespace agent::tunnel
