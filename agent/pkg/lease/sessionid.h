// The agent's session id: a random UUID that the cloud HTTP clients send
// with every request, renewed each time the cloud runtime goes from at least
// one active slot to none.
//
//   auto ids = lease::NewSessionIDHolder();
//   transport::WithSessionID([ids] { return ids->Get(); });
//   keeper->Subscribe(ids->Subscription(logger));
//
// Several tasks may use one holder at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/pkg/broker/states.h"
#include "agent/pkg/keeper/keeper.h"
#include "agent/pkg/logs/logger.h"

namespace agent::lease {

// Made by NewSessionIDHolder: Subscription keeps the holder alive.
class SessionIDHolder : public std::enable_shared_from_this<SessionIDHolder> {
 public:
  SessionIDHolder();

  // The current id.
  std::string Get() const;
  // The engine-state subscription that logs "Start of session" and "End of
  // session" and renews the id when the last active slot goes.
  keeper::Subscription<broker::EngineState> Subscription(logs::Slog logger);

  // Replaces the id with a new one.
  void refresh();

 private:
  mutable std::shared_mutex mu_;  // guards agentSessionID
  std::string agentSessionID;
};

std::shared_ptr<SessionIDHolder> NewSessionIDHolder();

}  // namespace agent::lease
