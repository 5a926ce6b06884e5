// Engine states: which runtime serves the agent's endpoint now (workers
// leased from the cloud, a local engine, or the embedded VM), what the usage
// quota allows and, for the cloud, what each connection slot is doing. The
// engine-state keeper publishes them as std::shared_ptr<const EngineState>;
// a published state is never changed, so any task may read it:
//
//   if (auto* cloud = dynamic_cast<const broker::CloudState*>(next.get()))
//     if (cloud->IsActive()) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/diagnosis/diagnosis.h"
#include "base/clock.h"
#include "base/context.h"

namespace agent::broker {

// Names of the runtime kinds.
using RuntimeType = std::string;
inline const RuntimeType kRuntimeQXC = "qxc";           // workers leased from the cloud service
inline const RuntimeType kRuntimeLocal = "local";       // a local engine through a CLI context
inline const RuntimeType kRuntimeEmbedded = "embedded";  // the embedded VM

struct Quota {
  bool IsEnabled = false;  // the account's usage is metered
  base::Duration TimeRemaining{};
  friend bool operator==(const Quota&, const Quota&) = default;
};

// What every engine state has.
struct SharedState {
  broker::Quota Quota;
};

class CloudState;
class LocalState;
class EmbeddedState;

// One of CloudState, LocalState and EmbeddedState; no other type can be one.
class EngineState : public SharedState {
 public:
  virtual ~EngineState() = default;
  // The agent's context: the same for every state of one keeper.
  virtual base::Context Context() const = 0;
  virtual std::string RuntimeName() const = 0;

 private:
  EngineState() = default;
  EngineState(const EngineState&) = default;
  friend class CloudState;
  friend class LocalState;
  friend class EmbeddedState;
};

using EngineStatePtr = std::shared_ptr<const EngineState>;

struct DatacenterInfo {
  std::string ID;        // zone id
  std::string Endpoint;  // where the lease was obtained
  base::Duration Latency{};
  std::string Read = "0B";   // bytes read from the worker connection, as ByteCountSI
  std::string Write = "0B";  // bytes written to it
  std::vector<std::string> IgnoredDCs;  // zones left out when the lease was obtained
  friend bool operator==(const DatacenterInfo&, const DatacenterInfo&) = default;
};

struct LeaseInfo {
  std::string ID;  // the lease id, also the worker id
  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// One connection slot.
struct ConnectionInfo {
  int Index = 0;
  bool Active = false;  // the slot has a worker in use
  DatacenterInfo DC;
  LeaseInfo Lease;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

using AllIndexConnectionInfo = std::map<int, ConnectionInfo>;

struct LatencyInfo {
  base::Time Updated{};                          // time of the last latency change
  std::map<std::string, base::Duration> Latest;  // zone id -> last latency measured
  friend bool operator==(const LatencyInfo&, const LatencyInfo&) = default;
};

class CloudState final : public EngineState {
 public:
  explicit CloudState(base::Context ctx) : ctx_(std::move(ctx)) {}

  AllIndexConnectionInfo Info;
  bool UserCreatedContainer = false;
  diagnosis::Run DiagnosisRun;
  LatencyInfo Latencies;

  base::Context Context() const override { return ctx_; }
  std::string RuntimeName() const override { return kRuntimeQXC; }
  // An equal state with maps of its own (entries copied by value).
  CloudState Copy() const { return *this; }
  // True when at least one slot is active.
  bool IsActive() const;

 private:
  base::Context ctx_;
};

struct LocalRuntime {
  std::string Name;  // the CLI context's name
  std::string Host;  // its engine address
  bool IsCurrectContext = false;
  friend bool operator==(const LocalRuntime&, const LocalRuntime&) = default;
};

class LocalState final : public EngineState {
 public:
  LocalState(base::Context ctx, broker::Quota quota, LocalRuntime runtime)
      : Runtime(std::move(runtime)), ctx_(std::move(ctx)) {
    Quota = quota;
  }

  LocalRuntime Runtime;

  base::Context Context() const override { return ctx_; }
  std::string RuntimeName() const override { return Runtime.Name; }

 private:
  base::Context ctx_;
};

class EmbeddedState final : public EngineState {
 public:
  EmbeddedState(base::Context ctx, broker::Quota quota) : ctx_(std::move(ctx)) { Quota = quota; }

  base::Context Context() const override { return ctx_; }
  std::string RuntimeName() const override { return kRuntimeEmbedded; }

 private:
  base::Context ctx_;
};

// A fresh cloud state: no quota, no slots, no user container, an empty
// self-check run and latencies, both stamped now.
std::shared_ptr<CloudState> NewCloudState(const base::Context& ctx, base::Clock& clock = base::RealClock());

// A new slot entry: inactive, empty zone and lease, "0B" read and written.
ConnectionInfo NewConnectionInfo(int index);

}  // namespace agent::broker
