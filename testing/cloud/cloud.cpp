/*
 * Runs one loopback HTTP server per role and answers sign-in, token and API requests from state
 * held in memory. Every request goes through Serve, which records it, calls the test's hook, and
 * then sends either the next scripted answer or the one built by the method for that role and
 * path. The methods hand credentials on to each other through shared maps: a code from the
 * authorize page is redeemed at the token endpoint, a hub token at the exchange, and the access
 * tokens from both are accepted by the API. Handlers and test setters meet on mu_, so a setting
 * applies from the next request that takes the lock.
 */
#include "testing/cloud/cloud.h"

#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/json/codec.h"
#include "base/timefmt.h"

namespace testing::cloud {

namespace {

using base::json::Value;

// The default bodies are finished JSON text. They are stored and sent without parsing, so a test
// may replace them with any text, malformed JSON included.
constexpr const char* kDefaultOrganization =
    R"({"id":{"qxc":"org-1"},"name":"Test Organization","enabled":true,"type":"QXC",)"
    R"("personal":{"username":""},"velkor":{"orgname":""}})";
constexpr const char* kDefaultSettings = R"({"registryProxy":{"urls":"","globs":""}})";
constexpr const char* kDefaultQuota = R"({"orgId":"org-1","userId":"user-1"})";

// A value that cannot be marshalled is sent as an empty object with the status kept.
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

// The empty content_type makes Serve leave out the Content-Type header.
Answer RedirectTo(const std::string& location) {
  return Answer{.status = 302, .headers = {{"Location", location}}, .content_type = ""};
}

Answer Text(int status, std::string body) {
  return Answer{.status = status, .body = std::move(body) + "\n", .content_type = "text/plain; charset=utf-8"};
}

// The claims of a JWT in compact form; an empty object when it is none.
Value ClaimsOf(const std::string& jwt) {
  // Finds the two dots around the payload: in "aaa.bbb.ccc" a is 3 and b is 7, so the payload is
  // the 3 characters from index 4. With fewer than two dots b is npos.
  size_t a = jwt.find('.');
  size_t b = a == std::string::npos ? a : jwt.find('.', a + 1);
  Value claims{Value::Object{}};
  if (b == std::string::npos) return claims;
  auto payload = base::Base64Decode(jwt.substr(a + 1, b - a - 1), base::kBase64RawURL);
  Value v;
  // Unmarshal gives an error that tests true on failure, hence the negation. A payload that is
  // valid JSON but no object also leaves the claims empty.
  if (payload && !base::json::Unmarshal(*payload, &v) && v.IsObject()) claims = std::move(v);
  return claims;
}

// Compares whole words between single spaces, so "openid" is found in "openid profile" but not in
// "openidx profile".
bool HasWord(const std::string& list, const std::string& word) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, word) == 0) return true;
    // After the last word end is list.size(), so start becomes one more than that and the loop
    // ends.
    start = end + 1;
  }
  return false;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Encodes header and payload with the same base64url variant that ClaimsOf decodes, so a token
// made here can be read back through AddHubToken. Claims that cannot be marshalled become an empty
// object.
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
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is returned, because
  // the object itself does not move, and the destructor closes the servers before the members go
  // away.
  TestCloud* self = c.get();
  for (Role role : {Role::kAuth, Role::kAPI, Role::kWeb, Role::kHub}) {
    auto srv = ::testing::httptest::TestServer::StartTCP(base::http::MakeHandler(
        [self, role](base::http::ResponseWriter& w, base::http::Request& r) { self->Serve(role, w, r); }));
    // Returning here destroys c, which closes the servers already started.
    if (!srv) return srv.error();
    c->servers_[role] = std::move(*srv);
  }
  return c;
}

TestCloud::~TestCloud() {
  // Stop every server (waiting for its handlers) while the map still stands:
  // a handler of one server may ask for another's address.
  for (auto& [role, srv] : servers_) srv->Close();
  servers_.clear();
}

// Reads servers_ without taking mu_. The answer methods call this with mu_ held, and the mutex is
// not recursive, so locking here would deadlock them.
std::string TestCloud::URL(Role role) const { return servers_.at(role)->URL(); }
std::string TestCloud::AuthURL() const { return URL(Role::kAuth); }
std::string TestCloud::APIURL() const { return URL(Role::kAPI); }
std::string TestCloud::WebURL() const { return URL(Role::kWeb); }
std::string TestCloud::HubURL() const { return URL(Role::kHub); }

