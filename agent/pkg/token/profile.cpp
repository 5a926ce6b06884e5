/*
 * Turns a token's claims into a WithProfile and stores it among the token's extras.
 * WithParsedProfile first asks GetProfile for a profile with a subject and, without one, has the
 * parser read the claims through ReadClaims. A claim of an unexpected type becomes empty text or a
 * false flag, so a parse fails just when the claims can't be read. That failure goes no further
 * than WithParsedProfile, which attaches an empty profile instead.
 */
#include "agent/pkg/token/profile.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/jwt.h"
#include "base/json/codec.h"

namespace agent::token {

namespace {

using base::json::Value;

// Gives the empty string both for a missing claim and for one of another type, so a "sub" of true
// reads as no subject.
std::string Text(const Value& obj, const std::string& key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

// The type of a claim value as the debug log names it.
std::string TypeOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "<nil>";
    case Value::Type::kBool: return "bool";
    case Value::Type::kNumber: return "float64";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "[]interface {}";
    case Value::Type::kObject: return "map[string]interface {}";
  }
  return "unknown";
}

}  // namespace

base::Result<Value> ReadClaims(const oauth2::Token& token) {
  const std::any* id = token.Extra("id_token");
  // any_cast on a pointer gives null, not an exception, when the extra holds another type. Such an
  // extra, or none, becomes the text "<nil>", which is no JWT and so leads to the access token.
  const std::string* id_text = id ? std::any_cast<std::string>(id) : nullptr;
  auto jwt = ParseSigned(id_text ? *id_text : std::string("<nil>"));
  if (!jwt) {
    auto alt = ParseSigned(token.AccessToken);
    if (!alt) {
      logs::Logger().Debug("Failed to parse access token as a fallback, return original error", "err", alt.error());
      return jwt.error();
    }
    return alt->Claims();
  }
  // No fallback from here: an identity token that parses but whose claims don't decode gives its
  // own error, even if the access token is readable.
  return jwt->Claims();
}

bool ExtractFeatures(const Value& claims, const std::string& web_url) {
  const Value* features = claims.Find(web_url + "/features");
  if (!features) {
    logs::Logger().Debug("No features claim present, assuming legacy configuration");
    return true;
  }
  if (features->IsObject()) {
    const Value* turbo = features->Find("turbo_mode");
    // An object without turbo_mode means off, whereas a missing features claim means on.
    if (!turbo) return false;
    if (turbo->IsBool()) return turbo->AsBool();
    logs::Logger().Debug("Invalid turbo mode feature", "type", TypeOf(*turbo));
    return false;
  }
  auto text = base::json::Marshal(*features);
  logs::Logger().Debug("Invalid features claim format", "features", text ? *text : std::string());
  return false;
}

base::Result<WithProfile> profileParserQXC::ParseClaims(const oauth2::Token& token) const {
  auto claims = ReadClaims(token);
  if (!claims) return claims.error();
  const Value& c = *claims;
  WithProfile p;
  p.AccountType = Text(c, web_url_ + "/account_type");
  p.ServiceAccountID = Text(c, web_url_ + "/service_account_id");
  p.AuthType = Text(c, web_url_ + "/authorization_type");
  p.AuthName = Text(c, web_url_ + "/authorization_name");
  p.Features.TurboMode = ExtractFeatures(c, web_url_);
  p.Name = Text(c, "name");
  p.Nickname = Text(c, "nickname");
  p.Email = Text(c, "email");
  p.OrgID = Text(c, web_url_ + "/org_id");
  p.Picture = Text(c, "picture");
  p.Sub = Text(c, "sub");
  return p;
}

base::Result<WithProfile> profileParserVelkorDesktop::ParseClaims(const oauth2::Token& token) const {
  auto claims = ReadClaims(token);
  if (!claims) return claims.error();
  // Stands in for a missing or non-object hub claim, so that the Text calls on h give empty
  // strings. It is static so that h can refer to it without a copy.
  static const Value kNone;
  const Value* hub = claims->Find(hub_url_);
  const Value& h = hub && hub->IsObject() ? *hub : kNone;
  WithProfile p;
  p.AccountType = "user";
  p.ServiceAccountID = Text(h, "uuid");
  p.Name = Text(h, "username");
  p.Nickname = Text(h, "username");
  p.Email = Text(h, "email");
  p.OrgID = OrgName;
  p.Sub = Text(*claims, "sub");
  p.AuthType = "custom";
  return p;
}

std::pair<WithProfile, bool> GetProfile(const oauth2::Token& token) {
  const std::any* v = token.Extra(kProfileExtra);
  const WithProfile* p = v ? std::any_cast<WithProfile>(v) : nullptr;
  if (!p) return {WithProfile{}, false};
  return {*p, !p->Sub.empty()};
}

oauth2::Token WithParsedProfile(const oauth2::Token& token, const ProfileParser& parser) {
  if (GetProfile(token).second) return token;
  auto p = parser.ParseClaims(token);
  if (!p) {
    logs::Logger().Debug("Failed to parse ID token, using empty profile...", "err", p.error());
    // The empty profile has no subject, so a later WithParsedProfile on this copy parses again,
    // then with the access token as its one source.
    return token.WithExtra({{kProfileExtra, WithProfile{}}});
  }
  return token.WithExtra({{kProfileExtra, *p}});
}

oauth2::Token WithParsedProfileQXC(const oauth2::Token& token) { return WithParsedProfile(token, profileParserQXC()); }

}  // namespace agent::token
