// The cloud lease actor's states from an obtained lease on: connecting
// (the SSH connection to the worker from the lease's endpoints, its host
// key pinned under the lease id) and active (the extender, the ports
// manager and the handler chain, outermost first: port forwarding, the
// private-registry proxy when both of its lists are set, file sync or the
// file-system block, the engine reverse proxy). An active worker is
// released one idle time-out after its last activity: 1 s while only
// diagnosis calls came, the configured idle time-out after any other.
// A connection that ends (or a worker that leaves a keep-alive unanswered
// while a call waits for its answer) releases the worker and keeps its
// lease: the next call asks for the same worker again, after a pause that
// grows while the connection keeps ending. A freshly obtained worker that
// cannot be connected to is terminated; the slot's cached worker never is:
// the calls held for it are told it cannot be reached, and the next call
// tries it again.
//
//   manage::CloudRuntime(manage::WorkerConnecting({.syncClient = [m] { return m->mutagenClient; }}));
//
// The states' data is touched inside the actor only; the SSH task, the
// request handlers and the ports manager's tasks reach it by messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/filesync/filesync.h"
#include "agent/pkg/lease/manage/lease_actor.h"
#include "engine/client/client.h"
#include "rvsdk/connection/connection.h"

namespace agent::lease::manage {

// Used when the options give no idle time-out.
inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::minutes(5);
// The idle time-out of a worker that has served only diagnosis calls.
inline constexpr base::Duration kDiagnosisIdleTimeout = std::chrono::seconds(1);
// A connection lost sooner than this after it was made counts as one more
// round of a connection that keeps ending (the slot then waits longer
// before it asks for the worker again).
inline constexpr base::Duration kSteadyConnection = std::chrono::seconds(30);
// Calls that come this soon after the slot's worker was found unreachable
// are told so at once (each still starts the next attempt); later ones
// wait for an attempt of their own.
inline constexpr base::Duration kUnreachableAnswerWindow = std::chrono::seconds(10);
// How long pausing or resuming a worker's file-sync sessions may take.
inline constexpr base::Duration kSyncStepTimeout = std::chrono::seconds(10);

struct WorkerOptions {
  // The file-sync client for bind mounts (none: bind mounts are refused).
  std::function<std::shared_ptr<filesync::SyncClient>()> syncClient;
  // The host the forwarded ports dial on the worker's side.
  std::string portsHost = "0.0.0.0";
  // More kit options (tests lengthen the kit's time limits).
  std::vector<rvsdk::connection::Option> kitOptions;
  // Builds the active state's engine client from its options (the dialer
  // over the worker's tunnel); empty: engine::client::NewClientWithOpts.
  // One that fails releases the worker and counts towards the retry limit.
  std::function<base::Result<std::shared_ptr<engine::client::Client>>(const std::vector<engine::client::Opt>&)>
      engineClient;
};

// The connecting state over an SSH connection to the worker.
ConnectingState WorkerConnecting(WorkerOptions opts = {});

}  // namespace agent::lease::manage
