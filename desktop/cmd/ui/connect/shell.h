// The open remote shell of the connect command: an SSH session on a
// pseudo-terminal, the local terminal in raw mode, and the tasks that copy
// the typed input, the shell's output and the window size changes.
//
//   auto s = newShellSession(ctx, client, io, log);
//   if (!s) return s.error();
//   (*s)->Wait(ctx);              // the remote shell has ended, or ctx
//   (*s)->Close().Ignore();       // terminal restored
//
// One task drives a shellSession; its own tasks end with Close.
#pragma once

#include <termios.h>

#include <memory>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/terminal/pty.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "desktop/cmd/ui/connect/connect.h"
#include "rvsdk/ssh/client.h"

namespace desktop::cmd::ui::connect {

class shellSession {
 public:
  ~shellSession();
  // Waits until the remote shell has ended and its output is written, or
  // until ctx ends (Close then ends the shell's side).
  void Wait(const base::Context& ctx);
  // Ends the forwarding, restores the terminal's mode and closes the SSH
  // session; gives the error of that close.
  [[nodiscard]] base::Error Close();

 private:
  friend base::Result<std::unique_ptr<shellSession>> newShellSession(const base::Context& ctx,
                                                                     const rvsdk::ssh::ClientPtr& client, IO io,
                                                                     const agent::logs::Slog& log);
  shellSession() = default;

  rvsdk::ssh::SessionPtr session;
  base::CancelFunc cancel;
  struct termios oldState {};
  IO io;
  int wake_fd = -1;  // ends the input copy
  base::Task output, input, resize;
  bool closed = false;
};

// Opens the shell with the terminal type of TERM ("xterm" when empty or
// unset). Fails with "get terminal size: %w", "make terminal raw: %w",
// "create session: %w", "request pty: %w" or "start shell: %w"; the
// terminal's mode is restored on every failure.
[[nodiscard]] base::Result<std::unique_ptr<shellSession>> newShellSession(const base::Context& ctx,
                                                                          const rvsdk::ssh::ClientPtr& client,
                                                                          IO io, const agent::logs::Slog& log);

// The terminal's window size on fd at each change (SIGWINCH) until ctx ends,
// when the channel closes; a size nobody takes at once is dropped. When the
// size cannot be read the watch ends without closing the channel.
base::Chan<agent::terminal::WindowSize> MonitorResizeEvents(const base::Context& ctx, int fd);

// The terminal type for the remote pseudo-terminal: term, or "xterm".
std::string TerminalType(const char* term);

}  // namespace desktop::cmd::ui::connect
