// What a pull call names: the image reference and platform read from the
// call's query, the registries of the settings, and which registry hosts
// may be reached over plain HTTP (loopback ones only).
//
//   auto [ref, platform] = *registry::fromQuery(req->url.Query());
//   auto u = registry::parseRegistry("localhost:5000");   // http://localhost:5000
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/url/url.h"
#include "base/url/values.h"

namespace agent::velkor::registry {

// The registry of names whose first part is not a host.
inline constexpr char DefaultRegistry[] = "index.velkor.io";

struct ImageReference {
  std::string registry;    // "reg-a:5000"
  std::string repository;  // "team/app"
  std::string tag;         // "latest" when the name has neither tag nor digest
  std::string digest;      // "sha256:..." for a reference by digest
  std::string name;        // the display form, as the call formed it

  // The tag, or the digest for a reference by digest.
  const std::string& Identifier() const { return digest.empty() ? tag : digest; }
  // The name the loaded image gets: the display form, with ":latest" added
  // when the tag is latest and the name does not say so; "" by digest.
  std::string RepoTag() const;
};

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  std::string os_version;

  // "linux/arm64/v8".
  std::string String() const;
};

// The reference and platform (none when the query has no or an empty
// "platform") of a pull. Fails with "query does not contain a fromImage
// key", "unable to parse image name '%s': ..." or "unable to parse platform
// from query (%s): too many slashes in platform spec: %s".
[[nodiscard]] base::Result<std::pair<ImageReference, std::optional<Platform>>> fromQuery(const base::url::Values& q);

// A configured registry as a URL: a text without scheme gets "http://" when
// its host is a loopback one, else "https://". Fails with "parse private
// registry url (%s): ...".
[[nodiscard]] base::Result<base::url::URL> parseRegistry(std::string_view text);

// True for exactly "localhost", an address of 127.0.0.0/8 or ::1, with or
// without a port: the only hosts plain HTTP may reach.
bool IsLoopbackHost(std::string_view hostport);

}  // namespace agent::velkor::registry
