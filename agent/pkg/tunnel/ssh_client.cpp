/*
 * Turns a list of options into an SSH client for a leased worker. Each option is a closure that
 * edits a shared sshClientOptions; NewSSHClient applies them in order, builds the auth from the
 * key, and hooks a connection info object into the kit so that traffic and latency reach the
 * keeper. A background task then waits for the caller's context to end and disconnects.
 */
#include "agent/pkg/tunnel/ssh_client.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/tunnel/connection_info.h"
#include "agent/pkg/tunnel/keypair.h"
#include "base/task.h"

namespace agent::tunnel {
namespace {

class delegateReporter : public rvsdk::connection::StatusReporter {
 public:
  delegateReporter(std::function<void(base::Duration)> latency, std::function<void(const base::Error&)> onerr)
      : latency_(std::move(latency)), onerr_(std::move(onerr)) {}
  // onerr_ must hold a function, since calling an empty std::function throws; the no-op default of
  // onKeepAliveError covers callers that set no handler.
  void ReportError(const base::Error& err) override { onerr_(err); }
  void ReportLatency(base::Duration d) override { latency_(d); }

 private:
  std::function<void(base::Duration)> latency_;
  std::function<void(const base::Error&)> onerr_;
};

}  // namespace

SSHClientOption WithIndex(int index) {
  return [index](sshClientOptions& o) { o.index = index; };
}
SSHClientOption WithKeepAliveErrorHandler(std::function<void(const base::Error&)> handler) {
  return [handler = std::move(handler)](sshClientOptions& o) { o.onKeepAliveError = handler; };
}
SSHClientOption WithKeeper(std::shared_ptr<broker::EngineKeeper> keeper) {
  return [keeper = std::move(keeper)](sshClientOptions& o) { o.keeper = keeper; };
}
SSHClientOption WithLogger(agent::logs::Slog logger) {
  return [logger = std::move(logger)](sshClientOptions& o) {
    o.logger = logger;
    o.has_logger = true;
  };
}
SSHClientOption WithAuth(std::string private_key) {
  return [key = std::move(private_key)](sshClientOptions& o) { o.pkey = key; };
}

base::Result<rvsdk::ssh::ClientPtr> NewSSHClient(const base::Context& ctx, const rvsdk::connection::Lease& lease,
                                                 std::vector<SSHClientOption> opts) {
  sshClientOptions o;
  // Options run in list order, so a later one overwrites an earlier one for the same field:
  // WithIndex(1) then WithIndex(2) leaves index 2.
  for (auto& opt : opts) opt(o);
  if (!o.has_logger) o.logger = agent::logs::Logger();
  if (o.pkey.empty()) return base::New("no SSH private key provided");
  auto auth = authFromKey(o.pkey);
  if (!auth) return base::Wrap(auth.error(), "initialize auth for RV worker connection");

  // The statistics get a child context so that a failed connect can end them at once, while ctx
  // itself is still live.
  auto [stats_ctx, end_stats] = base::WithCancel(ctx);
  auto info = NewConnectionInfo(stats_ctx, o.index, o.keeper);
  auto reporter = std::make_shared<delegateReporter>([info](base::Duration d) { info->UpdateLatency(d); },
                                                     o.onKeepAliveError);
  std::vector<rvsdk::connection::Option> kit{
      rvsdk::connection::WithConnectionWrapper([info](base::net::StreamPtr c) { return info->Wrap(std::move(c)); }),
      rvsdk::connection::WithStatusReporter(reporter), rvsdk::connection::WithLogger(o.logger)};
  kit.insert(kit.end(), o.kitOptions.begin(), o.kitOptions.end());
  auto compute = rvsdk::connection::Establish(ctx, lease, **auth, kit);
  if (!compute) {
    end_stats();
    return base::Wrap(compute.error(), "connect to worker");
  }
  // The task holds the connection until ctx ends, so with a context that is never cancelled it
  // waits for the life of the process.
  base::Go(
      [ctx, c = *compute, end_stats = end_stats, log = o.logger, index = o.index] {
        (void)ctx.Done().Recv();
        log.Trace("Closing ssh client due to context cancellation...", "index", static_cast<int64_t>(index));
        end_stats();
        c->Disconnect();
      },
      "ssh-client-closer");
  return (*compute)->SSHClient();
}

}  // namespace agent::tunnel
