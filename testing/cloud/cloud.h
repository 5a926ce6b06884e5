// TestCloud: a loopback stand-in for the cloud service, for tests of the
// sign-in chain and the cloud clients. Each role runs an HTTP server of its
// own on 127.0.0.1: the authorization server (token endpoint), the cloud
// API (organization, settings and quota) and the web application (no pages
// yet). Tests point the clients at the base addresses, script answers and
// read what arrived.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/http/header.h"
#include "testing/httptest/testserver.h"
#include "base/json/value.h"
#include "base/url/values.h"

namespace testing::cloud {

enum class Role { kAuth, kAPI, kWeb };

// A scripted answer. hang: no answer at all; the handler waits until the
// client goes away (or the cloud stops).
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  bool hang = false;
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

class TestCloud {
 public:
  // Starts the three servers. Fails when a loopback port cannot be had.
  [[nodiscard]] static base::Result<std::unique_ptr<TestCloud>> Start();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // "http://127.0.0.1:PORT" of each role.
  std::string AuthURL() const;
  std::string APIURL() const;
  std::string WebURL() const;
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
  std::string organization_;
  std::string settings_;
  std::string quota_;
};

// A JWT in compact form with the claims (a JSON object) and a signature
// nobody checks.
std::string MakeJWT(const base::json::Value& claims);

}  // namespace testing::cloud
