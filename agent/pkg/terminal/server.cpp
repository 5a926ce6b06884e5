/*
 * Serves a terminal to a browser on the same machine. A request for the page gets a fresh one-time
 * key; the page's script uses it to open a websocket, and each websocket gets a backend of its own
 * whose output and input are relayed until either side ends. A watcher task counts the open
 * connections and cancels the server's context when none has been open for long enough. Handlers,
 * watcher and shutdown share the keys, the sessions and the counters under one mutex, and once the
 * stop flag is set no key or session is added.
 */
#include "agent/pkg/terminal/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "agent/pkg/terminal/assets.h"
#include "agent/pkg/terminal/websocket.h"
#include "base/crypto.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/net/listener.h"
#include "base/net/peer_owner.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url/url.h"

namespace agent::terminal {

namespace {

struct ResizeMessage {
  int columns = 0;
  int rows = 0;
};
QV_JSON_RECORD(ResizeMessage, QV_FIELD(columns, "columns"), QV_FIELD(rows, "rows"));

// The most terminal output that goes into one websocket message, not counting its type byte.
constexpr size_t kReadBuffer = 32 * 1024;
constexpr size_t kMaxPendingKeys = 64;

// One byte less than the zeroed buffer is offered, so the text is terminated even if a long name
// is cut off.
std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool IsLoopback(const std::string& address) { return address == "127.0.0.1" || address == "::1" || address == "localhost"; }

}  // namespace

// Copies the format and fills in each "{{ .name }}", with or without the spaces. With hostname
// "box", "{{ .hostname }}: sh" becomes "box: sh". An unknown name gives "<no value>", and a "{{"
// without a "}}" stays as plain text. Filled-in values are not searched again, so braces inside
// them are harmless.
std::string FillTitle(std::string_view format, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t at = 0;
  while (at < format.size()) {
    size_t open = format.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = format.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(format.substr(at, open - at));
    std::string_view inner = format.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    if (!inner.empty() && inner.front() == '.') {
      auto it = vars.find(std::string(inner.substr(1)));
      out += it == vars.end() ? "<no value>" : it->second;
    } else {
      // Markers without a leading dot are not variables and are copied unchanged, braces included.
      out.append(format.substr(open, close + 2 - open));
    }
    at = close + 2;
  }
  out.append(format.substr(at));
  return out;
}

namespace {

// Must be owned by a shared_ptr before Run is called, because Run takes a shared reference to
// itself for the handlers and the watcher.
class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<Factory> factory, ServerOptions opts, base::net::ListenerPtr l, int port)
      : factory_(std::move(factory)), opts_(std::move(opts)), listener_(std::move(l)), port_(port) {}

  int Port() const override { return port_; }

  base::Error Run(const base::Context& ctx) override;

