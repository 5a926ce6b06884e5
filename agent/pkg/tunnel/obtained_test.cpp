// A worker obtained from the lease service is reached through the endpoints
// of its lease: the whole road from the obtain answer to the engine's ping.
#include <gtest/gtest.h>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/tunnel/worker_lease.h"
#include "base/io.h"
#include "testing/engineserver/server.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/sshworker/worker.h"
#include "testing/sshworker/wsbridge.h"

namespace agent::tunnel {
namespace {

using namespace std::chrono_literals;

// Both cases share one engine, worker and key pair and differ only in the endpoint that the
// scripted lease answer names: the worker's own TCP address, or a WebSocket bridge in front of it.
// The servers are declared before the client, so they are destroyed after it.
TEST(ObtainedWorkerTest, TheLeasesEndpointReachesTheWorkersEngine) {
  auto engine = testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(engine);
  (*engine)->Reply("", "/_ping", testing::engineserver::PingOK("1.44"));
  auto kp = NewKeyPair();
  ASSERT_TRUE(kp) << kp.error().Message();
  // The worker gets the public half of the same pair whose private half signs in below, so both
  // must come from one NewKeyPair call.
  auto worker = testing::sshworker::SSHWorker::Start(
      {.authorized_key = kp->PublicKey.AuthorizedKey(), .engine_socket = (*engine)->Address()});
  ASSERT_TRUE(worker) << worker.error().Message();
  // The bridge targets the same worker, so the websocket case ends at the same SSH server and
  // engine as the tcp case.
  auto bridge = testing::sshworker::WSBridge::Start({.target = (*worker)->Address()});
  ASSERT_TRUE(bridge) << bridge.error().Message();
  auto svc = testing::leaseservice::LeaseService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  testing::leaseservice::RecordingKeeper rk;
  auto client = lease::NewClient(base::http::Client(), logs::Slog(std::make_shared<logs::RecordingHandler>()),
                                 svc.value()->EventsURL(), svc.value()->ErrorEventsURL(), svc.value()->UsageURL(),
                                 [](const std::string&) {}, rk.keeper);
  discovery::Datacenter zone{"eu-1", (*svc)->LeaseEndpoint("eu-1"), ""};

  struct Case {
    std::string name, endpoint;
  } cases[] = {
      {"tcp", "tcp://" + (*worker)->Address()},
      {"websocket", (*bridge)->URL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own lease id, w-tcp and then w-websocket, because the kit pins a host key
    // under the lease id. The check on l->ID also shows that this case's scripted answer was the
    // one used.
    std::string id = "w-" + c.name;
    (*svc)->Script("POST", (*svc)->LeasePath("eu-1"),
                   {{.body = R"({"id":")" + id + R"(","leaseExtensionEndpoint":")" + (*svc)->ExtensionEndpoint(id) +
                             R"(","connectEndpoints":[{"uri":")" + c.endpoint + R"("}]})"}});
    auto l = client->ObtainLease(base::Background(), zone, "", LeaseKey(kp->PublicKey), 0);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(l->ID, id);

    auto ssh = NewSSHClient(base::Background(), WorkerLease(lease::WithAllEndpoints(*l)),
                            {WithAuth(kp->PrivateKey), [](sshClientOptions& o) {
                               o.kitOptions.push_back([](rvsdk::connection::connectionConfig& k) {
                                 k.endpointTimeout = 60s;  // a loaded test machine
                                 k.keepAliveTimeout = 30s;
                               });
                             }});
    ASSERT_TRUE(ssh) << ssh.error().Message();
    sshTunnel t(*ssh);
    auto s = t.DialVelkor(base::Background());
    ASSERT_TRUE(s) << s.error().Message();
    // Connection: close asks the engine to end the stream after its answer, which is what lets
    // ReadAll return.
    ASSERT_TRUE((*s)->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"));
    auto all = base::ReadAll(**s);
    ASSERT_TRUE(all);
    // The body starts 4 bytes past the start of the blank line: with the first \r\n\r\n at offset
    // 80, substr begins at 84.
    EXPECT_EQ(all->substr(all->find("\r\n\r\n") + 4), "OK");
    (*ssh)->Close().Ignore();
  }
}

}  // namespace
}  // namespace agent::tunnel
