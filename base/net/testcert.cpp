/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. A new authority
 * gets a fresh key, signs its own certificate and keeps both as PEM; issuing parses that pair
 * back, makes another key and signs a leaf for the given hosts. Both paths run in the same order:
 * fill in the certificate, add its extensions, sign, then export. OpenSSL objects sit in owning
 * pointers, so an early error return frees them.
 */
#include "base/net/testcert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/net/tls_context.h"

namespace base::net {

namespace {

// Taking the free function as a template argument keeps the deleter stateless, so these pointers
// need not store a function pointer each.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

Error SslFail(const char* what) { return Errorf("test certificate: {}: {}", what, detail::DrainSslErrors()); }

// The data pointer refers to memory the BIO owns, so the text is copied out before the BIO goes
// away.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertPEM(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), x) != 1) return SslFail("write certificate");
  return BioText(b.get());
}

Result<std::string> KeyPEM(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return SslFail("write key");
  return BioText(b.get());
}

// value uses OpenSSL's config syntax. The context supplies what some values are computed from:
// "hash" reads cert's public key and "keyid" reads issuer's key identifier, so both must be set
// beforehand.
Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return SslFail("make extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : SslFail("add extension");
}

// An unsigned certificate for key with subject CN=cn, issued by issuer
// (itself when null), with a random serial.
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  CertPtr x(X509_new());
  if (!x) return SslFail("new certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return SslFail("serial number");
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // Offsets are seconds from now; 30L * 24 * 3600 is 2592000.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // The issuer name is copied here, so a self-signed certificate needs its CN entry added first.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  return x;
}

Error Sign(X509* x, EVP_PKEY* signer) {
  // X509_sign returns the signature's length, hence the test for above zero. Sign last: the
  // signature doesn't cover later changes.
  return X509_sign(x, signer, EVP_sha256()) > 0 ? Error() : SslFail("sign");
}

Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return SslFail("generate key");
  return k;
}

Result<KeyPtr> ParseKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return SslFail("read key");
  return k;
}

Result<CertPtr> ParseCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return SslFail("read certificate");
  return x;
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

Result<TestCA> TestCA::New(const std::string& common_name) {
  ERR_clear_error();
  auto key = NewKey();
  if (!key) return key.error();
  auto x = NewCert(key->get(), common_name, nullptr);
  if (!x) return x.error();
  X509* c = x->get();
  if (Error e = AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE")) return e;
  if (Error e = AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature")) return e;
  // Issue depends on this identifier: its "keyid:always" extension fails if the authority has
  // none.
  if (Error e = AddExt(c, c, NID_subject_key_identifier, "hash")) return e;
  if (Error e = Sign(c, key->get())) return e;
  TestCA ca;
  auto cert = CertPEM(c);
  if (!cert) return cert.error();
  auto pkey = KeyPEM(key->get());
  if (!pkey) return pkey.error();
  ca.ca_ = {*cert, *pkey};
  return ca;
}

Result<TestCert> TestCA::Issue(const std::vector<std::string>& hosts) const {
  // hosts.front() below needs an entry. The base:: prefix is required because TestCA::New hides
  // the free function here.
  if (hosts.empty()) return base::New("test certificate: no host names");
  ERR_clear_error();
  auto ca_cert = ParseCert(ca_.cert_pem);
  if (!ca_cert) return ca_cert.error();
  auto ca_key = ParseKey(ca_.key_pem);
  if (!ca_key) return ca_key.error();
  auto key = NewKey();
  if (!key) return key.error();
  auto x = NewCert(key->get(), hosts.front(), ca_cert->get());
  if (!x) return x.error();
  X509* c = x->get();
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  if (Error e = AddExt(c, ca_cert->get(), NID_basic_constraints, "critical,CA:FALSE")) return e;
  if (Error e = AddExt(c, ca_cert->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")) return e;
  if (Error e = AddExt(c, ca_cert->get(), NID_ext_key_usage, "serverAuth,clientAuth")) return e;
  if (Error e = AddExt(c, ca_cert->get(), NID_subject_alt_name, san)) return e;
  if (Error e = AddExt(c, ca_cert->get(), NID_authority_key_identifier, "keyid:always")) return e;
  // The authority's key signs; the leaf's own key is only exported beside the certificate.
  if (Error e = Sign(c, ca_key->get())) return e;
  auto cert = CertPEM(c);
  if (!cert) return cert.error();
  auto pkey = KeyPEM(key->get());
  if (!pkey) return pkey.error();
  return TestCert{*cert, *pkey};
}

}  // namespace base::net
