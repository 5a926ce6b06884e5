/*
 * Runs an in-process registry server and builds the content it serves. Start listens first, wraps
 * the listener in TLS if asked, and then serves on a task whose handler forwards each request to
 * State::Serve. That method logs the request, applies scripted failures, and only then routes to
 * the token endpoint, storage, manifests or blobs. Tests fill the maps through the Registry
 * methods while the server runs, so both sides take State::mu. Large blobs are kept as a size and
 * a seed, and GeneratedReader makes the same bytes again for the digest, the reply and the test's
 * own check.
 */
#include "testing/registry/registry.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/net/listener.h"
#include "base/net/testcert.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "base/url/values.h"

namespace testing::registry {

namespace {

constexpr size_t kBlock = 64 * 1024;

class GeneratedReader : public base::ReadCloser {
 public:
  // One block of pattern is built up front and repeated for the whole stream. With seed 1, byte 0
  // is 1, byte 1 is 8 and byte 251 is (1 + 1757 + 1) & 0xff = 223.
  GeneratedReader(int64_t size, uint8_t seed) : left_(size), pattern_(kBlock, '\0') {
    for (size_t i = 0; i < kBlock; ++i) pattern_[i] = static_cast<char>((seed + i * 7 + i / 251) & 0xff);
  }
  base::Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return base::ErrEOF();
    size_t off = static_cast<size_t>(pos_ % kBlock);
    // A read stops at the block's end, so each call deals with a single block index. A stream of
    // 70000 bytes read with a large buffer comes as 65536 and then 4464 bytes.
    size_t k = std::min({n, kBlock - off, static_cast<size_t>(std::min<int64_t>(left_, kBlock))});
    std::memcpy(p, pattern_.data() + off, k);
    // Each block carries its index, so a block lost or repeated shows.
    uint64_t block = static_cast<uint64_t>(pos_ / kBlock);
    // The index fills the block's first 8 bytes, low byte first, so byte 65536 of the stream is 1.
    // Starting at off keeps this right when a read begins inside those 8 bytes, which makes the
    // content independent of how the reads are cut.
    for (size_t i = off; i < 8 && i < off + k; ++i) p[i - off] = static_cast<char>((block >> (8 * i)) & 0xff);
    pos_ += static_cast<int64_t>(k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  int64_t left_;
  int64_t pos_ = 0;
  std::string pattern_;
};

// Reads to the end in blocks, so a large blob is never held whole. Any read error ends the loop,
// which suits GeneratedReader, whose one error is EOF.
std::string DigestOf(base::Reader& r) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(kBlock, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) break;
    EVP_DigestUpdate(md, buf.data(), *n);
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Accepts TCP connections and runs the server side of TLS on each; a
// connection whose handshake fails (a plain-HTTP client) is dropped.
class TLSListener : public base::net::Listener {
 public:
  TLSListener(base::net::ListenerPtr l, base::net::TestCert cert) : l_(std::move(l)), cert_(std::move(cert)) {}
  base::Result<base::net::StreamPtr> Accept(const base::Context& ctx) override {
    for (;;) {
      auto raw = l_->Accept(ctx);
      if (!raw) return raw.error();
      base::net::TLSServerConfig cfg{.cert_pem = cert_.cert_pem, .key_pem = cert_.key_pem, .alpn = {"http/1.1"}};
      // The handshake runs inside Accept, so a silent client would hold up those behind it; the
      // limit bounds that to 20 seconds.
      auto [hs_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
      auto s = base::net::ServerTLS(hs_ctx, *raw, cfg);
      cancel();
      if (s) return s;
    }
  }
  base::Error Close() override { return l_->Close(); }
  std::string Address() const override { return l_->Address(); }

 private:
  base::net::ListenerPtr l_;
  base::net::TestCert cert_;
};

struct Blob {
  std::string content;
  // Sent as Content-Length for both kinds of blob, so it must be set for stored content too.
  int64_t size = 0;
  int seed = -1;  // generated when >= 0
};

struct Manifest {
  std::string media_type;
  std::string body;
  std::string digest;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// What stands above mu is set in Start before the serving task begins and is read without the
// lock.
struct Registry::State {
  Options opts;
  std::string host;
  std::string ca_pem;
  std::unique_ptr<base::http::Server> server;
  base::Task serve;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Blob> blobs;
  std::map<std::string, std::map<std::string, Manifest>> manifests;  // repo -> tag or digest
  struct Fail {
    std::string suffix;
    int status;
    int count;
  };
  std::vector<Fail> fails;
  std::vector<Request> requests;
  std::set<std::string> tokens;
  int issued = 0;

