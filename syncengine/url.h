// Endpoint URLs: a local path ("/Users/me/app", "~/app", "./app") or the SSH
// form "[user@]host[:port]:path" ("root@lease-1:22:/var/lib/x"). The host of
// an SSH URL is only a key for the transport hook, which decides how to
// reach it.
//
//   auto url = syncengine::ParseURL("root@w1:22:/srv/app");
//   url->protocol == syncengine::Protocol::SSH; url->path == "/srv/app";
//
// Values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace syncengine {

enum class Protocol { Local = 0, SSH = 1 };

// "local" or "ssh".
const char* ProtocolName(Protocol p);

struct URL {
  Protocol protocol = Protocol::Local;
  std::string user;
  std::string host;
  uint16_t port = 0;  // 0: not given
  std::string path;
};

// Fails with "empty URL", "missing path in URL %q", "invalid port in URL %q"
// or "invalid host in URL %q". Local paths are made absolute and cleaned
// ("~" is the home folder).
[[nodiscard]] base::Result<URL> ParseURL(std::string_view text);

// The URL's text: the path for local URLs, else "[user@]host[:port]:path".
std::string FormatURL(const URL& url);

// A path with "." elements, repeated and trailing slashes removed and ".."
// resolved lexically.
std::string CleanPath(std::string_view path);

}  // namespace syncengine
