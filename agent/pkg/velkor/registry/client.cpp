/*
 * Resolves an image name to one platform's manifest and configuration, and opens blobs for
 * streaming, over a registry's HTTP API. The scheme is found by a first probe, which Resolve and
 * OpenBlob run themselves while it is unknown. Registry requests then pass through Send, which
 * repeats transient failures and answers one 401 by renewing the stored authorization. Resolve
 * fetches a manifest, follows a list to the matching entry, checks the digests and loads the
 * configuration, leaving the layers to OpenBlob. Blob bodies verify themselves while they are
 * read, so a caller has to read to the end to know the content is right.
 */
#include "agent/pkg/velkor/registry/client.h"

#include <openssl/evp.h>

#include <cerrno>
#include <random>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json/codec.h"
#include "base/net/neterror.h"
#include "base/net/tls.h"
#include "base/url/values.h"
#include "engine/registry/challenge.h"
#include "engine/registry/manifestlist.h"
#include "engine/registry/ocischema.h"
#include "engine/registry/reference.h"

namespace agent::velkor::registry {

namespace {

namespace ml = engine::registry::manifestlist;
namespace oci = engine::registry::ocischema;
using engine::registry::Descriptor;

constexpr char kSchema2[] = "application/vnd.velkor.distribution.manifest.v2+json";
// Manifests are read whole into memory under this 4 MiB limit. Configurations get 16 MiB, tested
// against the announced size before the fetch.
constexpr size_t kMaxManifest = 4 << 20;
constexpr size_t kMaxConfig = 16 << 20;

struct RegistryErrors {
  struct Entry {
    std::string code;
    std::string message;
  };
  std::vector<Entry> errors;
};
QV_JSON_RECORD(RegistryErrors::Entry, QV_FIELD(code, "code"), QV_FIELD(message, "message"));
QV_JSON_RECORD(RegistryErrors, QV_FIELD(errors, "errors"));

struct TokenAnswer {
  std::string token;
  std::string access_token;
};
QV_JSON_RECORD(TokenAnswer, QV_FIELD(token, "token"), QV_FIELD(access_token, "access_token"));

struct MediaTypeOnly {
  std::string mediaType;
  // Kept raw because only its presence matters: it tells an index from a single manifest.
  std::optional<base::json::RawMessage> manifests;
};
QV_JSON_RECORD(MediaTypeOnly, QV_FIELD(mediaType, "mediaType"), QV_FIELD(manifests, "manifests"));

// Other statuses, 429 among them, go back to the caller without another try.
bool RetryableStatus(int s) { return s == 408 || s == 499 || s == 500 || s == 502 || s == 503 || s == 504; }

// The order decides: a cancelled context or a failed TLS handshake is final, and a DNS error
// follows its own temporary flag even if it was also a timeout. A refused connection is not in the
// list, so it is not retried.
bool TemporaryNetworkError(const base::Context& ctx, const base::Error& err) {
  if (ctx.Err() || base::IsKind(err, base::net::kTLSHandshakeError)) return false;
  if (const auto* dns = base::As<base::net::DNSError>(err)) return dns->temporary;
  if (base::net::IsTimeout(err)) return true;
  int e = base::net::ErrnoOf(err);
  return e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
}

// "application/json; charset=utf-8" gives "application/json". Without a semicolon the whole text
// is kept, less trailing spaces.
std::string MainType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Digest finishes the hash, so it may be called once and no Update may follow. Copying is disabled
// because two owners would free the same context.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* p, size_t n) { EVP_DigestUpdate(md_, p, n); }
  std::string Digest() {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
  }

