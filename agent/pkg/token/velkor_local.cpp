/*
 * Obtains an engine-account token, first over HTTP on the desktop backend's unix socket and, when
 * that yields nothing, through the hub login stored by the CLI. velkorLocalSource::Token sets the
 * order: the backend's sign-in state, the backend's token, then Auth::Token, which returns a
 * cached access token or posts the stored login. Wherever the token came from, its expiry is read
 * from its own text by parseTokenExpiry. Backend failures are only logged, while a hub failure
 * goes back to the caller. The factory near the end joins these parts and puts a profile-adding
 * source around them.
 */
#include "agent/pkg/token/velkor_local.h"

#include <fmt/format.h>

#include <cstdlib>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/slog_writer.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/jwt.h"
#include "agent/pkg/version/version.h"
#include "base/http/transport.h"
#include "base/json/codec.h"
#include "base/net/dial.h"
#include "base/timefmt.h"
#include "engine/cli/config/config.h"

namespace agent::token {

namespace {

// Credential helpers may live in /usr/local/bin, which a desktop session's
// search path can lack.
const bool kSearchPathExtended = [] {
  // Runs during static initialization. The folder goes last, so entries already in PATH win:
  // "/usr/bin:/bin" becomes "/usr/bin:/bin:/usr/local/bin".
  const char* path = std::getenv("PATH");
  std::string extended = fmt::format("{}:/usr/local/bin", path ? path : "");
  return ::setenv("PATH", extended.c_str(), 1) == 0;
}();

// Answers of the backend and the hub are small; more is not theirs.
constexpr size_t kMaxAnswer = 1 << 20;

// A token the hub gave earlier is used while it is valid this much longer.
constexpr base::Duration kCachedTokenMargin = std::chrono::seconds(5);

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // Cannot be npos, since a non-blank character was found above. For " True\n", b is 1 and e is 4,
  // which gives the four characters "True".
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Compares whole strings against a fixed set of spellings. Other text such as "yes" is an error
// and not false, so a caller can tell an unclear answer from a signed-out one.
base::Result<bool> ParseBool(const std::string& s) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == yes) return true;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == no) return false;
  return base::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(s)));
}

struct HubLogin {
  std::string identifier;
  std::string secret;
};
QV_JSON_RECORD(HubLogin, QV_FIELD(identifier, "identifier"), QV_FIELD(secret, "secret"));

struct HubAnswer {
  std::string access_token;
};
QV_JSON_RECORD(HubAnswer, QV_FIELD(access_token, "access_token"));

// exp keeps its 0 when the payload has no such claim, which later reads as a time long past.
struct ExpiryClaims {
  int64_t exp = 0;
};
QV_JSON_RECORD(ExpiryClaims, QV_FIELD(exp, "exp"));

// The body of an answer with a status of 200 to 204, else a failure naming
// the status.
base::Result<std::string> AcceptedBody(const base::Result<base::http::ResponsePtr>& resp, const std::string& what) {
  if (!resp) return resp.error();
  const auto& r = *resp;
  // The body is read and closed before the status is judged, so it is closed on both paths. A read
  // error waits in body, and a bad status is reported ahead of it.
  auto body = base::ReadAllLimited(*r->body, kMaxAnswer);
  r->body->Close().Ignore();
  if (r->status < 200 || r->status > 204) {
    return base::New(fmt::format("{}: unexpected status {} {}", what, r->status, r->status_text));
  }
  if (!body) return base::Wrap(body.error(), what);
  return body;
}

}  // namespace

velkorDesktopBackend::velkorDesktopBackend(std::string socket_path) {
  base::http::TransportOptions o;
  // The closure owns its copy of the path and ignores the network and address it is handed, so it
  // does not depend on this object staying in place.
  o.dial = [path = std::move(socket_path)](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialUnix(ctx, path);
  };
  o.dial_timeout = kBackendDialTimeout;
  client_ = base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
}

