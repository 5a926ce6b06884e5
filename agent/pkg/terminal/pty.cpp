#include "agent/pkg/terminal/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/task.h"

namespace agent::terminal {

namespace {

base::Error Errno(std::string op, int code) { return base::Errorf("{}: {}", op, base::fs::ErrnoText(code)); }

}  // namespace

base::Result<PtyProcess> StartOnPty(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed in a process with other threads.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child reports a failed exec through this pipe (closed on a good one).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Errno("pipe", errno);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    int code = errno;
    close(report[0]);
    close(report[1]);
    return Errno("forkpty", code);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // Descriptors of the parent that lack close-on-exec stay out of the
    // shell; the report pipe's writing side is kept until the exec.
    int keep = report[1];
    if (keep > 3) dup2(keep, 3), keep = 3;
    close_range(keep + 1, ~0U, 0);
    fcntl(keep, F_SETFD, FD_CLOEXEC);
    execve(path.c_str(), argv.data(), envp.data());
    int code = errno;
    ssize_t ignored = write(keep, &code, sizeof code);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  int code = 0;
  ssize_t n;
  do {
    n = read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    close(master);
    waitpid(pid, nullptr, 0);
    return Errno("fork/exec " + path, code);
  }
  return PtyProcess{.pid = pid, .fd = master};
}

base::Error SetWindowSize(int fd, int columns, int rows) {
  if (columns < 0 || rows < 0 || columns > 0xFFFF || rows > 0xFFFF) return base::New("window size out of range");
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return Errno("set window size", errno);
  return base::Error();
}

base::Result<WindowSize> GetWindowSize(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return Errno("get window size", errno);
  return WindowSize{.columns = ws.ws_col, .rows = ws.ws_row};
}

namespace {

int winch_pipe[2] = {-1, -1};

void OnWinch(int) {
  int saved = errno;
  char one = 1;
  ssize_t ignored = write(winch_pipe[1], &one, 1);  // a full pipe already says "changed"
  (void)ignored;
  errno = saved;
}

}  // namespace

base::Chan<base::Unit> WindowChanges() {
  static const base::Chan<base::Unit> changes = [] {
    auto ch = base::MakeChan<base::Unit>(1);
    if (pipe2(winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return ch;
    // The reading side blocks: the relay task waits on it for the process's life.
    fcntl(winch_pipe[0], F_SETFL, 0);
    base::Go(
        [ch] {
          char buf[64];
          while (true) {
            ssize_t n = read(winch_pipe[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            ch.TrySend(base::Unit{});
          }
        },
        "window-changes");
    struct sigaction sa {};
    sa.sa_handler = OnWinch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    return ch;
  }();
  return changes;
}

base::Result<struct termios> MakeRaw(int fd) {
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return Errno("tcgetattr", errno);
  struct termios raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return Errno("tcsetattr", errno);
  return saved;
}

base::Error Restore(int fd, const struct termios& saved) {
  if (tcsetattr(fd, TCSANOW, &saved) != 0) return Errno("tcsetattr", errno);
  return base::Error();
}

}  // namespace agent::terminal
