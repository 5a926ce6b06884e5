/*
 * Sorts a failure by looking for known errors anywhere in its chain, and turns it into one line
 * for the menu. Predicates that use base::Is look for one particular error value, those that use
 * base::As look for an error type, so wrapping a failure on its way up doesn't hide its kind.
 * StatusText asks in a fixed order and the first match decides the text; a failure that matches
 * nothing, the lock error included, gets the general line at the end.
 */
#include "agent/pkg/config/properties.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/token/errors.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::ui::action {

namespace {
// Part of the match, not a wait: a browser timeout made for 5 minutes isn't recognised and gets
// the general text, so this must equal the duration the sign-in reports.
constexpr base::Duration kBrowserTimeout = std::chrono::minutes(20);
// A cause in the status line is cut to this many characters.
constexpr size_t kCauseLimit = 100;
}  // namespace

bool IsLockError(const base::Error& err) { return base::Is(err, agent::ErrLock()); }
bool TokenResetNeeded(const base::Error& err) { return base::Is(err, agent::ErrTokenReset()); }
bool ClientVersionOutdated(const base::Error& err) {
  return base::As<core::lease::OutdatedClientVersionError>(err) != nullptr;
}
bool TooManyConcurrentLeases(const base::Error& err) {
  return base::As<core::lease::TooManyConcurrentLeasesError>(err) != nullptr;
}
bool DiscoveryFailed(const base::Error& err) { return base::As<core::discovery::ZonePickFailedError>(err) != nullptr; }
bool NoOrgDefined(const base::Error& err) { return core::token::IsNoOrganizationDefinedError(err); }
bool ConfigFailedToWrite(const base::Error& err) { return base::Is(err, core::config::ErrFailedToSave()); }
bool IsBrowserAuthorizationTimeout(const base::Error& err) {
  return core::token::IsBrowserAuthorizationTimeout(err, kBrowserTimeout);
}
bool IsAgentConnectionTimeout(const base::Error& err) { return agent::IsConnectTimeout(err, agent::kConnectTimeout); }
bool IsAuthError(const base::Error& err) {
  return TokenResetNeeded(err) || IsBrowserAuthorizationTimeout(err) || NoOrgDefined(err);
}

std::string StatusText(const base::Error& err) {
  if (TokenResetNeeded(err)) return "Cloud Token expired - please restart";
  if (ClientVersionOutdated(err)) return "Version no longer supported - please upgrade";
  if (TooManyConcurrentLeases(err)) return "Too many concurrent leases";
  if (const auto* d = base::As<core::discovery::ZonePickFailedError>(err)) {
    // The pick's own cause, not a network failure that may not have been.
    std::string cause = d->last ? d->last.Message() : "";
    // Three characters are given up for the dots, so the limit holds: a cause of 150 becomes 97
    // plus "...", 100 in all.
    if (cause.size() > kCauseLimit) cause = cause.substr(0, kCauseLimit - 3) + "...";
    return cause.empty() ? "Quorvane Cloud could not be used" : "Quorvane Cloud could not be used: " + cause;
  }
  if (ConfigFailedToWrite(err)) return "Issue with home directory - check permissions";
  if (NoOrgDefined(err)) return "No organization - please visit web application";
  if (IsBrowserAuthorizationTimeout(err)) return "Browser flow authorization timeout - please sign in again";
  if (IsAgentConnectionTimeout(err)) return "Failed to start authorized and listen to port - please try restarting";
  // The lease service's own words for why the agent was stopped.
  if (const auto* d = base::As<core::lease::LeaseDeniedError>(err); d && !d->ShortReason.empty()) return d->ShortReason;
  return "Unexpectedly stopped - please check logs";
}

}  // namespace desktop::ui::action
