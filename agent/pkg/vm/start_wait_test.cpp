// The waits and reads of the start sequence that need no booted guest: the
// engine check over SSH, the NAT address wait, and the boot files read out
// of the image.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/vm/fake_hypervisor_test.h"
#include "agent/pkg/vm/network.h"
#include "agent/pkg/vm/vm.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"

namespace agent::vm {
namespace {

// Runs f on a task of its own and waits at most d for it: a call that does
// not return fails the test instead of hanging it. On false, unblock must
// make f return (the task is waited for then).
bool ReturnsWithin(std::function<void()> f, base::Duration d, std::function<void()> unblock = [] {}) {
  auto task = base::Go(std::move(f));
  int fired = base::Select(base::OnRecv(task.Done()), base::OnRecv(base::RealClock().After(d)));
  if (fired == 0) return true;
  unblock();
  task.Wait();
  return false;
}

TEST(WaitForVelkorTest, AnEngineThatNeverAnswersEndsWithTheContext) {
  testing::support::TempDir dir("vm_velkor");
  auto key = internalSSHKey(dir.path() + "/run");
  ASSERT_TRUE(key) << key.error().Message();
  // An engine socket that takes every connection and never answers, as an
  // engine stuck in its start would.
  auto engine = base::net::ListenUnix(dir.path() + "/engine.sock");
  ASSERT_TRUE(engine) << engine.error().Message();
  auto held = std::make_shared<std::vector<base::net::StreamPtr>>();
  auto accepting = base::Go([l = *engine, held] {
    while (auto c = l->Accept(base::Background())) held->push_back(*c);
  });
  auto w = testing::sshworker::SSHWorker::Start({.authorized_key = key->second, .engine_socket = dir.path() + "/engine.sock"});
  ASSERT_TRUE(w) << w.error().Message();
  std::string addr = (*w)->Address();
  base::net::Dialer toWorker = [addr](const base::Context& c, const std::string& network, const std::string&) {
    return base::net::DefaultDialer()(c, network, addr);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto client = createSSHClient(ctx, toWorker, "127.0.0.1", key->first);
  cancel();
  ASSERT_TRUE(client) << client.error().Message() << "\n" << (*w)->Log();

  auto [wctx, wcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  base::Error err;
  auto started = std::chrono::steady_clock::now();
  bool returned = ReturnsWithin([&, wctx = wctx] { err = waitForVelkor(wctx, *client); }, std::chrono::seconds(40),
                                [&] { (*client)->Close().Ignore(); });
  wcancel();
  ASSERT_TRUE(returned) << "the engine check outlived its context";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_EQ(err.Message().rfind("failed to wait for Velkor to start: ", 0), 0u) << err.Message();
  (*client)->Close().Ignore();
  (*engine)->Close().Ignore();
  accepting.Wait();
  for (auto& c : *held) c->Close().Ignore();
}

class StartWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vz::fw::SetHypervisor(hv_);
    setFoldersForTest(dir_.path() + "/state", dir_.path() + "/run");
    ASSERT_FALSE(base::fs::MkdirAll(logs_, 0755));
    ASSERT_FALSE(testing::vmguest::WriteBootImage(
        image_, {{.Name = "vmlinuz-1", .HostPath = dir_.Write("k", "kernel")},
                 {.Name = "initramfs-1", .HostPath = dir_.Write("i", "ramdisk")}}));
  }
  void TearDown() override { natAddressWait = saved_; }

  testing::support::TempDir dir_{"vm_nat"};
  std::shared_ptr<fakes::FakeHypervisor> hv_ = std::make_shared<fakes::FakeHypervisor>();
  std::string logs_ = dir_.path() + "/logs", image_ = dir_.path() + "/boot.iso";
  base::Duration saved_ = natAddressWait;
};

TEST_F(StartWaitTest, WithoutALeaseTheAddressWaitEndsAtItsLimit) {
  // This host has no DHCP server writing leases for the framework's NAT.
  ASSERT_NE(::access(kDHCPLeasesFile, F_OK), 0) << "a host with a leases file";
  natAddressWait = std::chrono::seconds(1);
  auto before = lastStartedVM();
  VMConfig cfg{.WithGVisorNetwork = false, .LogsDir = logs_, .ImageURI = "file://" + image_};
  // A budget far above the limit: the wait must end at the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Result<VMPtr> got = base::New("not run");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReturnsWithin([&, ctx = ctx] { got = Start(ctx, cfg); }, std::chrono::seconds(45)));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(got);
  std::string msg = got.error().Message();
  EXPECT_EQ(msg.rfind("failed to get IP for '", 0), 0u) << msg;
  EXPECT_NE(msg.find("/var/db/dhcpd_leases after 1s"), std::string::npos) << msg;
  EXPECT_FALSE(base::Is(got.error(), base::ErrDeadlineExceeded())) << msg;
  EXPECT_GE(hv_->requests, 1) << "the clean-up stops the machine";
  EXPECT_EQ(lastStartedVM(), before);
}

TEST_F(StartWaitTest, TheCallersContextStillEndsTheWaitFirst) {
  natAddressWait = std::chrono::minutes(5);
  VMConfig cfg{.WithGVisorNetwork = false, .LogsDir = logs_, .ImageURI = "file://" + image_};
  // Far below the wait's own limit, and time enough on a loaded machine
  // for the steps before it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  base::Result<VMPtr> got = base::New("not run");
  ASSERT_TRUE(ReturnsWithin([&, ctx = ctx] { got = Start(ctx, cfg); }, std::chrono::seconds(45)));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("failed to get IP for '", 0), 0u) << got.error().Message();
}

TEST_F(StartWaitTest, AMachineThatNeverFinishesStartingEndsWithTheContext) {
  hv_->startHangs = true;
  VMConfig cfg{.WithGVisorNetwork = false, .LogsDir = logs_, .ImageURI = "file://" + image_};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  base::Result<VMPtr> got = base::New("not run");
  ASSERT_TRUE(ReturnsWithin([&, ctx = ctx] { got = Start(ctx, cfg); }, std::chrono::seconds(45)));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("failed to start virtual machine: ", 0), 0u) << got.error().Message();
  EXPECT_EQ(hv_->forced, 1) << "the clean-up stops the half-started machine";
}

