// The embedded runtime actor's stops against a stand-in VM, where timing
// matters and a real boot would take a minute: a stop during the boot, a
// VM handed over after that stop, and a stop with an ended keeper, whose
// VM the next actor's boot waits for; a real start whose guest cannot be
// reached.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/embedded.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/vm/fake_hypervisor_test.h"
#include "base/fs.h"
#include "base/task.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "base/net/dial.h"
#include "testing/engineserver/engine.h"
#include "testing/httptest/recorder.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

// An SSH connection whose every channel is refused.
class refusingSSH : public rvsdk::ssh::Client {
 public:
  base::Result<base::net::StreamPtr> Dial(const base::Context&, const std::string&, const std::string&) override {
    return base::New("ssh: open channel: refused");
  }
  base::Result<base::net::ListenerPtr> Listen(const base::Context&, const std::string&,
                                              const std::string&) override {
    return base::New("ssh: refused");
  }
  base::Result<rvsdk::ssh::SessionPtr> Exec(const base::Context&, const std::string&) override {
    return base::New("ssh: refused");
  }
  base::Error KeepAlive(const base::Context&) override { return base::Error(); }
  base::Error Close() override { return base::Error(); }
  base::Chan<base::Unit> Done() const override { return done_; }
  base::Error Err() const override { return base::Error(); }
  std::string RemoteAddress() const override { return "10.20.4.3:22"; }
  std::string ServerVersion() const override { return "SSH-2.0-standin"; }

 private:
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();
};

// An SSH connection whose engine socket is the stand-in engine's.
class engineSSH : public refusingSSH {
 public:
  explicit engineSSH(std::string socket) : socket_(std::move(socket)) {}
  base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) override {
    if (network == "unix" && address == tunnel::kVelkorSocket) return base::net::DialUnix(ctx, socket_);
    return refusingSSH::Dial(ctx, network, address);
  }

 private:
  std::string socket_;
};

// A VM that is only a record of what was done to it.
class standInVM : public vm::VM {
 public:
  vm::ContextDialerFunc ContextDialer() const override {
    return {[](const base::Context&, const std::string&, const std::string&) -> base::Result<base::net::StreamPtr> {
      return base::New("no network");
    }};
  }
  std::string IP() const override {
    if (ipThrows.exchange(false)) throw std::runtime_error("no address yet");
    return "10.20.4.3";
  }
  rvsdk::ssh::ClientPtr SSHClient() const override { return ssh; }
  base::Error Stop(const base::Context& ctx) override {
    stopCalls++;
    base::Sleep(ctx, stopTakes).Ignore();
    stopped.Close().Ignore();
    return base::Error();
  }
  base::Chan<base::Unit> WaitForState(const base::Context& ctx, std::vector<vm::State>) override {
    auto out = base::MakeChan<base::Unit>();
    base::Go([ctx, out, s = stopped] {
      base::Select(base::OnRecv(s), base::OnDone(ctx));
      out.Close().Ignore();
    });
    return out;
  }

  rvsdk::ssh::ClientPtr ssh = std::make_shared<refusingSSH>();
  base::Duration stopTakes = 0ms;
  std::atomic<int> stopCalls{0};
  mutable std::atomic<bool> ipThrows{false};
  base::Chan<base::Unit> stopped = base::MakeChan<base::Unit>();
};

struct Fixture {
  Fixture() {
    auto [c, cancel] = base::WithCancel(base::Background());
    keeperCancel = cancel;
    keeper = broker::StartKeeper(c);
  }
  ~Fixture() { keeperCancel(); }

  actor::Ref Spawn(VMStarter starter, vm::VMConfig cfg = {}) {
    return sys.SpawnPrefix(NewEmbeddedActor("iid", nullptr, keeper, cfg, logs::Slog(), std::move(starter)),
                           "embedded");
  }
  // The answer a handler from a reply gives to a plain request.
  static std::pair<int, std::string> Serve(const base::Result<actor::Message>& reply) {
    if (!reply) return {-1, reply.error().Message()};
    auto h = handlerOf(*reply);
    if (!h) return {-1, "no handler"};
    auto req = base::http::NewRequest(base::Background(), "GET", "http://localhost/_ping", nullptr);
    ::testing::httptest::ResponseRecorder rec;
    h->ServeHTTP(rec, **req);
    return {rec.status(), rec.body()};
  }

