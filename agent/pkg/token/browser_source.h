// The browser sign-in: an OAuth 2.0 authorization-code request protected by
// PKCE, opened in the user's browser, answered through a callback server
// on the loopback address. After the first success the source refreshes
// the token through the OAuth client and never opens the browser again.
//
//   auto src = token::NewBrowserSource(saver, token::DefaultURLOpener(), iid,
//                                      store.LastLogin(), on_signed_in);
//   auto t = src->Token(ctx);      // may wait up to 20 minutes for the user
//
// Chain, outermost first: error classifier > persisted (user-token prefix)
// > profile (cloud claims) > browser flow, then OAuth refresh.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/token/callback_server.h"
#include "agent/pkg/token/settings.h"
#include "agent/pkg/token/wrappers.h"

namespace agent::token {

// Called once per successful browser sign-in with the new token (profile
// attached) and the account the web application named.
using SuccessCallback = std::function<void(const oauth2::Token& token, const std::string& account)>;

// The flow itself. One Token call at a time: a second caller waits for the
// first (up to 20 minutes), then gets the delegate's token; a caller whose
// context ends while it waits gets the context's error.
// Any task may call Token at once: delegate_ is guarded by mu_, the rest is
// fixed after construction.
class browserFlowTokenSource final : public TokenSource {
 public:
  browserFlowTokenSource(URLOpener opener, std::string installation_id, std::optional<base::Time> last_login,
                         SuccessCallback on_success, Settings settings);
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

  // The authorize page's address for one flow, query keys sorted.
  std::string AuthorizeURL(const std::string& state, const std::string& challenge,
                           const std::string& redirect_uri) const;

 private:
  base::Result<oauth2::Token> Flow(const base::Context& ctx);

  const Settings settings_;
  const oauth2::Config config_;  // user-token client, authorize endpoint
  const URLOpener urlOpener_;
  const std::string exchangeRedirectURI_;
  const std::string installationID_;
  const std::string clientVersion_;
  const std::optional<base::Time> lastLogin_;
  const std::string userAgent_;
  const SuccessCallback successCallback_;
  // Holds one unit while a Token call runs (a lock a context's end can
  // abandon); guards delegate_.
  base::Chan<base::Unit> mu_ = base::MakeChan<base::Unit>(1);
  // The refreshing source of the signed-in token; null until a flow succeeds.
  TokenSourcePtr delegate_;
};

// The browser sign-in chain. Every new token (the first and each refresh)
// goes to saver under the user-token prefix; last_login, when known, is
// passed to the authorize page.
TokenSourcePtr NewBrowserSource(Saver saver, URLOpener opener, std::string installation_id,
                                std::optional<base::Time> last_login, SuccessCallback on_success,
                                const Settings& settings = CurrentSettings());

// Opens a sign-in address in the browser without putting it on a command
// line: writes a launch page for it (0600, in the 0700 folder
// defaults::LaunchPageDir("sign-in")) and runs `xdg-open` with the page's
// file: URL as its one argument, no shell. When that fails (no browser here)
// and standard error is a terminal, the address is shown there for the user
// to open, and the opener succeeds; it is never logged, as it carries the
// sign-in's state.
URLOpener DefaultURLOpener();

// Removes the page DefaultURLOpener wrote for url, if any. The flow calls it
// when it ends.
void RemoveSignInPage(const std::string& url);

}  // namespace agent::token