  std::string Scheme() const { return opts.tls ? "https" : "http"; }

  // Tells the client where to get a token. An empty scope, as for the /v2/ ping, leaves the scope
  // field out.
  void Challenge(base::http::ResponseWriter& w, const std::string& scope) {
    std::string realm = opts.realm.empty() ? Scheme() + "://" + host + "/token" : opts.realm;
    std::string v = "Bearer realm=\"" + realm + "\",service=\"test-registry\"";
    if (!scope.empty()) v += ",scope=\"" + scope + "\"";
    w.Header().Set("WWW-Authenticate", v);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(std::string_view(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})"));
  }

  void Token(base::http::ResponseWriter& w, base::http::Request& r) {
    bool ok = false;
    if (r.method == "GET") {
      // Without a username each GET is granted, whatever Authorization it carries.
      if (opts.username.empty()) {
        ok = true;
      } else {
        std::string a = r.header.Get("Authorization");
        if (a.rfind("Basic ", 0) == 0) {
          auto dec = base::Base64Decode(a.substr(6));
          ok = dec && *dec == opts.username + ":" + opts.password;
        }
      }
    } else if (r.method == "POST") {
      auto body = base::ReadAll(*r.body);
      auto form = body ? base::url::ParseQuery(*body) : base::Result<base::url::Values>(body.error());
      // An empty identity_token turns this grant off, so an empty refresh_token in the form can't
      // match it.
      ok = form && !opts.identity_token.empty() && form->Get("grant_type") == "refresh_token" &&
           form->Get("refresh_token") == opts.identity_token;
    }
    if (!ok) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(401);
      (void)w.Write(std::string_view(R"({"details":"incorrect username or password"})"));
      return;
    }
    std::string tok;
    {
      std::lock_guard lk(mu);
      // The running number makes tokens easy to tell apart in a log, and issued counts granted
      // requests only.
      tok = "tok-" + std::to_string(++issued) + "-" + base::NewUUIDv4();
      tokens.insert(tok);
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"token\":\"" + tok + "\",\"access_token\":\"" + tok + "\",\"expires_in\":300}");
  }

