/*
 * Turns each session operation into one daemon call: Connect dials with retries, the call runs on
 * that connection, and the connection is dropped when the method returns. Errors reported by the
 * daemon pass through peel before they get the operation's context, while connection errors are
 * returned as Connect wrapped them. SSH connections take another path: they go into the default
 * protocol handler, not into the Client. AttachRemote and DetachRemote join the two paths, and the
 * order of their steps matters.
 */
#include "agent/pkg/filesync/client.h"

#include "agent/pkg/filesync/remote.h"
#include "agent/pkg/logs/logs.h"
#include "base/retry.h"
#include "syncengine/datadir.h"
#include "syncengine/rpc/connection.h"
#include "syncengine/url.h"

namespace agent::filesync {
namespace {

using namespace std::chrono_literals;

// Passed as the prompter of each call that takes one; listing takes none.
constexpr char kPrompter[] = "none";


}  // namespace

// The result is a new error holding the text only, so a caller can no longer match on the RPC
// status. It has to run before base::Wrap, or the context added by the wrap would be lost with the
// status.
base::Error peel(const base::Error& err) {
  if (auto* s = base::As<syncengine::rpc::StatusError>(err)) return base::New(s->message);
  return err;
}

// The returned option copies path into the client and keeps its own, so one option can be applied
// to several clients.
ClientOption WithDaemonEndpoint(std::string path) {
  return [path = std::move(path)](Client& c) { c.endpoint = path; };
}

ClientOption WithClientLogger(logs::Slog logger) {
  return [logger = std::move(logger)](Client& c) {
    // The logger and its flag are set together, because NewClient looks only at the flag when it
    // decides whether to put in the process logger.
    c.logger = logger;
    c.has_logger = true;
  };
}

std::shared_ptr<Client> NewClient(std::vector<ClientOption> opts) {
  InstallProtocolHandler();
  auto c = std::make_shared<Client>();
  // Options run before the defaults below, so a default fills only what they left unset. When two
  // options set the same field, the later one wins.
  for (auto& o : opts) o(*c);
  if (c->endpoint.empty()) {
    auto e = syncengine::DefaultEndpoint();
    if (e) c->endpoint = *e;
    else logs::Logger().Warn("Failed to compute the file sync daemon endpoint", "err", e.error());
  }
  if (!c->has_logger) c->logger = logs::Logger();
  return c;
}

// The caller owns the connection, and it closes with the unique_ptr. Since endpoint is only read
// here, concurrent calls are fine as long as nobody changes the field after NewClient.
base::Result<std::unique_ptr<syncengine::rpc::Connection>> Client::Connect(const base::Context& ctx) const {
  auto connect = [&]() -> base::Result<std::unique_ptr<syncengine::rpc::Connection>> {
    if (endpoint.empty()) return base::New("dial daemon: no daemon endpoint");
    return syncengine::rpc::Dial(ctx, endpoint, {.ready_timeout = 500ms, .max_message_size = kMaxMessageSize});
  };
  // Five attempts have four waits between them, 100 + 200 + 400 + 800 ms = 1.5 s before jitter,
  // and the dials add at most 5 x 500 ms = 2.5 s. An unreachable daemon is thus reported after
  // about 4 s, which fits in the 10 s of AttachRemote and DetachRemote. Keep that margin when
  // changing these numbers.
  auto c = base::retry::Do(ctx, connect, base::retry::Attempts(5), base::retry::Delay(100ms),
                           base::retry::DelayType(base::retry::BackOffDelay), base::retry::MaxJitter(100ms),
                           base::retry::LastErrorOnly(true));
  if (!c) return base::Wrap(c.error(), "connect with retries");
  return c;
}

base::Result<std::string> Client::CreateSync(const base::Context& ctx, const std::string& local_path,
                                             const std::string& remote_url,
                                             const std::map<std::string, std::string>& labels) {
  // Both URLs are parsed before dialing, so a malformed one fails at once and not after the
  // connection retries.
  auto alpha = syncengine::ParseURL(local_path);
  if (!alpha) return base::Wrap(alpha.error(), fmt::format("parse local URL {}", base::Quote(local_path)));
  auto beta = syncengine::ParseURL(remote_url);
  if (!beta) return base::Wrap(beta.error(), fmt::format("parse remote URL {}", base::Quote(remote_url)));
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  syncengine::CreationSpecification spec{.alpha = *alpha,
                                         .beta = *beta,
                                         .configuration = SessionConfiguration(),
                                         .labels = syncengine::Labels(labels.begin(), labels.end())};
  auto id = (*conn)->Create(ctx, spec, kPrompter);
  if (!id) return base::Wrap(peel(id.error()), "create synchornization session");
  // A reply without an identifier counts as a failure, because the caller could not select the
  // session later by its id.
  if (id->empty()) return base::Wrap(base::New("empty session identifier"), "invalid create response received");
  return id;
}

base::Error Client::FlushSyncs(const base::Context& ctx, const Selection& selection) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  if (auto e = (*conn)->Flush(ctx, selection, kPrompter)) return base::Wrap(peel(e), "flush synchornization sessions");
  return base::Error();
}

