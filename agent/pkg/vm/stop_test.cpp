/*
 * Checks how vzVM::Stop takes a machine down, step by step, against a fake hypervisor that counts
 * stop requests and forced stops. A test sets whether the guest honours the request, lets Running
 * build and start a machine, stops it, then compares the machine's state with those counters and
 * with networkStops_. The waits run in real time, so the durations chosen in each test matter to
 * what it proves. The last test is separate: it covers making and reading back the SSH login key
 * and needs no hypervisor.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/vm/fake_hypervisor_test.h"
#include "agent/pkg/vm/vm.h"
#include "base/fs.h"
#include "base/task.h"
#include "rvsdk/ssh/key.h"
#include "testing/support/tempdir.h"
#include "vmbinding/backend.h"

namespace agent::vm {
namespace {

using S = vz::VirtualMachineState;

using FakeHypervisor = fakes::FakeHypervisor;

// Holds what a test shares with the machine's tasks. stopNetwork captures the fixture by raw
// pointer, so a stop must have ended before the test body returns.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new fake for each test starts the counters from zero. It goes in before the body runs, so
    // that Running builds its machine on it.
    hv_ = std::make_shared<FakeHypervisor>();
    vz::fw::SetHypervisor(hv_);
  }
  // A running machine with its state relay, as Start leaves it.
  std::shared_ptr<vzVM> Running() {
    auto loader = vz::NewLinuxBootLoader(dir_.Write("vmlinuz", "k"));
    EXPECT_TRUE(loader);
    auto config = vz::NewVirtualMachineConfiguration(*loader, 1, 256 << 20);
    EXPECT_TRUE(config);
    auto m = vz::NewVirtualMachine(*config);
    EXPECT_TRUE(m);
    auto v = std::make_shared<vzVM>();
    v->vm = *m;
    // Running keeps both waits short, so an ignored request moves on after 300 ms instead of the
    // production limit. Tests that need other timings overwrite these after Running returns.
    v->requestStopWait = std::chrono::milliseconds(300);
    v->poweroffWait = std::chrono::milliseconds(300);
    v->stopNetwork = [this] { networkStops_++; };
    // Subscribed before Start so that the first state changes are not missed. The relay holds only
    // a weak pointer: it must not keep the machine alive, and it ends when Recv yields nothing.
    auto states = v->vm->StateChangedNotify();
    std::weak_ptr<vzVM> weak = v;
    base::Go([states, weak] {
      while (auto s = states.Recv())
        if (auto self = weak.lock()) self->notifyWatchers(*s);
    });
    // A base::Error tests true when it holds an error, so EXPECT_FALSE on one means success
    // throughout these tests.
    EXPECT_FALSE(v->vm->Start());
    return v;
  }
  // True only when ch is closed within d. A close arrives as an empty optional; a delivered value,
  // or the timer firing first, leaves the result false.
  static bool ClosedWithin(base::Chan<base::Unit> ch, base::Duration d) {
    bool closed = false;
    base::Select(base::OnRecv(ch, [&](std::optional<base::Unit> v) { closed = !v; }),
                 base::OnRecv(base::RealClock().After(d), [](std::optional<base::Time>) {}));
    return closed;
  }
  // Stop's error under a deadline of d from now; a zero d means the budget is spent before Stop
  // starts. cancel runs only after Stop has returned, as cancelling earlier would abandon its
  // steps.
  static base::Error StopWithin(const std::shared_ptr<vzVM>& v, base::Duration d) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    auto err = v->Stop(ctx);
    cancel();
    return err;
  }

  testing::support::TempDir dir_{"vm_stop"};
  std::shared_ptr<FakeHypervisor> hv_;
  // Atomic because the stop runs on a task of its own and may still be counting while the test
  // reads.
  std::atomic<int> networkStops_{0};
};

TEST_F(StopTest, AHonouredRequestStopsWithoutForce) {
  auto v = Running();
  // Starts at -1 so that the later check for 0 also proves the hook ran: a request never made
  // would leave -1, and a network ended too early would give 1.
  std::atomic<int> stopsAtRequest{-1};
  hv_->onRequest = [&] { stopsAtRequest = networkStops_.load(); };
  ASSERT_FALSE(StopWithin(v, std::chrono::seconds(20)));
  EXPECT_EQ(v->vm->State(), S::Stopped);
  EXPECT_EQ(hv_->requests, 1);
  EXPECT_EQ(hv_->forced, 0);
  EXPECT_EQ(stopsAtRequest, 0) << "the network stays up while the guest is asked to stop";
  EXPECT_EQ(networkStops_, 1);
}

// Nothing in Running sets up SSH, so once the request has gone unanswered for 300 ms only the
// forced stop can bring the machine down.
TEST_F(StopTest, AnIgnoredRequestWithoutSSHGoesToTheForcedStop) {
  hv_->honourRequest = false;
  auto v = Running();
  ASSERT_FALSE(StopWithin(v, std::chrono::seconds(20)));
  EXPECT_EQ(v->vm->State(), S::Stopped);
  EXPECT_EQ(hv_->requests, 1);
  EXPECT_EQ(hv_->forced, 1);
}

TEST_F(StopTest, WithTheRealLimitsAllThreeStepsFitInTheStopBudget) {
  hv_->honourRequest = false;
  auto v = Running();
  // Puts back the production waits that Running shortened. If the steps' limits grow beyond what
  // kStopBudget holds, Stop can run into its deadline and the assertion on its error fails.
  v->requestStopWait = kGuestPowerOffWait;
  v->poweroffWait = kSSHPoweroffWait;
  ASSERT_FALSE(StopWithin(v, kStopBudget));
  EXPECT_EQ(hv_->forced, 1);
}

TEST_F(StopTest, TheStepThatStoppedTheMachineHasSaidSoWhenStopReturns) {
  // The caller's end may be the process's (the agent's exit waits for this
  // stop): the line saying how the machine went down must not come later.
  struct Case {
    std::string name;
    bool honour;
    std::string said;
  } cases[] = {{"honoured request", true, "Successfully stopped VM via shutdown request"},
               {"forced stop", false, "Successfully stopped VM"}};
  auto rec = std::make_shared<logs::RecordingHandler>();
  // The logger is shared by the whole process, so it is swapped once for all rounds and put back
  // at the end; otherwise later tests would keep logging into rec.
  logs::SetLogger(logs::Slog(rec));
  for (const auto& c : cases) {
    hv_->honourRequest = c.honour;
    // Several rounds: the stop and its step wake on the same state change.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      auto v = Running();
      // Cleared after Running, so only messages from this round's stop can satisfy the check.
      rec->Clear();
      ASSERT_FALSE(StopWithin(v, std::chrono::seconds(60)));
      std::string said;
      for (const std::string& m : rec->Messages()) said += m + "\n";
      // The newline is part of the search on purpose. "Successfully stopped VM" is also the start
      // of the message for an honoured request, and only the line end tells the two apart.
      EXPECT_NE(said.find(c.said + "\n"), std::string::npos) << said;
    }
  }
  logs::SetLogger(logs::DefaultLogger());
}

TEST_F(StopTest, AnExpiredBudgetStillEndsInTheForcedStop) {
  hv_->honourRequest = false;
  struct Case {
    std::string name;
    base::Duration budget;
  } cases[] = {{"runs out during the request", std::chrono::milliseconds(200)}, {"spent before the call", {}}};
  for (const auto& c : cases) {
    // The end of the budget also ends the caller's wait for the state; the
    // steps must not take that for a stopped machine. Several rounds, as a
    // wrong pick between two ready waits is a matter of chance.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      // The fake is shared by all rounds and its counter keeps growing, so each round compares
      // against the value before its own stop.
      int forcedBefore = hv_->forced;
      auto v = Running();
      // Far longer than the 10 s (100 polls of 100 ms) allowed below for reaching Stopped. A
      // machine that stops in that time was therefore forced by the expired budget, not by the
      // request's wait running out.
      v->requestStopWait = std::chrono::seconds(30);
      auto err = StopWithin(v, c.budget);
      // The forced stop may win the race with the caller's last look.
      if (err) EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
      else EXPECT_EQ(v->vm->State(), S::Stopped) << "a stop reported without a stopped machine";
      // The stop task goes on after Stop returned.
      for (int i = 0; i < 100 && v->vm->State() != S::Stopped; ++i)
        base::Sleep(base::Background(), std::chrono::milliseconds(100)).Ignore();
      EXPECT_EQ(v->vm->State(), S::Stopped);
      EXPECT_EQ(hv_->forced, forcedBefore + 1);
    }
  }
}

TEST_F(StopTest, ACancelledStopAbandonsTheRemainingSteps) {
  hv_->honourRequest = false;
  auto v = Running();
  // The cancel comes at 200 ms, inside this wait. Had the steps gone on, the forced stop would be
  // due by about 2.3 s (2 s plus the 300 ms poweroff wait); the check comes at about 3.2 s, late
  // enough to notice it.
  v->requestStopWait = std::chrono::seconds(2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Go([cancel = cancel] {
    base::Sleep(base::Background(), std::chrono::milliseconds(200)).Ignore();
    cancel();
  });
  auto err = v->Stop(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  base::Sleep(base::Background(), std::chrono::seconds(3)).Ignore();
  EXPECT_EQ(hv_->forced, 0);
  EXPECT_EQ(v->vm->State(), S::Running);
  // The abandoned stop left the machine running, so it is ended directly before the fixture goes
  // away.
  ASSERT_FALSE(v->stop());
}

TEST_F(StopTest, AStoppedMachineReturnsAtOnceAfterEndingTheNetwork) {
  auto v = Running();
  ASSERT_FALSE(StopWithin(v, std::chrono::seconds(20)));
  ASSERT_FALSE(StopWithin(v, std::chrono::seconds(20)));
  EXPECT_EQ(hv_->requests, 1);
  // The second Stop sends no request but still calls stopNetwork, so that hook has to bear being
  // called more than once.
  EXPECT_EQ(networkStops_, 2);
}

TEST_F(StopTest, WaitForStateClosesOnTheNamedStateOnly) {
  auto v = Running();
  auto stopped = v->WaitForState(base::Background(), {State::Stopped});
  // This watcher gets a context of its own, so it can be ended separately after the machine has
  // stopped without reaching Error.
  auto [ectx, ecancel] = base::WithCancel(base::Background());
  auto error = v->WaitForState(ectx, {State::Error});
  // A finished or abandoned watcher must not hold up deliveries.
  auto ignored = v->watchState(base::Background());
  (void)ignored;
  EXPECT_FALSE(stopped.Closed());
  ASSERT_FALSE(StopWithin(v, std::chrono::seconds(20)));
  EXPECT_TRUE(ClosedWithin(stopped, std::chrono::seconds(30))) << "Stopped was reached";
  EXPECT_FALSE(ClosedWithin(error, std::chrono::milliseconds(300))) << "Stopping and Stopped are not Error";
  ecancel();
  EXPECT_TRUE(ClosedWithin(error, std::chrono::seconds(30))) << "closed by the end of its context";
  // Stopping has no counterpart in the agent's own State and maps to Unknown, so a watcher for
  // Stopped is not woken by it.
  EXPECT_EQ(stateOf(S::Stopping), State::Unknown);
  EXPECT_EQ(State::Unknown.name, "Uknown");
}

TEST_F(StopTest, ResetStopsTheLastVMAndRemovesTheFolder) {
  std::string state = dir_.path() + "/state";
  // Points the agent's folders into the temporary directory first, since Reset deletes the vm
  // folder under state. The file written next makes sure there is a folder to remove.
  setFoldersForTest(state, dir_.path() + "/run");
  dir_.Write("state/vm/basedisk", "x");
  auto v = Running();
  v->logsDir = dir_.path() + "/logs";
  // Reset takes no machine argument; it finds the one to stop through this registration.
  setLastStartedVM(v);
  ASSERT_FALSE(Reset());
  EXPECT_EQ(v->vm->State(), S::Stopped);
  EXPECT_FALSE(base::fs::Stat(state + "/vm"));
  EXPECT_EQ(GetLogsFile(), dir_.path() + "/logs/embedded-runtime.log");
  ASSERT_FALSE(Reset()) << "a missing folder is fine";
}

TEST(LoginKeyTest, MadeOnceByTheSystemToolAndReadable) {
  testing::support::TempDir dir("vm_key");
  std::string folder = dir.path() + "/config/run";
  auto first = internalSSHKey(folder);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->first, folder + "/user");
  // The mask drops the file type bits from st_mode, leaving the permissions: only the owner may
  // enter the key's folder.
  EXPECT_EQ(base::fs::Stat(folder)->st_mode & 0777, 0700u);
  auto again = internalSSHKey(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, first->second) << "the pair is kept";

  auto key = parseOpenSSHEd25519(*base::fs::ReadFile(first->first));
  ASSERT_TRUE(key) << key.error().Message();
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  ASSERT_TRUE(signer);
  // rfind with position 0 is a prefix test, so the stored public key may carry a comment or line
  // end after the key derived from the private half.
  EXPECT_EQ(first->second.rfind(signer->Public().AuthorizedKey(), 0), 0u) << first->second;

  // A private key without its public half must be reported as an error; it is not replaced by a
  // new pair.
  dir.Write("lonely/user", "x");
  auto missingPub = internalSSHKey(dir.path() + "/lonely");
  ASSERT_FALSE(missingPub);
  EXPECT_NE(missingPub.error().Message().find("failed to read ssh public key"), std::string::npos);
}

}  // namespace
}  // namespace agent::vm
