/*
 * Builds the two self-checks as closures, runs a list of them and turns the finished run into
 * texts for the menu and the notifier. Building a check opens no connection: the client and its
 * requests are made when the runner calls the closure. An empty error from the closure is a pass,
 * any other one a failure. Data goes one way, from RunSelfCheck through the diagnosis::Run to
 * Describe, and from its Outcome to Notify, so each step needs the result of the one before it.
 */
#include "desktop/pkg/ui/checks/checks.h"

#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/version/version.h"
#include "base/io.h"
#include "desktop/pkg/ui/notifier/notifier.h"
#include "agent/pkg/logs/logs.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/jsonmessage/jsonmessage.h"
#include "engine/api/types/network/network.h"
#include "engine/client/client.h"
#include "engine/errdefs/errdefs.h"

namespace desktop::ui::checks {
namespace {

namespace diagnosis = agent::diagnosis;
namespace tr = agent::transport;

// Both checks carry the same level and mode. Describe compares with kMode to decide on the success
// notification, so giving a check another mode also changes whether its success is announced.
constexpr diagnosis::Level kLevel = 1;
constexpr diagnosis::Mode kMode = 1;

// Reports every write as complete, so the stream reader goes on to the end while its progress text
// is dropped. The using line keeps the base overloads visible, which the override would otherwise
// hide.
class Discard : public base::Writer {
 public:
  base::Result<size_t> Write(const char*, size_t n) override { return n; }
  using base::Writer::Write;
};

// Any inspect error counts as absent, a lost connection included. The caller then reports its own
// create error instead of passing the check.
bool Exists(const base::Context& ctx, engine::client::Client& cli, const std::string& name) {
  auto [info, err] = cli.ContainerInspect(ctx, name);
  return !err;
}

// The closure owns copies of all it needs, so the check may outlive the arguments it was built
// from.
diagnosis::Check DiscoveryCheck(std::string endpoint, agent::oauth2::TokenSourcePtr source, std::string iid,
                                base::Duration /*timeout: the check keeps its own bound*/,
                                std::shared_ptr<agent::broker::EngineKeeper> keeper, agent::logs::Slog log) {
  auto fn = [endpoint = std::move(endpoint), source = std::move(source), iid = std::move(iid),
             keeper = std::move(keeper), log = std::move(log)](const base::Context& parent) -> base::Error {
    auto [ctx, cancel] = base::WithTimeout(parent, kDiscoveryLimit);
    auto cloud = agent::discovery::New(endpoint, log, keeper, {agent::discovery::WithMaxAttempts(2)});
    // Set before Pick, whose requests need the token and the installation id.
    cloud->WithHTTPClient(tr::New(tr::WithAuth(source), tr::WithInstallationID(iid),
                                  tr::WithProcessID(agent::reporting::ProcessID()), tr::WithFileSupport()));
    auto zone = cloud->Pick(ctx, {}, 0);
    // Pick has returned by now, so cancelling only frees the timer and cannot change the result in
    // zone.
    cancel();
    return zone ? base::Error() : zone.error();
  };
  return diagnosis::NewCheck(
      kDiscoveryCheckID, "Workloads discovery should be accessible",
      "If Quorvane Cloud discovery service can't be connected, container actions won't work",
      "It seems that the Quorvane Cloud failed to connect to the discovery service to get available endpoints to "
      "request a worker. Does your network allow outbound connections?",
      kLevel, kMode, std::move(fn));
}

// Pull, create and remove share one deadline, counted from the start of the closure, so a slow
// pull leaves less time for the steps after it.
diagnosis::Check ContainerCreateCheck(std::string address, base::Duration timeout) {
  auto fn = [address = std::move(address), timeout](const base::Context& parent) -> base::Error {
    auto [ctx, cancel] = base::WithTimeout(parent, timeout);
    // Cancels the context on every way out, the early error returns included.
    struct Release {
      base::CancelFunc f;
      ~Release() { f(); }
    } release{cancel};
    namespace client = engine::client;
    // The client's own limit of 5 minutes is the outer one: with a timeout of 120 seconds the
    // context ends a stuck call first.
    auto cli = client::NewClientWithOpts({client::WithHTTPHeaders({{kSelfDiagnosisHeader, "true"},
                                                                    {"User-Agent", agent::version::UserAgent()}}),
                                          client::WithHost(address), client::WithTimeout(std::chrono::minutes(5)),
                                          client::WithAPIVersionNegotiation()});
    if (!cli) return base::Wrap(cli.error(), "velkor client");
    auto progress = (*cli)->ImageCreate(ctx, kDiagnosisImage, {});
    if (!progress) return base::Wrap(progress.error(), "image pull");
    // A failed pull still answers 200: its error is a record of the stream.
    Discard progressText;
    // Reads the stream to its end before it is closed and before the create, which needs the
    // pulled image.
    base::Error pulled = engine::api::types::jsonmessage::DisplayJSONMessagesStream(**progress, progressText, false);
    (void)(*progress)->Close();
    // ErrEOF is the ordinary end of the stream, not a failed pull.
    if (pulled && !base::Is(pulled, base::ErrEOF())) return base::Wrap(pulled, "image pull");

    engine::api::types::container::Config config;
    config.Image = kDiagnosisImage;
    // An error here is not final. A conflict, or any other error while a container of the name
    // exists, goes on to the removal and the check passes.
    auto [created, err] = (*cli)->ContainerCreate(ctx, &config, nullptr, nullptr, nullptr, kDiagnosisContainer);
    // A container of the name left by an earlier run: engines differ in how
    // they refuse the name, so it is looked up.
    if (err && !engine::errdefs::IsConflict(err) && !Exists(ctx, **cli, kDiagnosisContainer))
      return base::Wrap(err, "container create");
    // Removes by the fixed name, not by the id in created, so one call clears both a new container
    // and a left-over one. A failure is logged only, since the create has already shown that the
    // worker answers.
    if (auto rm = (*cli)->ContainerRemove(ctx, kDiagnosisContainer, engine::api::types::container::RemoveOptions{.Force = true})) {
      agent::logs::Logger().Debug("Diagnosis container delete failed", "err", rm);
    }
    return base::Error();
  };
  return diagnosis::NewCheck(kContainerCreateCheckID, "Client should be able to do container operations",
                             "If the client can't talk to containers, your tests won't be able too",
                             "It seems that the agent failed to connect to the worker to perform container "
                             "operations. Does your network allow outbound connections?",
                             kLevel, kMode, std::move(fn));
}

}  // namespace

DiscoveryCheckConstructor NewDiscoveryCheck = DiscoveryCheck;
ContainerCreateCheckConstructor NewContainerCreateCheck = ContainerCreateCheck;

diagnosis::Run RunSelfCheck(const base::Context& ctx, std::vector<diagnosis::Check> checks,
                            const agent::logs::Slog& log, const std::shared_ptr<agent::broker::EngineKeeper>& keeper,
                            std::vector<diagnosis::Mode> modes) {
  diagnosis::Diagnosis d(std::move(checks));
  d.Run(ctx, log, std::move(modes));
  // Read after Run, as it gives what was executed: a run that stops at a failure holds fewer
  // checks than were passed in.
  diagnosis::Run run = d.Executed();
  // The action takes a copy, so the caller still gets the whole run.
  if (keeper) keeper->Submit(agent::broker::SelfDiagnosisFinishedAction{run});
  return run;
}

// Only the first failure is shown. Later failures in the same run do not reach the menu or the
// notification.
Outcome Describe(const diagnosis::Run& run) {
  Outcome o;
  if (const diagnosis::Check* failed = run.FirstFailed()) {
    o.ok = false;
    o.failedTitle = "[X]: " + failed->Name + " (something went wrong)";
    o.rerunTitle = "Re-run self-check...";
    o.notify = true;
    o.notificationTitle = failed->Name;
    o.notificationMessage = failed->NegativeDescription;
    return o;
  }
  o.successTitle = "Self check successful";
  // One check of kMode is enough to notify. A run without checks leaves notify false and still
  // counts as successful.
  for (const auto& c : run.Checks) o.notify |= c.Mode == kMode;
  if (o.notify) {
    o.notificationTitle = "Ready to run tests!";
    o.notificationMessage = "Internal checks finished successfully, now you can start testing!";
  }
  return o;
}

base::Error Notify(const base::Context& ctx, const Outcome& outcome) {
  // Having nothing to announce is a success, so callers need not look at notify first.
  if (!outcome.notify) return base::Error();
  return notifier::Submit(ctx, outcome.notificationTitle, outcome.notificationMessage, {}, {});
}

}  // namespace desktop::ui::checks