base::Result<std::vector<SessionState>> Client::ListSyncs(const base::Context& ctx, const Selection& selection) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  auto l = (*conn)->List(ctx, selection, 0);
  if (!l) return base::Wrap(peel(l.error()), "list synchronization sessions");
  // The listing is checked before it is handed out, so callers get either validated states or an
  // error. This error arises on the client's side and needs no peel.
  if (auto e = syncengine::rpc::ValidateListing(l->sessions)) return base::Wrap(e, "invalid list response received");
  return std::move(l->sessions);
}

base::Error Client::PauseSyncs(const base::Context& ctx, const Selection& selection) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  if (auto e = (*conn)->Pause(ctx, selection, kPrompter)) return base::Wrap(peel(e), "pause synchornization sessions");
  return base::Error();
}

base::Error Client::ResumeSyncs(const base::Context& ctx, const Selection& selection) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  if (auto e = (*conn)->Resume(ctx, selection, kPrompter)) return base::Wrap(peel(e), "resume synchornization sessions");
  return base::Error();
}

base::Error Client::TerminateSyncs(const base::Context& ctx, const Selection& selection) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  if (auto e = (*conn)->Terminate(ctx, selection, kPrompter))
    return base::Wrap(peel(e), "terminate synchronization sessions");
  return base::Error();
}

void Client::RegisterRemoteClient(const std::string& remote_id, rvsdk::ssh::ClientPtr ssh_client) {
  logger.Debug("Registering remote client with the file sync engine", "remote_id", remote_id);
  // The connection is stored under remote_id in the handler and not in this object, so it does not
  // end with the Client. Unregister with the same id to drop it.
  DefaultProtocolHandler().registerRemoteClient(remote_id, std::move(ssh_client));
}

void Client::UnregisterRemoteClient(const std::string& remote_id) {
  logger.Debug("Unregistering remote client from the file sync engine", "remote_id", remote_id);
  DefaultProtocolHandler().unregisterRemoteClient(remote_id);
}

base::Error AttachRemote(SyncClient& client, const std::string& id, rvsdk::ssh::ClientPtr ssh_client) {
  // Registration comes first: resumed sessions need the SSH connection under this id for their
  // transport. If resuming fails, the registration stays, and DetachRemote removes it.
  client.RegisterRemoteClient(id, std::move(ssh_client));
  // The timeout starts from the background context, so it covers dialing and resuming together and
  // depends on no caller's context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto e = client.ResumeSyncs(ctx, ForRemote(id));
  cancel();
  return e;
}

base::Error DetachRemote(SyncClient& client, const std::string& id) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  // Sessions are paused while their connection is still registered, so they are not left running
  // on an id that no longer resolves.
  auto e = client.PauseSyncs(ctx, ForRemote(id));
  cancel();
  // This runs even when pausing failed, so an ended connection does not stay registered. The pause
  // error is still returned.
  client.UnregisterRemoteClient(id);
  return e;
}

}  // namespace agent::filesync
