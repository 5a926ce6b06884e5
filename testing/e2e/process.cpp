/*
 * Starts children in process groups of their own, waits for them by polling, and cleans up what
 * outlives them. Spawn's child leads its group, so Stop can signal the group by the negated pid;
 * once a child is reaped, pid_ is -1 and the kept status answers later calls. Sweep works without
 * Child objects: it finds processes through /proc by their link to a folder, kills them and then
 * detaches the mounts below it. SweepStale applies that to folders whose owner.pid, written by
 * MarkOwner, names a process that is gone.
 */
#include "testing/e2e/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"

namespace testing::e2e {

namespace {

// The whole file, or "" when it can't be read.
std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// readlink adds no terminating null, so the string is built from the returned length. A link that
// can't be read, as when the process has just ended, gives "".
std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A prefix that must end at a path boundary: /tmp/a covers /tmp/a and /tmp/a/b, but not /tmp/ab.
bool Under(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The mount points of this namespace, as /proc/self/mountinfo escapes them
// (an octal \040 for a space, and so on).
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // The mount point is the fifth field of a mountinfo line.
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    std::string plain;
    for (size_t i = 0; i < point.size(); ++i) {
      // Three octal digits follow the backslash: \040 is 32, a space. The loop then steps over the
      // digits.
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain.push_back(static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(point[i]);
      }
    }
    out.push_back(plain);
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Spawn(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env, const std::string& out,
                                                 int stderr_fd) {
  // execve does no PATH search.
  if (args.empty() || args[0].empty() || args[0][0] != '/') return base::New("spawn: want an absolute program path");
  // Built before the fork, since allocating is not async-signal-safe. The pointers lead into args
  // and env, which stay unchanged until the exec.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) return base::Errorf("spawn: open {}: {}", out, std::strerror(errno));
  const pid_t parent = ::getpid();
  // fork, not posix_spawn: the child asks to be ended with this process, so a
  // test that is killed leaves no program or engine behind. Between fork and
  // exec only async-signal-safe calls.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that ends after the prctl call. If it ended before, getppid
    // already gives another pid, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : out_fd, 2);
    ::close_range(3, ~0U, 0);  // nothing else of the test's: no terminal's other side, no sockets
    // A blocked signal mask and ignored signals survive an exec, so both are reset; otherwise a
    // SIGTERM or SIGINT blocked in the test would not reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, because the closes below may change errno.
  const int fork_errno = errno;
  ::close(out_fd);
  ::close(null_fd);
  if (pid < 0) return base::Errorf("spawn {}: fork: {}", args[0], std::strerror(fork_errno));
  // A failed exec is not reported here: the child exits with 127, which the caller meets through
  // Wait or Exited.
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  return c;
}

Child::~Child() { Stop(std::chrono::milliseconds(0)); }

// The guard matters after reaping: kill with pid -1 would signal every process this one may
// signal.
void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// A limit of 0 makes a single check without sleeping. -1 can mean "still running" because a real
// wait status is not negative.
int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgotten once reaped, as the system may give the number to another process.
      pid_ = -1;
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Child::Exited() { return pid_ <= 0 || Wait(std::chrono::milliseconds(0)) != -1; }

// The forced path signals both the group and the pid, since a child only just forked may not have
// made its group yet.
int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  // Kept apart because Wait clears pid_, while the group still has to be signalled afterwards.
  const pid_t group = pid_;
  if (grace.count() > 0) {
    ::kill(-group, SIGTERM);
    if (Wait(grace) != -1) {
      ::kill(-group, SIGKILL);  // what the leader left in its group
      return status_;
    }
  }
  ::kill(-group, SIGKILL);
  ::kill(group, SIGKILL);
  int status = 0;
  ::waitpid(group, &status, 0);
  pid_ = -1;
  status_ = status;
  return status_;
}

void Sweep(const std::string& dir) {
  if (dir.size() < 6) return;  // never a sweep of / or /tmp
  // Twice: a monitor that dies can leave a child that is reparented meanwhile.
  for (int round = 0; round < 2; ++round) {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Names such as "self" are not numbers and leave end on a letter. Init and this process are
      // spared.
      if (pid <= 1 || *end != '\0' || pid == self) continue;
      const std::string base = std::string("/proc/") + e->d_name;
      std::string cmd = ReadFile(base + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      // The command line is searched for dir as plain text anywhere in it; root and working folder
      // are compared as paths, which finds container processes whose arguments don't mention dir.
      const bool ours = cmd.find(dir) != std::string::npos || Under(Link(base + "/root"), dir) ||
                        Under(Link(base + "/cwd"), dir);
      if (ours) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::closedir(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto points = MountPoints();
  std::vector<std::string> mine;
  for (const auto& p : points)
    if (Under(p, dir)) mine.push_back(p);
  // A mount inside another has the longer path, so /d/a/b goes before /d/a.
  std::sort(mine.begin(), mine.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // MNT_DETACH takes a mount out of the tree even while it is busy.
  for (const auto& p : mine) ::umount2(p.c_str(), MNT_DETACH);
}

void SweepStale(const std::string& pattern_prefix) {
  // "/tmp/qv_e2e." splits into the folder "/tmp" and the name start "qv_e2e.".
  const std::string parent = pattern_prefix.substr(0, pattern_prefix.rfind('/'));
  const std::string name = pattern_prefix.substr(pattern_prefix.rfind('/') + 1);
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry.rfind(name, 0) != 0) continue;
    const std::string folder = parent + "/" + entry;
    std::string owner = ReadFile(folder + "/owner.pid");
    // A missing or empty owner.pid reads as 0. Signal 0 sends nothing and just tests for the
    // process; ESRCH alone means it is gone, while EPERM means it exists under another user.
    const long pid = std::strtol(owner.c_str(), nullptr, 10);
    // A folder whose test still runs, or one being made, is left alone.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Collected first, so that the folder is not changed while it is being read.
    stale.push_back(folder);
  }
  ::closedir(d);
  for (const auto& folder : stale) {
    // Mounts have to go before remove_all, which would otherwise descend into them and delete
    // their contents.
    Sweep(folder);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

void MarkOwner(const std::string& dir) { std::ofstream(dir + "/owner.pid") << ::getpid() << "\n"; }

std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  // The suite's mark too: a program left running is found after the suite.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "QV_TEST_SUITE"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

}  // namespace testing::e2e
