// A shell on a pseudo-terminal of this machine.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "agent/pkg/terminal/pty.h"
#include "base/chan.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/task.h"
#include "desktop/pkg/terminal/webterminal.h"

namespace desktop::terminal {

namespace {

// The pseudo-terminal's controlling side, shared by the reader, the writer
// and the waiter; the descriptor is closed when the last of them lets go,
// so no call ever uses a number that was closed and reused.
struct Pty {
  int fd = -1;
  int wake = -1;  // an eventfd: signalled once the terminal is over
  std::atomic<bool> closed{false};

  ~Pty() {
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
  void MarkClosed() {
    closed = true;
    uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
  }
};

class LocalCommand : public Backend {
 public:
  LocalCommand(std::string command, std::vector<std::string> argv, agent::terminal::PtyProcess p)
      : command(std::move(command)), argv(std::move(argv)), pid_(p.pid), pty(std::make_shared<Pty>()) {
    pty->fd = p.fd;
    pty->wake = eventfd(0, EFD_CLOEXEC);
  }

  // Starts the waiter; false when no task could be had.
  base::Error StartWaiter() {
    auto self_pty = pty;
    auto closed = ptyClosed;
    auto state = state_;
    pid_t pid = pid_;
    auto task = base::TryGo(
        [self_pty, closed, state, pid] {
          // Wait without reaping, so that Close never signals a process id
          // that was already given back and reused.
          siginfo_t info{};
          while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
          }
          {
            std::lock_guard lock(state->mu);
            state->reaped = true;
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
          }
          self_pty->MarkClosed();
          closed.Close().Ignore();
        },
        "local-terminal-wait");
    return task ? base::Error() : task.error();
  }

  // Output still buffered when the program ends is read before the end is
  // reported: the descriptor is drained first, the wake-up only ends a
  // wait that has nothing left to read.
  base::Result<size_t> Read(char* p, size_t n) override {
    auto t = pty;
    while (true) {
      struct pollfd fds[2] = {{t->fd, POLLIN, 0}, {t->wake, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("poll: {}", base::fs::ErrnoText(errno));
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(t->fd, p, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return base::ErrEOF();  // EIO: every process on the terminal is gone
      }
      if (fds[1].revents) return base::ErrEOF();
    }
  }

  base::Result<size_t> Write(const char* p, size_t n) override {
    auto t = pty;
    size_t done = 0;
    while (done < n) {
      if (t->closed) return base::ErrClosedPipe();
      ssize_t w = write(t->fd, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write: {}", base::fs::ErrnoText(errno));
      }
      done += static_cast<size_t>(w);
    }
    return done;
  }

  base::Error ResizeTerminal(int columns, int rows) override {
    auto t = pty;
    if (t->closed) return base::New("terminal closed");
    return agent::terminal::SetWindowSize(t->fd, columns, rows);
  }

  std::map<std::string, std::string> WindowTitleVariables() override {
    std::string list = "[";
    for (size_t i = 0; i < argv.size(); ++i) list += (i ? " " : "") + argv[i];
    return {{"command", command}, {"argv", list + "]"}, {"pid", std::to_string(pid_)}};
  }

  // Interrupts the program, then kills it each second until it has ended.
  base::Error Close() override {
    Signal(closeSignal);
    while (true) {
      bool ended = false;
      base::Select(base::OnRecv(ptyClosed, [&] { ended = true; }), base::OnRecv(base::RealClock().After(closeTimeout)));
      if (ended) break;
      Signal(SIGKILL);
    }
    pty->MarkClosed();
    return base::Error();
  }

  const std::string command;
  const std::vector<std::string> argv;
  const int closeSignal = SIGINT;
  const base::Duration closeTimeout = std::chrono::seconds(1);

 private:
  struct ProcState {
    std::mutex mu;  // guards reaped, and orders a signal before the reap
    bool reaped = false;
  };
  void Signal(int sig) {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) kill(pid_, sig);
  }

  const pid_t pid_;
  std::shared_ptr<Pty> pty;
  const base::Chan<base::Unit> ptyClosed = base::MakeChan<base::Unit>();
  const std::shared_ptr<ProcState> state_ = std::make_shared<ProcState>();
};

}  // namespace

base::Result<std::unique_ptr<Backend>> LocalCommandTerminal(PreparedCommand cmd) {
  cmd.env.push_back("TERM=xterm-256color");
  auto fail = [&](const base::Error& cause) {
    return base::Wrap(cause, fmt::format("failed to start command `{}`", cmd.path));
  };
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = base::exec::LookPath(path);
    if (!found) return fail(found.error());
    path = *found;
  }
  auto p = agent::terminal::StartOnPty(path, cmd.args, cmd.env);
  if (!p) return fail(p.error());
  auto local = std::make_unique<LocalCommand>(path, cmd.args, *p);
  if (auto err = local->StartWaiter()) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, 0);
    return fail(err);
  }
  return std::unique_ptr<Backend>(std::move(local));
}

}  // namespace desktop::terminal
