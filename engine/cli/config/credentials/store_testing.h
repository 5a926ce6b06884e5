// Test doubles for the credential stores: a configuration kept in memory and
// a helper whose keychain is a map.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "engine/cli/config/credentials/client/client.h"
#include "engine/cli/config/credentials/store.h"

namespace engine::cli::config::credentials::testing {

class MemoryFile : public store {
 public:
  AuthConfigs& GetAuthConfigs() override { return auths; }
  std::string GetFilename() const override { return "/memory/config.json"; }
  base::Error Save() override {
    ++saves;
    return save_error;
  }

  AuthConfigs auths;
  int saves = 0;
  base::Error save_error;
};

// A keychain behind the helper protocol. Answers as a helper does: the
// not-found message for a missing entry, and fails every call when broken.
struct Keychain {
  std::map<std::string, client::Credentials> entries;
  bool broken = false;
  std::vector<std::string> calls;
};

client::ProgramFunc KeychainHelper(Keychain* k);

}  // namespace engine::cli::config::credentials::testing
