// The cloud runtime behind the lease manager's whole chain: the router
// picks the slot from the request, the slot's lease actor finds a zone at
// the stand-in lease service and obtains a worker, and a permanent failure
// stops the manager.
#include "agent/pkg/lease/manage/cloud_runtime.h"

#include <gtest/gtest.h>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "base/http/request.h"
#include "testing/httptest/recorder.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/support/tempdir.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;
using testing::leaseservice::Answer;

struct Served {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// Calls the manager's handler directly, with no listener or connection between, and returns what
// the recorder holds once ServeHTTP is done.
Served Serve(Manager& m, const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = base::http::NewRequest(base::Background(), method, "http://localhost" + target, nullptr);
  EXPECT_TRUE(req.ok());
  base::http::Request r = **req;
  // The request was made with an absolute URL; a server sees only the target, such as
  // /1/containers/create, and the slot is picked from that form.
  r.url = *base::url::ParseRequestURI(target);
  for (auto& [k, v] : headers) r.header.Set(k, v);
  ::testing::httptest::ResponseRecorder w;
  m.ServeHTTP(w, r);
  return {w.status(), w.body(), w.sent_header()};
}

// What the connecting state was given, carried from the lease actor to the test over a channel.
struct Handover {
  int slot = 0;
  discovery::Datacenter zone;
  lease::Lease lease;
};

class CloudRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    svc->AddZone("eu-1");
    auto kp = tunnel::NewKeyPair();
    ASSERT_TRUE(kp);
    auto cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    auto h = handover;
    ConnectingState observe = [h](LeaseActor& self, actor::Context&, const discovery::Datacenter& zone,
                                  const lease::Lease& lease, bool) -> actor::ReceiveFunc {
      // TrySend does not block the actor, and the channel has room for 16 handovers, far more than
      // one test makes.
      h.TrySend(Handover{self.index(), zone, lease});
      return [](actor::Context&) {};  // holds nothing: the request waits out the limit
    };
    // A capacity of 2 gives the slots 0 and 1, so the path prefix /1 names the last one. The limit
    // of 2s is what ends a request that no worker ever serves.
    m = NewManager(client, logs::Slog(log), rk.keeper,
                   {WithStore(state::NewStore({state::WithDir(dir.path())})), WithKeys(*kp), WithDiscovery(cloud),
                    WithCapacity(2), WithHandlerTimeout(2s), WithRuntime("qxc", CloudRuntime(observe))});
  }
  // SetUp may have ended at a failed assertion before the manager was made.
  void TearDown() override {
    if (m) (void)m->Stop();
  }

  testing::support::TempDir dir{"cloud_runtime_test"};
  std::unique_ptr<testing::leaseservice::LeaseService> svc;
  testing::leaseservice::RecordingKeeper rk;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  base::Chan<Handover> handover = base::MakeChan<Handover>(16);
  // Declared last and so destroyed first, before the service, the keeper and the directory it was
  // built with.
  std::shared_ptr<Manager> m;
};

TEST_F(CloudRuntimeTest, AnInternalPingIsAnsweredIdleAndASlotPathObtainsAWorkerForThatSlot) {
  Served ping = Serve(*m, "GET", "/_ping", {{lease::kInternalCallHeader, "true"}});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.header.Get("Api-Version"), "1.51");
  // No zone was looked up, so the ping was answered without starting to obtain a worker.
  EXPECT_TRUE(svc->Requests("GET", "/zones").empty());

  // Nothing connects here: the request waits out the (shortened) limit.
  Served held = Serve(*m, "POST", "/1/containers/create");
  EXPECT_EQ(held.status, 504);
  std::optional<Handover> got;
  // The handover normally waits in the channel by now, as the request was held after it; the 20s
  // only keep a failing test from hanging.
  base::Select(base::OnRecv(handover, [&](std::optional<Handover> v) { got = v; }),
               base::OnRecv(base::RealClock().After(20s)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->slot, 1);
  EXPECT_EQ(got->zone.ID, "eu-1");
  EXPECT_EQ(got->lease.ID, "lease-1");
  // The action is waited for, since it may be recorded later than the handover arrives.
  ASSERT_TRUE(rk.WaitFor<broker::ObtainedLeaseAction>(1));
  EXPECT_EQ(rk.All<broker::ObtainedLeaseAction>()[0].Idx, 1);
}

TEST_F(CloudRuntimeTest, APermanentObtainFailureStopsTheManagerWithItsCause) {
  // The refusal is scripted for the obtain call alone; the zone is still found as usual.
  svc->Script("POST", svc->LeasePath("eu-1"), {Answer{.status = 403, .body = "Client too old"}});
  Served s = Serve(*m, "POST", "/containers/create");
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.body.find("Failed to get a worker: "), std::string::npos) << s.body;
  std::optional<base::Error> cause;
  // The client's answer and the manager's end are separate events, so the cause is awaited here
  // and not read at once.
  base::Select(base::OnRecv(m->Done(), [&](std::optional<base::Error> e) { cause = e; }),
               base::OnRecv(base::RealClock().After(20s)));
  ASSERT_TRUE(cause);
  // Matched by type, so the cause must still carry the original error after passing from the lease
  // actor up to the manager.
  EXPECT_TRUE(base::As<lease::OutdatedClientVersionError>(*cause)) << cause->Message();
}

}  // namespace
}  // namespace agent::lease::manage