 private:
  EVP_MD_CTX* md_;
};

// A blob's body that checks its size and digest as it is read.
class VerifyingBody : public base::ReadCloser {
 public:
  VerifyingBody(base::http::BodyPtr body, Descriptor d) : body_(std::move(body)), d_(std::move(d)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // The first failure or the end is remembered and returned on each later call, which also keeps
    // the finished hash from being used again.
    if (err_) return err_;
    auto got = body_->Read(p, n);
    if (!got) {
      if (!base::Is(got.error(), base::ErrEOF())) return err_ = got.error();
      // A short body must not look like a normal end: 90 of 100 announced bytes give an unexpected
      // EOF, which a loop that stops at EOF does not take for success.
      if (read_ != d_.Size) {
        return err_ = base::Wrapf(base::ErrUnexpectedEOF(), "blob {}: {} of {} bytes", d_.Digest, read_, d_.Size);
      }
      if (std::string digest = sha_.Digest(); digest != d_.Digest) {
        return err_ = base::Errorf("blob {}: content has digest {}", d_.Digest, digest);
      }
      return err_ = base::ErrEOF();
    }
    read_ += static_cast<int64_t>(*got);
    // Checked on each read, so an oversized body is stopped as soon as it passes the limit and not
    // at its end.
    if (read_ > d_.Size) return err_ = base::Errorf("blob {}: more than the {} bytes announced", d_.Digest, d_.Size);
    sha_.Update(p, *got);
    return got;
  }
  base::Error Close() override { return body_->Close(); }

 private:
  base::http::BodyPtr body_;
  Descriptor d_;
  Sha256 sha_;
  int64_t read_ = 0;
  base::Error err_;
};

// "GET https://h/v2/x/manifests/1: 404 Not Found: MANIFEST_UNKNOWN: manifest unknown"
base::Error StatusError(const std::string& method, const std::string& url, const base::http::ResponsePtr& resp) {
  // This consumes and closes the response body, so callers must not touch it afterwards. If the
  // body is not the expected JSON, the text ends after the status.
  auto body = base::ReadAllLimited(*resp->body, 64 * 1024);
  resp->body->Close().Ignore();
  std::string detail;
  RegistryErrors errs;
  if (body && !base::json::Unmarshal(*body, &errs)) {
    for (const auto& e : errs.errors) {
      if (!detail.empty()) detail += "; ";
      detail += e.code + ": " + e.message;
    }
  }
  std::string text = method + " " + url + ": " + std::to_string(resp->status) + " " + resp->status_text;
  if (!detail.empty()) text += ": " + detail;
  return base::New(text);
}

// A tag cannot contain a colon, so the prefix is enough to tell a digest from a tag.
bool IsDigest(const std::string& s) { return s.rfind("sha256:", 0) == 0; }

// An empty variant or OS version in want accepts any value. Wanting arm64 with v8 also accepts an
// entry that names no variant, while wanting arm with v7 does not.
bool PlatformMatches(const ml::PlatformSpec& have, const Platform& want) {
  if (have.OS != want.os || have.Architecture != want.architecture) return false;
  if (!want.variant.empty() && have.Variant != want.variant &&
      !(want.architecture == "arm64" && want.variant == "v8" && have.Variant.empty())) {
    return false;
  }
  return want.os_version.empty() || have.OSVersion == want.os_version;
}

}  // namespace

Client::Client(std::string host, std::string repository, ClientOptions opts)
    : host_(std::move(host)), repository_(std::move(repository)), opts_(std::move(opts)) {
  // The first case that applies wins: a given transport makes both TLS options irrelevant, and
  // skipping verification makes ca_pem irrelevant.
  if (opts_.transport) {
    http_.transport = opts_.transport;
  } else if (opts_.insecure_skip_verify) {
    base::http::TransportOptions o;
    o.tls = base::net::TLSConfig{.insecure_skip_verify = true};
    http_.transport = std::make_shared<base::http::Transport>(o);
  } else {
    auto t = base::http::NewDefaultTransport();
    if (!opts_.ca_pem.empty()) {
      auto o = t->options();
      o.tls = base::net::TLSConfig{.ca_pem = opts_.ca_pem};
      t->SetOptions(o);
    }
    http_.transport = t;
  }
  // Credentials stay with the registry: a redirect elsewhere (blob storage)
  // goes without them.
  std::string host_only = host_;
  // The lambda holds a copy of the host and not the Client, and it removes the header before the
  // default redirect rules run.
  http_.check_redirect = [host_only](base::http::Request& req, const std::vector<base::http::RequestPtr>& via) {
    if (req.url.HostPort() != host_only) req.header.Del("Authorization");
    return base::http::DefaultCheckRedirect(req, via);
  };
}

