#include "rvsdk/ssh/key.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "rvsdk/ssh/key_internal.h"

namespace rvsdk::ssh {

void PutString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(s);
}

namespace {

void PutUint32(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

// The key in OpenSSH's own private-key file form, unencrypted, which libssh
// reads without help from the crypto library.
std::string OpenSSHPrivateKey(const std::string& priv64) {
  const std::string pub = priv64.substr(32);
  std::string pub_wire;
  PutString(pub_wire, "ssh-ed25519");
  PutString(pub_wire, pub);

  std::string block;
  PutUint32(block, 0x51a3c0de);
  PutUint32(block, 0x51a3c0de);
  PutString(block, "ssh-ed25519");
  PutString(block, pub);
  PutString(block, priv64);
  PutString(block, "");
  for (char pad = 1; block.size() % 8 != 0; ++pad) block.push_back(pad);

  std::string raw("openssh-key-v1", 15);  // with its terminating zero
  PutString(raw, "none");
  PutString(raw, "none");
  PutString(raw, "");
  PutUint32(raw, 1);
  PutString(raw, pub_wire);
  PutString(raw, block);

  std::string b64 = base::Base64Encode(raw);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

}  // namespace

SignerImpl::~SignerImpl() {
  if (key) ssh_key_free(key);
}

std::string PublicKey::AuthorizedKey() const { return type + " " + base::Base64Encode(wire); }

std::string PublicKey::Fingerprint() const {
  return "SHA256:" + base::Base64Encode(base::SHA256Raw(wire), base::kBase64RawStd);
}

PublicKey Signer::Public() const { return impl_->pub; }

base::Result<Signer> NewSignerFromKey(const std::string& priv) {
  if (priv.size() != 64) return base::Errorf("ed25519: bad private key length {}", priv.size());
  auto impl = std::make_shared<SignerImpl>();
  std::string text = OpenSSHPrivateKey(priv);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  // The text held the secret; do not leave it in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  if (rc != SSH_OK || key == nullptr) return base::New("ssh: cannot load the ed25519 private key");
  impl->key = key;
  impl->pub.type = "ssh-ed25519";
  PutString(impl->pub.wire, "ssh-ed25519");
  PutString(impl->pub.wire, priv.substr(32));
  return Signer(std::move(impl));
}

base::Result<std::string> GenerateEd25519Key() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!pctx || EVP_PKEY_keygen_init(pctx) <= 0 || EVP_PKEY_keygen(pctx, &pkey) <= 0) {
    EVP_PKEY_CTX_free(pctx);
    return base::New("ed25519: key generation failed");
  }
  EVP_PKEY_CTX_free(pctx);
  std::string out(64, '\0');
  size_t priv_len = 32, pub_len = 32;
  bool ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(out.data()), &priv_len) > 0 &&
            EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.data() + 32), &pub_len) > 0 &&
            priv_len == 32 && pub_len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return base::New("ed25519: cannot read the generated key");
  return out;
}

base::Result<PublicKey> ParseAuthorizedKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  if (type.empty() || b64.empty()) return base::New("ssh: no key found");
  auto wire = base::Base64Decode(b64);
  if (!wire) return base::Wrap(wire.error(), "ssh: bad key data");
  return PublicKey{.type = type, .wire = *wire};
}

}  // namespace rvsdk::ssh
