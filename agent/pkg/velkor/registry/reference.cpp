/*
 * Turns the text of a pull call's query, and of a configured registry, into checked values.
 * fromQuery joins fromImage and tag into one name; ParseName splits that into registry,
 * repository, tag and digest and lets the engine's parser judge the whole. RepoTag later derives
 * the loaded image's name from such a reference. parseRegistry asks IsLoopbackHost which scheme a
 * bare host gets. The functions share no state, and bad input comes back as an error.
 */
#include "agent/pkg/velkor/registry/reference.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/net/addr.h"
#include "engine/registry/reference.h"

namespace agent::velkor::registry {

std::string ImageReference::RepoTag() const {
  if (!digest.empty()) return "";
  // ParseName fills in "latest" when the name has no tag, so this is the one tag that name may
  // lack; any other was read out of name itself.
  if (tag == "latest") {
    constexpr std::string_view suffix = ":latest";
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return name;
    }
    return name + ":latest";
  }
  return name;
}

std::string Platform::String() const {
  std::string s = os + "/" + architecture;
  if (!variant.empty()) s += "/" + variant;
  if (!os_version.empty()) s += ":" + os_version;
  return s;
}

namespace {

base::Result<ImageReference> ParseName(const std::string& name) {
  ImageReference ref;
  ref.name = name;
  std::string rest = name;
  // The digest is cut off first: its own colon, as in "sha256:...", would otherwise be taken for
  // the start of a tag.
  if (size_t at = rest.find('@'); at != std::string::npos) {
    ref.digest = rest.substr(at + 1);
    rest.resize(at);
  }
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  // A colon starts a tag only after the last slash. In "reg-a:5000/team/app" it is at 5 and the
  // last slash at 15, so it belongs to the port.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    ref.tag = rest.substr(colon + 1);
    rest.resize(colon);
  }
  size_t first = rest.find('/');
  std::string head = rest.substr(0, first);
  // Without a point or colon the first part is no host, so "myreg/team/app" stays whole under the
  // default registry, while a single word like "nginx" becomes "library/nginx".
  if (first != std::string::npos && head.find_first_of(".:") != std::string::npos) {
    ref.registry = head;
    ref.repository = rest.substr(first + 1);
  } else {
    ref.registry = DefaultRegistry;
    ref.repository = rest.find('/') == std::string::npos ? "library/" + rest : rest;
  }
  // The grammar of the whole reference, host and all.
  std::string full = ref.registry + "/" + ref.repository;
  if (!ref.tag.empty()) full += ":" + ref.tag;
  if (!ref.digest.empty()) full += "@" + ref.digest;
  auto parsed = engine::registry::Parse(full);
  if (!parsed) return parsed.error();
  // The parser must see the same host as the split above; if the two readings differ, the name is
  // refused.
  if (!parsed->IsNamed() || parsed->Domain() != ref.registry) return engine::registry::ErrReferenceInvalidFormat();
  // A digest outranks a tag written beside it. The default tag is added only now, after the check
  // of what the name really said.
  if (!ref.digest.empty()) {
    ref.tag.clear();
  } else if (ref.tag.empty()) {
    ref.tag = "latest";
  }
  return ref;
}

}  // namespace

base::Result<std::pair<ImageReference, std::optional<Platform>>> fromQuery(const base::url::Values& q) {
  if (!q.Has("fromImage")) return base::New("query does not contain a fromImage key");
  std::string name = q.Get("fromImage");
  if (q.Has("tag")) {
    // An empty tag means the default one; it is not written into the name,
    // which would otherwise end in a bare ":" and tag the image "x::latest".
    std::string tag = q.Get("tag");
    if (!tag.empty()) name += (tag.rfind("sha256:", 0) == 0 ? "@" : ":") + tag;
  }
  auto ref = ParseName(name);
  if (!ref) return base::Wrapf(ref.error(), "unable to parse image name '{}'", name);

  std::optional<Platform> platform;
  std::string spec = q.Get("platform");
  if (!spec.empty()) {
    Platform p;
    std::string main = spec;
    // The version is cut off before the slashes are counted, so slashes after the first colon do
    // not add parts.
    if (size_t c = spec.find(':'); c != std::string::npos) {
      p.os_version = spec.substr(c + 1);
      main = spec.substr(0, c);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty parts are kept: "linux//v8" gives three, with an empty architecture. At least one part
    // results, so parts[0] exists.
    for (;;) {
      size_t s = main.find('/', start);
      parts.push_back(main.substr(start, s == std::string::npos ? std::string::npos : s - start));
      if (s == std::string::npos) break;
      start = s + 1;
    }
    if (parts.size() > 3) {
      return base::Wrapf(base::Errorf("too many slashes in platform spec: {}", spec),
                         "unable to parse platform from query ({})", spec);
    }
    p.os = parts[0];
    if (parts.size() > 1) p.architecture = parts[1];
    if (parts.size() > 2) p.variant = parts[2];
    platform = p;
  }
  return std::make_pair(std::move(*ref), platform);
}

base::Result<base::url::URL> parseRegistry(std::string_view text) {
  std::string s(text);
  if (s.rfind("https://", 0) != 0 && s.rfind("http://", 0) != 0) {
    // Only the host decides: "localhost.example.com" or a private address
    // is another machine, which credentials reach over TLS alone.
    std::string host = s.substr(0, s.find('/'));
    s = (IsLoopbackHost(host) ? "http://" : "https://") + s;
  }
  auto u = base::url::Parse(s);
  if (!u) return base::Wrapf(u.error(), "parse private registry url ({})", s);
  if (u->host.empty()) {
    return base::Wrapf(base::New("missing host"), "parse private registry url ({})", s);
  }
  return u;
}

bool IsLoopbackHost(std::string_view hostport) {
  std::string host(hostport);
  // Text without a port is left to the other branch, which strips the brackets of "[::1]" because
  // inet_pton takes the bare address only.
  if (auto hp = base::net::SplitHostPort(hostport)) {
    host = hp->host;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace agent::velkor::registry