  actor::System sys;
  std::shared_ptr<broker::EngineKeeper> keeper;
  base::CancelFunc keeperCancel;
};

TEST(EmbeddedActorTest, AStopDuringTheBootAnswersTheHeldCallsAndLeavesNoVM) {
  struct Case {
    const char* name;
    bool bootHandsOverAVM;  // the boot ignores the stop and returns a VM anyway
  };
  for (auto c : {Case{"boot ended by the stop", false}, Case{"VM handed over after the stop", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto entered = base::MakeChan<base::Unit>();
    auto release = base::MakeChan<base::Unit>();
    auto machine = std::make_shared<standInVM>();
    auto ref = f.Spawn([&, c](const base::Context& ctx, const vm::VMConfig&) -> base::Result<vm::VMPtr> {
      entered.Close().Ignore();
      if (!c.bootHandsOverAVM) {
        ctx.Done().Recv();
        return ctx.Err();
      }
      release.Recv();
      return vm::VMPtr(machine);
    });
    auto first = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s);
    auto second = f.sys.Request(ref, HandlerRequest{.ctx = base::Background(), .internalCall = true}, 20s);
    ASSERT_EQ(0, base::Select(base::OnRecv(entered), base::OnDone(base::WithTimeout(base::Background(), 20s).first)));
    // As the manager stops its child: after the calls already queued.
    ASSERT_FALSE(f.sys.PoisonWait(ref, 10s));
    for (auto* fut : {&first, &second}) {
      auto [status, body] = Fixture::Serve(fut->Wait());
      EXPECT_EQ(status, 502);
      EXPECT_EQ(body, "Worker is stopping\n");
    }
    release.Close().Ignore();
    if (c.bootHandsOverAVM) {
      // Nobody takes it: the boot stops it itself.
      EXPECT_EQ(0, base::Select(base::OnRecv(machine->stopped),
                                base::OnDone(base::WithTimeout(base::Background(), 20s).first)));
      EXPECT_EQ(machine->stopCalls.load(), 1);
    }
  }
}

TEST(EmbeddedActorTest, TheVMStopsWithAnEndedKeeperAndTheNextBootWaitsForIt) {
  Fixture f;
  auto vm1 = std::make_shared<standInVM>();
  vm1->stopTakes = 300ms;
  auto ref1 = f.Spawn([vm1](const base::Context&, const vm::VMConfig&) { return base::Result<vm::VMPtr>(vm1); });
  auto reply = f.sys.Request(ref1, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_TRUE(handlerOf(*reply));

  // The agent's keeper ends before the lease manager stops its actors.
  f.keeperCancel();
  f.keeper->Done().Recv();
  ASSERT_FALSE(f.sys.PoisonWait(ref1, 10s));

  std::atomic<bool> vm1DownAtBoot{false};
  auto vm2 = std::make_shared<standInVM>();
  auto ref2 = f.Spawn([&](const base::Context&, const vm::VMConfig&) {
    vm1DownAtBoot = vm1->stopped.Closed();
    return base::Result<vm::VMPtr>(vm2);
  });
  auto reply2 = f.sys.Request(ref2, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
  ASSERT_TRUE(reply2) << reply2.error().Message();
  EXPECT_EQ(vm1->stopCalls.load(), 1);
  EXPECT_TRUE(vm1DownAtBoot.load());
  ASSERT_FALSE(f.sys.PoisonWait(ref2, 10s));
  EXPECT_EQ(0, base::Select(base::OnRecv(vm2->stopped),
                            base::OnDone(base::WithTimeout(base::Background(), 20s).first)));
}

// A switch away that comes right after the idle runtime took a call (the
// stop arrives while that call's turn runs): no boot begins, and the call
// ends unread, which the manager asks again of the runtime now current. At
// the manager's own stop the held call is told the worker is stopping.
TEST(EmbeddedActorTest, ASwitchRightAfterACallBeginsNoBootAndTheCallIsAskedElsewhere) {
  struct Case {
    const char* name;
    bool managerStopping;
    int status;  // of the reply's handler; 0: the request ends with ErrStopped
  };
  for (auto c : {Case{"switch away", false, 0}, Case{"manager's stop", true, 502}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto managerStopping = base::MakeChan<base::Unit>();
    if (c.managerStopping) managerStopping.Close().Ignore();
    std::atomic<int> boots{0};
    auto props = NewEmbeddedActor("iid", nullptr, f.keeper, {}, logs::Slog(),
                                  [&](const base::Context& ctx, const vm::VMConfig&) -> base::Result<vm::VMPtr> {
                                    boots++;
                                    ctx.Done().Recv();
                                    return ctx.Err();
                                  },
                                  managerStopping)
                     .WithReceiverMiddleware([](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                       return [next](actor::Context& ctx, const actor::Envelope& env) {
                         next(ctx, env);
                         if (env.message.Is<HandlerRequest>()) ctx.Stop(ctx.Self());
                       };
                     });
    auto ref = f.sys.SpawnPrefix(props, "embedded");
    auto reply = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
    if (c.status == 0) {
      ASSERT_FALSE(reply) << "answered: " << reply->Name();
      EXPECT_TRUE(base::Is(reply.error(), actor::ErrStopped())) << reply.error().Message();
    } else {
      EXPECT_EQ(Fixture::Serve(reply).first, c.status);
    }
    f.sys.Ended(ref).Recv();
    EXPECT_EQ(boots.load(), 0) << "a runtime that was left began a boot";
    EXPECT_TRUE(WaitForEmbeddedVMDown(base::WithTimeout(base::Background(), 20s).first));
  }
}

// The actor's stop leaves the VM's stop to a task: whoever ends the
// process waits for it, or the end kills a guest that is still writing.
TEST(EmbeddedActorTest, TheWaitForTheVMEndsOnceItsStopHasFinished) {
  Fixture f;
  auto machine = std::make_shared<standInVM>();
  machine->stopTakes = 500ms;
  auto ref = f.Spawn([machine](const base::Context&, const vm::VMConfig&) { return base::Result<vm::VMPtr>(machine); });
  auto reply = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_FALSE(f.sys.PoisonWait(ref, 10s));
  // A wait shorter than the stop ends with its context.
  EXPECT_FALSE(WaitForEmbeddedVMDown(base::WithTimeout(base::Background(), 1ms).first));
  EXPECT_TRUE(WaitForEmbeddedVMDown(base::WithTimeout(base::Background(), 20s).first));
  EXPECT_TRUE(machine->stopped.Closed()) << "the wait ended before the VM's stop";
  EXPECT_EQ(machine->stopCalls.load(), 1);
  // Nothing runs: the next wait ends at once, and again.
  EXPECT_TRUE(WaitForEmbeddedVMDown(base::WithTimeout(base::Background(), 20s).first));
}

struct boom {
  static constexpr std::string_view kMessageName = "test::boom";
};

// A failure once the started state stands, its ports manager forwarding a
// running container's published port: the restart closes that listener
// and stops the VM, as a stop would.
TEST(EmbeddedActorTest, ARestartOfTheStartedActorClosesItsForwardedPortsAndStopsTheVM) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto engine = es::Engine::Install(**srv);
  const int port = testing::support::FreePort();
  ASSERT_NE(port, 0);
  engine->AddContainer({.name = "web", .state = "running", .port_bindings = {{"80/tcp", {std::to_string(port)}}}});
  Fixture f;
  auto machine = std::make_shared<standInVM>();
  machine->ssh = std::make_shared<engineSSH>((*srv)->Address());
  auto props = NewEmbeddedActor("iid", nullptr, f.keeper, {}, logs::Slog(),
                                [machine](const base::Context&, const vm::VMConfig&) {
                                  return base::Result<vm::VMPtr>(machine);
                                })
                   .WithReceiverMiddleware([](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                     return [next](actor::Context& ctx, const actor::Envelope& env) {
                       if (env.message.Is<boom>()) throw std::runtime_error("boom");
                       next(ctx, env);
                     };
                   });
  auto ref = f.sys.SpawnPrefix(props, "embedded");
  auto reply = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_TRUE(handlerOf(*reply));
  // The ports manager maps the running container's port on its own.
  bool listening = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !listening && std::chrono::steady_clock::now() < until;) {
    listening = !testing::support::Refused(port);
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << "the published port was never forwarded";
  f.sys.Send(ref, boom{});
  EXPECT_TRUE(testing::support::RefusedWithin(port)) << "a listener of the failed instance stayed bound";
  EXPECT_EQ(0, base::Select(base::OnRecv(machine->stopped),
                            base::OnDone(base::WithTimeout(base::Background(), 20s).first)))
      << "the failed instance's VM kept running";
  ASSERT_FALSE(f.sys.PoisonWait(ref, 10s));
  EXPECT_EQ(machine->stopCalls.load(), 1);
}

TEST(EmbeddedActorTest, ARestartStopsTheVMBeforeTheNextBootAndAsksItsHeldCallsAgain) {
  Fixture f;
  auto vm1 = std::make_shared<standInVM>();
  vm1->ipThrows = true;  // the started state cannot be built: the actor fails
  vm1->stopTakes = 300ms;
  auto vm2 = std::make_shared<standInVM>();
  std::atomic<int> boots{0};
  std::atomic<bool> vm1DownAtSecondBoot{false};
  auto ref = f.Spawn([&](const base::Context&, const vm::VMConfig&) {
    if (++boots == 1) return base::Result<vm::VMPtr>(vm1);
    vm1DownAtSecondBoot = vm1->stopped.Closed();
    return base::Result<vm::VMPtr>(vm2);
  });
  auto first = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s);
  auto second = f.sys.Request(ref, HandlerRequest{.ctx = base::Background(), .internalCall = true}, 20s);
  for (auto* fut : {&first, &second}) {
    auto reply = fut->Wait();
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_TRUE(handlerOf(*reply)) << "the held call got no handler";
  }
  EXPECT_EQ(boots.load(), 2);
  EXPECT_EQ(vm1->stopCalls.load(), 1) << "the failed instance's VM kept running";
  EXPECT_TRUE(vm1DownAtSecondBoot.load()) << "two VMs on one disk";
  // The first VM's watcher ended with its instance: the VM's stop does not
  // reach the fresh instance as its own VM stopping.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vm2->stopCalls.load(), 0);
  auto again = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 20s).Wait();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(boots.load(), 2) << "the fresh instance lost its started state";
  ASSERT_FALSE(f.sys.PoisonWait(ref, 10s));
  EXPECT_EQ(0, base::Select(base::OnRecv(vm2->stopped),
                            base::OnDone(base::WithTimeout(base::Background(), 20s).first)));
}

// The real start on a machine that holds no end of its frame socket, as
// one whose process died early in the boot: the network's first frame to
// the guest is refused. The held calls get that failure, not the handler
// time-out.
TEST(EmbeddedActorTest, ABootWhoseNetworkFailsAnswersTheHeldCallsWithThatFailure) {
  testing::support::TempDir dir("embedded_netfail");
  vz::fw::SetHypervisor(std::make_shared<vm::fakes::FakeHypervisor>());
  vm::setFoldersForTest(dir.path() + "/state", dir.path() + "/run");
  ASSERT_FALSE(base::fs::MkdirAll(dir.path() + "/logs", 0755));
  std::string image = dir.path() + "/boot.iso";
  ASSERT_FALSE(testing::vmguest::WriteBootImage(
      image, {{.Name = "vmlinuz-1", .HostPath = dir.Write("k", "kernel")},
              {.Name = "initramfs-1", .HostPath = dir.Write("i", "ramdisk")}}));
  Fixture f;
  auto ref = f.Spawn(vm::Start,
                     {.WithGVisorNetwork = true, .LogsDir = dir.path() + "/logs", .ImageURI = "file://" + image});
  auto first = f.sys.Request(ref, HandlerRequest{.ctx = base::Background()}, 60s);
  auto second = f.sys.Request(ref, HandlerRequest{.ctx = base::Background(), .internalCall = true}, 60s);
  for (auto* fut : {&first, &second}) {
    auto [status, body] = Fixture::Serve(fut->Wait());
    EXPECT_EQ(status, 500) << body;
    EXPECT_EQ(body.rfind("Failed to get a worker: failed to create SSH client: the user-mode network failed during "
                         "the boot: write frame: ",
                         0),
              0u)
        << body;
  }
  ASSERT_FALSE(f.sys.PoisonWait(ref, 10s));
}

}  // namespace
}  // namespace agent::lease::manage
