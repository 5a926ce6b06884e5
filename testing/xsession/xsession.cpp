/*
 * Starts Xvfb and dbus-daemon as child processes for tests and cleans up after them.
 * Child::StartAndReadLine forks a program with a pipe on descriptor 3 and waits for one line,
 * which is both the sign that the program is ready and its answer: a display number or a bus
 * address. Xvfb and SessionBus each pair such a child with a temporary folder. UseSharedDisplay
 * and UseSharedBus start one of each per process, point the environment at it and leave it
 * running, while an exit handler removes the folders.
 */
#include "testing/xsession/xsession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace testing::xsession {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path. An empty result
  // means failure, with errno still set for the caller's message.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

}  // namespace

base::Result<std::pair<std::unique_ptr<Child>, std::string>> Child::StartAndReadLine(std::vector<std::string> argv,
                                                                                       const std::string& log_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Errorf("open {}: {}", log_path, std::strerror(errno));
  }
  // Built before the fork, because allocating memory in the forked child of a threaded process can
  // deadlock.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(log_fd);
    return base::Errorf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec
    // Nothing else of the test's: a pipe a parent reads to its end (a death
    // test's) must not stay open in the daemon.
    ::close_range(4, ~0U, 0);
    // A test process that ends without its destructors takes the daemon along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A signal mask survives execvp; if the forking thread had SIGTERM blocked, the daemon would
    // inherit that and not end on it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(log_fd);
  // From here on an early return destroys child, which ends and reaps the process.
  std::unique_ptr<Child> child(new Child(pid));

  std::string line;
  // One fixed deadline for the whole line, so partial reads and interrupted polls do not extend
  // the 30 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fds[0]);
      return base::Errorf("{} wrote nothing within 30s: {}", argv[0], ReadFile(log_path));
    }
    pollfd p{.fd = fds[0], .events = POLLIN};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout goes back to the deadline check above, which reports it.
    if (n <= 0) continue;
    char buf[256];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file means that no write end is open any more, which is why the parent closes its own
    // copy after the fork. A failed execvp ends up here too.
    if (got <= 0) {
      ::close(fds[0]);
      return base::Errorf("{} ended before it was ready: {}", argv[0], ReadFile(log_path));
    }
    line.append(buf, static_cast<size_t>(got));
    // The line may arrive in pieces: 9 and then 9 with a newline gives 99. The newline and what
    // follows it are dropped.
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
  }
  ::close(fds[0]);
  return std::make_pair(std::move(child), line);
}

// Signals the whole group but waits only for the child itself: 100 tries 20 ms apart, about two
// seconds, before SIGKILL. The waitpid calls also reap it, so no zombie is left.
Child::~Child() {
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // Give it a moment to remove its lock files, then make sure.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start() {
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->dir_ = MakeDir("qv_xvfb");
  if (x->dir_.empty()) return base::Errorf("mkdtemp: {}", std::strerror(errno));
  // -displayfd 3 writes the chosen number to the pipe that StartAndReadLine puts on descriptor 3,
  // and -noreset keeps the server from resetting when its last client disconnects.
  auto started = Child::StartAndReadLine(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      x->dir_ + "/xvfb.log");
  if (!started.ok()) return base::Wrap(started.error(), "start Xvfb");
  x->child_ = std::move(started->first);
  x->display_ = ":" + started->second;
  return x;
}

Xvfb::~Xvfb() {
  // Ends the server before its folder goes; left to the member destructors, that would happen only
  // after remove_all.
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<SessionBus>> SessionBus::Start() {
  auto bus = std::unique_ptr<SessionBus>(new SessionBus());
  bus->dir_ = MakeDir("qv_dbus");
  if (bus->dir_.empty()) return base::Errorf("mkdtemp: {}", std::strerror(errno));
  // A configuration of our own: the session defaults, but no service files,
  // so that nothing installed on the machine is started on demand.
  std::string conf = bus->dir_ + "/session.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
                      << bus->dir_
                      << "</listen>\n  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  // --nofork keeps the daemon in the process whose pid Child holds, so the destructor signals and
  // reaps the right one.
  auto started = Child::StartAndReadLine(
      {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address=3"},
      bus->dir_ + "/dbus.log");
  if (!started.ok()) return base::Wrap(started.error(), "start dbus-daemon");
  bus->child_ = std::move(started->first);
  bus->address_ = started->second;
  return bus;
}

SessionBus::~SessionBus() {
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace {

// The folders of the shared daemons go at exit; the daemons follow once the
// process has gone (PR_SET_PDEATHSIG).
std::mutex shared_dirs_mu;  // guards shared_dirs
// Never deleted, so the exit handler can still read it while static objects are being destroyed.
std::vector<std::string>* shared_dirs = new std::vector<std::string>();

void RemoveAtExit(const std::string& dir) {
  std::lock_guard lock(shared_dirs_mu);
  // The list is never emptied, so the handler is registered once, with the first folder, and
  // removes whatever the list holds at exit.
  if (shared_dirs->empty()) {
    std::atexit([] {
      std::lock_guard lock(shared_dirs_mu);
      for (const auto& d : *shared_dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  }
  shared_dirs->push_back(dir);
}

}  // namespace

base::Error UseSharedDisplay() {
  // Leaked on purpose: see the header.
  static auto* x = [] {
    // Runs once per process. A failed start is kept as well, so later calls return the same error
    // without trying again.
    auto* r = new base::Result<std::unique_ptr<Xvfb>>(Xvfb::Start());
    if (r->ok()) RemoveAtExit((**r)->Dir());
    return r;
  }();
  // After an error the environment stays as it was.
  if (!x->ok()) return x->error();
  ::setenv("DISPLAY", (**x)->Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return {};
}

base::Error UseSharedBus() {
  static auto* bus = [] {
    auto* r = new base::Result<std::unique_ptr<SessionBus>>(SessionBus::Start());
    if (r->ok()) RemoveAtExit((**r)->Dir());
    return r;
  }();
  // As with the display, the first outcome is kept, and the address is exported only when the
  // daemon runs.
  if (!bus->ok()) return bus->error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (**bus)->Address().c_str(), 1);
  return {};
}

}  // namespace testing::xsession
