/*
 * Splits an engine address at its first "://" and hands just TCP addresses to the URL parser;
 * other schemes keep the rest of the text verbatim.
 */
#include "engine/client/hosturl.h"

#include "base/url/url.h"

namespace engine::client {

base::Result<HostURL> ParseHostURL(std::string_view host) {
  size_t sep = host.find("://");
  if (sep == std::string_view::npos || sep + 3 == host.size())
    return base::Errorf("unable to parse velkor host `{}`", host);
  HostURL out;
  out.Scheme = std::string(host.substr(0, sep));
  std::string_view rest = host.substr(sep + 3);
  if (out.Scheme == "tcp") {
    auto u = base::url::Parse("tcp://" + std::string(rest));
    if (!u) return u.error();
    out.Host = u->HostPort();
    out.Path = u->path;
    return out;
  }
  out.Host = std::string(rest);
  return out;
}

}  // namespace engine::client
