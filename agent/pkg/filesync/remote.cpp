#include "agent/pkg/filesync/remote.h"

#include "agent/pkg/logs/logs.h"
#include "base/clock.h"
#include "base/fs.h"
#include "syncengine/remote.h"
#include "syncengine/version.h"

namespace agent::filesync {
namespace {

using namespace std::chrono_literals;

// An agent that has not left this long after its input ended is cut off,
// so that a hung worker cannot hold a closing endpoint for ever.
constexpr base::Duration kCloseGrace = 10s;

// The agent's stream: reads its standard output, writes its standard
// input; Close ends the input only, and the channel itself once the agent
// has had its grace period or the stream is dropped.
class Session : public base::net::Stream {
 public:
  explicit Session(rvsdk::ssh::SessionPtr s) : s_(std::move(s)) {}
  ~Session() override { s_->Close().Ignore(); }
  base::Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return s_->Write(p, n); }
  using base::Writer::Write;
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Error Close() override {
    auto e = s_->CloseWrite();
    std::weak_ptr<rvsdk::ssh::Session> weak = s_;
    base::detail::ScheduleAt(std::chrono::steady_clock::now() + kCloseGrace, [weak] {
      if (auto s = weak.lock()) s->Close().Ignore();
    });
    return e;
  }

 private:
  rvsdk::ssh::SessionPtr s_;
};

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::shared_ptr<Remote> NewRemote(std::string id, rvsdk::ssh::ClientPtr ssh_client) {
  return std::make_shared<Remote>(std::move(id), std::move(ssh_client));
}

base::Error Remote::ensureDir(const base::Context& ctx, const std::string& folder) const {
  auto fail = [&](const base::Error& e) {
    return base::Wrap(e, fmt::format("create directory {} on remote {}", base::Quote(folder), base::Quote(id)));
  };
  auto s = sshClient->Exec(ctx, "mkdir -p -- " + ShellQuote(folder));
  if (!s) return base::Wrap(s.error(), "create SSH session");
  auto session = *s;
  session->CloseWrite().Ignore();
  // Nothing is expected on the output; reading it to the end lets the exit
  // status arrive. A worker that never answers must not hold the read past
  // ctx: its end closes the session, which ends the read.
  auto stopClose = base::AfterFunc(ctx, [session] { session->Close().Ignore(); });
  auto out = base::ReadAll(*session);
  stopClose();
  if (ctx.Err()) {
    session->Close().Ignore();
    return fail(ctx.Err());
  }
  auto status = session->Wait(ctx);
  session->Close().Ignore();
  if (!status) return fail(status.error());
  if (*status != 0) return fail(base::Errorf("exit status {}", *status));
  (void)out;
  return base::Error();
}

base::Result<base::net::StreamPtr> Remote::Start(const base::Context& ctx) const {
  auto s = sshClient->Exec(ctx, syncengine::AgentCommand(ShellQuote(syncengine::AgentPath())));
  if (!s) return base::Wrap(s.error(), "create SSH session");
  logs::Logger().Trace("Invoking the synchronization agent", "remote_id", id);
  return base::net::StreamPtr(std::make_shared<Session>(*s));
}

base::Result<std::unique_ptr<syncengine::Endpoint>> ProtocolHandler::Connect(
    const base::Context& ctx, const syncengine::Logger& logger, const syncengine::URL& url, const std::string& prompter,
    const std::string& session, uint32_t version, const syncengine::Configuration& configuration, bool alpha) {
  logs::Logger().Trace("Connecting to remote synchronization endpoint", "remote_id", url.host, "path", url.path);
  auto remote = lookup(url.host);
  if (!remote) return base::Errorf("no ssh client registered for remoteID {}", url.host);
  if (auto e = remote->ensureDir(ctx, base::fs::DirName(url.path)))
    return base::Wrap(e, "create parent dir for synchronization root");
  auto stream = remote->Start(ctx);
  if (!stream) return stream.error();
  // The agent's greeting and version are checked before the endpoint runs.
  return syncengine::ConnectAgent(ctx, *stream, logger, url.path, session, version, configuration, alpha);
}

void ProtocolHandler::registerRemoteClient(const std::string& id, rvsdk::ssh::ClientPtr ssh_client) {
  std::lock_guard lock(mu);
  remotes[id] = NewRemote(id, std::move(ssh_client));
}

void ProtocolHandler::unregisterRemoteClient(const std::string& id) {
  std::lock_guard lock(mu);
  remotes.erase(id);
}

std::shared_ptr<Remote> ProtocolHandler::lookup(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = remotes.find(id);
  return it == remotes.end() ? nullptr : it->second;
}

namespace {
std::shared_ptr<ProtocolHandler>& Handler() {
  static auto* h = new std::shared_ptr<ProtocolHandler>(std::make_shared<ProtocolHandler>());
  return *h;
}
}  // namespace

ProtocolHandler& DefaultProtocolHandler() { return *Handler(); }

void InstallProtocolHandler() {
  static std::once_flag once;
  std::call_once(once, [] { syncengine::RegisterProtocolHandler(syncengine::Protocol::SSH, Handler()); });
}

// Installed at start, before any session can be loaded.
static const bool installed = (InstallProtocolHandler(), true);

}  // namespace agent::filesync
