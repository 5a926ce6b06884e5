// A leased worker as the program meets one, on this machine: a network and
// mount namespace of its own holding podman's engine service behind
// /var/run/velkor.sock, a real sshd that lets root in with the keys the
// lease requests carry, the file-sync agent program in /usr/local/bin and
// /var/lib/velkor for its folders. Its ports are its own loopback's, not
// this machine's: the one way in is the SSH port, relayed through a unix
// socket to a loopback port here.
//
//   auto host = e2e::WorkerHost::Start(dir.path());
//   host->Serve(*peers->leases);               // leases hand this worker out
//   host->Engine().Host();                     // straight to its engine
//   Exec(host->Enter(...))                     // a client inside its network
//   host->SSH().EndConnections();              // cut the program's connection
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/process.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/sshworker/worker.h"

namespace testing::e2e {

class WorkerHost {
 public:
  // Fails when a tool is missing or a part does not come up in time.
  [[nodiscard]] static base::Result<std::unique_ptr<WorkerHost>> Start(const std::string& dir);
  ~WorkerHost();
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  Podman& Engine() { return *engine_; }
  ::testing::sshworker::SSHWorker& SSH() { return *ssh_; }
  // "tcp://127.0.0.1:PORT": the relay to the worker's SSH port.
  std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(relay_port_); }
  // The argv prefix that runs a command inside the worker's network.
  std::vector<std::string> Enter() const;
  // Makes the lease service hand this worker out, letting in the key of each
  // lease and connection request, until this host goes.
  void Serve(::testing::leaseservice::LeaseService& leases);

 private:
  WorkerHost() = default;

  std::string dir_;
  std::unique_ptr<Child> holder_;  // keeps the namespaces
  std::unique_ptr<Podman> engine_;
  std::unique_ptr<::testing::sshworker::SSHWorker> ssh_;
  std::unique_ptr<Child> inner_relay_, outer_relay_;
  int relay_port_ = 0;
  ::testing::leaseservice::LeaseService* leases_ = nullptr;
};

// A worker host in dir that the lease service hands out in zone "z0". An
// assertion: call it under ASSERT_NO_FATAL_FAILURE.
inline void StartWorker(const std::string& dir, ::testing::leaseservice::LeaseService& leases,
                        std::unique_ptr<WorkerHost>& worker) {
  auto w = WorkerHost::Start(dir);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  worker = std::move(*w);
  leases.AddZone("z0");
  worker->Serve(leases);
}

}  // namespace testing::e2e
