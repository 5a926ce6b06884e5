/*
 * Exercises the machine and its socket devices against an in-process hypervisor, so no real guest
 * is booted. The fixture installs the fake and builds a configuration; each test then makes
 * machines from it and checks returned errors, reported states or bytes on a socket. The fake
 * answers from separate tasks, so the blocking calls and the state queue are tested with
 * completions that arrive asynchronously. Guest connections are simulated with local socket pairs,
 * injected through the events kept from the latest machine.
 */
#include "vmbinding/virtualmachine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "testing/support/tempdir.h"
#include "vmbinding/backend.h"
#include "vmbinding/framework.h"
#include "base/net/neterror.h"
#include "vmbinding/socket.h"

namespace vz {
namespace {

using State = VirtualMachineState;

// A machine that boots at once; a power-button press powers it off when
// honour_stop is set.
struct FakeHypervisor : fw::Hypervisor {
  // An empty error lets a start succeed; a test sets it before starting to make the boot fail.
  base::Error start_error;
  bool honour_stop = true;
  // Counts instances built, which lets a test prove that a start never got as far as the
  // hypervisor.
  std::atomic<int> created{0};
  std::atomic<int> stop_requests{0};
  std::mutex mu;  // guards last
  // The events of the latest instance; a test uses them to play the guest's part, for example to
  // report an incoming connection.
  fw::Events last;
  // Ports the guest listens on: a connection gets one end of a pair.
  std::set<uint32_t> guest_ports;

  struct Machine : fw::Instance {
    FakeHypervisor* hv;
    fw::Events events;
    void Start(std::function<void(base::Error)> done) override {
      // Copied before the task begins, so the task does not reach back into the instance or the
      // fake.
      base::Error err = hv->start_error;
      base::Go([done, err] { done(err); });
    }
    base::Error RequestStop() override {
      hv->stop_requests++;
      if (hv->honour_stop) {
        // The task works on its own copy of the events, since it may run after this instance is
        // gone.
        auto ev = events;
        base::Go([ev] { ev.exited(true, "powered off"); });
      }
      return base::Error();
    }
    void Stop(std::function<void(base::Error)> done) override {
      auto ev = events;
      base::Go([ev, done] {
        // The exit is reported before the completion, so a caller returning from Stop finds the
        // exit already delivered.
        ev.exited(true, "killed");
        done(base::Error());
      });
    }
    void Pause(std::function<void(base::Error)> done) override { base::Go([done] { done(base::Error()); }); }
    void Resume(std::function<void(base::Error)> done) override { base::Go([done] { done(base::Error()); }); }
    base::Result<int> ConnectToGuest(uint32_t port) override {
      // A port missing from the set is refused with a plain error; the tests expect it to reach
      // the caller as an NSError.
      if (!hv->guest_ports.count(port)) return base::New("connection refused");
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::New("socketpair");
      ::close(sv[1]);
      // The peer end is already closed, so this descriptor suits checks on connecting but not an
      // exchange of data.
      return sv[0];
    }
  };

  base::Error Supports(const fw::MachinePlan&) override { return base::Error(); }
  base::Result<std::unique_ptr<fw::Instance>> Create(const fw::MachinePlan&, fw::Events events) override {
    created++;
    auto m = std::make_unique<Machine>();
    // A plain pointer back to the fake, which must outlive its instances; the fixture and the
    // installed hypervisor hold it by shared_ptr.
    m->hv = this;
    m->events = events;
    {
      std::lock_guard<std::mutex> lk(mu);
      last = events;
    }
    return std::unique_ptr<fw::Instance>(std::move(m));
  }
};

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeHypervisor>();
    // Installed before any machine is made, so every machine in these tests runs on this test's
    // own fake.
    fw::SetHypervisor(fake_);
    auto loader = NewLinuxBootLoader(dir_.Write("vmlinuz", "k"));
    ASSERT_TRUE(loader);
    // One CPU and 256 << 20 = 268435456 bytes, or 256 MiB, of memory.
    auto config = NewVirtualMachineConfiguration(*loader, 1, 256 << 20);
    ASSERT_TRUE(config);
    config_ = *config;
  }
  void TearDown() override {
    // The version reader outlasts a test, so one that pretends to be on an older system must not
    // affect the next.
    SetOSProductVersionReader([] { return base::Result<std::string>(std::string("15.5")); });
  }
  // Builds a new machine from config_ on each call, so tests change the configuration before
  // calling it.
  Ptr<VirtualMachine> Machine() {
    auto vm = NewVirtualMachine(config_);
    EXPECT_TRUE(vm);
    return *vm;
  }
  // The states reported until want (or the queue's end).
  static std::vector<State> Until(base::Chan<State> ch, State want) {
    std::vector<State> seen;
    // Made once outside the loop, so the 60 seconds bound the whole wait and not each state. On a
    // timeout the states seen so far are returned, and the caller's comparison shows what is
    // missing.
    auto timer = base::RealClock().After(std::chrono::seconds(60));
    for (;;) {
      bool done = false;
      base::Select(base::OnRecv(ch, [&](std::optional<State> s) {
                     // Ends on the wanted state, which is included in the result, or on an empty
                     // value, which marks the closed queue.
                     done = !s || *s == want;
                     if (s) seen.push_back(*s);
                   }),
                   base::OnRecv(timer, [&] { done = true; }));
      if (done) return seen;
    }
  }

