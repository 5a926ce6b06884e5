/*
 * Reduces an address to its host and port by URL parsing when it contains "://", and by cutting at
 * the first slash otherwise or when parsing yields no host.
 */
#include "engine/cli/config/credentials/hostname.h"

#include "base/url/url.h"

namespace engine::cli::config::credentials {

std::string ConvertToHostname(std::string_view address) {
  if (address.find("://") != std::string_view::npos) {
    auto u = base::url::Parse(address);
    if (u.ok() && !u->Hostname().empty()) {
      if (u->Port().empty()) return u->Hostname();
      return u->HostPort();
    }
  }
  // Without a slash, find returns npos and substr keeps the whole text.
  return std::string(address.substr(0, address.find('/')));
}

}  // namespace engine::cli::config::credentials
