// TestCloud: a loopback stand-in for the cloud service, for tests of the
// sign-in chain and the cloud clients. Each role runs an HTTP server of its
// own on 127.0.0.1: the authorization server (token endpoint with the
// refresh and PKCE code grants), the cloud API (organization, settings,
// quota and the engine-account token exchange), the web application (the
// authorize page of the browser sign-in and its result pages) and the
// engine hub (its login endpoint). Tests point the clients at the base
// addresses, script answers and read what arrived.
//
//   auto cloud = testing::cloud::TestCloud::Start();
//   (*cloud)->AddRefreshToken("rt-1", kClientID, claims);
//   settings.auth_url = (*cloud)->AuthURL();
//   (*cloud)->Script(Role::kAuth, "/oauth/token", {{.status = 429}});
//   auto seen = (*cloud)->Requests(Role::kAuth, "/oauth/token");
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/http/header.h"
#include "testing/httptest/testserver.h"
#include "base/json/value.h"
#include "base/url/values.h"

namespace testing::cloud {

enum class Role { kAuth, kAPI, kWeb, kHub };

// A scripted answer. hang: no answer at all; the handler waits until the
// client goes away (or the cloud stops). repeat: the body sent that many
// times over, for an answer larger than the test would hold (the sending
// stops when the client goes away).
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  bool hang = false;
  uint64_t repeat = 1;
};

// A request as it arrived.
struct Received {
  Role role = Role::kAPI;
  std::string method;
  std::string path;
  base::url::Values query;
  base::http::Header header;
  std::string body;
  // The body read as a form (empty unless it is one).
  base::url::Values form;
};

// An account the token endpoint issues tokens for: the claims of its
// identity token (a "sub" among them).
struct Account {
  std::string client_id;
  base::json::Value claims;
};

// What the token exchange (POST /velkor/token on the cloud API) answers
// for a hub token it knows.
struct ExchangeAnswer {
  // The answer's "expiry" this many seconds from now; none: no "expiry".
  std::optional<int64_t> expires_in = 3600;
  // The answer's "profile" as JSON; empty: no "profile".
  std::string profile_json;
};

class TestCloud {
 public:
  // Starts the four servers. Fails when a loopback port cannot be had.
  [[nodiscard]] static base::Result<std::unique_ptr<TestCloud>> Start();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // "http://127.0.0.1:PORT" of each role.
  std::string AuthURL() const;
  std::string APIURL() const;
  std::string WebURL() const;
  std::string HubURL() const;
  std::string URL(Role role) const;

  // Token endpoint (POST /oauth/token on the authorization server). The
  // refresh grant accepts a registered refresh token presented with its
  // client id; an unknown one is answered 403 invalid_grant, a wrong
  // client id 401 invalid_client.
  void AddRefreshToken(const std::string& refresh_token, Account account);
  // The authorization-code grant accepts code once, for the client, the
  // redirect address and (when a challenge is given) the PKCE verifier
  // whose S256 challenge it is.
  void AddCode(const std::string& code, Account account, const std::string& redirect_uri,
               const std::string& code_challenge = "");
  // Whether answers carry a new refresh token (default true). Without one
  // the client keeps using the one it has.
  void SetRotateRefreshTokens(bool on);
  // The expires_in of issued tokens (default 86400).
  void SetExpiresIn(int64_t seconds);

  // Web application: the authorize page (GET /oauth/client/authorize)
  // checks the request (response_type "code", a client id, the "openid"
  // scope, a state, an S256 challenge, a loopback redirect_uri on
  // /oauth/callback) and redirects (302) to redirect_uri with a new code
  // for the account (bound to the challenge and to "<web>/oauth/client/
  // callback"), the state and the account's name. A malformed request gets
  // 400. GET /oauth/success and /auth-error answer 200.
  void SetBrowserAccount(const std::string& name, Account account);
  // From now on the authorize page reports this failure instead
  // (redirect_uri?error=...&error_description=...&state=...).
  void SetAuthorizeError(const std::string& type, const std::string& description);

