/*
 * Builds token sources by nesting wrappers around an OAuth refresh. A token text is parsed into a
 * prefix and a token; the prefix selects the OAuth client, and a text that does not parse yields a
 * source that fails at each call instead of an error here. A call to Token passes from the retry
 * inward to the refresh, and its result comes back through the same layers.
 */
#include "agent/pkg/token/sources.h"

#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/oauth_client.h"

namespace agent::token {

namespace {

// Wraps the permanent error, so callers still recognise it by kind, with its own text between
// before and after: an empty before gives "permanent authorization error: no valid service token
// provided, ...".
base::Error Permanent(std::string before, std::string after) {
  return base::WrapWithText(ErrPermanentAuthorization(),
                            before + ErrPermanentAuthorization().Message() + after);
}

TokenSourcePtr Refreshing(const ParsedCloudToken& parsed, const Settings& settings) {
  oauth2::Config cfg = OAuthConfig(ClientIDForPrefix(parsed.prefix, settings), settings);
  return oauth2::DropContext(oauth2::NewRefreshingSource(OAuthContext(settings), std::move(cfg), parsed.token));
}

TokenSourcePtr Retrying(TokenSourcePtr inner, const Settings& settings) {
  // The clock is handed over by dereferencing settings.clock, so that pointer must not be null.
  return std::make_shared<retrySource>(std::move(inner), kRateLimitAttempts, *settings.clock, settings.jitter);
}

}  // namespace

TokenSourcePtr NewSource(std::string_view stored, Saver saver, const Settings& settings) {
  ParsedCloudToken parsed = ParseCloudToken(stored);
  if (!parsed.ok) {
    return std::make_shared<invalidTokenSource>(Permanent(
        "cannot proceed without a valid Quorvane Cloud API token. Please verify that \"QX_CLOUD_TOKEN\" "
        "environment variable or command line argument \"--token\" has a valid token, or login in a desktop "
        "environment: ",
        ": failed to parse token"));
  }
  // The profile layer lies inside the persisting one, so the saved token already carries its
  // profile.
  TokenSourcePtr chain = withProfileTokenSourceQXC(Refreshing(parsed, settings), settings);
  // The prefix goes along for the saver, which needs it beside the token to store a text that
  // parses again.
  chain = std::make_shared<persistedTokenSource>(std::move(chain), std::move(saver), parsed.prefix);
  // Classification must happen inside the retry, which decides by the kind of error whether to try
  // again.
  chain = std::make_shared<errorWrapperTokenSource>(std::move(chain));
  return Retrying(std::move(chain), settings);
}

TokenSourcePtr NewEphemeralSource(std::string_view text, const Settings& settings) {
  ParsedCloudToken parsed = ParseCloudToken(text);
  if (!parsed.ok) {
    return std::make_shared<invalidTokenSource>(
        Permanent("", ": no valid service token provided, please provide one via environment variable "
                      "\"QX_CLOUD_TOKEN\" or by other means"));
  }
  TokenSourcePtr chain = withProfileTokenSourceQXC(Refreshing(parsed, settings), settings);
  chain = std::make_shared<errorWrapperTokenSource>(std::move(chain));
  return Retrying(std::move(chain), settings);
}

TokenSourcePtr OnToken(TokenSourcePtr src, TokenCallback on_token) {
  return std::make_shared<notifiedTokenSource>(std::move(src), std::move(on_token));
}

TokenSourcePtr FallbackTokenSource(FallbackErrorFunc on_error, std::vector<TokenSourcePtr> sources) {
  return std::make_shared<fallbackTokenSource>(std::move(sources), std::move(on_error));
}

}  // namespace agent::token
