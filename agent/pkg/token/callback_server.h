// The loopback HTTP server of one browser sign-in. The web application
// relays the outcome of its authorize page to "/oauth/callback" on this
// server; the flow waits for that callback, exchanges the code, and hands
// the result back so the waiting browser is redirected to a success or an
// error page.
//
//   auto srv = token::StartServer(ctx, iid, state, settings);   // ports 12000..12009
//   auto cb = (*srv)->TriggerFlow(ctx, authorize_url, opener);
//   if (!cb) ...
//   (*srv)->Success(token);            // the browser gets its redirect
//   (void)(*srv)->Done().Recv();       // ... and has it before we go on
//
// A CallbackServer may be used from several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/settings.h"
#include "base/chan.h"
#include "base/context.h"

namespace agent::token {

// Ports tried, from Settings::callback_port on.
inline constexpr int kCallbackPorts = 10;
inline constexpr const char* kCallbackPath = "/oauth/callback";
// How long a flow waits for the browser's callback.
inline constexpr base::Duration kBrowserFlowTimeout = std::chrono::minutes(20);

// Opens url in the user's browser; fails when it could not.
using URLOpener = std::function<base::Error(const std::string& url)>;

// What one browser call of the callback path delivered.
struct Callback {
  std::string Code;
  std::string State;
  std::string Account;
  // Set (Type not empty) when the authorization page reported a failure.
  CallbackError Error{"", ""};
};

// The outcome of the flow, handed to the waiting callback handler: a token
// or the error.
struct FlowResult {
  std::optional<oauth2::Token> token;
  base::Error err;
};

class CallbackServer {
 public:
  struct State;
  explicit CallbackServer(std::shared_ptr<State> st);

  // "127.0.0.1:<port>".
  const std::string& Addr() const;
  // "http://127.0.0.1:<port>/oauth/callback".
  std::string RedirectURI() const;

  // Hands err to the waiting callback handler (which answers with the error
  // page) and returns it.
  base::Error Fail(base::Error err);
  // Hands the token to the waiting callback handler (which answers with the
  // success page).
  void Success(oauth2::Token token);
  // Closed a moment after the callback's answer was written.
  base::Chan<base::Unit> Done() const;

  // Opens url with opener on a task of its own and waits, at most 20
  // minutes on the settings' clock, for the callback. Fails with "await
  // callback: context deadline exceeded" when the time is up, "await
  // callback: context canceled" when ctx ends or the opener fails, or with
  // the page's CallbackError.
  [[nodiscard]] base::Result<Callback> TriggerFlow(const base::Context& ctx, const std::string& url,
                                                   const URLOpener& opener);
  // Waits for the callback or the end of ctx ("await callback: <ctx error>").
  [[nodiscard]] base::Result<Callback> Await(const base::Context& ctx);

  // Stops the server, letting answers under way be written first (a few
  // seconds at most). Safe to call more than once; blocks.
  void Close();

 private:
  base::Result<Callback> AwaitUntil(const base::Context& ctx, const base::Chan<base::Time>& deadline);
  std::shared_ptr<State> st_;
};

using CallbackServerPtr = std::shared_ptr<CallbackServer>;

// Listens on the first free port of 127.0.0.1 from settings.callback_port
// on (ten tries) and serves the callback there until ctx ends, which closes
// the server. Only a callback that carries state counts: any other gets the
// error page and leaves the server waiting (an empty state takes none).
// Fails with "unable to receive a local callback: <last listen error>".
[[nodiscard]] base::Result<CallbackServerPtr> StartServer(const base::Context& ctx, const std::string& installation_id,
                                                          const std::string& state,
                                                          const Settings& settings = CurrentSettings());

// The error page's address for err: "<web>/auth-error?error=...&
// error_description=...&iid=...", the error's text made safe for the page.
std::string ErrorRedirectURL(const std::string& web_url, const base::Error& err, const std::string& installation_id);

}  // namespace agent::token
