// The cloud token text: a prefix that selects the OAuth client (user or
// service tokens), immediately followed by an OAuth refresh token. It is
// what the state file stores and what QX_CLOUD_TOKEN or --token give.
//
//   auto p = token::ParseCloudToken(text);
//   if (p.ok) use(p.prefix, p.token.RefreshToken);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/token/settings.h"

namespace agent::token {

inline constexpr std::string_view kUserTokenPrefix = "qv_qxc_usr_";
inline constexpr std::string_view kServiceTokenPrefix = "qv_qxc_svc_";

// Thread-safety: plain values; any task may read one nobody changes.
struct PrefixClient {
  std::string prefix;
  std::string client_id;
};

// The two prefixes with the OAuth client identifier each selects.
std::vector<PrefixClient> PrefixTable(const Settings& settings);
// The client identifier of prefix, or "" for an unknown prefix.
std::string ClientIDForPrefix(std::string_view prefix, const Settings& settings);

struct ParsedCloudToken {
  std::string prefix;  // empty when ok is false
  oauth2::Token token;
  bool ok = false;
};

// Blanks around text are dropped; when the rest starts with one of the
// prefixes (exactly, case-sensitive), ok is true and the token holds the
// remainder as its refresh token, an empty access token and an expiry one
// second after the Unix epoch, so its first use refreshes it. Otherwise the
// token holds the whole text as given as its access token.
ParsedCloudToken ParseCloudToken(std::string_view text);

}  // namespace agent::token