// Builds a fresh request for each attempt, so a header dropped during a redirect is back on the
// next one. An empty authorization leaves an Authorization entry of header in place; the token
// request passes its Basic credentials that way.
base::Result<base::http::ResponsePtr> Client::SendOnce(const base::Context& ctx, const std::string& method,
                                                       const std::string& url, const base::http::Header& header,
                                                       const std::string& authorization) {
  auto req = base::http::NewRequest(ctx, method, url);
  if (!req) return req.error();
  (*req)->header = header;
  (*req)->header.Set("User-Agent",
                     opts_.user_agent.empty() ? std::string(ProductToken) : opts_.user_agent + " " + ProductToken);
  if (!authorization.empty()) (*req)->header.Set("Authorization", authorization);
  return http_.Do(*req);
}

// Makes up to three attempts, waiting retry_delay and then three times that, each stretched by up
// to 10%: a delay of 100 ms gives 100 to 110 ms, then 300 to 330 ms. An error status is returned
// as a response and not as an error, so the caller has to check it and close the body. Requests
// carry no body, which lets them be repeated.
base::Result<base::http::ResponsePtr> Client::Send(const base::Context& ctx, const std::string& method,
                                                   const std::string& url, const base::http::Header& header,
                                                   bool authorize) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  bool reauthorized = false;
  base::Duration delay = opts_.retry_delay;
  for (int attempt = 0;; ++attempt) {
    // Read anew on each pass, so a token just obtained by Authorize is used at once.
    auto resp = SendOnce(ctx, method, url, header, authorize ? authorization_ : "");
    if (resp && (*resp)->status == 401 && authorize && !reauthorized) {
      // A token for another scope, or one that expired: ask again, once.
      reauthorized = true;
      auto h = (*resp)->header;
      (void)base::ReadAllLimited(*(*resp)->body, 64 * 1024);
      (*resp)->body->Close().Ignore();
      if (auto err = Authorize(ctx, h)) return err;
      // Offsets the loop's increment, so renewing the authorization does not use up one of the
      // three attempts. A second 401 is not retryable and goes back to the caller.
      --attempt;
      continue;
    }
    bool retry = resp ? RetryableStatus((*resp)->status) : TemporaryNetworkError(ctx, resp.error());
    if (!retry || attempt == 2) return resp;
    if (resp) {
      (void)base::ReadAllLimited(*(*resp)->body, 64 * 1024);
      (*resp)->body->Close().Ignore();
    }
    std::uniform_real_distribution<double> jitter(0, 0.1);
    auto wait = std::chrono::duration_cast<base::Duration>(delay * (1 + jitter(rng)));
    auto timer = opts_.clock->NewTimer(wait);
    bool ended = false;
    // Returns when either the timer fires or the context ends; only the latter sets ended, and
    // then the context's error replaces the last answer.
    base::Select(base::OnRecv(timer->C()), base::OnDone(ctx, [&] { ended = true; }));
    timer->Stop();
    if (ended) return ctx.Err();
    delay *= 3;
  }
}

