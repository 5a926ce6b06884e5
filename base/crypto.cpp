#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/check.h"
#include "base/encoding.h"

namespace base {

namespace {

// The library's own clean-up at exit frees locks and tables that tasks
// still running then (a TLS stream's last owner, the sync daemon's RPC
// threads) use: the process keeps them until it ends. Run before the
// ordinary static constructors, since the first use of the library
// registers that clean-up.
__attribute__((constructor(101))) void KeepCryptoAtExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

std::string SHA256Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside the library gets here.
    FatalMessage("base::SHA256: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256Raw(data)); }

std::string SHA256Digest(std::string_view data) { return "sha256:" + SHA256Hex(data); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Errorf("random bytes: {}", buf);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string NewUUIDv4() {
  auto raw = RandomBytes(16);
  if (!raw) {
    Fatal("base::NewUUIDv4: {}", raw.error().Message());
  }
  std::string b = std::move(*raw);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // variant 10xx
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace base
