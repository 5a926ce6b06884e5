// The lease service client: the agent's only speaker of the cloud lease
// service. It obtains worker leases in a zone, fetches the connect
// endpoints of an existing worker, keeps a lease extended, terminates it,
// and posts the ingestion records (engine events, error events, usage).
//
//   auto c = lease::NewClient(http, logger, events_url, errors_url, usage_url, notify, keeper);
//   auto l = c->ObtainLease(lease::DiagnosisContext(ctx, false), zone, previous_id, key, 0);
//   base::Go([=] { c->ExtendLease(ctx, *l, 0, activities); });
//
// A Client holds no mutable state: any number of tasks may use one at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/activity.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/events/records.h"
#include "base/http/client.h"
#include "base/json/record.h"

namespace agent::lease {

// An SSH public key as the lease service takes it.
struct SSHPublicKey {
  std::string Type;  // the SSH type name, "ssh-ed25519"
  std::string Wire;  // the key in SSH wire form (raw bytes)
};

// A machine's memory figures, in bytes.
struct MemoryUsage {
  uint64_t Total = 0;
  uint64_t Available = 0;
};
QV_JSON_RECORD(MemoryUsage, QV_FIELD(Total, "total"), QV_FIELD(Available, "available"));

// Calls made once per extension cycle for the activities to report.
using ActivitiesFunc = std::function<Activities()>;

inline constexpr base::Duration kRetryDelay = std::chrono::seconds(5);
// The time limit of one ingestion exchange.
inline constexpr base::Duration kSubmitTimeout = std::chrono::seconds(30);

class Client {
 public:
  Client(base::http::Client client, logs::Slog logger, std::string velkor_events_endpoint,
         std::string error_events_endpoint, std::string usage_endpoint,
         std::function<void(const std::string&)> notifications, std::shared_ptr<broker::EngineKeeper> keeper);

  // A new lease in zone (its LeaseEndpoint), continuing previous_id when
  // not empty; up to 3 attempts. Fails with NoLeaseFoundError,
  // NoLeaseAvailableError or LeaseDeniedError (after AccessDeniedAction
  // went to the keeper) as they come; with a PermanentLeaseObtainError when
  // obtaining must stop (sign-in lost, client too old, too many leases,
  // cancelled, still unauthorized); with "endpoint timed out: ..." when
  // ctx's deadline passed; else with the last attempt's error.
  [[nodiscard]] base::Result<Lease> ObtainLease(const base::Context& ctx, const discovery::Datacenter& zone,
                                                const std::string& previous_id, const SSHPublicKey& key,
                                                int index) const;
  // The connect endpoints of an existing worker; one attempt. Fails with
  // "connection details: ..." or "timeout trying to obtain a connection
  // details: ...".
  [[nodiscard]] base::Result<Lease> ObtainLeaseConnectionDetails(const base::Context& ctx,
                                                                 const discovery::Datacenter& zone,
                                                                 const std::string& worker_id,
                                                                 const SSHPublicKey& key) const;

  // Keeps the lease extended, one exchange per second at most, until ctx
  // ends, the service denies (402) or forgets (410) the lease, or the
  // sign-in is lost for good. Runs on the caller's task.
  void ExtendLease(const base::Context& ctx, const Lease& lease, int index, const ActivitiesFunc& activities) const;
  // Asks the service to end the worker. Succeeds on 2xx and on 410 (already
  // terminated); fails on no answer, an unreadable answer, or any other
  // status ("terminate worker <id>: unexpected status: 500 Internal Server Error").
  [[nodiscard]] base::Error TerminateLease(const base::Context& ctx, const Lease& lease, int index) const;

  // Ingestion, up to 3 attempts of at most kSubmitTimeout each. Failures after which ingestion must
  // stop carry events::PermanentEventsError. Fail with "submit events
  // <type>: <last error>".
  [[nodiscard]] base::Error SubmitVelkorEvents(const base::Context& ctx, const velkor::events::VelkorEvents& e) const;
  [[nodiscard]] base::Error SubmitErrorEvents(const base::Context& ctx, const velkor::events::ErrorEvents& e) const;
  // One usage record of lease_id's machine, stamped now.
  [[nodiscard]] base::Error SubmitSystemUsage(const base::Context& ctx, const std::string& lease_id,
                                              const MemoryUsage& mem) const;

 private:
  friend struct ClientTestPeer;
  base::Result<Lease> obtainOnce(const base::Context& ctx, const discovery::Datacenter& zone,
                                 const std::string& previous_id, const SSHPublicKey& key) const;
  base::Error extendOnce(const base::Context& ctx, const Lease& lease, int index, base::Time started) const;
  base::Error submit(const base::Context& ctx, const std::string& endpoint, const std::string& type_name,
                     const std::string& body) const;
  void checkNotification(std::string body) const;

  base::http::Client client_;
  std::string velkorEventsIngestionEndpoint_;
  std::string errorEventsIngestionEndpoint_;
  std::string usageIngestionEndpoint_;
  std::shared_ptr<broker::EngineKeeper> keeper_;
  std::function<void(const std::string&)> notifications_;
  base::Duration retryDelay_ = kRetryDelay;
  base::Duration submitTimeout_ = kSubmitTimeout;
  base::Clock* clock_ = &base::RealClock();
  logs::Slog logger_;
};

// A client whose logger has the component "lease-client". notifications
// receives the raw JSON of each notification an obtain answer carries (on
// tasks of its own, possibly several at once); keeper may be null when
// nothing listens.
std::shared_ptr<Client> NewClient(base::http::Client client, logs::Slog logger, std::string velkor_events_endpoint,
                                  std::string error_events_endpoint, std::string usage_endpoint,
                                  std::function<void(const std::string&)> notifications,
                                  std::shared_ptr<broker::EngineKeeper> keeper);

}  // namespace agent::lease
