#include "agent/pkg/token/callback_server.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/version/version.h"
#include "base/html.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/listener.h"
#include "base/net/peer_owner.h"
#include "base/task.h"
#include "base/url/escape.h"
#include "base/url/url.h"
#include "base/url/values.h"

namespace agent::token {

namespace {

// How long closing waits for answers still being written.
constexpr base::Duration kCloseGrace = std::chrono::seconds(5);

// The error text as the error page may show it: no backslashes, no
// ampersands or quotation marks that could end the value early.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') continue;
    if (c == '&') out += "__";
    else if (c == '"' || c == '\'') out += '_';
    else out += c;
  }
  return out;
}

// The origin of the web application's pages as a browser names it in its
// requests: scheme, host and port (the scheme's default port left out),
// without path or trailing slash.
std::string WebOrigin(const std::string& web_url) {
  auto u = base::url::Parse(web_url);
  if (!u || u->scheme.empty() || u->host.empty()) {
    std::string out = web_url;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  std::string host = u->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port;
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  return u->scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Compares in time independent of where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Serves the callback path of one flow; every other path is 404.
class callbackHandler final : public base::http::Handler {
 public:
  callbackHandler(base::Context ctx, base::Chan<Callback> callback, base::Chan<FlowResult> result,
                  base::Chan<base::Unit> done, int port, std::string iid, std::string web_url, std::string state)
      : ctx_(std::move(ctx)), callback_(std::move(callback)), result_(std::move(result)), done_(std::move(done)),
        port_(port), iid_(std::move(iid)), web_url_(std::move(web_url)), origin_(WebOrigin(web_url_)),
        state_(std::move(state)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.url.path != kCallbackPath) {
      logs::Logger().Trace("Authorization callback handler invoked on a unhandled path", "port", port_, "path",
                           r.url.path);
      base::http::NotFound(w, r);
      return;
    }
    ServeCallback(w, r);
  }

 private:
  void ServeCallback(base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.method == "OPTIONS") {
      // The web application's page asks before it calls us from its origin.
      w.Header().Set("Access-Control-Allow-Private-Network", "true");
      w.Header().Set("Access-Control-Allow-Origin", origin_);
      w.Header().Set("Access-Control-Allow-Methods", "GET");
      w.WriteHeader(204);
      return;
    }
    base::url::Values q = base::url::ParseQueryLenient(r.url.raw_query);
    // Any local process or web page can call this address: a call without
    // this flow's state, an error report included, is answered and forgotten,
    // and the flow goes on waiting for the browser's call.
    if (state_.empty() || !SameText(q.Get("state"), state_)) {
      logs::Logger().Warn("Callback without the state of this sign-in ignored", "port", port_);
      base::http::Redirect(w, r, ErrorRedirectURL(web_url_, base::New("state mismatch in the OAuth callback"), iid_),
                           302);
      return;
    }
    if (once_.exchange(true)) {
      logs::Logger().Warn("Subsequent callback invocations are ignored...", "port", port_);
      base::http::WriteError(w, "Only the first callback call served", 429);
      return;
    }
    // The done signal follows the answer by a moment, so the flow closes the
    // server only once the browser has its redirect.
    struct SignalDone {
      base::Chan<base::Unit> done;
      base::Context request;
      int port;
      ~SignalDone() {
        base::Go(
            [done = done, request = request, port = port] {
              base::Sleep(base::Background(), std::chrono::milliseconds(200)).Ignore();
              base::Select(base::OnDone(request), base::OnRecv(base::RealClock().After(std::chrono::seconds(2))));
              logs::Logger().Trace("Done with callback server...", "port", port);
              done.Close().Ignore();
            },
            "callback done");
      }
    } signal{done_, r.ctx, port_};

    Callback cb{q.Get("code"), q.Get("state"), q.Get("account"),
                CallbackError(q.Get("error"), q.Get("error_description"))};
    // Only the first call gets here and the queue holds one: never waits.
    (void)callback_.TrySend(cb);
    callback_.Close().Ignore();

    std::optional<FlowResult> got;
    base::Select(base::OnRecv(result_, [&](std::optional<FlowResult> v) { got = std::move(v); }),
                 base::OnDone(ctx_));
    if (!got) {
      base::http::WriteError(w, "Didn't receive token", 503);
      return;
    }
    if (got->err || !got->token) {
      logs::Logger().Error("Failed to exchange code to token", "err", got->err);
      std::string loc = ErrorRedirectURL(web_url_, got->err, iid_);
      logs::Logger().Trace("Redirecting to error page...", "url", loc);
      base::http::Redirect(w, r, loc, 302);
      return;
    }
    base::url::Values s;
    s.Set("account", cb.Account);
    s.Set("iid", iid_);
    s.Set("ua", version::UserAgent());
    if (auto [profile, ok] = GetProfile(*got->token); ok) s.Set("uid", profile.Sub);
    std::string loc = web_url_ + "/oauth/success?" + s.Encode();
    logs::Logger().Trace("Successful redirect", "url", loc);
    base::http::Redirect(w, r, loc, 302);
  }

  const base::Context ctx_;
  const base::Chan<Callback> callback_;
  const base::Chan<FlowResult> result_;
  const base::Chan<base::Unit> done_;
  // Taken by the first callback call and never given back.
  std::atomic<bool> once_{false};
  const int port_;
  const std::string iid_;
  const std::string web_url_;
  const std::string origin_;
  const std::string state_;  // the one a callback of this flow carries
};

}  // namespace

