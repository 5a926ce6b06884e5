// The sign-in chains for a cloud token text, and the wrappers other code
// composes chains with. NewSource serves the token kept in the state file
// (every new token goes to the saver); NewEphemeralSource one given in the
// environment or on the command line (never saved).
//
//   auto src = token::NewSource(store.CloudToken(), [&](auto& prefix, auto& t) {
//     store.SaveAuthInfo(prefix, t); });
//   auto t = src->Token(ctx);
//   if (!t && token::IsPermanentAuthorizationError(t.error())) signOut();
//
// Chains, outermost first:
//   NewSource:          retry (15) > error classifier > persisted > profile > OAuth refresh
//   NewEphemeralSource: retry (15) > error classifier > profile > OAuth refresh
#pragma once

#include <string_view>
#include <vector>

#include "agent/pkg/token/settings.h"
#include "agent/pkg/token/wrappers.h"

namespace agent::token {

// Attempts of the retrying source of both constructors.
inline constexpr unsigned kRateLimitAttempts = 15;

// The chain for stored, a cloud token text. An unknown prefix gives a
// source whose every call fails with a PermanentAuthorizationError
// ("cannot proceed without a valid Quorvane Cloud API token. ...: permanent
// authorization error: failed to parse token").
TokenSourcePtr NewSource(std::string_view stored, Saver saver, const Settings& settings = CurrentSettings());
// The chain for a given token text, which is never saved. An unknown
// prefix gives a source whose every call fails with "permanent
// authorization error: no valid service token provided, ...".
TokenSourcePtr NewEphemeralSource(std::string_view text, const Settings& settings = CurrentSettings());

// A source that calls on_token with every result of src (failures too).
TokenSourcePtr OnToken(TokenSourcePtr src, TokenCallback on_token);
// A source that asks sources in order (see fallbackTokenSource); when all
// fail, the result is "permanent authorization error: none of authorization
// sources can provide a token".
TokenSourcePtr FallbackTokenSource(FallbackErrorFunc on_error, std::vector<TokenSourcePtr> sources);

}  // namespace agent::token
