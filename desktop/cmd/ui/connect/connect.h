// The connect command: an interactive shell on a leased cloud worker, given
// by its id, in the terminal the program runs in. It needs no agent: it
// builds its own clients, asks each control plane for the worker's connect
// endpoints, logs in over SSH (the worker's host key pinned per worker, also
// across runs) and runs a shell there on a pseudo-terminal sized like the
// local one, with the local terminal in raw mode, until the remote shell
// ends. Whatever the remote status, a shell that ran ends without error.
//
//   connect::Options o{.conf = cfg, .logger = logs::Logger(),
//                      .help = [] { return ShowHelp("connect"); }};
//   base::Error err = connect::Run(ctx, {"lease-1"}, o);   // args after "connect"
//
// Run is called once per process by the entry's task; the terminal on
// io.in is the process's own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/store.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/result.h"

namespace desktop::cmd::ui::connect {

// The descriptors of the process's terminal and output.
struct IO {
  int in = 0;   // the terminal: its size, raw mode and the typed input
  int out = 1;  // the shell's output and the command's own lines
};

struct Options {
  // The process's configuration (required); the command puts it in
  // read-only mode.
  std::shared_ptr<agent::config::Config> conf;
  agent::logs::Slog logger;
  // Shows the command's help; its result is the command's when the
  // arguments are not exactly one worker id.
  std::function<base::Error()> help;
  // Null: the default state store.
  std::shared_ptr<agent::state::Store> store;
  IO io;
};

// The command's action; args are the arguments after "connect".
[[nodiscard]] base::Error Run(const base::Context& ctx, const std::vector<std::string>& args, const Options& opts);

// The printed lines around the remote shell.
inline constexpr char kEstablished[] = "SSH connection established\r\n";
inline constexpr char kClosed[] = "SSH connection closed\r\n";

// The argument vector that opens this program's connect command for
// lease_id in a terminal window: {executable, "connect", lease_id}, each one
// argument, never joined into a shell or script text.
std::vector<std::string> ConnectArgv(const std::string& executable, const std::string& lease_id);
// The absolute path of the running program (from /proc/self/exe). Fails
// with "cannot find executable path" when the system names none.
[[nodiscard]] base::Result<std::string> ExecutablePath();

// text without control characters and escape sequences, keeping "\n" (and
// "\r\n"): server texts shown on the terminal cannot move the cursor, set
// titles or reprogram keys.
std::string SanitizeForTerminal(const std::string& text);

// Whether id may name a worker in a request path: 1 to 128 of [A-Za-z0-9._:-],
// neither "." nor "..".
bool ValidWorkerID(const std::string& id);

}  // namespace desktop::cmd::ui::connect