// Codes handed out earlier keep their own copy of the account they were issued for, so a change
// here affects later authorize requests only.
void TestCloud::SetBrowserAccount(const std::string& name, Account account) {
  std::lock_guard<std::mutex> lk(mu_);
  browser_ = Browser{name, std::move(account)};
}

void TestCloud::SetAuthorizeError(const std::string& type, const std::string& description) {
  std::lock_guard<std::mutex> lk(mu_);
  authorize_error_ = {type, description};
}

void TestCloud::AddHubLogin(const std::string& identifier, const std::string& secret, Value claims) {
  std::lock_guard<std::mutex> lk(mu_);
  hub_logins_[identifier] = HubAccount{secret, std::move(claims)};
}

void TestCloud::SetHubExpiresIn(int64_t seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  hub_expires_in_ = seconds;
}

std::vector<std::string> TestCloud::IssuedHubTokens() const {
  std::lock_guard<std::mutex> lk(mu_);
  return hub_issued_;
}

// The claims are read out once, here. A token that is no JWT is still accepted by the exchange,
// with empty claims and so an empty "sub".
void TestCloud::AddHubToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(mu_);
  hub_tokens_[token] = ClaimsOf(token);
}

void TestCloud::SetExchangeAnswer(ExchangeAnswer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  exchange_ = std::move(answer);
}

std::vector<std::string> TestCloud::ExchangedAccessTokens() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exchanged_;
}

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

// Applies to tokens issued afterwards. Zero or a negative number gives tokens whose exp is not in
// the future.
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

// Appends to the queue, so answers from several calls for one path are used in the order of the
// calls.
void TestCloud::Script(Role role, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& q = scripts_[{role, path}];
  for (auto& a : answers) q.push_back(std::move(a));
}

void TestCloud::SetOnRequest(std::function<void(const Received&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_request_ = std::move(fn);
}

// Returns copies, since handlers may append to received_ as soon as the lock is released.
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
  // A body that cannot be read is recorded as empty; the request is still answered.
  if (auto body = base::ReadAll(*r.body)) got.body = *body;
  if (base::http::HeaderHasToken(r.header.Get("Content-Type"), "application/x-www-form-urlencoded"))
    got.form = base::url::ParseQueryLenient(got.body);

  std::function<void(const Received&)> hook;
  std::optional<Answer> scripted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(got);
    // The hook is copied under the lock but called after it is released, so it may call the
    // cloud's own methods without a deadlock. The request is already in received_ by then, and its
    // scripted answer, if any, already taken. A setter called by the hook can therefore still
    // change a built-in answer to this request, but not a scripted one.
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
  } else if (role == Role::kAPI && got.path == "/velkor/token") {
    // This branch has to stand before the general API one: APIAnswer does not know the path and
    // would answer 404.
    a = ExchangeTokenAnswer(got);
  } else if (role == Role::kAPI) {
    a = APIAnswer(got);
  } else if (role == Role::kWeb && got.path == "/oauth/client/authorize") {
    a = AuthorizeAnswer(got);
  } else if (role == Role::kWeb && (got.path == "/oauth/success" || got.path == "/auth-error")) {
    a = Answer{.body = "<html><body>" + got.path + "</body></html>", .content_type = "text/html; charset=utf-8"};
  } else if (role == Role::kHub && got.path == "/v2/auth/token") {
    a = HubAnswer(got);
  } else {
    a = Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
  }

  if (a.hang) {
    (void)r.ctx.Done().Recv();
    return;
  }
  // Headers are filled in before the status is written. Add, unlike Set, lets a scripted answer
  // carry the same header more than once.
  if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
  for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
  w.WriteHeader(a.status);
  if (a.body.empty()) return;
  // Only one copy of the body is held: 1024 bytes with repeat 1024 send 1 MiB. A repeat of 0 sends
  // the status and headers alone.
  for (uint64_t i = 0; i < a.repeat; ++i)
    if (!w.Write(a.body).ok()) return;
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
  // The serial number keeps tokens apart that are issued to one account within the same second.
  access["jti"] = "at-" + std::to_string(n);
  // The identity token starts from the account's claims, and the four below overwrite any values a
  // test gave for them. With a clock at 1000 and expires_in_ at 86400, exp is 87400 in both
  // tokens.
  Value id = account.claims;
  id["iss"] = AuthURL() + "/";
  id["aud"] = account.client_id;
  id["iat"] = now;
  id["exp"] = now + expires_in_;
  std::string access_token = MakeJWT(access);
  issued_.push_back(access_token);
  // Membership in this set is what APIAnswer checks; issued_ only keeps the order for tests.
  bearers_.insert(access_token);

  Value answer;
  answer["access_token"] = access_token;
  answer["id_token"] = MakeJWT(id);
  answer["scope"] = "openid profile offline_access email";
  answer["expires_in"] = expires_in_;
  answer["token_type"] = "Bearer";
  // The new refresh token is registered for the same account and the one presented is not removed,
  // so both work afterwards. The account reference may point into this map; inserting into a
  // std::map leaves it valid.
  if (rotate_) {
    std::string rt = "rt-issued-" + std::to_string(n);
    refresh_tokens_[rt] = account;
    answer["refresh_token"] = rt;
  }
  return JSONAnswer(200, answer);
}

