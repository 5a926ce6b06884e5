/*
 * Reads and labels cloud tokens: the prefix found by parsing is the key that later selects the
 * OAuth client identifier from the settings.
 */
#include "agent/pkg/token/cloud_token.h"

#include "base/strings.h"

namespace agent::token {

std::vector<PrefixClient> PrefixTable(const Settings& settings) {
  return {{std::string(kUserTokenPrefix), settings.user_client_id},
          {std::string(kServiceTokenPrefix), settings.service_client_id}};
}

std::string ClientIDForPrefix(std::string_view prefix, const Settings& settings) {
  for (const auto& p : PrefixTable(settings))
    if (p.prefix == prefix) return p.client_id;
  return "";
}

ParsedCloudToken ParseCloudToken(std::string_view text) {
  ParsedCloudToken out;
  std::string_view trimmed = base::TrimSpace(text);
  for (std::string_view prefix : {kUserTokenPrefix, kServiceTokenPrefix}) {
    // A text shorter than the prefix yields a shorter piece here and simply does not match.
    if (trimmed.substr(0, prefix.size()) != prefix) continue;
    out.ok = true;
    out.prefix = std::string(prefix);
    // Empty when the text is the prefix alone, which still counts as ok.
    out.token.RefreshToken = std::string(trimmed.substr(prefix.size()));
    out.token.Expiry = base::Time(std::chrono::seconds(1));
    return out;
  }
  out.token.AccessToken = std::string(text);
  return out;
}

}  // namespace agent::token
