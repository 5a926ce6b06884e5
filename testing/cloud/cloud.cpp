#include "testing/cloud/cloud.h"

#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/json/codec.h"

namespace testing::cloud {

namespace {

using base::json::Value;

constexpr const char* kDefaultOrganization =
    R"({"id":{"qxc":"org-1"},"name":"Test Organization","enabled":true,"type":"QXC",)"
    R"("personal":{"username":""},"velkor":{"orgname":""}})";
constexpr const char* kDefaultSettings = R"({"registryProxy":{"urls":"","globs":""}})";
constexpr const char* kDefaultQuota = R"({"orgId":"org-1","userId":"user-1"})";

Answer JSONAnswer(int status, const Value& v) {
  auto text = base::json::Marshal(v);
  return Answer{.status = status, .body = text ? *text : "{}"};
}

Answer OAuthFailure(int status, const std::string& code, const std::string& description) {
  Value v;
  v["error"] = code;
  v["error_description"] = description;
  return JSONAnswer(status, v);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string MakeJWT(const Value& claims) {
  auto payload = base::json::Marshal(claims);
  std::string header = R"({"alg":"RS256","kid":"test-cloud","typ":"JWT"})";
  return base::Base64Encode(header, base::kBase64RawURL) + "." +
         base::Base64Encode(payload ? *payload : "{}", base::kBase64RawURL) + "." +
         base::Base64Encode("not a real signature", base::kBase64RawURL);
}

base::Result<std::unique_ptr<TestCloud>> TestCloud::Start() {
  std::unique_ptr<TestCloud> c(new TestCloud());
  c->organization_ = kDefaultOrganization;
  c->settings_ = kDefaultSettings;
  c->quota_ = kDefaultQuota;
  TestCloud* self = c.get();
  for (Role role : {Role::kAuth, Role::kAPI, Role::kWeb}) {
    auto srv = ::testing::httptest::TestServer::StartTCP(base::http::MakeHandler(
        [self, role](base::http::ResponseWriter& w, base::http::Request& r) { self->Serve(role, w, r); }));
    if (!srv) return srv.error();
    c->servers_[role] = std::move(*srv);
  }
  return c;
}

TestCloud::~TestCloud() {
  // Stop the servers (waiting for handlers) before the state they use goes.
  servers_.clear();
}

std::string TestCloud::URL(Role role) const { return servers_.at(role)->URL(); }
std::string TestCloud::AuthURL() const { return URL(Role::kAuth); }
std::string TestCloud::APIURL() const { return URL(Role::kAPI); }
std::string TestCloud::WebURL() const { return URL(Role::kWeb); }

void TestCloud::AddRefreshToken(const std::string& refresh_token, Account account) {
  std::lock_guard<std::mutex> lk(mu_);
  refresh_tokens_[refresh_token] = std::move(account);
}

void TestCloud::AddCode(const std::string& code, Account account, const std::string& redirect_uri,
                        const std::string& code_challenge) {
  std::lock_guard<std::mutex> lk(mu_);
  codes_[code] = Code{std::move(account), redirect_uri, code_challenge};
}

void TestCloud::SetRotateRefreshTokens(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  rotate_ = on;
}

void TestCloud::SetExpiresIn(int64_t seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  expires_in_ = seconds;
}

void TestCloud::AddAccessToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(mu_);
  bearers_.insert(token);
}

void TestCloud::SetRequireBearer(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  require_bearer_ = on;
}

void TestCloud::SetOrganization(std::string json) {
  std::lock_guard<std::mutex> lk(mu_);
  organization_ = std::move(json);
}

void TestCloud::SetSettings(std::string json) {
  std::lock_guard<std::mutex> lk(mu_);
  settings_ = std::move(json);
}

void TestCloud::SetQuota(std::string json) {
  std::lock_guard<std::mutex> lk(mu_);
  quota_ = std::move(json);
}

void TestCloud::Script(Role role, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& q = scripts_[{role, path}];
  for (auto& a : answers) q.push_back(std::move(a));
}

void TestCloud::SetOnRequest(std::function<void(const Received&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_request_ = std::move(fn);
}

std::vector<Received> TestCloud::Requests(Role role, const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.role == role && r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> TestCloud::IssuedAccessTokens() const {
  std::lock_guard<std::mutex> lk(mu_);
  return issued_;
}

void TestCloud::Serve(Role role, base::http::ResponseWriter& w, base::http::Request& r) {
  Received got;
  got.role = role;
  got.method = r.method;
  got.path = r.url.path;
  got.query = base::url::ParseQueryLenient(r.url.raw_query);
  got.header = r.header;
  if (auto body = base::ReadAll(*r.body)) got.body = *body;
  if (base::http::HeaderHasToken(r.header.Get("Content-Type"), "application/x-www-form-urlencoded"))
    got.form = base::url::ParseQueryLenient(got.body);

  std::function<void(const Received&)> hook;
  std::optional<Answer> scripted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(got);
    hook = on_request_;
    auto it = scripts_.find({role, got.path});
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (hook) hook(got);

  Answer a;
  if (scripted) {
    a = std::move(*scripted);
  } else if (role == Role::kAuth && got.path == "/oauth/token") {
    a = TokenAnswer(got);
  } else if (role == Role::kAPI) {
    a = APIAnswer(got);
  } else {
    a = Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
  }

  if (a.hang) {
    (void)r.ctx.Done().Recv();
    return;
  }
  if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
  for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
}

Answer TestCloud::Issue(const Account& account) {
  // Lock held.
  uint64_t n = ++serial_;
  int64_t now = UnixNow();
  const Value* sub = account.claims.Find("sub");
  Value access;
  access["iss"] = AuthURL() + "/";
  access["sub"] = sub ? *sub : Value("");
  access["aud"] = APIURL();
  access["iat"] = now;
  access["exp"] = now + expires_in_;
  access["jti"] = "at-" + std::to_string(n);
  Value id = account.claims;
  id["iss"] = AuthURL() + "/";
  id["aud"] = account.client_id;
  id["iat"] = now;
  id["exp"] = now + expires_in_;
  std::string access_token = MakeJWT(access);
  issued_.push_back(access_token);
  bearers_.insert(access_token);

  Value answer;
  answer["access_token"] = access_token;
  answer["id_token"] = MakeJWT(id);
  answer["scope"] = "openid profile offline_access email";
  answer["expires_in"] = expires_in_;
  answer["token_type"] = "Bearer";
  if (rotate_) {
    std::string rt = "rt-issued-" + std::to_string(n);
    refresh_tokens_[rt] = account;
    answer["refresh_token"] = rt;
  }
  return JSONAnswer(200, answer);
}

Answer TestCloud::TokenAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  if (got.method != "POST") return OAuthFailure(405, "invalid_request", "POST only");
  std::string grant = got.form.Get("grant_type");
  std::string client = got.form.Get("client_id");
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(got.form.Get("refresh_token"));
    if (it == refresh_tokens_.end()) return OAuthFailure(403, "invalid_grant", "Unknown or invalid refresh token.");
    if (it->second.client_id != client) return OAuthFailure(401, "invalid_client", "Client authentication failed.");
    return Issue(it->second);
  }
  if (grant == "authorization_code") {
    auto it = codes_.find(got.form.Get("code"));
    if (it == codes_.end()) return OAuthFailure(403, "invalid_grant", "Invalid authorization code");
    Code c = it->second;
    codes_.erase(it);
    if (c.account.client_id != client) return OAuthFailure(401, "invalid_client", "Client authentication failed.");
    if (c.redirect_uri != got.form.Get("redirect_uri"))
      return OAuthFailure(403, "invalid_grant", "Redirect URI mismatch");
    if (!c.challenge.empty() &&
        base::Base64Encode(base::SHA256Raw(got.form.Get("code_verifier")), base::kBase64RawURL) != c.challenge)
      return OAuthFailure(403, "invalid_grant", "Failed to verify code verifier");
    return Issue(c.account);
  }
  return OAuthFailure(400, "unsupported_grant_type", "Unsupported grant type: " + grant);
}

Answer TestCloud::APIAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  if (require_bearer_) {
    std::string auth = got.header.Get("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.compare(0, prefix.size(), prefix) != 0 || !bearers_.count(auth.substr(prefix.size())))
      return Answer{.status = 401, .body = R"({"message":"Unauthorized"})"};
  }
  if (got.method == "GET" && got.path == "/organizations/current") return Answer{.body = organization_};
  if (got.method == "GET" && got.path == "/settings") return Answer{.body = settings_};
  if (got.method == "GET" && got.path == "/billing/usage/quota") return Answer{.body = quota_};
  return Answer{.status = 404, .body = R"({"message":"Not Found"})"};
}

}  // namespace testing::cloud
