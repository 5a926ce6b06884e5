// The self-checks: whether the cloud service's zone discovery answers and a
// zone can be picked, and whether a container can be created through the
// agent. The shell builds both for each run, runs them with the diagnosis
// runner, hands the run to the agent's keeper and shows the result in the
// cloud submenu with a notification.
//
//   std::vector<diagnosis::Check> c{
//       checks::NewDiscoveryCheck(endpoint, source, iid, 120s, keeper, log),
//       checks::NewContainerCreateCheck(agent_address, 120s)};
//   diagnosis::Run run = checks::RunSelfCheck(ctx, c, log, keeper);
//   checks::Outcome o = checks::Describe(run);   // the menu's texts
//   checks::Notify(ctx, o).Ignore();
//
// The constructors are process-wide function values (tests replace them);
// the checks they give are plain values run by one task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/diagnosis/diagnosis.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/oauth2/token.h"
#include "base/context.h"

namespace desktop::ui::checks {

inline constexpr char kDiscoveryCheckID[] = "discovery";
inline constexpr char kContainerCreateCheckID[] = "container-create";
inline constexpr char kDiagnosisImage[] = "hello-world:linux";
inline constexpr char kDiagnosisContainer[] = "quorvane-cloud-client-self-diagnosis";
inline constexpr char kSelfDiagnosisHeader[] = "X-QXC-Client-Self-Diagnosis";
// The discovery check's own bound, whatever time-out it is given.
inline constexpr base::Duration kDiscoveryLimit = std::chrono::seconds(30);
// What the shell passes to both constructors.
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(120);

// (discovery endpoint, token source, installation id, time-out (not
// applied), the agent's keeper, logger): picks a zone for slot 0 with at
// most 2 attempts within kDiscoveryLimit, reporting to the keeper.
using DiscoveryCheckConstructor = std::function<::agent::diagnosis::Check(
    std::string endpoint, ::agent::oauth2::TokenSourcePtr source, std::string installation_id,
    base::Duration timeout, std::shared_ptr<::agent::broker::EngineKeeper> keeper, ::agent::logs::Slog log)>;
// (the agent's address, time-out): pulls kDiagnosisImage and creates
// kDiagnosisContainer through the agent with the self-diagnosis header,
// then removes it; a container of that name already there also passes (it
// is removed), and an error record in the pull's stream fails the check.
using ContainerCreateCheckConstructor =
    std::function<::agent::diagnosis::Check(std::string agent_address, base::Duration timeout)>;

extern DiscoveryCheckConstructor NewDiscoveryCheck;
extern ContainerCreateCheckConstructor NewContainerCreateCheck;

// Runs the checks for the modes (all when none) on this task, submits the
// run as SelfDiagnosisFinishedAction to keeper (when not null) and gives it.
::agent::diagnosis::Run RunSelfCheck(const base::Context& ctx, std::vector<::agent::diagnosis::Check> checks,
                                   const ::agent::logs::Slog& log, const std::shared_ptr<::agent::broker::EngineKeeper>& keeper,
                                   std::vector<::agent::diagnosis::Mode> modes = {});

// What the cloud submenu shows for a finished run.
struct Outcome {
  bool ok = true;
  // "[X]: <name> (something went wrong)" for the first failed check.
  std::string failedTitle;
  // "Re-run self-check..." after a failure, else empty (the item is hidden).
  std::string rerunTitle;
  // "Self check successful" when ok.
  std::string successTitle;
  // The notification: none for a successful run without a check of mode 1.
  bool notify = false;
  std::string notificationTitle;
  std::string notificationMessage;
};
Outcome Describe(const ::agent::diagnosis::Run& run);

// Queues the outcome's notification (without call to action or minimum
// interval) with the process's notifier; nothing when it has none.
[[nodiscard]] base::Error Notify(const base::Context& ctx, const Outcome& outcome);

}  // namespace desktop::ui::checks