struct CallbackServer::State {
  base::Context ctx;
  base::Clock* clock = &base::RealClock();
  std::string addr;
  std::shared_ptr<base::http::Server> server;
  base::Chan<Callback> callback;
  base::Chan<FlowResult> result;
  base::Chan<base::Unit> done;
  std::once_flag close_once;
};

CallbackServer::CallbackServer(std::shared_ptr<State> st) : st_(std::move(st)) {}

const std::string& CallbackServer::Addr() const { return st_->addr; }

std::string CallbackServer::RedirectURI() const { return fmt::format("http://{}{}", st_->addr, kCallbackPath); }

base::Chan<base::Unit> CallbackServer::Done() const { return st_->done; }

base::Error CallbackServer::Fail(base::Error err) {
  // Once the server's context has ended the handler answers on its own.
  if (!st_->ctx.Err()) {
    base::Select(base::OnSend(st_->result, FlowResult{std::nullopt, err}, [](base::Error) {}),
                 base::OnDone(st_->ctx));
  }
  st_->result.Close().Ignore();
  return err;
}

void CallbackServer::Success(oauth2::Token token) {
  if (!st_->ctx.Err()) {
    base::Select(base::OnSend(st_->result, FlowResult{std::move(token), base::Error()}, [](base::Error) {}),
                 base::OnDone(st_->ctx));
  }
  st_->result.Close().Ignore();
}

base::Result<Callback> CallbackServer::AwaitUntil(const base::Context& ctx, const base::Chan<base::Time>& deadline) {
  std::optional<Callback> cb;
  bool closed = false, ended = false, timed_out = false;
  base::Select(base::OnRecv(st_->callback,
                            [&](std::optional<Callback> v) {
                              if (v) cb = std::move(v);
                              else closed = true;
                            }),
               base::OnDone(ctx, [&] { ended = true; }), base::OnRecv(deadline, [&] { timed_out = true; }));
  if (timed_out) return base::Wrap(base::ErrDeadlineExceeded(), "await callback");
  if (ended) return base::Wrap(ctx.Err(), "await callback");
  if (closed) return base::New("await callback: the callback was already taken");
  if (!cb->Error.Type.empty()) return base::Make<CallbackError>(cb->Error);
  return std::move(*cb);
}

base::Result<Callback> CallbackServer::Await(const base::Context& ctx) { return AwaitUntil(ctx, {}); }