  void Serve(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  // Compares the name as well as the port, so another host name that happens to resolve to this
  // machine is refused.
  bool HostAllowed(const std::string& host) const {
    return host == "localhost:" + std::to_string(port_) || host == "127.0.0.1:" + std::to_string(port_);
  }
  // A request without an Origin header gives an empty string here and is refused too.
  bool OriginAllowed(const std::string& origin) const {
    return origin == "http://localhost:" + std::to_string(port_) || origin == "http://127.0.0.1:" + std::to_string(port_);
  }
  void ServePage(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeWebSocket(base::http::ResponseWriter& w, base::http::Request& r, const std::string& key);
  void Session(const std::shared_ptr<WebSocket>& ws, base::http::Request& r);
  // Wakes Watch. A dropped send loses nothing: the one slot is then already full, and Watch reads
  // the current counts itself after it wakes.
  void Changed() { changes_.TrySend(base::Unit{}); }
  // Stops the server once no connection has been open for the time-out.
  void Watch(const base::Context& ctx, const base::CancelFunc& stop);
  void CloseSessions();

  const std::shared_ptr<Factory> factory_;
  const ServerOptions opts_;
  base::net::ListenerPtr listener_;
  const int port_;
  const std::string hostname_ = Hostname();
  const base::Chan<base::Unit> changes_ = base::MakeChan<base::Unit>(1);

  std::mutex mu_;  // guards keys_, sessions_, open_, came_, stopped_
  std::vector<std::string> keys_;  // one-time keys of pages not yet connected, oldest first
  // The open websockets, kept so that CloseSessions can reach them; added and removed together
  // with the count in open_.
  std::set<std::shared_ptr<WebSocket>> sessions_;
  int open_ = 0;
  bool came_ = false;  // a browser has connected
  // Set once and never cleared. Handlers check it under the lock before they add a key or a
  // session.
  bool stopped_ = false;
};

// Each pass takes a snapshot of the counts and then waits for a change, the end of the context or,
// with nothing open, a timer. A change starts a new pass and with it a new timer, so the idle time
// is counted from the latest change. Before the first browser the longer-lived question is whether
// one comes at all, so that wait has its own time-out.
void ServerImpl::Watch(const base::Context& ctx, const base::CancelFunc& stop) {
  bool came = false;
  while (true) {
    int open;
    {
      std::lock_guard lock(mu_);
      open = open_;
      came = came_;
    }
    bool done = false, fired = false;
    if (open == 0) {
      auto timer = opts_.clock->NewTimer(came ? opts_.client_timeout : opts_.first_client_timeout);
      base::Select(base::OnRecv(changes_), base::OnRecv(timer->C(), [&] { fired = true; }),
                   base::OnDone(ctx, [&] { done = true; }));
      timer->Stop();
    } else {
      base::Select(base::OnRecv(changes_), base::OnDone(ctx, [&] { done = true; }));
    }
    if (done) return;
    if (fired) {
      std::lock_guard lock(mu_);
      // Comparing came_ as well catches a first connection that opened and closed again in the
      // meantime. The flag is set under the same lock, so no session can slip in between this
      // check and the stop.
      if (open_ != 0 || came_ != came) continue;  // a connection came just as the timer fired
      stopped_ = true;
      break;
    }
  }
  if (!came) {
    opts_.log.Info("Web terminal stopped: no browser connected in time", "waited",
                   base::FormatDuration(opts_.first_client_timeout), "id", opts_.path.substr(0, 8));
  }
  stop();
}

// The set is copied so that the sockets are closed without the lock, which the session handlers
// need to remove themselves.
void ServerImpl::CloseSessions() {
  std::set<std::shared_ptr<WebSocket>> sessions;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    sessions = sessions_;
  }
  for (const auto& ws : sessions) ws->Close(1001, "server stopping");
}

base::Error ServerImpl::Run(const base::Context& ctx) {
  auto self = shared_from_this();
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto http = std::make_shared<base::http::Server>(
      [self](base::http::ResponseWriter& w, base::http::Request& r) { self->Serve(w, r); });
  http->SetBaseContext(run_ctx);
  // Another user's process that learnt the path still gets no terminal.
  http->SetConnCheck([log = opts_.log](const base::net::Stream& s) {
    base::Error err = base::net::CheckPeerUser(s);
    if (err) log.Warn("Refused a web terminal connection", "err", err);
    return err;
  });
  // Runs when the context ends, whether the caller or the watcher ended it. Closing the websockets
  // as well is what brings the sessions' read loops to an end.
  base::AfterFunc(run_ctx, [self, http] {
    http->Close().Ignore();
    self->CloseSessions();
  });
  auto watcher = base::Go([self, run_ctx = run_ctx, cancel = cancel] { self->Watch(run_ctx, cancel); }, "webterm-idle");
  base::Error err = http->Serve(listener_);
  // Must be read before the cancel below, which would make the context look ended in every case
  // and hide a real failure of the listener.
  bool ended = static_cast<bool>(run_ctx.Err());
  cancel();
  // Returns only because of the cancel just before it: with a connection open, Watch has no timer
  // that could end it.
  watcher.Wait();
  http.reset();  // waits for the connections' handlers
  // A stop by the caller and one by the idle watcher both come back as canceled; other errors are
  // passed on.
  if (ended || base::Is(err, base::http::ErrServerClosed())) return base::ErrCanceled();
  return err;
}

void ServerImpl::Serve(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!HostAllowed(r.host)) {
    base::http::WriteError(w, "Forbidden", 403);
    return;
  }
  const std::string prefix = "/" + opts_.path;
  const std::string& path = r.url.path;
  // The page's links are relative and resolve correctly only below the trailing slash. The query
  // is kept because the page's script passes it on to the websocket.
  if (path == prefix) {
    std::string to = prefix + "/";
    if (!r.url.raw_query.empty()) to += "?" + r.url.raw_query;
    base::http::Redirect(w, r, to, 301);
    return;
  }
  // The slash is part of the comparison, so with the path "abc" a request for "/abcd" is not taken
  // for ours.
  if (path.rfind(prefix + "/", 0) != 0) {
    base::http::NotFound(w, r);
    return;
  }
  std::string rest = path.substr(prefix.size() + 1);
  if (r.method != "GET" && r.method != "HEAD") {
    base::http::WriteError(w, "Method Not Allowed", 405);
    return;
  }
  if (rest.empty()) {
    ServePage(w, r);
    return;
  }
  // For "/abc/ws/12" the rest is "ws/12", and "12" is passed on as the key.
  if (rest.rfind("ws/", 0) == 0) {
    ServeWebSocket(w, r, rest.substr(3));
    return;
  }
  const Asset* a = FindAsset(rest);
  if (!a) {
    base::http::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", std::string(a->content_type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // HEAD gets the same status and headers but no body.
  if (r.method == "GET") w.Write(a->body).error().Ignore();
}

void ServerImpl::ServePage(base::http::ResponseWriter& w, base::http::Request& r) {
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    base::http::WriteError(w, "Internal Server Error", 500);
    return;
  }
  // 16 random bytes give 32 hex digits, which need no escaping in the page or in the websocket's
  // path.
  std::string key = base::HexEncode(*bytes);
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      base::http::NotFound(w, r);
      return;
    }
    // Keys of pages that never connect are bounded: the oldest goes.
    if (keys_.size() >= kMaxPendingKeys) keys_.erase(keys_.begin());
    keys_.push_back(key);
  }
  std::string page(PageTemplate());
  // 7 is the length of "{{KEY}}". The template must contain it: replace throws when find gives
  // npos.
  page.replace(page.find("{{KEY}}"), 7, key);
  std::string port = std::to_string(port_);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The key in the page works once, so a stored copy of the page could not connect again.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Frame-Options", "DENY");
  // Both loopback names are listed for the websocket because the page may have been opened under
  // either. Scripts may come only from this server's files, so an inline script added to the page
  // would not run.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ws://localhost:" + port +
                     " ws://127.0.0.1:" + port + "; frame-ancestors 'none'");
  w.WriteHeader(200);
  if (r.method == "GET") w.Write(page).error().Ignore();
}

