/*
 * Obtains OAuth 2.0 tokens from a token endpoint and keeps them fresh. Exchange and the refreshing
 * source build the form values, RetrieveToken adds the client id, and Fetch posts the form and
 * sorts the outcome into a transport error, a RetrieveError for a status outside 200 to 299, or a
 * token read by ParseAnswer. The HTTP client travels in the context, so callers choose it with
 * WithHTTPClient. The refreshing source holds the only changing state, under its own mutex.
 */
#include "agent/pkg/oauth2/config.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "base/json/codec.h"
#include "base/strings.h"

namespace agent::oauth2 {

namespace {

// Token answers are a few kilobytes; more is not a token answer.
constexpr size_t kMaxAnswer = 1 << 20;

// One key for the whole process, made on first use; storing and looking up the client must go
// through the same key.
const base::ContextKey<base::http::Client>& HTTPClientKey() {
  static const base::ContextKey<base::http::Client> key("oauth2 http client");
  return key;
}

// "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon find returns
// npos and the whole text is used.
std::string MediaType(const std::string& content_type) {
  std::string_view m = std::string_view(content_type).substr(0, content_type.find(';'));
  return base::ToLower(base::Trim(m, " \t"));
}

// expires_in as a number of seconds; a numeric text counts too.
std::optional<int64_t> Seconds(const base::json::Value* v) {
  if (!v) return std::nullopt;
  std::string text;
  if (v->IsNumber()) text = v->NumberLiteral();
  else if (v->IsString()) text = v->AsString();
  else return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "3600" gives 3600, while "3600.5" stops at the point and
  // counts as no value.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// A missing field and one of another type both become empty text, so callers need only one check.
std::string Text(const base::json::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

base::Result<Token> ParseAnswer(const std::string& content_type, const std::string& body, base::Time now) {
  Token t;
  std::optional<int64_t> expires_in;
  std::string id_token;
  std::string media = MediaType(content_type);
  // These two types are read as a form; every other type, a missing one included, is read as JSON.
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    auto vals = base::url::ParseQuery(body);
    if (!vals) return base::Wrap(vals.error(), "oauth2: cannot parse response");
    t.AccessToken = vals->Get("access_token");
    t.TokenType = vals->Get("token_type");
    t.RefreshToken = vals->Get("refresh_token");
    id_token = vals->Get("id_token");
    if (std::string e = vals->Get("expires_in"); !e.empty()) {
      // Form values are text, so this one is wrapped in a JSON value to go through the same
      // parsing as the JSON branch.
      base::json::Value v(e);
      expires_in = Seconds(&v);
    }
  } else {
    base::json::Value doc;
    if (auto err = base::json::Unmarshal(body, &doc)) return base::Wrap(err, "oauth2: cannot parse json");
    t.AccessToken = Text(doc.Find("access_token"));
    t.TokenType = Text(doc.Find("token_type"));
    t.RefreshToken = Text(doc.Find("refresh_token"));
    id_token = Text(doc.Find("id_token"));
    expires_in = Seconds(doc.Find("expires_in"));
  }
  // A lifetime that is absent, unreadable or zero leaves Expiry unset. Otherwise 3600 received at
  // 14:05:00 gives 15:05:00.
  if (expires_in && *expires_in != 0) t.Expiry = now + std::chrono::seconds(*expires_in);
  if (!id_token.empty()) t.extras.emplace("id_token", id_token);
  if (t.AccessToken.empty()) return base::New("oauth2: server response missing access_token");
  return t;
}

base::Result<Token> Fetch(const base::Context& ctx, const Config& cfg, const base::url::Values& params) {
  base::http::Client client = HTTPClientFrom(ctx);
  auto req = base::http::NewRequest(ctx, "POST", cfg.Endpoint.TokenURL, base::http::StringBody(params.Encode()));
  if (!req) return req.error();
  (*req)->header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = client.Do(*req);
  if (!resp) {
    // Checks whose deadline passed: if the caller's own context has ended, the error is returned
    // unchanged below.
    base::Error err = resp.error();
    // The caller's context is alive, so the deadline was the client's own.
    if (!ctx.Err() && base::Is(err, base::ErrDeadlineExceeded())) {
      return base::WrapKind(base::WrapWithText(err, err.Message() + " (Client.Timeout exceeded while awaiting headers)"),
                            kClientTimeout, "oauth2");
    }
    return err;
  }
  // The body is read before the status is looked at, because a refusal carries its reason there
  // too.
  auto body = base::ReadAllLimited(*(*resp)->body, kMaxAnswer);
  (*resp)->body->Close().Ignore();
  if (!body) return base::Wrap(body.error(), "oauth2: cannot fetch token");
  int status = (*resp)->status;
  if (status < 200 || status > 299) {
    auto e = std::make_shared<RetrieveError>();
    e->status = status;
    e->status_line = std::to_string(status) + ((*resp)->status_text.empty() ? "" : " " + (*resp)->status_text);
    e->header = (*resp)->header;
    e->body = *body;
    base::json::Value doc;
    // Unmarshal returns an error, so the negation means it succeeded. A body that is not a JSON
    // object leaves the code empty, and RetrieveError::Text then shows the status line and the raw
    // body.
    if (!base::json::Unmarshal(*body, &doc) && doc.IsObject()) {
      e->error_code = Text(doc.Find("error"));
      e->error_description = Text(doc.Find("error_description"));
      e->error_uri = Text(doc.Find("error_uri"));
    }
    return base::Error(std::move(e));
  }
  // The lifetime counts from the moment the answer has been read. cfg.clock must not be null here.
  return ParseAnswer((*resp)->header.Get("Content-Type"), *body, cfg.clock->Now());
}

// Hands out the held token while it is valid and otherwise trades the refresh token for a new one.
// A failed refresh changes nothing, so the next call tries again.
class RefreshingSource final : public ContextlessTokenSource {
 public:
  RefreshingSource(base::Context ctx, Config cfg, oauth2::Token token)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), refresh_token_(token.RefreshToken), token_(std::move(token)) {}

  base::Result<oauth2::Token> Token() override {
    // Held during the network request as well: tasks that arrive meanwhile wait, then find the new
    // token instead of sending a refresh of their own.
    std::lock_guard<std::mutex> lk(mu_);
    if (token_.Valid(cfg_.clock->Now())) return token_;
    if (refresh_token_.empty()) return base::New("oauth2: token expired and refresh token is not set");
    base::url::Values v;
    v.Set("grant_type", "refresh_token");
    v.Set("refresh_token", refresh_token_);
    // Uses the context given at construction, since Token() takes none; once that context is
    // cancelled, refreshing is tied to a cancelled context.
    auto t = RetrieveToken(ctx_, cfg_, std::move(v));
    if (!t) return t.error();
    // The server may leave out the refresh token, which means the old one stays in use; a new one
    // replaces it for the next refresh.
    if (t->RefreshToken.empty()) t->RefreshToken = refresh_token_;
    else refresh_token_ = t->RefreshToken;
    token_ = *t;
    return *t;
  }

 private:
  std::mutex mu_;
  const base::Context ctx_;
  const Config cfg_;
  // Must stay declared before token_: the constructor copies this from the token argument before
  // moving that argument into token_.
  std::string refresh_token_;
  oauth2::Token token_;
};

}  // namespace

base::Context WithHTTPClient(const base::Context& ctx, base::http::Client client) {
  return base::WithValue(ctx, HTTPClientKey(), std::move(client));
}

// Falls back to a default client when the context carries none.
base::http::Client HTTPClientFrom(const base::Context& ctx) {
  if (const auto* c = ctx.Value(HTTPClientKey())) return *c;
  return base::http::Client();
}

// With code invalid_grant and description "expired" the text is: oauth2: "invalid_grant"
// "expired". Without a code it includes the full response body.
std::string RetrieveError::Text() const {
  if (!error_code.empty()) {
    std::string s = "oauth2: " + base::Quote(error_code);
    if (!error_description.empty()) s += " " + base::Quote(error_description);
    if (!error_uri.empty()) s += " " + base::Quote(error_uri);
    return s;
  }
  return "oauth2: cannot fetch token: " + status_line + "\nResponse: " + body;
}

base::Result<Token> RetrieveToken(const base::Context& ctx, const Config& cfg, base::url::Values params) {
  // params is taken by value, so the caller's own values do not gain the client id.
  params.Set("client_id", cfg.ClientID);
  return Fetch(ctx, cfg, params);
}

base::Result<Token> Exchange(const base::Context& ctx, const Config& cfg, const std::string& code,
                             const std::vector<std::pair<std::string, std::string>>& params) {
  base::url::Values v;
  v.Set("grant_type", "authorization_code");
  v.Set("code", code);
  if (!cfg.RedirectURL.empty()) v.Set("redirect_uri", cfg.RedirectURL);
  // Applied after the standard fields, so an entry here with the same key takes their place;
  // client_id is set later still, in RetrieveToken.
  for (const auto& [k, val] : params) v.Set(k, val);
  return RetrieveToken(ctx, cfg, std::move(v));
}

ContextlessTokenSourcePtr NewRefreshingSource(const base::Context& ctx, Config cfg, Token token) {
  return std::make_shared<RefreshingSource>(ctx, std::move(cfg), std::move(token));
}

}  // namespace agent::oauth2
