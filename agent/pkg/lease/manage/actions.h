// The lease manager's two keeper actions: a runtime's engine became
// reachable, or went away. The agent's subscriptions follow engines by them
// (engine-event ingestion per lease id).
//
//   keeper->Submit(manage::EngineStartedAction{.LeaseID = id, .Dialer = tunnel});
//
// Thread-safety: plain values, never changed once submitted; any task may read them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace agent::tunnel {
class VelkorDialer;
}

namespace agent::lease::manage {

struct EngineStartedAction {
  std::string LeaseID;
  std::shared_ptr<tunnel::VelkorDialer> Dialer;
  std::string String() const { return "{LeaseID:" + LeaseID + "}"; }  // the dialer is not printed
};

struct EngineStoppingAction {
  std::string LeaseID;
  std::string String() const { return "{LeaseID:" + LeaseID + "}"; }
};

}  // namespace agent::lease::manage