base::Result<std::string> velkorDesktopBackend::Get(const base::Context& ctx, const std::string& path) const {
  // The host only completes the URL; the dialer set in the constructor decides where the
  // connection goes.
  auto req = base::http::NewRequest(ctx, "GET", "http://localhost" + path);
  if (!req) return req.error();
  (*req)->header.Set("User-Agent", version::UserAgent());
  return AcceptedBody(client_.Do(*req), "GET " + path);
}

base::Result<bool> velkorDesktopBackend::IsLoggedIn(const base::Context& ctx) const {
  auto body = Get(ctx, "/registry/is-logged-in");
  if (!body) return body.error();
  return ParseBool(Trim(*body));
}

base::Result<std::string> velkorDesktopBackend::Token(const base::Context& ctx) const {
  auto body = Get(ctx, "/registry/token");
  if (!body) return body.error();
  // The answer must be a quoted JSON string: "abc" with its quotes decodes to abc, while a bare
  // word fails to decode.
  std::string token;
  if (auto err = base::json::Unmarshal(*body, &token)) return base::Wrap(err, "decode backend token");
  return token;
}

Auth::Auth(std::unique_ptr<engine::cli::config::ConfigFile> conf, std::string hub_url, std::string index_url,
           base::Clock& clock)
    : conf_(std::move(conf)), hubURL_(std::move(hub_url)), indexURL_(std::move(index_url)), clock_(clock) {
  // Set on the client, so a hub request is bounded even when the caller's context has no deadline.
  client_.timeout = kHubLoginTimeout;
}

// Defined here because the header only forward-declares ConfigFile, and unique_ptr needs the
// complete type to delete it.
Auth::~Auth() = default;

base::Result<std::string> Auth::Token(const base::Context& ctx) {
  engine::cli::config::types::AuthConfig login;
  {
    // The lock covers only the credential lookup. The login is copied out so that the hub request
    // runs without it and does not hold up other callers.
    std::lock_guard<std::mutex> lk(mu_);
    auto all = conf_->GetAllCredentials();
    if (!all) return base::Wrap(all.error(), "velkor credentials store");
    // Covers index URLs with and without a closing slash: for ".../v1/" the keys are
    // ".../v1/access-token" and ".../v1//access-token". The first key found decides; if its token
    // is empty, unreadable or about to expire, the search ends and the stored login is used.
    for (const std::string& key : {indexURL_ + "access-token", indexURL_ + "/access-token"}) {
      auto it = all->find(key);
      if (it == all->end()) continue;
      const std::string& cached = it->second.Password;
      if (cached.empty()) break;
      auto exp = parseTokenExpiry(cached);
      // With 6 seconds left the token is returned, with exactly 5 it is not. A token without exp
      // reads as the epoch and is passed over too.
      if (exp && *exp - clock_.Now() > kCachedTokenMargin) return cached;
      break;
    }
    auto it = all->find(indexURL_);
    if (it == all->end()) return ErrNoTokenInStore();
    login = it->second;
  }
  // An identity token, when stored, is sent in place of the password.
  return Login(ctx, login.Username, login.IdentityToken.empty() ? login.Password : login.IdentityToken);
}

base::Result<std::string> Auth::Login(const base::Context& ctx, const std::string& identifier,
                                      const std::string& secret) {
  auto body = base::json::Marshal(HubLogin{identifier, secret});
  if (!body) return body.error();
  auto req = base::http::NewRequest(ctx, "POST", hubURL_ + "/v2/auth/token", base::http::StringBody(*body));
  if (!req) return req.error();
  (*req)->header.Set("Content-Type", "application/json");
  (*req)->header.Set("User-Agent", version::UserAgent());
  auto answer = AcceptedBody(client_.Do(*req), "hub login");
  if (!answer) return answer.error();
  HubAnswer a;
  if (auto err = base::json::Unmarshal(*answer, &a)) return base::Wrap(err, "hub login: decode answer");
  return a.access_token;
}

