// The host's resolver configuration as the embedded runtime's DNS service
// takes it: the file's bytes with their digest, and its search domains.
//
//   auto f = resolvconf::Get();                        // Result<File>
//   auto domains = resolvconf::GetSearchDomains(f->Content);
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "engine/resolvconf/parser.h"

namespace engine::resolvconf {

struct File {
  std::string Content;
  // "sha256:" and the 64 lower-case hexadecimal digits of Content's SHA-256.
  std::string Hash;
};

// GetSpecific(Path()), read anew on every call.
[[nodiscard]] base::Result<File> Get();
// The file at path with its digest. Fails with the read error.
[[nodiscard]] base::Result<File> GetSpecific(const std::string& path);
// The search domains of a configuration's text; empty when there are none
// or the text cannot be read.
std::vector<std::string> GetSearchDomains(const std::string& content);

}  // namespace engine::resolvconf
