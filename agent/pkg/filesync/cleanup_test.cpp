/*
 * Checks the cleanup with a fake client that records what it is asked to terminate. Two tests call
 * a run directly and inspect the client and the log afterwards; the last one starts runs through
 * the subscription, on other tasks, and so waits on a guarded counter of listings.
 */
#include "agent/pkg/filesync/cleanup.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"

#include <condition_variable>
#include <mutex>

namespace agent::filesync {
namespace {

class FakeClient : public CleanupClient {
 public:
  // Sessions are named by position, sync_0, sync_1 and so on, and an empty remote leaves the label
  // off entirely.
  explicit FakeClient(std::vector<std::string> remotes) {
    for (size_t i = 0; i < remotes.size(); ++i) {
      syncengine::SessionState s;
      s.identifier = "sync_" + std::to_string(i);
      if (!remotes[i].empty()) s.labels["remote"] = remotes[i];
      sessions.push_back(s);
    }
  }
  base::Result<std::vector<syncengine::SessionState>> ListSyncs(const base::Context&,
                                                                const syncengine::Selection&) override {
    {
      // The listing is counted and announced before any error is returned, so failed runs count
      // too. The lock is released before the sessions are copied.
      std::lock_guard lk(mu);
      ++lists;
      cv.notify_all();
    }
    if (list_error) return list_error;
    return sessions;
  }
  base::Error TerminateSyncs(const base::Context&, const syncengine::Selection& s) override {
    terminated.push_back(s.specifications);
    return base::Error();
  }
  std::vector<syncengine::SessionState> sessions;
  std::vector<std::vector<std::string>> terminated;
  base::Error list_error;
  std::mutex mu;  // guards lists
  std::condition_variable cv;
  int lists = 0;
  // Returns the count reached even when the 60 seconds run out, so a missing run shows as a failed
  // comparison and not as a hang.
  int WaitLists(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return lists >= n; });
    return lists;
  }
};

std::vector<std::optional<state::Lease>> Leases(std::vector<std::string> ids) {
  std::vector<std::optional<state::Lease>> out;
  for (auto& id : ids) {
    // An empty id stands for an empty lease slot, not for a lease with an empty ID.
    if (id.empty()) out.push_back(std::nullopt);
    else out.push_back(state::Lease{.ID = id});
  }
  return out;
}

// In the first case only "C", at position 2, has no lease, hence sync_2. The outer list of
// terminated holds one entry per call, so two orphans in one inner list prove a single call.
TEST(Cleanup, TerminatesOnlyOrphansInOneCall) {
  struct Case {
    std::string name;
    std::vector<std::string> sessions, leases;
    std::vector<std::vector<std::string>> terminated;
  } cases[] = {
      {"one orphan", {"A", "B", "C"}, {"A", "", "B"}, {{"sync_2"}}},
      {"no lease: all orphaned, unlabelled too", {"A", ""}, {}, {{"sync_0", "sync_1"}}},
      {"none orphaned", {"A"}, {"A"}, {}},
      {"no sessions", {}, {"A"}, {}},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<FakeClient>(c.sessions);
    auto rec = std::make_shared<logs::RecordingHandler>();
    CleanupService svc(client, [&] { return Leases(c.leases); }, logs::Slog(rec));
    svc.terminateOrphanedSyncs();
    EXPECT_EQ(client->terminated, c.terminated) << c.name;
    // Runs that find nothing to do must stay silent in the log.
    if (c.terminated.empty()) EXPECT_TRUE(rec->Messages().empty()) << c.name;
    else
      EXPECT_EQ(rec->Messages(), (std::vector<std::string>{"Terminating orphaned syncs", "Terminated orphaned syncs"}))
          << c.name;
  }
}

TEST(Cleanup, ListingFailureIsLoggedAndNothingTerminated) {
  auto client = std::make_shared<FakeClient>(std::vector<std::string>{"C"});
  client->list_error = base::New("context deadline exceeded");
  auto rec = std::make_shared<logs::RecordingHandler>();
  CleanupService svc(client, [] { return Leases({}); }, logs::Slog(rec));
  svc.terminateOrphanedSyncs();
  EXPECT_TRUE(client->terminated.empty());
  ASSERT_EQ(rec->Messages(), std::vector<std::string>{"Failed to find orphaned syncs"});
  // The "list syncs: " prefix is added by orphanedSyncs around the client's own error.
  EXPECT_EQ(logs::Find(rec->Records()[0], "err")->error().Message(), "list syncs: context deadline exceeded");
}

TEST(Cleanup, RunsAtStartAndForEachLeaseObtainedInTheCloudState) {
  auto client = std::make_shared<FakeClient>(std::vector<std::string>{});
  auto svc = std::make_shared<CleanupService>(client, [] { return Leases({}); }, logs::Slog());
  auto sub = svc->CleanupSubscription();
  // Waiting for the run made at subscription first ensures that the later count of two includes
  // exactly one more.
  ASSERT_EQ(client->WaitLists(1), 1);
  auto cloud = std::make_shared<broker::CloudState>(base::Background());
  auto local = std::make_shared<broker::LocalState>(base::Background(), broker::Quota{}, broker::LocalRuntime{});
  // None of these starts a run.
  sub(keeper::Action(keeper::Init{}), nullptr, cloud);
  // Each call misses one condition: here the action fits but the next state is local, and below
  // the state is cloud but the action is another.
  sub(keeper::Action(broker::ObtainedLeaseAction{.LeaseID = "l"}), cloud, local);
  sub(keeper::Action(broker::PickedServerAction{.Idx = 1}), cloud, cloud);
  sub(keeper::Action(), nullptr, nullptr);
  // Action and next state both fit; the previous state plays no part.
  sub(keeper::Action(broker::ObtainedLeaseAction{.LeaseID = "l"}), local, cloud);
  EXPECT_EQ(client->WaitLists(2), 2);
}

}  // namespace
}  // namespace agent::filesync