std::shared_ptr<Auth> NewAuth(const Settings& settings) {
  logs::SlogWriter warnings(logs::Logger(), "auth", logs::Level::Info);
  auto conf = engine::cli::config::LoadDefaultConfigFile(warnings);
  return std::make_shared<Auth>(std::move(conf), settings.hub_url, settings.index_url,
                                settings.clock ? *settings.clock : base::RealClock());
}

base::Result<oauth2::Token> velkorLocalSource::Token(const base::Context& ctx) {
  oauth2::Token t;
  // A provisional expiry that stays only if the token cannot be parsed below.
  t.Expiry = clock_.Now() + oauth2::kExpiryDelta;
  bool from_backend = false;
  // Each failure in this chain logs and leaves from_backend false, which leads to the hub. The
  // token is requested only after a true sign-in answer.
  if (ddb_) {
    auto in = ddb_->IsLoggedIn(ctx);
    if (!in) {
      logs::Logger().Debug("Failed to get logged in status from Velkor Desktop", "err", in.error());
    } else if (!*in) {
      logs::Logger().Debug("Not logged in to Velkor Desktop");
    } else if (auto token = ddb_->Token(ctx); !token) {
      logs::Logger().Debug("Failed to get user info from Velkor Desktop", "err", token.error());
    } else {
      t.AccessToken = std::move(*token);
      from_backend = true;
      logs::Logger().Debug("Obtained token from Velkor Desktop backend");
    }
  }
  if (!from_backend) {
    auto hub = auth_->Token(ctx);
    if (!hub) return base::Wrap(hub.error(), "velkor token source");
    t.AccessToken = std::move(*hub);
    logs::Logger().Debug("Obtained token from Velkor auth");
  }
  // A parse failure does not fail the call, so an opaque token is still handed out with the
  // provisional expiry. A JWT without exp gets the epoch and so counts as expired.
  auto exp = parseTokenExpiry(t.AccessToken);
  if (!exp) {
    logs::Logger().Warn("Failed to parse Velkor token as JWT, using token defaults", "err", exp.error());
  } else {
    t.Expiry = *exp;
    logs::Logger().Trace("Using a Velkor token", "expires_at", *exp);
  }
  return t;
}

base::Result<std::string> BackendSocketPath() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one, since the path would otherwise start at the file
  // system root.
  if (!home || !*home) {
    return base::Wrap(base::New("$HOME is not defined"), "user home directory required for Velkor Desktop discovery");
  }
  return std::string(home) + kBackendSocketPath;
}

TokenSourcePtr NewVelkorLocalSourceWithOrganizationName(const std::string& org_name, const Settings& settings) {
  (void)kSearchPathExtended;
  // Stays null when no socket path can be built, and the source then goes straight to the hub.
  // Whether something listens on the socket shows only when a request dials it.
  std::shared_ptr<const velkorDesktopBackend> ddb;
  if (auto path = BackendSocketPath(); !path) {
    logs::Logger().Debug("Failed to get Velkor Desktop backend connection path", "err", path.error());
  } else {
    ddb = std::make_shared<velkorDesktopBackend>(*path);
  }
  auto src = std::make_shared<velkorLocalSource>(NewAuth(settings), std::move(ddb),
                                                 settings.clock ? *settings.clock : base::RealClock());
  return withProfileTokenSourceVelkorDesktop(std::move(src), org_name, settings);
}

TokenSourcePtr NewVelkorLocalSource(const Settings& settings) {
  return NewVelkorLocalSourceWithOrganizationName("", settings);
}

base::Result<base::Time> parseTokenExpiry(std::string_view token) {
  auto jwt = ParseSigned(token);
  if (!jwt) return jwt.error();
  ExpiryClaims claims;
  if (auto err = base::json::Unmarshal(jwt->payload, &claims)) return base::Wrap(err, "jwt: claims");
  return base::Time(std::chrono::seconds(claims.exp));
}

}  // namespace agent::token
