// The libssh key behind a Signer; only .cpp files of this folder include it.
#pragma once

#include "rvsdk/ssh/key.h"

struct ssh_key_struct;

namespace rvsdk::ssh {

struct SignerImpl {
  ~SignerImpl();
  ssh_key_struct* key = nullptr;
  PublicKey pub;
};

// SSH wire-form helpers.
void PutString(std::string& out, std::string_view s);

}  // namespace rvsdk::ssh
