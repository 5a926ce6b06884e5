// The local runtime actor: serves every engine call of the agent from a
// local engine, through one reverse proxy over a dialer to its address,
// built when the actor starts. It tells the engine-state keeper when that
// engine becomes reachable and when it goes away.
//
//   auto props = manage::NewLocalLease("default", "unix:///var/run/velkor.sock", iid, keeper, client, log);
//
// Its fields are touched only inside Receive; the proxy it hands out serves
// any number of requests at once.
#pragma once

#include <memory>
#include <string>

#include "actor/actor.h"
#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/logs/logger.h"
#include "base/context.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

// "l-local-<name>-<installation id>".
std::string LocalLeaseID(const std::string& name, const std::string& installation_id);

class LocalLeaseActor : public actor::Actor {
 public:
  LocalLeaseActor(lease::LocalLease lease, std::shared_ptr<broker::EngineKeeper> keeper,
                  std::shared_ptr<lease::Client> client, logs::Slog logger);
  void Receive(actor::Context& ctx) override;
  // A restart reports the engine gone as a stop does, before the fresh
  // instance reports it started again.
  void Ending(actor::Context& ctx, bool restart) override;

  std::shared_ptr<broker::EngineKeeper> keeper;
  lease::LocalLease lease;
  base::CancelFunc cancel;
  base::http::HandlerPtr proxy;
  std::shared_ptr<lease::Client> client;  // held; the local runtime makes no lease calls
  logs::Slog logger;                      // component "local-lease-state"

 private:
  void start();
  // Once, at the stop or before a restart.
  void stopping();
  bool stopped_ = false;
};

// The producer of the local runtime actor (its props, without middleware).
actor::Props NewLocalLease(const std::string& name, const std::string& host, const std::string& installation_id,
                           std::shared_ptr<broker::EngineKeeper> keeper, std::shared_ptr<lease::Client> client,
                           logs::Slog logger);

}  // namespace agent::lease::manage