// Tries HTTPS first and plain HTTP only for a loopback host. The probe is sent without
// authorization, because a 401 here is the normal way to learn the challenge.
base::Error Client::Ping(const base::Context& ctx) {
  std::vector<std::string> schemes = {"https"};
  if (IsLoopbackHost(host_)) schemes.push_back("http");
  base::Error last;
  for (const auto& s : schemes) {
    std::string url = s + "://" + host_ + "/v2/";
    auto resp = Send(ctx, "GET", url, {}, false);
    if (!resp) {
      // The HTTPS failure says most (a certificate refused, say).
      if (!last) last = resp.error();
      // A cancelled context would fail the next scheme as well, so it is not tried.
      if (ctx.Err()) return resp.error();
      continue;
    }
    // Any HTTP answer settles the scheme, even an error status. If the authorization below fails,
    // later calls skip the probe and authorize on their own 401.
    scheme_ = s;
    if ((*resp)->status == 401) {
      auto h = (*resp)->header;
      (void)base::ReadAllLimited(*(*resp)->body, 64 * 1024);
      (*resp)->body->Close().Ignore();
      return Authorize(ctx, h);
    }
    if ((*resp)->status != 200) return StatusError("GET", url, *resp);
    (void)base::ReadAllLimited(*(*resp)->body, 64 * 1024);
    (*resp)->body->Close().Ignore();
    return base::Error();
  }
  return last;
}

// The first Basic or Bearer challenge decides and the rest are ignored. Success does not mean that
// credentials were found: with no usable challenge, or Basic without a user name, authorization_
// stays as it was and the next request meets the registry's refusal.
base::Error Client::Authorize(const base::Context& ctx, const base::http::Header& challenge_header) {
  const auto& creds = opts_.credentials;
  for (const auto& c : engine::registry::parseAuthHeader(challenge_header)) {
    if (c.Scheme == "basic") {
      if (creds && !creds->username.empty()) {
        authorization_ = "Basic " + base::Base64Encode(creds->username + ":" + creds->password);
      }
      return base::Error();
    }
    if (c.Scheme != "bearer") continue;
    // A ready registry token is used as it is, with no token request, so a 401 cannot renew it.
    if (creds && !creds->registry_token.empty()) {
      authorization_ = "Bearer " + creds->registry_token;
      return base::Error();
    }
    auto param = [&](const char* k) {
      auto it = c.Parameters.find(k);
      return it == c.Parameters.end() ? std::string() : it->second;
    };
    std::string realm = param("realm"), service = param("service"), scope = param("scope");
    // The probe's challenge may name no scope; for the repository "team/app" this asks for
    // "repository:team/app:pull". A scope in the challenge takes precedence.
    if (scope.empty()) scope = "repository:" + repository_ + ":pull";
    auto u = base::url::Parse(realm);
    if (!u || (u->scheme != "https" && u->scheme != "http")) {
      return base::Errorf("invalid token realm \"{}\" in the registry's challenge", realm);
    }
    // The token endpoint gets the credentials; plain HTTP only on this machine.
    if (u->scheme == "http" && !IsLoopbackHost(u->HostPort())) {
      return base::Errorf("refusing to send credentials over plain http to {}", u->HostPort());
    }
    // Starts from the realm's own query, so parameters already in it are kept.
    base::url::Values q = u->Query();
    if (!service.empty()) q.Set("service", service);
    q.Set("scope", scope);
    base::Result<base::http::ResponsePtr> resp = base::New("no token request");
    std::string url;
    // An identity token takes precedence over a user name and is exchanged by a form POST. It goes
    // straight to http_ because Send carries no body, so this request is not retried.
    if (creds && !creds->identity_token.empty()) {
      base::url::Values form;
      form.Set("grant_type", "refresh_token");
      form.Set("refresh_token", creds->identity_token);
      form.Set("service", service);
      form.Set("scope", scope);
      form.Set("client_id", "quorvane-registry-client");
      url = realm;
      auto req = base::http::NewRequest(ctx, "POST", url, base::http::StringBody(form.Encode()));
      if (!req) return req.error();
      (*req)->header.Set("Content-Type", "application/x-www-form-urlencoded");
      (*req)->header.Set("User-Agent",
                         opts_.user_agent.empty() ? std::string(ProductToken) : opts_.user_agent + " " + ProductToken);
      resp = http_.Do(*req);
    } else {
      if (creds && !creds->username.empty()) q.Set("account", creds->username);
      u->raw_query = q.Encode();
      url = u->String();
      base::http::Header h;
      // Without a user name the request goes out anonymously, which is how public images get their
      // token.
      if (creds && !creds->username.empty()) {
        h.Set("Authorization", "Basic " + base::Base64Encode(creds->username + ":" + creds->password));
      }
      // Passing false keeps a 401 of the token endpoint from calling Authorize again, and keeps
      // the registry's current authorization from being sent there.
      resp = Send(ctx, "GET", url, h, false);
    }
    if (!resp) return base::Wrap(resp.error(), "fetch registry token");
    if ((*resp)->status != 200) return base::Wrap(StatusError("GET", u->Redacted(), *resp), "fetch registry token");
    auto body = base::ReadAllLimited(*(*resp)->body, 1 << 20);
    (*resp)->body->Close().Ignore();
    if (!body) return base::Wrap(body.error(), "fetch registry token");
    TokenAnswer tok;
    if (auto err = base::json::Unmarshal(*body, &tok)) return base::Wrap(err, "decode registry token");
    // Servers may use either field name; token wins when both are set.
    std::string t = tok.token.empty() ? tok.access_token : tok.token;
    if (t.empty()) return base::New("fetch registry token: the answer holds no token");
    authorization_ = "Bearer " + t;
    return base::Error();
  }
  return base::Error();
}

