// Account profiles read from the claims of the tokens themselves: who is
// signed in, user or service account, the organization, turbo mode. A
// profile is parsed once per token and travels with it as its "profile"
// extra; the claims are read without verifying signatures (the cloud
// service enforces what the account may do).
//
//   oauth2::Token t = token::WithParsedProfileQXC(received);
//   auto [profile, ok] = token::GetProfile(t);
//   if (ok) logger.Info("Signed in", "sub", profile.Sub);
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/token/settings.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace agent::token {

// Thread-safety: the records are plain values and the parsers are fixed after
// construction; any task may read or call one nobody changes.
struct Features {
  bool TurboMode = false;
  friend bool operator==(const Features&, const Features&) = default;
};
QV_JSON_RECORD(Features, QV_FIELD(TurboMode, "TurboMode"));

struct WithProfile {
  std::string AccountType;  // "service" or "user"
  std::string ServiceAccountID;
  token::Features Features;
  std::string Name;
  std::string Email;
  std::string Nickname;
  std::string OrgID;
  std::string Picture;
  std::string Sub;       // a profile without it counts as absent
  std::string AuthType;  // "custom": the engine-account sign-in
  std::string AuthName;
  friend bool operator==(const WithProfile&, const WithProfile&) = default;
};
QV_JSON_RECORD(WithProfile, QV_FIELD(AccountType, "account_type"), QV_FIELD(ServiceAccountID, "service_account_id"),
               QV_FIELD(Features, "features"), QV_FIELD(Name, "name"), QV_FIELD(Email, "email"),
               QV_FIELD(Nickname, "nickname"), QV_FIELD(OrgID, "org_id"), QV_FIELD(Picture, "picture"),
               QV_FIELD(Sub, "sub"), QV_FIELD(AuthType, "auth_type"), QV_FIELD(AuthName, "auth_name"));

// The extra under which a token carries its profile.
inline constexpr const char* kProfileExtra = "profile";

class ProfileParser {
 public:
  virtual ~ProfileParser() = default;
  // The profile the token's claims give. Fails (with the empty profile
  // meant) when neither the identity token nor the access token is a JWT,
  // or the claims do not decode.
  [[nodiscard]] virtual base::Result<WithProfile> ParseClaims(const oauth2::Token& token) const = 0;
};

// The cloud service's own tokens: the cloud fields come from claims named by
// the web application's base address ("<web>/account_type", ...).
class profileParserQXC final : public ProfileParser {
 public:
  explicit profileParserQXC(std::string web_url = CurrentSettings().web_url) : web_url_(std::move(web_url)) {}
  base::Result<WithProfile> ParseClaims(const oauth2::Token& token) const override;

 private:
  std::string web_url_;
};

// Engine-hub tokens of the engine-account sign-in: the hub's own account
// object sits in the claim named by the hub's base address.
class profileParserVelkorDesktop final : public ProfileParser {
 public:
  explicit profileParserVelkorDesktop(std::string org_name, std::string hub_url = CurrentSettings().hub_url)
      : OrgName(std::move(org_name)), hub_url_(std::move(hub_url)) {}
  base::Result<WithProfile> ParseClaims(const oauth2::Token& token) const override;

  std::string OrgName;

 private:
  std::string hub_url_;
};

// The token with a profile: the token itself when it already carries a
// profile with a subject; otherwise a copy whose only extra is the parsed
// profile (the empty one, logged at debug, when parsing fails). The given
// token is not changed.
oauth2::Token WithParsedProfile(const oauth2::Token& token, const ProfileParser& parser);
// WithParsedProfile with profileParserQXC of the current settings.
oauth2::Token WithParsedProfileQXC(const oauth2::Token& token);

// The token's profile and whether it counts (it has a subject). A token
// without a profile gives the empty profile and false.
std::pair<WithProfile, bool> GetProfile(const oauth2::Token& token);

// The turbo-mode flag of claims: the "<web>/features" claim's member
// "turbo_mode"; no such claim allows turbo mode (older accounts).
bool ExtractFeatures(const base::json::Value& claims, const std::string& web_url = CurrentSettings().web_url);

// The claims of the token's identity token, or of its access token when
// the identity token is not a JWT; fails with the identity token's error.
[[nodiscard]] base::Result<base::json::Value> ReadClaims(const oauth2::Token& token);

}  // namespace agent::token
