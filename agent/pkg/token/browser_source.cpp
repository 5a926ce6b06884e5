#include "agent/pkg/token/browser_source.h"

#include <unistd.h>

#include <cerrno>

#include "agent/pkg/defaults/launch_page.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/oauth_client.h"
#include "agent/pkg/token/pkce.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/version/version.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "base/url/url.h"
#include "base/url/values.h"

namespace agent::token {

namespace {

oauth2::Config BrowserConfig(const Settings& settings) {
  oauth2::Config cfg = OAuthConfig(settings.user_client_id, settings);
  cfg.RedirectURL = settings.web_url + "/oauth/client/callback";
  return cfg;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Runs fn when the scope ends.
template <typename F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace

browserFlowTokenSource::browserFlowTokenSource(URLOpener opener, std::string installation_id,
                                               std::optional<base::Time> last_login, SuccessCallback on_success,
                                               Settings settings)
    : settings_(std::move(settings)),
      config_(BrowserConfig(settings_)),
      urlOpener_(std::move(opener)),
      exchangeRedirectURI_(config_.RedirectURL),
      installationID_(std::move(installation_id)),
      clientVersion_(version::kVersion),
      lastLogin_(last_login),
      userAgent_(version::UserAgent()),
      successCallback_(std::move(on_success)) {}

std::string browserFlowTokenSource::AuthorizeURL(const std::string& state, const std::string& challenge,
                                                 const std::string& redirect_uri) const {
  base::url::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", config_.ClientID);
  q.Set("scope", JoinScopes(config_.Scopes));
  q.Set("state", state);
  q.Set("audience", settings_.api_url);
  q.Set("code_challenge", challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("redirect_uri", redirect_uri);
  q.Set("installation_id", installationID_);
  q.Set("client_version", clientVersion_);
  q.Set("ua", userAgent_);
  if (lastLogin_) q.Set("last_login", base::FormatRFC3339(*lastLogin_));
  return config_.Endpoint.AuthURL + "?" + q.Encode();
}

base::Result<oauth2::Token> browserFlowTokenSource::Token(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  bool held = false;
  base::Select(base::OnSend(mu_, base::Unit{}, [&](base::Error err) { held = !err; }), base::OnDone(ctx));
  if (!held) return ctx.Err() ? ctx.Err() : base::New("browser sign-in: lock lost");
  AtExit release{[this] {
    std::optional<base::Unit> u;
    (void)mu_.TryRecv(&u);
  }};

  base::Context octx = oauth2::WithHTTPClient(
      ctx, settings_.oauth_client ? *settings_.oauth_client : OAuthHTTPClient());
  if (delegate_) return delegate_->Token(octx);
  return Flow(octx);
}

base::Result<oauth2::Token> browserFlowTokenSource::Flow(const base::Context& ctx) {
  auto state = RandomHex(20);
  if (!state) return base::Wrap(state.error(), "creating browser token source state");
  auto pkce = NewPKCE();
  if (!pkce) return base::Wrap(pkce.error(), "creating browser token source pkce");

  auto [c, cancel] = base::WithCancel(ctx);
  AtExit end_flow{cancel};

  auto started = StartServer(c, installationID_, *state, settings_);
  if (!started) return base::Wrap(started.error(), "start callback server");
  CallbackServerPtr srv = *started;
  AtExit close_server{[&srv, c = c] {
    std::optional<base::Unit> u;
    // Only once the browser has its answer; otherwise the end of c closes
    // the server after whatever answer is under way.
    if (!c.Err() && srv->Done().TryRecv(&u)) {
      logs::Logger().Trace("Closing the callback server...", "addr", srv->Addr());
      srv->Close();
    }
  }};

  const std::string url = AuthorizeURL(*state, pkce->challenge, srv->RedirectURI());
  // The page the default opener handed the browser is of no use once the
  // flow is over.
  AtExit remove_page{[&url] { RemoveSignInPage(url); }};
  // The address itself is never logged: it carries the state and challenge.
  logs::Logger().Trace("Created the authorization URL");
  logs::Logger().Debug("Starting the browser flow to obtain the token...", "callback", srv->RedirectURI());

  auto cb = srv->TriggerFlow(c, url, urlOpener_);
  if (!cb) {
    if (base::Is(cb.error(), base::ErrDeadlineExceeded())) {
      cancel();
      return NewBrowserAuthorizationTimeoutError(kBrowserFlowTimeout);
    }
    if (base::Is(cb.error(), base::ErrCanceled())) {
      cancel();
      return base::WrapWithText(cb.error(), "canceled waiting for the authorization");
    }
    return srv->Fail(NewBrowserFlowError(cb.error()));
  }
  if (cb->State != *state) return srv->Fail(NewBrowserFlowError(base::New("state mismatch in the OAuth callback")));

  auto t = oauth2::Exchange(c, config_, cb->Code, {{"code_verifier", pkce->verifier}});
  if (!t) {
    // The caller gave up while the code was being exchanged: the waiting
    // browser gets "Didn't receive token" as the server closes.
    if (ctx.Err()) {
      cancel();
      return base::WrapWithText(ctx.Err(), "canceled waiting for the authorization");
    }
    return srv->Fail(NewBrowserFlowError(t.error()));
  }

  oauth2::Token with_profile = WithParsedProfile(*t, profileParserQXC(settings_.web_url));
  srv->Success(with_profile);
  base::Select(base::OnRecv(srv->Done()), base::OnDone(c));
  if (successCallback_) successCallback_(with_profile, cb->Account);
  delegate_ = oauth2::DropContext(oauth2::NewRefreshingSource(OAuthContext(settings_), config_, *t));
  return std::move(*t);
}

TokenSourcePtr NewBrowserSource(Saver saver, URLOpener opener, std::string installation_id,
                                std::optional<base::Time> last_login, SuccessCallback on_success,
                                const Settings& settings) {
  TokenSourcePtr chain = std::make_shared<browserFlowTokenSource>(
      std::move(opener), std::move(installation_id), last_login, std::move(on_success), settings);
  chain = withProfileTokenSourceQXC(std::move(chain), settings);
  chain = std::make_shared<persistedTokenSource>(std::move(chain), std::move(saver), std::string(kUserTokenPrefix));
  return std::make_shared<errorWrapperTokenSource>(std::move(chain));
}

namespace {

constexpr std::string_view kSignInPages = "sign-in";

// Named after the address, so that the flow finds the page to remove and a
// second opening of one address (the menu's) replaces it; the name tells
// nothing of the address.
base::Result<std::string> SignInPagePath(const std::string& url, bool create) {
  auto dir = create ? defaults::LaunchPageDir(kSignInPages) : defaults::LaunchPageDirName(kSignInPages);
  if (!dir) return dir.error();
  return base::fs::JoinPath(*dir, "sign-in-" + base::SHA256Hex(url).substr(0, 32) + ".html");
}

}  // namespace

void RemoveSignInPage(const std::string& url) {
  auto page = SignInPagePath(url, false);
  if (!page) return;
  if (auto err = base::fs::Remove(*page); err && !base::fs::IsNotExist(err))
    logs::Logger().Debug("Could not remove the sign-in page", "err", err);
}

namespace {

// Shows url on the terminal the program runs on, for a user without a
// browser here. Only a terminal: the address carries the sign-in's state, so
// it never goes where output is kept (a redirected stderr, the logs).
bool ShowOnTerminal(const std::string& url, const base::Error& why) {
  if (!::isatty(STDERR_FILENO)) return false;
  const std::string text = "\nNo browser could be opened (" + why.Message() +
                           ").\nTo sign in, open this address in a browser on this machine:\n\n  " + url +
                           "\n\nor set QX_CLOUD_TOKEN to a service account token and start again.\n\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

URLOpener DefaultURLOpener() {
  return [](const std::string& url) -> base::Error {
    // Every local user reads the browser's command line: it is handed a
    // private page that sends it on, never the address.
    base::Error err;
    auto page = SignInPagePath(url, true);
    if (!page) err = page.error();
    else err = defaults::WriteLaunchPage(*page, url, "Quorvane Desktop Sign-in", "the sign-in");
    if (!err) {
      // xdg-open may stay until the browser it started ends: no time limit,
      // as a kill would end the sign-in it serves. What it prints is kept
      // from our output.
      base::url::URL file{.scheme = "file", .path = *page};
      base::exec::Cmd cmd{
          .Path = "xdg-open", .Args = {file.String()}, .TimeLimit = base::Duration(0), .CombineStderr = true};
      err = cmd.Output(base::Background()).second;
      if (!err) return base::Error();
      err = base::Wrap(err, "xdg-open");
    } else {
      err = base::Wrap(err, "writing the sign-in page");
    }
    // The sign-in goes on: the user opens the address shown.
    if (ShowOnTerminal(url, err)) {
      logs::Logger().Warn("No browser could be opened, the address to open is shown on the terminal", "err", err);
      return base::Error();
    }
    logs::Logger().Warn(
        "No browser could be opened and there is no terminal to show the address on: sign in with QX_CLOUD_TOKEN",
        "err", err);
    return err;
  };
}

}  // namespace agent::token