// Returns the exact bytes received, since digests are taken over them and decoding and encoding
// again could change them. media_type is set only on success.
base::Result<std::string> Client::FetchManifest(const base::Context& ctx, const std::string& identifier,
                                                std::string* media_type) {
  std::string url = scheme_ + "://" + host_ + "/v2/" + repository_ + "/manifests/" + identifier;
  base::http::Header h;
  h.Set("Accept", std::string(ml::MediaTypeImageIndex) + ", " + ml::MediaTypeManifestList + ", " +
                      oci::MediaTypeManifest + ", " + kSchema2);
  auto resp = Send(ctx, "GET", url, h, true);
  if (!resp) return resp.error();
  if ((*resp)->status != 200) return StatusError("GET", url, *resp);
  auto body = base::ReadAllLimited(*(*resp)->body, kMaxManifest);
  (*resp)->body->Close().Ignore();
  if (!body) return base::Wrapf(body.error(), "read manifest {}", identifier);
  // Only a digest can be checked against the content; for a tag the registry's answer is taken as
  // it comes.
  if (IsDigest(identifier) && base::SHA256Digest(*body) != identifier) {
    return base::Errorf("manifest {}: content has digest {}", identifier, base::SHA256Digest(*body));
  }
  std::string mt = MainType((*resp)->header.Get("Content-Type"));
  // A header outside the four known types, such as "application/json", is replaced by the body's
  // mediaType. If that is empty too, a manifests field means an index, and its absence a single
  // manifest.
  if (mt != ml::MediaTypeImageIndex && mt != ml::MediaTypeManifestList && mt != oci::MediaTypeManifest &&
      mt != kSchema2) {
    MediaTypeOnly m;
    if (auto err = base::json::Unmarshal(*body, &m)) return base::Wrapf(err, "decode manifest {}", identifier);
    mt = !m.mediaType.empty() ? m.mediaType : m.manifests ? ml::MediaTypeImageIndex : oci::MediaTypeManifest;
  }
  *media_type = mt;
  return body;
}

base::Result<std::string> Client::FetchSmallBlob(const base::Context& ctx, const Descriptor& d) {
  // The limit is applied to the announced size, which the verifying body then enforces, so the
  // ReadAll below cannot grow past it.
  if (d.Size < 0 || static_cast<size_t>(d.Size) > kMaxConfig) {
    return base::Errorf("blob {}: size {} out of range", d.Digest, d.Size);
  }
  auto body = OpenBlob(ctx, d);
  if (!body) return body.error();
  auto all = base::ReadAll(**body);
  (*body)->Close().Ignore();
  return all;
}