  void ServeBlob(base::http::ResponseWriter& w, base::http::Request& r, const std::string& ref) {
    Blob b;
    {
      std::lock_guard lk(mu);
      auto it = blobs.find(ref);
      if (it == blobs.end()) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(404);
        (void)w.Write(std::string_view(R"({"errors":[{"code":"BLOB_UNKNOWN","message":"unknown"}]})"));
        return;
      }
      // Copied so that the body is written without the lock; a slow download then doesn't block
      // other requests or the test.
      b = it->second;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Docker-Content-Digest", ref);
    w.Header().Set("Content-Length", std::to_string(b.size));
    w.WriteHeader(200);
    // HEAD gets the same headers as GET, the full Content-Length included, but no body.
    if (r.method == "HEAD") return;
    if (b.seed < 0) {
      (void)w.Write(b.content);
      return;
    }
    GeneratedReader gen(b.size, static_cast<uint8_t>(b.seed));
    std::string buf(kBlock, '\0');
    for (;;) {
      auto n = gen.Read(buf.data(), buf.size());
      if (!n) break;
      if (!w.Write(buf.data(), *n)) return;
    }
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& path = r.url.path;
    {
      std::lock_guard lk(mu);
      // Logged before any check, so Requests also shows calls that end in a scripted failure, a
      // 401 or a 404.
      requests.push_back({r.method, path, r.url.raw_query, r.header});
      for (auto& f : fails) {
        // Only the first entry that matches and has count left is used up, so two entries for one
        // suffix run out in the order they were added. After FailNext("/token", 503, 2) the third
        // token request is served normally. The query is not part of path, and an empty suffix
        // matches every path.
        if (f.count > 0 && EndsWith(path, f.suffix)) {
          --f.count;
          int status = f.status;
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(std::string_view(R"({"errors":[{"code":"UNAVAILABLE","message":"scripted failure"}]})"));
          return;
        }
      }
    }
    if (path == "/token") return Token(w, r);
    // Handled before the token check, so a redirected client needs no Authorization here.
    if (path.rfind("/storage/", 0) == 0) return ServeBlob(w, r, path.substr(9));
    if (path.rfind("/v2/", 0) != 0) return base::http::NotFound(w, r);

    std::string name, kind, ref;
    for (std::string k : {"/manifests/", "/blobs/"}) {
      // Searching from the right lets a repository name hold slashes. In
      // "/v2/team/app/manifests/1.0" the marker is at 12, so name is the 8 characters from 4,
      // "team/app", and ref starts at 12 + 11 = 23, "1.0". The test at > 4 refuses an empty name.
      size_t at = path.rfind(k);
      if (at != std::string::npos && at > 4) {
        name = path.substr(4, at - 4);
        kind = k;
        ref = path.substr(at + k.size());
        break;
      }
    }
    // Comes before the ping and the lookups, so a client without a token gets the challenge even
    // for content that doesn't exist.
    if (opts.token_auth) {
      std::string a = r.header.Get("Authorization");
      bool ok = false;
      if (a.rfind("Bearer ", 0) == 0) {
        std::lock_guard lk(mu);
        ok = tokens.count(a.substr(7)) > 0;
      }
      if (!ok) return Challenge(w, name.empty() ? "" : "repository:" + name + ":pull");
    }
    if (path == "/v2/") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(std::string_view("{}"));
      return;
    }
    // Must not take mu: the manifest branch calls it with the lock held.
    auto unknown = [&](const char* code) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      (void)w.Write(std::string("{\"errors\":[{\"code\":\"") + code + "\",\"message\":\"unknown\"}]}");
    };
    if (kind == "/manifests/") {
      Manifest m;
      {
        std::lock_guard lk(mu);
        auto repo = manifests.find(name);
        if (repo == manifests.end() || !repo->second.count(ref)) return unknown("MANIFEST_UNKNOWN");
        m = repo->second[ref];
      }
      w.Header().Set("Content-Type", m.media_type);
      w.Header().Set("Docker-Content-Digest", m.digest);
      w.Header().Set("Content-Length", std::to_string(m.body.size()));
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)w.Write(m.body);
      return;
    }
    if (kind == "/blobs/") {
      if (opts.redirect_blobs) {
        std::string port = host.substr(host.rfind(':') + 1);
        return base::http::Redirect(w, r, Scheme() + "://localhost:" + port + "/storage/" + ref, 307);
      }
      return ServeBlob(w, r, ref);
    }
    unknown("NAME_UNKNOWN");
  }
};

base::Result<std::unique_ptr<Registry>> Registry::Start(Options opts) {
  auto reg = std::unique_ptr<Registry>(new Registry());
  auto st = std::make_shared<State>();
  st->opts = opts;
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return l.error();
  // Port 0 was asked for, so the real port is known only now; the challenge and the redirect build
  // their URLs from host.
  st->host = (*l)->Address();
  base::net::ListenerPtr listener = *l;
  if (opts.tls) {
    auto ca = base::net::TestCA::New("test registry CA");
    if (!ca) return ca.error();
    auto leaf = ca->Issue({"localhost", "127.0.0.1"});
    if (!leaf) return leaf.error();
    st->ca_pem = ca->cert_pem();
    listener = std::make_shared<TLSListener>(listener, *leaf);
  }
  // State owns the server and the server owns this handler. A shared pointer here would form a
  // cycle and State would never be freed.
  std::weak_ptr<State> weak = st;
  st->server = std::make_unique<base::http::Server>([weak](base::http::ResponseWriter& w, base::http::Request& r) {
    if (auto s = weak.lock()) s->Serve(w, r);
  });
  st->serve = base::Go([srv = st->server.get(), listener] { srv->Serve(listener).Ignore(); }, "test-registry");
  reg->state_ = st;
  return reg;
}

Registry::~Registry() {
  // Start can fail before state_ is set, and the half-made Registry is then destroyed.
  if (!state_) return;
  state_->server->Close().Ignore();
  // The task holds a bare pointer to the server, so the order is close, wait, then free.
  state_->serve.Wait();
  state_->server.reset();
}

std::string Registry::Host() const { return state_->host; }
std::string Registry::CAPEM() const { return state_->ca_pem; }

std::string Registry::AddBlob(std::string content) {
  std::string d = base::SHA256Digest(content);
  std::lock_guard lk(state_->mu);
  Blob b;
  // The size is taken before the move, which may leave content empty.
  b.size = static_cast<int64_t>(content.size());
  b.content = std::move(content);
  state_->blobs[d] = std::move(b);
  return d;
}

// The digest is worked out before the lock is taken, since a large blob takes a while to read. The
// seed is 0 to 255, so it can't be mistaken for the -1 that marks stored content.
std::string Registry::AddGeneratedBlob(int64_t size, uint8_t seed) {
  GeneratedReader gen(size, seed);
  std::string d = DigestOf(gen);
  std::lock_guard lk(state_->mu);
  state_->blobs[d] = Blob{.size = size, .seed = seed};
  return d;
}

std::string Registry::PutManifest(const std::string& repo, const std::string& tag, const std::string& media_type,
                                  const std::string& body) {
  std::string d = base::SHA256Digest(body);
  std::lock_guard lk(state_->mu);
  Manifest m{media_type, body, d};
  state_->manifests[repo][d] = m;
  // The tag gets a full copy. Pushing the tag again replaces that copy, while the earlier manifest
  // can still be fetched by its digest.
  if (!tag.empty()) state_->manifests[repo][tag] = m;
  return d;
}

void Registry::FailNext(std::string suffix, int status, int count) {
  std::lock_guard lk(state_->mu);
  state_->fails.push_back({std::move(suffix), status, count});
}

std::vector<Request> Registry::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

int Registry::TokensIssued() const {
  std::lock_guard lk(state_->mu);
  return state_->issued;
}

// Same size and seed as given to AddGeneratedBlob yield the same bytes, and each call starts a new
// reader at the first byte.
std::unique_ptr<base::ReadCloser> GeneratedContent(int64_t size, uint8_t seed) {
  return std::make_unique<GeneratedReader>(size, seed);
}

// Builds from the bottom up, because each level quotes the digest and size of the one below:
// layers, then config, then image manifest, then index.
PushedImage PushImage(Registry& reg, const std::string& repo, const std::string& tag,
                      const std::vector<Platform>& platforms, const std::vector<int64_t>& layer_sizes) {
  PushedImage out;
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  // Runs on across platforms, so layers of equal size still get different bytes and digests. Two
  // platforms with the two default layers use seeds 1, 2 and 3, 4.
  uint8_t seed = 1;
  for (size_t p = 0; p < platforms.size(); ++p) {
    const auto& pl = platforms[p];
    PushedImage::PerPlatform pp;
    std::vector<int64_t> sizes = layer_sizes.empty() ? std::vector<int64_t>{3000, 70000} : layer_sizes;
    std::string layers, diff_ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string d = reg.AddGeneratedBlob(sizes[i], seed++);
      pp.layer_digests.push_back(d);
      pp.layer_sizes.push_back(sizes[i]);
      if (i) layers += ",", diff_ids += ",";
      layers += R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","size":)" + std::to_string(sizes[i]) +
                R"(,"digest":")" + d + "\"}";
      // The layers are declared as uncompressed tar, so a layer's diff_id equals its blob digest
      // and d serves for both.
      diff_ids += "\"" + d + "\"";
    }
    // Each piece closes the quote the one before left open, so variant can be left out without
    // breaking the JSON.
    pp.config = R"({"architecture":")" + pl.architecture + R"(","os":")" + pl.os +
                (pl.variant.empty() ? "" : R"(","variant":")" + pl.variant) +
                R"(","config":{},"rootfs":{"type":"layers","diff_ids":[)" + diff_ids + "]}}";
    pp.config_digest = reg.AddBlob(pp.config);
    std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                           R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
                           std::to_string(pp.config.size()) + R"(,"digest":")" + pp.config_digest +
                           R"("},"layers":[)" + layers + "]}";
    // No tag is given, so a platform's manifest can be reached only by its digest; the tag belongs
    // to the index.
    pp.manifest_digest = reg.PutManifest(repo, "", "application/vnd.oci.image.manifest.v1+json", manifest);
    if (p) index += ",";
    index += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" +
             std::to_string(manifest.size()) + R"(,"digest":")" + pp.manifest_digest +
             R"(","platform":{"architecture":")" + pl.architecture + R"(","os":")" + pl.os +
             (pl.variant.empty() ? "" : R"(","variant":")" + pl.variant) + "\"}}";
    // Done last because pp is moved from. The key leaves variant out, so of two platforms that
    // differ only there the map keeps the later one, while the index lists both.
    out.platforms[pl.os + "/" + pl.architecture] = std::move(pp);
  }
  index += "]}";
  out.index_digest = reg.PutManifest(repo, tag, "application/vnd.oci.image.index.v1+json", index);
  return out;
}

}  // namespace testing::registry
