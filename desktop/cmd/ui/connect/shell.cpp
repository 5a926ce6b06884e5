/*
 * Opens a remote shell over SSH for the local terminal and keeps it running with three background
 * tasks: session output to io.out, typed bytes from io.in to the session, and window sizes to the
 * remote side. newShellSession reads the size, sets raw mode, opens the session and starts the
 * tasks, undoing the earlier steps when a later one fails. The tasks hold copies of the session
 * pointer. Cancelling the child context stops the resize path and an eventfd stops the input task.
 * Close must run before the eventfd goes away, and the destructor calls it too.
 */
#include "desktop/cmd/ui/connect/shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace desktop::cmd::ui::connect {

namespace terminal = agent::terminal;

std::string TerminalType(const char* term) { return term && *term ? term : "xterm"; }

base::Chan<terminal::WindowSize> MonitorResizeEvents(const base::Context& ctx, int fd) {
  auto out = base::MakeChan<terminal::WindowSize>();
  base::Go(
      [ctx, fd, out] {
        auto changes = terminal::WindowChanges();
        for (;;) {
          // A return inside a handler leaves only the lambda, so these flags carry the decision
          // out to the loop.
          bool done = false, failed = false;
          base::Select(base::OnRecv(changes,
                                    [&](std::optional<base::Unit>) {
                                      auto size = terminal::GetWindowSize(fd);
                                      if (!size) {
                                        failed = true;
                                        return;
                                      }
                                      (void)out.TrySend(*size);
                                    }),
                       base::OnDone(ctx, [&] { done = true; }));
          if (failed) return;
          if (done) {
            out.Close().Ignore();
            return;
          }
        }
      },
      "connect-resize-watch");
  return out;
}

namespace {

base::Error Errno(const char* what, int e) { return base::Errorf("{}: {}", what, std::strerror(e)); }

// Writes all of p to fd.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // A write may take only part: with 10 bytes left and 4 taken, p moves on by 4 and the loop
    // runs again for 6.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The texts of the SSH client's failures, in the command's words.
base::Error ShellError(const base::Error& err) {
  // rfind with position 0 matches only at the start, so the same words further into a message fall
  // through to "create session".
  const std::string m = err.Message();
  if (m.rfind("ssh: request pty", 0) == 0) return base::Wrap(err, "request pty");
  if (m.rfind("ssh: start shell", 0) == 0) return base::Wrap(err, "start shell");
  return base::Wrap(err, "create session");
}

}  // namespace

base::Result<std::unique_ptr<shellSession>> newShellSession(const base::Context& parent,
                                                            const rvsdk::ssh::ClientPtr& client, IO io,
                                                            const agent::logs::Slog& log) {
  // A child context lets Close stop the resize tasks without ending the caller's context.
  auto [ctx, cancel] = base::WithCancel(parent);
  auto size = terminal::GetWindowSize(io.in);
  if (!size) {
    cancel();
    return base::Wrap(size.error(), "get terminal size");
  }
  auto saved = terminal::MakeRaw(io.in);
  if (!saved) {
    cancel();
    return base::Wrap(saved.error(), "make terminal raw");
  }
  auto session = client->Shell(ctx, TerminalType(std::getenv("TERM")), size->rows, size->columns);
  if (!session) {
    // The session was not opened: nothing else gives the terminal back.
    terminal::Restore(io.in, *saved).Ignore();
    cancel();
    return ShellError(session.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // errno is turned into an error first, because the cleanup calls below may overwrite it.
    base::Error err = Errno("eventfd", errno);
    (void)(*session)->Close();
    terminal::Restore(io.in, *saved).Ignore();
    cancel();
    return base::Wrap(err, "create session");
  }

  std::unique_ptr<shellSession> s(new shellSession());
  s->session = *session;
  s->cancel = cancel;
  s->oldState = *saved;
  s->io = io;
  s->wake_fd = wake;

  auto sess = s->session;
  s->output = base::Go(
      [sess, out = io.out] {
        std::vector<char> buf(32 << 10);
        for (;;) {
          auto n = sess->Read(buf.data(), buf.size());
          if (!n || !WriteAll(out, buf.data(), *n)) return;
        }
      },
      "connect-output");
  s->input = base::Go(
      [sess, in = io.in, wake] {
        std::vector<char> buf(4096);
        for (;;) {
          struct pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
          int r = ::poll(fds, 2, -1);
          if (r < 0 && errno == EINTR) continue;
          // The wake descriptor is checked before the terminal, so input still pending when Close
          // signals is not sent.
          if (r < 0 || fds[1].revents) return;
          // POLLHUP is left out on purpose of this test: a hang-up goes on to read, whose end of
          // input leads to CloseWrite.
          if (fds[0].revents & (POLLERR | POLLNVAL)) return;
          ssize_t n = ::read(in, buf.data(), buf.size());
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          // End of input closes only the sending side, so the output task can still copy what the
          // remote shell prints.
          if (n <= 0) {
            (void)sess->CloseWrite();
            return;
          }
          if (!sess->Write(buf.data(), static_cast<size_t>(n))) return;
        }
      },
      "connect-input");
  auto sizes = MonitorResizeEvents(ctx, io.in);
  s->resize = base::Go(
      [ctx = ctx, sizes, sess, log] {
        for (;;) {
          bool done = false;
          base::Select(base::OnRecv(sizes,
                                    [&](std::optional<terminal::WindowSize> ws) {
                                      if (!ws) {
                                        done = true;
                                        return;
                                      }
                                      // A failed change is logged and the loop goes on, so the
                                      // next size is still sent.
                                      if (auto err = sess->WindowChange(ws->rows, ws->columns))
                                        log.Error("Failed to send window change event", "err", err);
                                    }),
                       base::OnDone(ctx, [&] { done = true; }));
          if (done) return;
        }
      },
      "connect-resize");
  return s;
}

void shellSession::Wait(const base::Context& ctx) {
  // Waiting for the output task, not the session, means the copy to io.out has finished when this
  // branch wins.
  base::Select(base::OnRecv(output.Done()), base::OnDone(ctx));
}

// The terminal is restored before the session closes, so a slow close does not leave it raw. The
// eventfd is closed only after the input task has ended, since that task polls it.
base::Error shellSession::Close() {
  if (closed) return base::Error();
  closed = true;
  cancel();
  terminal::Restore(io.in, oldState).Ignore();
  base::Error err = session->Close();
  // An eventfd takes 8-byte writes. Nothing reads the counter back, so it stays readable even if
  // the input task was not in poll at that moment.
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
  input.Wait();
  output.Wait();
  resize.Wait();
  ::close(wake_fd);
  wake_fd = -1;
  return err;
}

shellSession::~shellSession() { Close().Ignore(); }

}  // namespace desktop::cmd::ui::connect