// Checks the origin, then the upgrade headers, then the key. The key comes last so that a
// malformed request does not use up the key of a waiting page.
void ServerImpl::ServeWebSocket(base::http::ResponseWriter& w, base::http::Request& r, const std::string& key) {
  if (!OriginAllowed(r.header.Get("Origin"))) {
    opts_.log.Debug("Refused terminal websocket from another origin", "id", opts_.path.substr(0, 8));
    base::http::WriteError(w, "Forbidden", 403);
    return;
  }
  if (!base::http::HeaderHasToken(r.header.Get("Connection"), "upgrade") ||
      base::ToLower(r.header.Get("Upgrade")) != "websocket" || r.header.Get("Sec-WebSocket-Version") != "13" ||
      r.header.Get("Sec-WebSocket-Key").empty()) {
    base::http::WriteError(w, "Bad Request", 400);
    return;
  }
  {
    // A key works once: the page that got it, and only until it closes.
    std::lock_guard lock(mu_);
    auto it = std::find(keys_.begin(), keys_.end(), key);
    if (stopped_ || it == keys_.end()) {
      base::http::NotFound(w, r);
      return;
    }
    // Found and removed under one lock, so of two requests with the same key only one gets
    // through.
    keys_.erase(it);
  }
  // From here on the handler owns the raw stream and writes the 101 answer itself.
  auto s = w.Hijack();
  if (!s) return;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(r.header.Get("Sec-WebSocket-Key")) + "\r\n\r\n";
  if ((*s)->Write(head).error()) {
    (*s)->Close().Ignore();
    return;
  }
  auto ws = std::make_shared<WebSocket>(*s);
  {
    std::lock_guard lock(mu_);
    // Checked again because the server may have stopped since the key was taken. CloseSessions
    // copies the set only once, so a session added after that would not be closed.
    if (stopped_) {
      ws->Close(1001, "server stopping");
      return;
    }
    sessions_.insert(ws);
    ++open_;
    came_ = true;
  }
  // Lets Watch see the open connection and give up its idle timer.
  Changed();
  // Blocks until the terminal session is over, so the removal below marks its true end.
  Session(ws, r);
  {
    std::lock_guard lock(mu_);
    sessions_.erase(ws);
    --open_;
  }
  Changed();
}