  // Declared first and so destroyed last: the kernel file stays on disk until the configuration
  // and the fake are gone.
  testing::support::TempDir dir_{"vmbinding_vm"};
  std::shared_ptr<FakeHypervisor> fake_;
  Ptr<VirtualMachineConfiguration> config_;
};

TEST(StateTest, Names) {
  EXPECT_EQ(String(State::Stopping), "VirtualMachineStateStopping");
  EXPECT_EQ(String(State::Stopped), "VirtualMachineStateStopped");
  // 8 is the first value past the name table.
  EXPECT_EQ(String(static_cast<State>(8)), "VirtualMachineState(8)");
}

TEST_F(MachineTest, EveryStateComesOutOnceInOrderEvenUnread) {
  auto vm = Machine();
  EXPECT_EQ(vm->State(), State::Stopped);
  auto states = vm->StateChangedNotify();
  // An error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(vm->Start());
  EXPECT_EQ(vm->State(), State::Running);
  ASSERT_FALSE(vm->Pause());
  ASSERT_FALSE(vm->Resume());
  ASSERT_FALSE(vm->Stop());
  // Nothing was read until now, so all eight reports had to wait in the queue. Running appears
  // twice, after the start and after the resume, and the initial Stopped is absent because it was
  // never a report.
  EXPECT_EQ(Until(states, State::Stopped),
            (std::vector<State>{State::Starting, State::Running, State::Pausing, State::Paused, State::Resuming,
                                State::Running, State::Stopping, State::Stopped}));
}

TEST_F(MachineTest, HonouredStopRequestEndsInStopped) {
  auto vm = Machine();
  auto states = vm->StateChangedNotify();
  // Before a start there is no guest to ask, so the request is refused with an NSError.
  auto [early, early_err] = vm->RequestStop();
  EXPECT_FALSE(early);
  EXPECT_TRUE(base::As<NSError>(early_err)) << early_err.Message();
  ASSERT_FALSE(vm->Start());
  EXPECT_TRUE(vm->CanRequestStop());
  auto [sent, err] = vm->RequestStop();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(err);
  // A guest that powers itself off goes from Running to Stopped with no Stopping between. Waiting
  // here is needed before checking CanStart, because the fake exits from another task.
  EXPECT_EQ(Until(states, State::Stopped), (std::vector<State>{State::Starting, State::Running, State::Stopped}));
  EXPECT_TRUE(vm->CanStart());
}

TEST_F(MachineTest, FailingStartOptionStopsBeforeTheFramework) {
  auto vm = Machine();
  base::Error opt_err = base::New("bad option");
  base::Error err = vm->Start({[&](virtualMachineStartOptions*) { return opt_err; }});
  EXPECT_EQ(err, opt_err);
  EXPECT_EQ(vm->State(), State::Stopped);
  // Zero also shows that NewVirtualMachine alone creates no hypervisor instance.
  EXPECT_EQ(fake_->created, 0);
}

