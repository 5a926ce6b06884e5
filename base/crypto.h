// Digests and randomness from the system's cryptographic library: SHA-256
// as hexadecimal or as an OCI digest text, random bytes, random UUIDs.
//
//   base::SHA256Digest(content);     // "sha256:2c26b46b..."
//   auto key = base::RandomBytes(32);
//   std::string id = base::NewUUIDv4();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// "sha256:" followed by SHA256Hex(data).
std::string SHA256Digest(std::string_view data);
// The 32 raw bytes of the SHA-256 of data.
std::string SHA256Raw(std::string_view data);

// n bytes from the cryptographic random generator; fails when the
// generator cannot give them.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

// A random (version 4, RFC 4122 variant) UUID in its 36-character form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with lower-case digits. The process
// aborts if the random generator fails (it does not on a working system).
std::string NewUUIDv4();

}  // namespace base
