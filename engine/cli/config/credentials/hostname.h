// Registry addresses reduced to the host (and port) that logins are keyed
// by: "https://registry.example:5000/v2/" -> "registry.example:5000".
#pragma once

#include <string>
#include <string_view>

namespace engine::cli::config::credentials {

// The host and port of a URL ("[::1]:5000" for an IPv6 host), the host alone
// without a port; for anything that is no URL with a host, the part before
// the first "/".
std::string ConvertToHostname(std::string_view address);

}  // namespace engine::cli::config::credentials