// The lock is held for the whole grant, as Issue changes the shared state and relies on its caller
// for it.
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
    // The code is copied and erased before the checks, so a request that fails any of them uses it
    // up as well. The copy is needed because erase destroys the entry.
    Code c = it->second;
    codes_.erase(it);
    if (c.account.client_id != client) return OAuthFailure(401, "invalid_client", "Client authentication failed.");
    if (c.redirect_uri != got.form.Get("redirect_uri"))
      return OAuthFailure(403, "invalid_grant", "Redirect URI mismatch");
    // An empty challenge skips the PKCE check. Otherwise the SHA-256 of the verifier, in
    // base64url, must equal the stored challenge.
    if (!c.challenge.empty() &&
        base::Base64Encode(base::SHA256Raw(got.form.Get("code_verifier")), base::kBase64RawURL) != c.challenge)
      return OAuthFailure(403, "invalid_grant", "Failed to verify code verifier");
    return Issue(c.account);
  }
  return OAuthFailure(400, "unsupported_grant_type", "Unsupported grant type: " + grant);
}

Answer TestCloud::APIAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  // The event ingestion under the API, where a program finds it by default.
  const bool ingest = got.method == "POST" && (got.path == "/usage/ingest/velkor" || got.path == "/usage/ingest/errors" ||
                                               got.path == "/usage/ingest/system");
  // Stays null when no GET endpoint matches, which together with ingest decides between an answer
  // and a 404.
  const std::string* body = nullptr;
  if (got.method == "GET" && got.path == "/organizations/current") body = &organization_;
  if (got.method == "GET" && got.path == "/settings") body = &settings_;
  if (got.method == "GET" && got.path == "/billing/usage/quota") body = &quota_;
  // Comes before the bearer check, so an unknown path or a wrong method gets 404 even without a
  // token.
  if (!body && !ingest) return Answer{.status = 404, .body = R"({"message":"Not Found"})"};
  if (require_bearer_) {
    std::string auth = got.header.Get("Authorization");
    const std::string prefix = "Bearer ";
    // The prefix test must come first: a header shorter than the prefix fails it, so substr is not
    // reached with a start beyond the end, which would throw. The token's exp is not looked at.
    if (auth.compare(0, prefix.size(), prefix) != 0 || !bearers_.count(auth.substr(prefix.size())))
      return Answer{.status = 401, .body = R"({"message":"Unauthorized"})"};
  }
  // Ingested events get an empty object. Tests read them back through Requests.
  return Answer{.body = body ? *body : std::string("{}")};
}

}  // namespace testing::cloud

namespace testing::cloud {

Answer TestCloud::AuthorizeAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  const base::url::Values& q = got.query;
  if (got.method != "GET") return Text(405, "GET only");
  std::string redirect = q.Get("redirect_uri");
  const std::string loopback = "http://127.0.0.1:";
  // The 15 is the length of "/oauth/callback". The length test before it keeps the subtraction
  // from wrapping around; a redirect of 36 characters is compared from index 21.
  if (redirect.compare(0, loopback.size(), loopback) != 0 ||
      redirect.size() < std::string("/oauth/callback").size() ||
      redirect.compare(redirect.size() - 15, 15, "/oauth/callback") != 0)
    return Text(400, "redirect_uri must be a loopback callback");
  if (q.Get("response_type") != "code") return Text(400, "response_type must be code");
  if (q.Get("client_id").empty()) return Text(400, "client_id missing");
  if (!HasWord(q.Get("scope"), "openid")) return Text(400, "scope must hold openid");
  if (q.Get("state").empty()) return Text(400, "state missing");
  if (q.Get("code_challenge_method") != "S256" || q.Get("code_challenge").empty())
    return Text(400, "an S256 code challenge is required");