// Accepts a tag or a digest and needs at most two manifest fetches: the named one and, if that is
// a list, the chosen entry. The platform matters only for a list; a single manifest is taken
// without comparing it.
base::Result<ResolvedImage> Client::Resolve(const base::Context& ctx, const std::string& identifier,
                                            const std::optional<Platform>& platform) {
  if (scheme_.empty()) {
    if (auto err = Ping(ctx)) return err;
  }
  std::string media;
  auto body = FetchManifest(ctx, identifier, &media);
  if (!body) return body.error();
  ResolvedImage img;
  // For a list this is replaced below by the chosen entry's digest, so the result names the
  // platform's manifest and not the list.
  img.manifest_digest = base::SHA256Digest(*body);
  if (media == ml::MediaTypeImageIndex || media == ml::MediaTypeManifestList) {
    ml::ManifestList list;
    if (auto err = base::json::Unmarshal(*body, &list)) return base::Wrap(err, "decode manifest list");
    // The default is fixed and does not follow the machine this runs on.
    Platform want = platform.value_or(Platform{.os = "linux", .architecture = "amd64"});
    const ml::ManifestDescriptor* pick = nullptr;
    for (const auto& m : list.Manifests) {
      // The first match wins, so list order matters: wanting arm without a variant takes v6 if it
      // stands before v7.
      if (PlatformMatches(m.Platform, want)) {
        pick = &m;
        break;
      }
    }
    if (!pick) return base::Errorf("no matching manifest for {} in the manifest list entries", want.String());
    // The digest becomes part of the next URL, so its form is checked first.
    if (auto err = engine::registry::ValidateDigest(pick->Digest)) return base::Wrap(err, "manifest list entry");
    body = FetchManifest(ctx, pick->Digest, &media);
    if (!body) return body.error();
    img.manifest_digest = pick->Digest;
  }
  // media now describes the second fetch if there was one, so a list inside a list ends here with
  // an error.
  if (media != oci::MediaTypeManifest && media != kSchema2) {
    return base::Errorf("unsupported manifest media type {}", media);
  }
  oci::Manifest m;
  if (auto err = base::json::Unmarshal(*body, &m)) return base::Wrap(err, "decode manifest");
  // Digests name files of the archive: only well-formed sha256 ones pass.
  for (const auto* d : [&] {
         // Configuration and layers go through the same checks. The pointers refer into m, which
         // outlives the loop.
         std::vector<const Descriptor*> all{&m.Config};
         for (const auto& l : m.Layers) all.push_back(&l);
         return all;
       }()) {
    if (d->Digest.rfind("sha256:", 0) != 0) return base::Errorf("unsupported digest {}", d->Digest);
    if (auto err = engine::registry::ValidateDigest(d->Digest)) return base::Wrapf(err, "digest {}", d->Digest);
    // The size later becomes the length of a tar entry and the limit of a body, and neither can be
    // negative.
    if (d->Size < 0) return base::Errorf("blob {}: negative size", d->Digest);
  }
  // Only the configuration is fetched here; layers stay descriptors until OpenBlob is called for
  // them.
  auto config = FetchSmallBlob(ctx, m.Config);
  if (!config) return base::Wrap(config.error(), "fetch image configuration");
  img.config_descriptor = m.Config;
  img.config = std::move(*config);
  img.layers = m.Layers;
  return img;
}

// The caller owns the returned body and must close it. An OK result means only that the download
// began: a wrong size or digest shows up as a Read error, at the latest where the end would be.
base::Result<base::http::BodyPtr> Client::OpenBlob(const base::Context& ctx, const Descriptor& d) {
  if (scheme_.empty()) {
    if (auto err = Ping(ctx)) return err;
  }
  std::string url = scheme_ + "://" + host_ + "/v2/" + repository_ + "/blobs/" + d.Digest;
  auto resp = Send(ctx, "GET", url, {}, true);
  if (!resp) return resp.error();
  if ((*resp)->status != 200) return StatusError("GET", url, *resp);
  return base::http::BodyPtr(std::make_shared<VerifyingBody>((*resp)->body, d));
}

}  // namespace agent::velkor::registry
