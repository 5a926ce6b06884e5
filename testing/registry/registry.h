// A stand-in container registry on loopback: the distribution API's /v2/
// ping, manifests by tag or digest, and blobs, over HTTPS (certificate of a
// throw-away test authority) or plain HTTP, optionally behind a Bearer-token
// challenge with a token endpoint of its own. Tests script failures (a
// status for the next N requests of a path) and read back every request.
//
//   auto reg = registry::Registry::Start({.tls = true, .username = "u", .password = "p"});
//   auto img = registry::PushImage(**reg, "team/app", "1.0", {{"linux", "amd64"}, {"linux", "arm64"}});
//   client TLS: cfg.ca_pem = (*reg)->CAPEM();
//
// Several tasks may use one registry at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/io.h"
#include "base/result.h"

namespace testing::registry {

struct Options {
  bool tls = true;
  // Bearer-token challenge on every /v2/ route; the token endpoint takes
  // Basic username:password (or anonymous when username is empty) or, by
  // POST, the refresh token identity_token.
  bool token_auth = true;
  std::string username;
  std::string password;
  std::string identity_token;
  // The token endpoint the challenge names; empty: the registry's own.
  std::string realm;
  // Blob requests are redirected (307) to storage at "localhost:PORT"
  // (another host name for the same server), which needs no token.
  bool redirect_blobs = false;
};

struct Request {
  std::string method;
  std::string path;
  std::string raw_query;
  base::http::Header header;
};

// Makes a blob's bytes as they are read.
using BlobSource = std::function<std::unique_ptr<base::ReadCloser>()>;

class Registry {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Registry>> Start(Options opts = {});
  ~Registry();

  // "127.0.0.1:PORT".
  std::string Host() const;
  // The authority that issued the server's certificate ("" without TLS).
  std::string CAPEM() const;

  // Stores a blob; returns its digest.
  std::string AddBlob(std::string content);
  // Stores a blob of size bytes made on the fly from seed (nothing held in
  // memory); its digest is computed here by reading it once.
  std::string AddGeneratedBlob(int64_t size, uint8_t seed);
  // Stores a manifest under repo by its digest and, when tag is not empty,
  // by tag; returns its digest.
  std::string PutManifest(const std::string& repo, const std::string& tag, const std::string& media_type,
                          const std::string& body);

  // The next count requests whose path ends with suffix are answered status.
  void FailNext(std::string suffix, int status, int count);

  std::vector<Request> Requests() const;
  // Tokens the token endpoint gave out.
  int TokensIssued() const;

  struct State;

 private:
  Registry() = default;
  std::shared_ptr<State> state_;
};

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
};

struct PushedImage {
  std::string index_digest;
  // By "os/architecture": the image manifest's digest, its config's digest
  // and its layers' digests.
  struct PerPlatform {
    std::string manifest_digest;
    std::string config_digest;
    std::string config;
    std::vector<std::string> layer_digests;
    std::vector<int64_t> layer_sizes;
  };
  std::map<std::string, PerPlatform> platforms;
};

// Pushes an image index under repo:tag with one OCI image per platform: a
// small config naming the platform and, per platform, the layers given as
// sizes of generated content (two small layers when empty).
PushedImage PushImage(Registry& reg, const std::string& repo, const std::string& tag,
                      const std::vector<Platform>& platforms, const std::vector<int64_t>& layer_sizes = {});

// The bytes of a generated blob, for checking what arrived.
std::unique_ptr<base::ReadCloser> GeneratedContent(int64_t size, uint8_t seed);

}  // namespace testing::registry
