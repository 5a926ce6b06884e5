/*
 * Builds OpenSSL contexts for TLS clients and servers and turns OpenSSL failures into Errors. Both
 * builders clear the calling thread's error queue first, so a reason read later cannot be a
 * leftover, then apply the shared options and load PEM text from memory. The context sits in an
 * owning pointer from the start, so early error returns free it. The process-wide state is the
 * store of system roots and the slot that ties a server's ALPN list to its context.
 */
#include "base/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <string_view>

#include "base/liblog.h"

namespace base::net::detail {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads s in place without copying, so s must outlive it.
BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Never prompt on a terminal for the pass phrase of an encrypted key.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Drains the queue, so call it before anything that clears the errors. With an empty queue the
// message is what alone.
Error SslError(std::string what) {
  std::string why = DrainSslErrors();
  return New(why.empty() ? what : what + ": " + why);
}

// The system roots, loaded once: reading the bundle costs more than the rest
// of a handshake's setup.
X509_STORE* SystemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    // Failing to load the default paths is not fatal: the store stays usable but may hold no
    // roots, and verification then fails for want of an issuer.
    if (s && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
    return s;
  }();
  return store;
}

// Adds every certificate block of pem to store; a block that does not decode
// is skipped with a warning, so one bad entry of a bundle cannot hide the
// ones after it. Fails when no block decodes.
Error AddCerts(X509_STORE* store, const std::string& pem, const char* what) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    // Without an end marker the block runs to the end of pem, which also ends the scan.
    size_t stop = end == std::string::npos ? pem.size() : end + kEnd.size();
    std::string block = pem.substr(pos, stop - pos);
    pos = stop;
    auto bio = MemBio(block);
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (!x) {
      // Draining here also keeps this block's errors out of the report on a later one.
      LibraryLog(LogLevel::Warn, "Failed to decode PEM block", {{"what", what}, {"error", DrainSslErrors()}});
      continue;
    }
    // The store takes its own reference, so x is freed whether or not the add succeeded.
    int ok = X509_STORE_add_cert(store, x);
    X509_free(x);
    if (ok != 1) return SslError(std::string("add ") + what);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Errorf("no certificate in {}", what);
  return Error();
}

// Loads the first certificate as the leaf, the following ones as its chain, then the key, which
// must match the leaf.
Error UseCertAndKey(SSL_CTX* c, const std::string& cert_pem, const std::string& key_pem) {
  auto cb = MemBio(cert_pem);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr);
  if (!leaf) return SslError("read certificate");
  int ok = SSL_CTX_use_certificate(c, leaf);
  X509_free(leaf);
  if (ok != 1) return SslError("use certificate");
  // Running out of certificates ends the loop and leaves a "no start line" error queued, hence the
  // clear after it.
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr)) {
    // On success the context owns x; only a failed add leaves it to be freed here.
    if (SSL_CTX_add0_chain_cert(c, x) != 1) {
      X509_free(x);
      return SslError("add chain certificate");
    }
  }
  ERR_clear_error();
  auto kb = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr);
  if (!key) return SslError("read private key");
  ok = SSL_CTX_use_PrivateKey(c, key);
  EVP_PKEY_free(key);
  if (ok != 1) return SslError("use private key");
  if (SSL_CTX_check_private_key(c) != 1) return SslError("private key does not match certificate");
  return Error();
}

int ToOpenSSL(TLSVersion v) {
  switch (v) {
    case TLSVersion::kTLS10: return TLS1_VERSION;
    case TLSVersion::kTLS11: return TLS1_1_VERSION;
    case TLSVersion::kTLS12: return TLS1_2_VERSION;
    case TLSVersion::kTLS13: return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

void CommonOptions(SSL_CTX* c) {
  // A peer that closes without close_notify ends the stream as EOF; HTTP
  // framing, not the alert, tells a cut body from a whole one.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
}

// The server's ALPN preference list, owned by its SSL_CTX.
int AlpnIndex() {
  // The callback runs when a context is freed; contexts without a list pass null, which delete
  // accepts.
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

// The server's list goes first, so its order decides: "h2", "http/1.1" against a client offering
// only "http/1.1" gives "http/1.1". Without a common name the handshake continues with no protocol
// chosen.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* prefs = static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), AlpnIndex()));
  if (!prefs) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(prefs->data()),
                            static_cast<unsigned int>(prefs->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string DrainSslErrors() {
  unsigned long first = 0;
  // Reads to the end even after the first entry, since anything left would surface in a later
  // call's message.
  while (unsigned long e = ERR_get_error())
    if (!first) first = e;
  if (!first) return "";
  if (const char* r = ERR_reason_error_string(first)) return r;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    // The length must fit one byte, and zero is not allowed. {"h2", "http/1.1"} becomes 2, h2, 8,
    // http/1.1: 12 bytes.
    if (p.empty() || p.size() > 255) return Errorf("bad ALPN protocol name {}", Quote(p));
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

Result<SslCtxPtr> NewClientContext(const TLSConfig& cfg) {
  ERR_clear_error();
  SslCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return SslError("new context");
  CommonOptions(c.get());
  if (SSL_CTX_set_min_proto_version(c.get(), ToOpenSSL(cfg.min_version)) != 1) return SslError("set min version");
  // When verification is skipped, ca_pem is not even parsed.
  if (!cfg.insecure_skip_verify) {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    if (cfg.ca_pem.empty()) {
      // Takes a reference, so freeing this context leaves the shared store alive.
      SSL_CTX_set1_cert_store(c.get(), SystemRoots());
    } else {
      // Extra authorities go into the context's own store; adding them to the shared one would
      // make other clients trust them too.
      X509_STORE* store = SSL_CTX_get_cert_store(c.get());
      if (X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
      if (Error e = AddCerts(store, cfg.ca_pem, "ca_pem")) return e;
    }
  }
  // One of the two is enough to enter, so a certificate without its key is an error instead of
  // being ignored.
  if (!cfg.cert_pem.empty() || !cfg.key_pem.empty()) {
    if (Error e = UseCertAndKey(c.get(), cfg.cert_pem, cfg.key_pem)) return Wrap(e, "client certificate");
  }
  return c;
}

Result<SslCtxPtr> NewServerContext(const TLSServerConfig& cfg) {
  ERR_clear_error();
  SslCtxPtr c(SSL_CTX_new(TLS_server_method()));
  if (!c) return SslError("new context");
  CommonOptions(c.get());
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  if (Error e = UseCertAndKey(c.get(), cfg.cert_pem, cfg.key_pem)) return e;
  if (!cfg.client_ca_pem.empty()) {
    // SSL_VERIFY_PEER alone would let a client through that sends no certificate.
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (Error e = AddCerts(SSL_CTX_get_cert_store(c.get()), cfg.client_ca_pem, "client_ca_pem")) return e;
  }
  if (!cfg.alpn.empty()) {
    auto wire = AlpnWire(cfg.alpn);
    if (!wire) return wire.error();
    // The context owns the string from here and deletes it through the callback registered in
    // AlpnIndex.
    SSL_CTX_set_ex_data(c.get(), AlpnIndex(), new std::string(std::move(*wire)));
    SSL_CTX_set_alpn_select_cb(c.get(), SelectAlpn, nullptr);
  }
  return c;
}

}  // namespace base::net::detail