  // Engine hub: POST /v2/auth/token with {"identifier","secret"} gives
  // {"access_token"} (a JWT with the claims and an exp) for a known login,
  // else 401.
  void AddHubLogin(const std::string& identifier, const std::string& secret, base::json::Value claims);
  // The exp of issued hub tokens, in seconds from now (default 3600).
  void SetHubExpiresIn(int64_t seconds);
  // The hub tokens issued, oldest first.
  std::vector<std::string> IssuedHubTokens() const;

  // Token exchange (POST /velkor/token on the cloud API): wants a bearer
  // hub token that the hub issued or that was added here, else 401; gives
  // a new cloud access token (accepted by the API from then on) whose
  // claims are those of the hub token, with the answer's expiry and profile.
  void AddHubToken(const std::string& token);
  void SetExchangeAnswer(ExchangeAnswer answer);
  // The cloud access tokens the exchange issued, oldest first.
  std::vector<std::string> ExchangedAccessTokens() const;

  // Cloud API. Its endpoints want a bearer token that the token endpoint
  // issued (or one added here) unless told otherwise; else 401.
  void AddAccessToken(const std::string& token);
  void SetRequireBearer(bool on);
  void SetOrganization(std::string json);  // GET /organizations/current
  void SetSettings(std::string json);      // GET /settings
  void SetQuota(std::string json);         // GET /billing/usage/quota

  // Answers for path on the role's server, used in order before the
  // built-in behaviour (any path, known or not).
  void Script(Role role, const std::string& path, std::vector<Answer> answers);
  // Called with every request after it is recorded, on the server's task.
  void SetOnRequest(std::function<void(const Received&)> fn);

  // What arrived on the role's server for path, oldest first.
  std::vector<Received> Requests(Role role, const std::string& path) const;
  // The access tokens the token endpoint issued, oldest first.
  std::vector<std::string> IssuedAccessTokens() const;

 private:
  TestCloud() = default;
  void Serve(Role role, base::http::ResponseWriter& w, base::http::Request& r);
  Answer TokenAnswer(const Received& got);
  Answer APIAnswer(const Received& got);
  Answer ExchangeTokenAnswer(const Received& got);
  Answer AuthorizeAnswer(const Received& got);
  Answer HubAnswer(const Received& got);
  Answer Issue(const Account& account);

  mutable std::mutex mu_;
  std::map<Role, std::unique_ptr<::testing::httptest::TestServer>> servers_;
  std::map<std::pair<Role, std::string>, std::deque<Answer>> scripts_;
  std::vector<Received> received_;
  std::function<void(const Received&)> on_request_;
  std::map<std::string, Account> refresh_tokens_;
  struct Code {
    Account account;
    std::string redirect_uri;
    std::string challenge;
  };
  std::map<std::string, Code> codes_;
  std::vector<std::string> issued_;
  std::set<std::string> bearers_;
  bool rotate_ = true;
  bool require_bearer_ = true;
  int64_t expires_in_ = 86400;
  uint64_t serial_ = 0;
  struct Browser {
    std::string name;
    Account account;
  };
  std::optional<Browser> browser_;
  std::optional<std::pair<std::string, std::string>> authorize_error_;
  struct HubAccount {
    std::string secret;
    base::json::Value claims;
  };
  std::map<std::string, HubAccount> hub_logins_;
  int64_t hub_expires_in_ = 3600;
  std::vector<std::string> hub_issued_;
  std::map<std::string, base::json::Value> hub_tokens_;  // token -> its claims
  ExchangeAnswer exchange_;
  std::vector<std::string> exchanged_;
  std::string organization_;
  std::string settings_;
  std::string quota_;
};

// A JWT in compact form with the claims (a JSON object) and a signature
// nobody checks.
std::string MakeJWT(const base::json::Value& claims);

}  // namespace testing::cloud
