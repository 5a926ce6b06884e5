/*
 * Gives a test a network namespace that acts as a guest behind a datagram socket. Start adds the
 * namespace, opens a tap inside it, configures the tap with ip, makes the socket pair and then
 * starts the thread running Pump, which copies frames between tap and socket until stop_ becomes
 * readable. Run and Spawn both put ip netns exec in front of a command: Run waits for its output,
 * Spawn records its pid for the destructor. Descriptors start at -1 and are filled in step by
 * step, so the destructor can also clean up after a Start that failed halfway.
 */
#include "testing/vmnet/netns_guest.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/exec.h"
#include "base/clock.h"

extern char** environ;

namespace testing::vmnet {
namespace {

// Together with the process id this keeps names apart: process 812 makes qvguest812x0, then
// qvguest812x1.
std::atomic<int> counter{0};

base::Error Sys(const char* what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

base::Result<std::string> Exec(const std::vector<std::string>& argv, int timeoutSeconds) {
  base::exec::Cmd cmd{.Path = argv[0], .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      .TimeLimit = std::chrono::seconds(timeoutSeconds), .CombineStderr = true};
  auto [out, err] = cmd.Output(base::Background());
  if (err) return base::Errorf("{}: {}: {}", fmt::join(argv, " "), err, out);
  return out;
}

// Opens a tap named eth0 inside the namespace: the calling thread enters it
// for the open, so the device is born there.
int OpenTapIn(const std::string& ns) {
  int result = -1;
  // setns with CLONE_NEWNET moves only the calling thread, so using a short-lived one leaves the
  // caller in its own namespace.
  std::thread([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) < 0) return;
    ::close(nsfd);
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so what is read from the tap is a bare
    // Ethernet frame that can be sent on unchanged.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "eth0");
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      ::close(fd);
      return;
    }
    // The device is not made persistent, so it lasts only as long as this descriptor stays open.
    result = fd;
  }).join();
  return result;
}

}  // namespace

base::Result<std::unique_ptr<NetnsGuest>> NetnsGuest::Start(const std::string& mac) {
  std::unique_ptr<NetnsGuest> g(new NetnsGuest());
  g->name_ = fmt::format("qvguest{}x{}", getpid(), counter++);
  if (auto r = Exec({"ip", "netns", "add", g->name_}, 10); !r) return r.error();
  if (auto r = g->Run({"ip", "link", "set", "lo", "up"}); !r) return r.error();
  g->tap_ = OpenTapIn(g->name_);
  if (g->tap_ < 0) return base::New("open a tap device in the namespace failed");
  if (auto r = g->Run({"ip", "link", "set", "eth0", "address", mac, "mtu", "1500", "up"}); !r) return r.error();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) < 0) return Sys("socketpair");
  g->guestEnd_ = sv[0];
  g->hostEnd_ = sv[1];
  g->stop_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Pump copies the descriptors into its poll set once, at its beginning.
  g->pump_ = std::thread([p = g.get()] { p->Pump(); });
  return g;
}

NetnsGuest::~NetnsGuest() {
  for (int pid : children_) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The pump has to end before the descriptors are closed, or it could use a number that has been
  // reused. After an early failure in Start there is no thread to join.
  if (pump_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    pump_.join();
  }
  // hostEnd_ is -1 once TakeHostEnd has handed it over, so the caller's descriptor is not closed
  // here.
  for (int fd : {tap_, guestEnd_, hostEnd_, stop_})
    if (fd >= 0) ::close(fd);
  if (!name_.empty()) {
    [[maybe_unused]] auto r = Exec({"ip", "netns", "del", name_}, 10);
  }
}

int NetnsGuest::TakeHostEnd() {
  int fd = hostEnd_;
  hostEnd_ = -1;
  return fd;
}

base::Result<std::string> NetnsGuest::Run(const std::vector<std::string>& argv, int timeoutSeconds) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return Exec(full, timeoutSeconds);
}

void NetnsGuest::Spawn(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  // The pointers lead into the strings of full, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  // A group of its own, so that killing the group ends what the command
  // starts too; output goes nowhere, so no pipe of the test's stays open.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why the destructor can kill
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &files, &attr, args.data(), environ) == 0) children_.push_back(pid);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
}

void NetnsGuest::Pump() {
  char buf[65536];
  pollfd fds[3] = {{tap_, POLLIN, 0}, {guestEnd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(tap_, buf, sizeof buf);
      // With MSG_DONTWAIT a full socket queue costs a frame instead of blocking the pump, which
      // must keep watching stop_.
      if (n > 0) ::send(guestEnd_, buf, size_t(n), MSG_DONTWAIT);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::recv(guestEnd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && ::write(tap_, buf, size_t(n)) < 0) continue;  // the guest's queue is full: drop, as a NIC would
    }
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) return;
  }
}

}  // namespace testing::vmnet
