/*
 * Runs benchmark peers as process groups and makes sure they are gone when the benchmark is.
 * Process::Start spawns a peer whose pid is also its group id, then tells the Guard, a child
 * process fed through a pipe, to list that group. CPU, thread and scheduling figures come from
 * scanning /proc for processes whose group is that id. Destroying a Process stops the group and
 * only then takes it off the guard's list, so the Guard object must be made first and outlive each
 * Process. The end of the guard's input is its signal to clean up.
 */
#include "bench/peers/processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace bench::peers {

namespace {

// Spawns argv in a group of its own with the given descriptors as its
// standard input, output and error; -1 on failure.
pid_t SpawnGroup(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the whole peer (workers, forked children) is
  // signalled and measured as one, and a Ctrl-C meant for the benchmark
  // does not reach the guard. Signals blocked or ignored here (SIGPIPE) are
  // not the peer's business.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Group 0 means the child's own pid becomes its group id, which is why callers can use the
  // returned pid as a group in kill(-pid) and in the /proc scans.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "bench_peers: cannot start %s: %s\n", args[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

bool WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// The process group of pid, from /proc/<pid>/stat (after the name, which
// may hold spaces and parentheses): state, ppid, pgrp.
pid_t GroupOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The last parenthesis ends the name: "123 (a) b) S 1 120" leaves " S 1 120", which gives group
  // 120.
  const char* close = std::strrchr(buf, ')');
  if (!close) return -1;
  char state;
  int ppid, pgrp;
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

}  // namespace

// The pipe is close-on-exec so that no peer spawned later inherits the write end. A copy held by a
// peer would keep the guard's input open after the benchmark died, and the guard would never act.
Guard::Guard(const std::string& self, const std::string& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) std::abort();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = SpawnGroup({self, "--guard", dir}, p[0], null, 2);
  ::close(p[0]);
  ::close(null);
  if (pid_ < 0) std::abort();
  to_ = p[1];
}

// Closing the pipe ends the guard's input; the wait then returns once it has killed the listed
// groups, tried to remove dir and exited.
Guard::~Guard() {
  ::close(to_);
  ::waitpid(pid_, nullptr, 0);
}

void Guard::Add(pid_t pgid) { (void)WriteLine(to_, std::to_string(pgid)); }
void Guard::Forget(pid_t pgid) { (void)WriteLine(to_, "-" + std::to_string(pgid)); }

int RunGuard(const std::string& dir) {
  std::set<pid_t> groups;
  std::string line;
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // One read may bring several lines or part of one; an unfinished line stays in got for the
    // next read. "4321" inserts group 4321 and "-4321" erases it. Zero is dropped, since kill with
    // 0 would signal the guard's own group.
    for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      long v = std::strtol(got.c_str(), nullptr, 10);
      if (v > 0) groups.insert(static_cast<pid_t>(v));
      if (v < 0) groups.erase(static_cast<pid_t>(-v));
    }
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

std::unique_ptr<Process> Process::Start(Guard& guard, const std::vector<std::string>& argv, const std::string& log,
                                        bool pipes) {
  // The constructor is private, so make_unique cannot be used. From here p owns the parent's pipe
  // ends, and its destructor closes them if the spawn fails.
  std::unique_ptr<Process> p(new Process(guard));
  int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) return nullptr;
  int in = -1, out = -1;
  if (pipes) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) < 0 || ::pipe2(b, O_CLOEXEC) < 0) std::abort();
    in = a[0];
    p->in_ = a[1];
    out = b[1];
    p->out_ = b[0];
  } else {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Without pipes out is still -1, so standard output shares the log with standard error.
  p->pid_ = SpawnGroup(argv, in, out >= 0 ? out : err, err);
  ::close(in);
  if (out >= 0) ::close(out);
  ::close(err);
  if (p->pid_ < 0) return nullptr;
  guard.Add(p->pid_);
  return p;
}

// Closing in_ first gives a peer that reads its input an end of file before SIGTERM. If the leader
// was already reaped, the wait is skipped and only the final group kill remains.
Process::~Process() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ < 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  // Workers that outlived their leader go with the group.
  ::kill(-pid_, SIGKILL);
  // Last, so that a benchmark dying during the shutdown still leaves the group on the guard's
  // list.
  guard_.Forget(pid_);
}

// Watches the leader only, not its workers. waitpid gives 0 while it runs; reaped_ keeps a pid
// already collected from being waited for again.
bool Process::Running() {
  if (reaped_) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Needs a Process started with pipes. Bytes after the first newline stay in pending_ for the next
// call, as does a partial line when time runs out.
std::string Process::ReadLine(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pf{out_, POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// A process that exits takes its time out of the sum, so a later reading can be lower than an
// earlier one. 2 s and 500000000 ns add 2.5e9.
double Process::CpuNanos() const {
  double total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (GroupOf(e->d_name) != pid_) continue;
    clockid_t c;
    timespec ts{};
    if (::clock_getcpuclockid(static_cast<pid_t>(std::atoi(e->d_name)), &c) != 0) continue;
    if (::clock_gettime(c, &ts) != 0) continue;
    total += static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  ::closedir(d);
  return total;
}

std::vector<pid_t> Process::Members() const {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (GroupOf(e->d_name) == pid_) out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

int Process::Threads(const std::vector<pid_t>& members) {
  int total = 0;
  for (pid_t p : members) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("Threads:", 0) == 0) {
        // Skips the 8 characters of "Threads:"; atoi passes over the blank that follows. A process
        // that has gone has no file to read and adds nothing.
        total += std::atoi(line.c_str() + 8);
        break;
      }
  }
  return total;
}

Process::Sched Process::SchedStats() const {
  Sched total;
  DIR* d = ::opendir("/proc");
  if (!d) return total;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (GroupOf(e->d_name) != pid_) continue;
    std::string tasks = std::string("/proc/") + e->d_name + "/task";
    DIR* t = ::opendir(tasks.c_str());
    if (!t) continue;
    while (dirent* te = ::readdir(t)) {
      if (te->d_name[0] < '0' || te->d_name[0] > '9') continue;
      std::string base = tasks + "/" + te->d_name;
      std::ifstream sched(base + "/schedstat");
      double run = 0, wait = 0;
      // The first two fields are time on the CPU and time waiting in the run queue, both in
      // nanoseconds; only the second is kept.
      if (sched >> run >> wait) total.wait_ns += wait;
      std::ifstream status(base + "/status");
      std::string line;
      // The match is anchored at the start of the line, so "nonvoluntary_ctxt_switches:" is not
      // counted; 24 is the length of the label.
      while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.sleeps += std::atof(line.c_str() + 24);
    }
    ::closedir(t);
  }
  ::closedir(d);
  return total;
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved. Returns -1 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each try uses a new socket, as one whose connect failed cannot be relied on for another. A peer
// that exits ends the wait early.
bool WaitListening(Process& p, int port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!p.Running()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace bench::peers