  base::url::Values back;
  back.Set("state", q.Get("state"));
  // Checked after the request itself and before the account, so a malformed request still gets 400
  // and the error needs no browser account.
  if (authorize_error_) {
    back.Set("error", authorize_error_->first);
    back.Set("error_description", authorize_error_->second);
    return RedirectTo(redirect + "?" + back.Encode());
  }
  if (!browser_) return Text(500, "no browser account set");
  // One counter numbers codes and tokens of every kind, so each kind may have gaps: on a new cloud
  // the first code is code-1, and redeeming it next gives at-2 and rt-issued-2.
  std::string code = "code-" + std::to_string(++serial_);
  // The code is bound to the web application's callback, not to the loopback redirect of this
  // request. The token request has to send that web address as its redirect_uri, or TokenAnswer
  // refuses it.
  codes_[code] = Code{browser_->account, WebURL() + "/oauth/client/callback", q.Get("code_challenge")};
  back.Set("code", code);
  back.Set("account", browser_->name);
  return RedirectTo(redirect + "?" + back.Encode());
}

Answer TestCloud::HubAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  if (got.method != "POST") return Text(405, "POST only");
  Value body;
  if (base::json::Unmarshal(got.body, &body) || !body.IsObject()) return JSONAnswer(400, Value("bad body"));
  const Value* id = body.Find("identifier");
  const Value* secret = body.Find("secret");
  // A missing or non-string identifier takes the same way as an unknown one and ends in the 401
  // below.
  auto it = id && id->IsString() ? hub_logins_.find(id->AsString()) : hub_logins_.end();
  if (it == hub_logins_.end() || !secret || !secret->IsString() || secret->AsString() != it->second.secret) {
    Value v;
    v["detail"] = "Incorrect authentication credentials";
    return JSONAnswer(401, v);
  }
  Value claims = it->second.claims;
  // These three replace any values of the same name in the claims given to AddHubLogin.
  claims["iat"] = UnixNow();
  claims["exp"] = UnixNow() + hub_expires_in_;
  claims["jti"] = "hub-" + std::to_string(++serial_);
  std::string token = MakeJWT(claims);
  hub_issued_.push_back(token);
  // The exchange finds a hub token by its full text, so it has to be stored here to be accepted
  // there.
  hub_tokens_[token] = claims;
  Value v;
  v["access_token"] = token;
  return JSONAnswer(200, v);
}

Answer TestCloud::ExchangeTokenAnswer(const Received& got) {
  std::lock_guard<std::mutex> lk(mu_);
  if (got.method != "POST") return Answer{.status = 405, .body = R"({"message":"Method Not Allowed"})"};
  std::string auth = got.header.Get("Authorization");
  const std::string prefix = "Bearer ";
  // Only tokens in hub_tokens_ count here; an access token from the token endpoint gets 401.
  auto it = auth.compare(0, prefix.size(), prefix) == 0 ? hub_tokens_.find(auth.substr(prefix.size()))
                                                         : hub_tokens_.end();
  if (it == hub_tokens_.end()) return Answer{.status = 401, .body = R"({"message":"Unauthorized"})"};
  int64_t now = UnixNow();
  Value access;
  access["iss"] = AuthURL() + "/";
  // Of the hub token's claims only "sub" is carried over; the others are set anew.
  const Value* sub = it->second.Find("sub");
  access["sub"] = sub ? *sub : Value("");
  access["aud"] = APIURL();
  access["iat"] = now;
  // The exp claim and the answer's "expiry" come from the same now and so agree: at 1000 with 3600
  // both mean 4600. Without expires_in both are left out.
  if (exchange_.expires_in) access["exp"] = now + *exchange_.expires_in;
  access["jti"] = "xt-" + std::to_string(++serial_);
  std::string token = MakeJWT(access);
  exchanged_.push_back(token);
  bearers_.insert(token);
  Value answer;
  answer["access_token"] = token;
  if (exchange_.expires_in)
    answer["expiry"] = base::FormatRFC3339(base::Time(std::chrono::seconds(now + *exchange_.expires_in)));
  if (!exchange_.profile_json.empty()) {
    Value profile;
    // A profile that does not parse is left out, and the rest of the answer stays the same.
    if (!base::json::Unmarshal(exchange_.profile_json, &profile)) answer["profile"] = std::move(profile);
  }
  return JSONAnswer(200, answer);
}

}  // namespace testing::cloud
