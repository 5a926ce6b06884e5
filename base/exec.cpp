#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "base/duration.h"
#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace base::exec {
namespace {

using fs::ErrnoText;

bool IsExecutable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  return true;
}

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd* read_end, Fd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end->fd = p[0];
  write_end->fd = p[1];
  return true;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the whole process. The signal is blocked on this thread for the write and
// a SIGPIPE the write caused is taken off the pending set again.
ssize_t WriteWithoutSigpipe(int fd, const char* p, size_t n, int* err) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  *err = errno;
  if (w < 0 && *err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Reads what is there without blocking; false once the pipe has ended.
bool ReadAvailable(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      out->append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::string ExitError::Text() const {
  if (signal != 0) {
    std::string name = strsignal(signal) ? strsignal(signal) : fmt::format("signal {}", signal);
    return "signal: " + LowerFirst(name);
  }
  return fmt::format("exit status {}", exit_code);
}

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  int err = 0;
  if (n.find('/') != std::string::npos) {
    if (IsExecutable(n, &err)) return n;
    return base::Errorf("exec: {}: stat {}: {}", base::Quote(n), n, ErrnoText(err));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += n;
        if (IsExecutable(candidate, &err)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(n));
}

namespace {

// Starts the program with in_r as its stdin and out_w as its stdout (and
// stderr when combined), default signal handling and nothing else of ours.
base::Result<pid_t> Spawn(const std::string& path, const Cmd& cmd, const Fd& in_r, const Fd& out_w) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  if (cmd.CombineStderr) posix_spawn_file_actions_adddup2(&actions, out_w.fd, 2);
  // Nothing of ours but the three standard streams reaches the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The helper starts with default signal handling whatever this process
  // blocks or ignores (an ignored SIGPIPE would survive the exec).
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.Path);
  argv_store.insert(argv_store.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!cmd.ExtraEnv.empty()) {
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    env_store = cmd.ExtraEnv;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Errorf("fork/exec {}: {}", path, ErrnoText(rc));
  return pid;
}

// Why Pump stopped before the child's end.
enum class Stop { kNone, kTimeLimit, kContext };

// Feeds stdin and collects the output until the child exits (or, without
// a pidfd, until its output ends), killing it once its time is up or once
// `ended` (an eventfd the context's end signals) is readable.
Stop Pump(pid_t pid, const Cmd& cmd, Fd& in_w, Fd& out_r, int ended, std::string* out) {
  // Knowing when the child has exited lets a grandchild that keeps the
  // output pipe open not hold us; without pidfds we wait for the pipe's end.
  Fd pidfd;
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  using Clock = std::chrono::steady_clock;
  const bool limited = cmd.TimeLimit > base::Duration(0);
  const auto deadline = Clock::now() + cmd.TimeLimit;

  size_t written = 0;
  if (cmd.Stdin.empty()) in_w.Close();
  bool out_open = true;
  bool exited = false;
  Stop stop = Stop::kNone;
  while (!exited) {
    // Without a pidfd the end of the output stands for the child's end.
    if (!out_open && pidfd.fd < 0) break;
    struct pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, pid_i = -1, end_i = -1;
    if (in_w.fd >= 0) {
      fds[n] = {in_w.fd, POLLOUT, 0};
      in_i = n++;
    }
    if (out_open) {
      fds[n] = {out_r.fd, POLLIN, 0};
      out_i = n++;
    }
    if (pidfd.fd >= 0) {
      fds[n] = {pidfd.fd, POLLIN, 0};
      pid_i = n++;
    }
    if (ended >= 0) {
      fds[n] = {ended, POLLIN, 0};
      end_i = n++;
    }
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      stop = Stop::kTimeLimit;
      ::kill(pid, SIGKILL);
      break;
    }
    // The child is not reaped before Pump returns, so its pid is still its.
    if (end_i >= 0 && fds[end_i].revents) {
      stop = Stop::kContext;
      ::kill(pid, SIGKILL);
      break;
    }
    if (in_i >= 0 && fds[in_i].revents) {
      int err = 0;
      ssize_t w = WriteWithoutSigpipe(in_w.fd, cmd.Stdin.data() + written, cmd.Stdin.size() - written, &err);
      if (w > 0) written += static_cast<size_t>(w);
      // A helper that stops reading early gets no more; its answer decides.
      if (written == cmd.Stdin.size() || (w < 0 && err != EAGAIN && err != EINTR)) in_w.Close();
    }
    if (out_i >= 0 && fds[out_i].revents) out_open = ReadAvailable(out_r.fd, out);
    if (pid_i >= 0 && fds[pid_i].revents) exited = true;
  }
  // What the child wrote before it exited (or was ended by the context) is
  // in the pipe already.
  if (out_open && stop != Stop::kTimeLimit) ReadAvailable(out_r.fd, out);
  return stop;
}

// The error for how the child ended (success for exit status 0).
base::Error ExitResult(int status, Stop stop, base::Duration limit, const base::Context& ctx) {
  if (stop == Stop::kTimeLimit) {
    return base::WrapWithText(base::Make<ExitError>(-1, SIGKILL),
                              fmt::format("signal: killed (ran longer than {})", base::FormatDuration(limit)));
  }
  if (stop == Stop::kContext) {
    base::Error why = ctx.Err();
    return base::WrapWithText(base::Join({base::Make<ExitError>(-1, SIGKILL), why}),
                              fmt::format("signal: killed ({})", why.Message()));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Error();
    return base::Make<ExitError>(WEXITSTATUS(status), 0);
  }
  if (WIFSIGNALED(status)) return base::Make<ExitError>(-1, WTERMSIG(status));
  return base::Make<ExitError>(-1, 0);
}

}  // namespace

std::pair<std::string, base::Error> Cmd::Output(const base::Context& ctx) const {
  if (auto err = ctx.Err()) return {"", err};
  auto path = LookPath(Path);
  if (!path) return {"", path.error()};

  // The context's end wakes the pump through an eventfd; the hook keeps its
  // own reference, so a late run of it never writes to a closed descriptor.
  auto ended = std::make_shared<Fd>();
  ended->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended->fd < 0) return {"", base::Errorf("fork/exec {}: eventfd: {}", *path, ErrnoText(errno))};

  Fd in_r, in_w, out_r, out_w;
  if (!MakePipe(&in_r, &in_w) || !MakePipe(&out_r, &out_w))
    return {"", base::Errorf("fork/exec {}: {}", *path, ErrnoText(errno))};
  auto pid = Spawn(*path, *this, in_r, out_w);
  if (!pid) return {"", pid.error()};
  in_r.Close();
  out_w.Close();
  SetNonBlocking(in_w.fd);
  SetNonBlocking(out_r.fd);

  auto unhook = base::AfterFunc(ctx, [ended] {
    uint64_t one = 1;
    (void)!::write(ended->fd, &one, sizeof one);
  });
  std::string out;
  Stop stop = Pump(*pid, *this, in_w, out_r, ended->fd, &out);
  unhook();
  in_w.Close();
  // Killed or exited: the wait for the reaping is short either way.
  int status = WaitChild(*pid);
  return {std::move(out), ExitResult(status, stop, TimeLimit, ctx)};
}

}  // namespace base::exec