base::Result<Callback> CallbackServer::TriggerFlow(const base::Context& ctx, const std::string& url,
                                                   const URLOpener& opener) {
  auto [t, cancel] = base::WithCancel(ctx);
  // The deadline runs on the settings' clock so that tests can move it.
  std::unique_ptr<base::Timer> deadline = st_->clock->NewTimer(kBrowserFlowTimeout);
  base::Go(
      [url, opener, cancel = cancel] {
        if (base::Error err = opener ? opener(url) : base::New("no URL opener")) {
          logs::Logger().Error("Open url failed", "err", err);
          cancel();
        }
      },
      "browser opener");
  auto got = AwaitUntil(t, deadline->C());
  deadline->Stop();
  cancel();
  return got;
}

void CallbackServer::Close() {
  std::call_once(st_->close_once, [this] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseGrace);
    st_->server->Shutdown(ctx).Ignore();
    cancel();
  });
}

base::Result<CallbackServerPtr> StartServer(const base::Context& ctx, const std::string& installation_id,
                                            const std::string& state, const Settings& settings) {
  base::net::ListenerPtr listener;
  base::Error last;
  for (int i = 0; i < kCallbackPorts && !listener; ++i) {
    int port = settings.callback_port == 0 ? 0 : settings.callback_port + i;
    auto l = base::net::Listen("tcp4", fmt::format("127.0.0.1:{}", port), {.user_only = true});
    if (!l) {
      logs::Logger().Debug("Unable to create callback listener for port", "port", port, "err", l.error());
      last = l.error();
      continue;
    }
    listener = std::move(*l);
  }
  if (!listener) return base::Wrap(last, "unable to receive a local callback");

  auto st = std::make_shared<CallbackServer::State>();
  st->ctx = ctx;
  st->clock = settings.clock ? settings.clock : &base::RealClock();
  st->addr = listener->Address();
  int port = 0;
  if (size_t colon = st->addr.rfind(':'); colon != std::string::npos) port = std::atoi(st->addr.c_str() + colon + 1);
  st->callback = base::MakeChan<Callback>(1);
  st->result = base::MakeChan<FlowResult>();
  st->done = base::MakeChan<base::Unit>();
  st->server = std::make_shared<base::http::Server>(std::make_shared<callbackHandler>(
      ctx, st->callback, st->result, st->done, port, installation_id, settings.web_url, state));
  // Another local user's callback would sign the program in to its account.
  st->server->SetConnCheck([](const base::net::Stream& s) {
    base::Error err = base::net::CheckPeerUser(s);
    if (!err) return err;
    if (const auto* refused = base::As<base::net::PeerRefusedError>(err); refused && refused->Left())
      logs::Logger().Warn("Not serving a sign-in callback connection whose client closed it before its user could be "
                          "identified",
                          "err", err);
    else
      logs::Logger().Warn("Refused a sign-in callback connection", "err", err);
    return err;
  });

  base::Go(
      [server = st->server, listener, port] {
        base::Error err = server->Serve(listener);
        if (base::Is(err, base::http::ErrServerClosed())) {
          logs::Logger().Trace("Callback server was closed", "port", port);
        } else {
          logs::Logger().Warn("Callback server start failed", "port", port, "err", err);
        }
      },
      "callback server");
  auto srv = std::make_shared<CallbackServer>(st);
  // Closing waits for answers under way, so it runs on a task of its own.
  base::AfterFunc(ctx, [srv] { base::Go([srv] { srv->Close(); }, "callback server close"); });
  return srv;
}

std::string ErrorRedirectURL(const std::string& web_url, const base::Error& err, const std::string& installation_id) {
  return fmt::format("{}/auth-error?error={}&error_description={}&iid={}", web_url,
                     base::url::QueryEscape(base::HTMLEscape("Client failed to authorize")),
                     base::url::QueryEscape(base::HTMLEscape(Sanitize(err.Message()))),
                     base::url::QueryEscape(installation_id));
}

}  // namespace agent::token
