// The pseudo-terminal facility: start a program on a new pseudo-terminal,
// and the window size and raw mode of a terminal.
//
//   auto p = terminal::StartOnPty("/bin/sh", {"-l"}, {"TERM=xterm-256color"});
//   if (!p) return p.error();
//   terminal::SetWindowSize(p->fd, 80, 24).Ignore();
//   ... read and write p->fd, waitpid(p->pid) ...
//
// Plain functions: any task may call them at once.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/result.h"

namespace agent::terminal {

// A started program: its process id and the controlling side of its
// pseudo-terminal (close-on-exec; the caller closes it and reaps the pid).
struct PtyProcess {
  pid_t pid = -1;
  int fd = -1;
};

// Starts path with args (after the program's name, which is path) and
// exactly env as its environment, as the session leader of a new
// pseudo-terminal whose window size is left unset. The child gets default
// signal handling and no other open descriptors. Fails with the reason the
// program could not be started (a missing or non-executable path included).
[[nodiscard]] base::Result<PtyProcess> StartOnPty(const std::string& path, const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env);

struct WindowSize {
  int columns = 0;
  int rows = 0;
};

[[nodiscard]] base::Error SetWindowSize(int fd, int columns, int rows);
[[nodiscard]] base::Result<WindowSize> GetWindowSize(int fd);

// A channel that receives a value each time the process's own terminal
// changes its window size (SIGWINCH); changes that arrive before the last
// one was taken are merged. The first call installs the signal handler for
// the life of the process; every call gives the same channel.
base::Chan<base::Unit> WindowChanges();

// Puts the terminal on fd into raw mode and gives the mode to restore.
[[nodiscard]] base::Result<struct termios> MakeRaw(int fd);
[[nodiscard]] base::Error Restore(int fd, const struct termios& saved);

}  // namespace agent::terminal
