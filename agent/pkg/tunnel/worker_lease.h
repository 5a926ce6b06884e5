// A leased worker as the connection kit takes it: the endpoints the lease
// accepts, in the answer's order, and the lease id its host key is pinned
// under.
//
//   auto l = client->ObtainLease(ctx, zone, "", tunnel::LeaseKey(kp.PublicKey), idx);
//   auto c = tunnel::NewSSHClient(ctx, tunnel::WorkerLease(lease::WithAllEndpoints(*l)), opts);
//
// A WorkerLease is an immutable value: any task may use it.
#pragma once

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"
#include "rvsdk/connection/connection.h"
#include "rvsdk/ssh/key.h"

namespace agent::tunnel {

class WorkerLease : public rvsdk::connection::Lease {
 public:
  explicit WorkerLease(lease::SpecificEndpointsLease l) : lease_(std::move(l)) {}
  std::vector<base::url::URL> Endpoints() const override { return lease_.Endpoints(); }
  std::string ID() const override { return lease_.Lease.ID; }

 private:
  lease::SpecificEndpointsLease lease_;
};

// The agent's public key as the lease service takes it.
inline lease::SSHPublicKey LeaseKey(const rvsdk::ssh::PublicKey& k) { return {k.type, k.wire}; }

}  // namespace agent::tunnel