TEST_F(MachineTest, FrameworkStartFailureIsAnNSError) {
  fake_->start_error = base::New("qemu: no such kernel");
  auto vm = Machine();
  base::Error err = vm->Start();
  ASSERT_TRUE(base::As<NSError>(err));
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(err.Message().rfind("Error Domain=", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("no such kernel"), std::string::npos);
  EXPECT_EQ(vm->State(), State::Error);
}

TEST_F(MachineTest, OnAnOlderSystemOnlyTheHardStopIsRefused) {
  auto vm = Machine();
  ASSERT_FALSE(vm->Start());
  // 11.7 lies between the two gates: high enough for 11, too low for 12. It is set after the
  // start, so only the calls below see it.
  SetOSProductVersionReader([] { return base::Result<std::string>(std::string("11.7")); });
  EXPECT_FALSE(vm->CanStop());
  EXPECT_TRUE(base::Is(vm->Stop(), ErrUnsupportedVersion()));
  EXPECT_TRUE(vm->CanRequestStop());
  auto [sent, err] = vm->RequestStop();
  EXPECT_TRUE(sent);
  // The fake counts within the request itself, before its exit task, so the number can be read at
  // once.
  EXPECT_EQ(fake_->stop_requests, 1);
}

TEST_F(MachineTest, StateQueueEndsWhenTheMachineIsLetGo) {
  auto vm = Machine();
  auto states = vm->StateChangedNotify();
  ASSERT_FALSE(vm->Start());
  // This drops the only owner while the guest is running; the channel copy in states remains
  // usable.
  vm.reset();
  // What was reported still comes out, then the end.
  EXPECT_EQ(states.Recv(), State::Starting);
  EXPECT_EQ(states.Recv(), State::Running);
  EXPECT_EQ(states.Recv(), std::nullopt);
}

TEST_F(MachineTest, SocketConnectOnAStoppedMachineIsAnNSError) {
  // Without a socket device in the configuration the machine exposes none. This temporary machine
  // is gone before the configuration changes.
  EXPECT_TRUE(Machine()->SocketDevices().empty());
  Ptr<SocketDeviceConfiguration> sock =
      std::make_shared<VirtioSocketDeviceConfiguration>(objc::Pointer::Owned(fw::newVZVirtioSocketDeviceConfiguration()));
  config_->SetSocketDevicesVirtualMachineConfiguration({sock});
  EXPECT_EQ(config_->SocketDevices().size(), 1u);
  auto vm = Machine();
  auto devices = vm->SocketDevices();
  ASSERT_EQ(devices.size(), 1u);
  auto conn = devices[0]->Connect(1024);
  ASSERT_FALSE(conn);
  base::Error err = conn.error();
  ASSERT_TRUE(base::As<NSError>(err));
  EXPECT_EQ(err.Message().rfind("Error Domain=", 0), 0u);
}

TEST_F(MachineTest, SocketListenerAcceptsGuestConnections) {
  Ptr<SocketDeviceConfiguration> sock =
      std::make_shared<VirtioSocketDeviceConfiguration>(objc::Pointer::Owned(fw::newVZVirtioSocketDeviceConfiguration()));
  config_->SetSocketDevicesVirtualMachineConfiguration({sock});
  auto vm = Machine();
  ASSERT_FALSE(vm->Start());
  auto device = vm->SocketDevices().at(0);
  auto listener = device->Listen(1024);
  ASSERT_TRUE(listener);
  EXPECT_EQ((*listener)->Addr().CID, 2u);
  EXPECT_EQ((*listener)->Addr().Port, 1024u);
  EXPECT_EQ((*listener)->Addr().String(), "2:1024");
  EXPECT_EQ((*listener)->Addr().Network(), "vsock");

  // Two guest connections before any Accept: both come out.
  int guest_ends[2];
  // Source ports 5000 and 5001 map to slots 0 and 1, so an accepted connection can later be
  // matched with its guest end.
  for (uint32_t src : {5000u, 5001u}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    guest_ends[src - 5000] = sv[1];
    std::lock_guard<std::mutex> lk(fake_->mu);
    // sv[0] is handed over as the host side, while the test keeps sv[1] to act as the guest.
    fake_->last.guest_connected(1024, src, sv[0]);
  }
  // A set, because each connection is delivered by its own task and the two may come out in either
  // order.
  std::set<uint32_t> sources;
  for (int i = 0; i < 2; i++) {
    auto c = (*listener)->AcceptVirtioSocketConnection();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->DestinationPort(), 1024u);
    sources.insert((*c)->SourcePort());
    int peer = guest_ends[(*c)->SourcePort() - 5000];
    ASSERT_EQ(::write(peer, "hi", 2), 2);
    char buf[2];
    ASSERT_TRUE(base::ReadFull(**c, buf, 2).ok());
    EXPECT_EQ(std::string(buf, 2), "hi");
    // Closing the typed connection closes its duplicate; the peer sees the end.
    ASSERT_FALSE((*c)->Close());
    // A read of 0 is the end of the stream, which the peer sees only when the other end is shut
    // down or its last descriptor is closed.
    EXPECT_EQ(::read(peer, buf, 1), 0);
  }
  EXPECT_EQ(sources, (std::set<uint32_t>{5000, 5001}));

  EXPECT_FALSE((*listener)->Close());
  // The second close finds the listener already closed and succeeds without doing anything.
  EXPECT_FALSE((*listener)->Close());
  auto after = (*listener)->Accept();
  ASSERT_FALSE(after);
  // Both connections were taken above, so nothing is left in the channel and the call reports the
  // closed error.
  EXPECT_TRUE(base::Is(after.error(), base::net::ErrClosed()));
  for (int fd : guest_ends) ::close(fd);
}

TEST_F(MachineTest, SocketConnectReachesOnlyListeningGuestPorts) {
  Ptr<SocketDeviceConfiguration> sock =
      std::make_shared<VirtioSocketDeviceConfiguration>(objc::Pointer::Owned(fw::newVZVirtioSocketDeviceConfiguration()));
  config_->SetSocketDevicesVirtualMachineConfiguration({sock});
  // Filled before the machine starts, since the set has no lock of its own.
  fake_->guest_ports = {22};
  auto vm = Machine();
  ASSERT_FALSE(vm->Start());
  auto device = vm->SocketDevices().at(0);
  auto ok = device->Connect(22);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->DestinationPort(), 22u);
  // Port 23 is not in the set, so the same running machine that reached port 22 gives an error
  // here.
  auto refused = device->Connect(23);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::As<NSError>(refused.error())) << refused.error().Message();
}

}  // namespace
}  // namespace vz