// A boot whose guest can no longer answer ends at once with what ended it,
// not with the caller's context, which has no end of its own when the
// embedded runtime boots (its held calls would wait out their limit).
TEST_F(StartWaitTest, AMachineThatStopsOrANetworkThatFailsEndsTheBootWithThatFailure) {
  struct Case {
    std::string name;
    bool userNet, exits;
    std::string want;
  } cases[] = {
      // The fake machine holds no end of the frame socket: the network's
      // first frame to the guest (the login's SYN) is refused.
      {"the frame socket refuses a write", true, false,
       "failed to create SSH client: the user-mode network failed during the boot: write frame: "},
      // Its stop is seen by the start or by the wait for its address,
      // whichever runs when it comes.
      {"the machine stops", false, true, ""},
  };
  natAddressWait = std::chrono::minutes(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv_->exitsAfterStart = c.exits;
    VMConfig cfg{.WithGVisorNetwork = c.userNet, .LogsDir = logs_, .ImageURI = "file://" + image_};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Result<VMPtr> got = base::New("not run");
    ASSERT_TRUE(ReturnsWithin([&, ctx = ctx] { got = Start(ctx, cfg); }, std::chrono::seconds(90)));
    bool ctxEnded = bool(ctx.Err());
    cancel();
    ASSERT_FALSE(got);
    std::string msg = got.error().Message();
    EXPECT_FALSE(ctxEnded) << msg;
    EXPECT_FALSE(base::Is(got.error(), base::ErrDeadlineExceeded())) << msg;
    EXPECT_FALSE(base::Is(got.error(), base::ErrCanceled())) << msg;
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    if (c.exits) {
      EXPECT_NE(msg.find("the virtual machine stopped during the boot (state "), std::string::npos) << msg;
    }
  }
}

TEST(ExtractBootFileTest, TheFirstFileWithThePrefixIsCopiedAndAnUnreadableOneSaysSo) {
  testing::support::TempDir dir("vm_bootfile");
  std::string big(1 << 20, 'k');
  struct Case {
    std::string name;
    std::vector<testing::vmguest::BootEntry> entries;
    bool truncate;
    std::string want, err;
  } cases[] = {
      {"one file", {{.Name = "vmlinuz-6.1", .HostPath = dir.Write("k1", "kernel one")}}, false, "kernel one", ""},
      {"a folder first",
       {{.Name = "vmlinuz-a", .Dir = true}, {.Name = "vmlinuz-b", .HostPath = dir.Write("k2", "kernel b")}},
       false,
       "kernel b",
       ""},
      {"none", {{.Name = "initramfs-6.1", .HostPath = dir.Write("i1", "ramdisk")}}, false, "", "file not found: vmlinuz-"},
      {"cut short", {{.Name = "vmlinuz-6.1", .HostPath = dir.Write("k3", big)}}, true, "", "failed to open 'vmlinuz-6.1': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = dir.path() + "/" + c.name + ".iso", dest = dir.path() + "/" + c.name + ".out";
    ASSERT_FALSE(testing::vmguest::WriteBootImage(image, c.entries));
    if (c.truncate) {
      // The file's data lies at the end of the image: cut half of it off.
      auto st = base::fs::Stat(image);
      ASSERT_TRUE(st);
      ASSERT_EQ(::truncate(image.c_str(), st->st_size - (1 << 19)), 0);
    }
    auto err = extractBootFile(image, "vmlinuz-", dest);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(*base::fs::ReadFile(dest), c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
      EXPECT_FALSE(base::fs::Stat(dest));
    }
  }
}

}  // namespace
}  // namespace agent::vm