// Relays in two directions at once: a separate task carries backend output to the socket, while
// this one reads the socket. When the output ends, that task closes the socket, which is meant to
// end the loop here; when the browser goes, this side closes the backend.
void ServerImpl::Session(const std::shared_ptr<WebSocket>& ws, base::http::Request& r) {
  auto made = factory_->New(opts_.params);
  if (!made) {
    opts_.log.Warn("Failed to create terminal", "factory", factory_->Name(), "err", made.error());
    ws->Close(1011, "terminal unavailable");
    return;
  }
  std::shared_ptr<Backend> backend = std::move(*made);

  std::map<std::string, std::string> vars = {{"hostname", hostname_}, {"server_name", factory_->Name()}};
  vars["remote_addr"] = r.remote_addr;
  // The backend's variables come last and replace built-in ones of the same name.
  for (auto& [k, v] : backend->WindowTitleVariables()) vars[k] = v;
  // Sent before the output task starts, so the title arrives ahead of any terminal output.
  ws->WriteMessage(Opcode::kBinary, "1" + FillTitle(opts_.title_format, vars)).Ignore();

  auto pump = base::TryGo(
      [ws, backend] {
        // The extra byte in front holds the type "0", so output is read straight in behind it and
        // sent without another copy. Reading 5 bytes sends 6.
        std::string buf(kReadBuffer + 1, '\0');
        buf[0] = '0';
        while (true) {
          auto n = backend->Read(buf.data() + 1, kReadBuffer);
          if (!n) break;
          if (ws->WriteMessage(Opcode::kBinary, std::string_view(buf.data(), *n + 1))) break;
        }
        ws->Close(1000);
      },
      "webterm-output");
  if (!pump) {
    opts_.log.Warn("Failed to start terminal output", "err", pump.error());
    backend->Close().Ignore();
    ws->Close(1011, "terminal unavailable");
    return;
  }

  while (true) {
    auto m = ws->ReadMessage();
    if (!m) break;
    // An empty message has no type byte, and substr(1) would throw on it.
    if (m->data.empty()) continue;
    std::string_view body = std::string_view(m->data).substr(1);
    if (m->data[0] == '0') {
      // Input the terminal refuses ends nothing: the output side decides
      // when the session is over.
      if (opts_.permit_write && !body.empty()) backend->Write(body.data(), body.size()).error().Ignore();
    } else if (m->data[0] == '1') {
      ResizeMessage size;
      // Unmarshal gives an error, so "!" means it succeeded. The message 1{"columns":80,"rows":24}
      // resizes to 80 by 24; zero or negative sizes are ignored.
      if (!base::json::Unmarshal(body, &size) && size.columns > 0 && size.rows > 0) {
        if (auto err = backend->ResizeTerminal(size.columns, size.rows)) {
          opts_.log.Debug("Failed to resize terminal", "err", err);
        }
      }
    }
  }
  // The backend and the socket are closed before the wait, because the output task may be blocked
  // on either of them.
  backend->Close().Ignore();
  ws->Close(1000);
  pump->Wait();
}

}  // namespace

// Starts listening here and not in Run, so Port() is known and an address already in use is
// reported before the server runs. The path must be a single non-empty segment, since Serve puts
// one slash before it and one after it.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<Factory> factory, ServerOptions opts) {
  if (!IsLoopback(opts.address)) return base::Errorf("web terminal: {} is not a loopback address", opts.address);
  if (opts.path.empty() || opts.path.find('/') != std::string::npos) return base::New("web terminal: bad path");
  // An IPv6 address needs brackets before the port is added: "::1" becomes "[::1]".
  std::string host = opts.address.find(':') != std::string::npos ? "[" + opts.address + "]" : opts.address;
  auto l = base::net::ListenTCP(host + ":" + opts.port, {.user_only = true});
  if (!l) return l.error();
  std::string addr = (*l)->Address();
  // The port is taken from the listener's own address, after the last colon, which also works for
  // IPv6: "[::1]:8080" gives 8080.
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(std::move(factory), std::move(opts), *l, port));
}

}  // namespace agent::terminal
