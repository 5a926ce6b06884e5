// Terminals in the browser: a login shell bound to the agent, a shell in a
// container, or a container's followed logs. Each NewWebTerminal starts a
// web terminal server of its own on 127.0.0.1 at a free port under a random
// path and gives the URL to open (at localhost); the URL's query picks the
// terminal. The server ends 5 seconds after its last browser has gone, or
// a minute after its start when no browser has come (a cold browser start).
//
//   auto url = terminal::NewWebTerminal(base::Background(), agent_addr,
//                                       terminal::WithLocalTerminalURL(),
//                                       "Quorvane Desktop Terminal ({{ .pid }})", log);
//   if (!url) log.Error("Failed to start web terminal", "err", url.error());
//   else opener.Open(*url);
//
// The URL is a capability: callers never log it above debug.
// Any task may call these functions at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/terminal/server.h"
#include "base/context.h"
#include "base/result.h"
#include "base/url/values.h"

namespace desktop::terminal {

using Backend = agent::terminal::Backend;

// Gives the URL's query.
using QueryFunc = std::function<base::Result<base::url::Values>()>;

// type=local.
QueryFunc WithLocalTerminalURL();
// type=<kind>&id=<id>; kind is "container" or "container-logs".
QueryFunc WithContainerTerminalURL(std::string kind, std::string id);

// What tests change.
struct WebTerminalOptions {
  base::Duration client_timeout = std::chrono::seconds(5);
  base::Duration first_client_timeout = std::chrono::seconds(60);
};

// Starts the server on a task of its own under ctx and gives
// "http://localhost:PORT/UUID?QUERY" (keys sorted). Errors: "creating url
// query: ...", "getting free port: ...", "creating web terminal: ...".
[[nodiscard]] base::Result<std::string> NewWebTerminal(const base::Context& ctx, std::string addr, QueryFunc query,
                                                       std::string titleFormat, agent::logs::Slog log,
                                                       WebTerminalOptions opts = {});

// A web terminal as the browser is handed it. The capability URL itself
// never goes on a command line (where /proc/*/cmdline shows it to every
// local user): page is a file: URL of a local page that sends the browser
// on to url, written 0600 in a 0700 folder of the user's own and removed
// when the server stops.
struct LaunchedTerminal {
  std::string url;   // http://localhost:PORT/UUID?QUERY
  std::string page;  // file:///.../terminal-UUID.html
};

// As NewWebTerminal, with the launch page written beside it in dir (empty:
// LaunchPageDir()). Errors as NewWebTerminal's, and "writing launch page: ...".
[[nodiscard]] base::Result<LaunchedTerminal> StartWebTerminal(const base::Context& ctx, std::string addr,
                                                              QueryFunc query, std::string titleFormat,
                                                              agent::logs::Slog log, WebTerminalOptions opts = {},
                                                              std::string dir = "");

// The folder of launch pages: "quorvane-terminals" in $XDG_RUNTIME_DIR,
// else "terminals" in the application's cache folder; created 0700, and
// refused when it is not a folder of this user's with no access for others.
[[nodiscard]] base::Result<std::string> LaunchPageDir();

// The page that sends a browser on to url (an http URL of loopback).
std::string LaunchPage(const std::string& url);

// The server's factory of back ends, for the agent at addr.
class WebTerminalFactory : public agent::terminal::Factory {
 public:
  WebTerminalFactory(std::string addr, agent::logs::Slog log) : addr(std::move(addr)), log_(std::move(log)) {}
  std::string Name() const override { return "qxd-web-terminal"; }
  // "single <type> parameter required, got: [...]", "single <id> parameter
  // required, got: [...]", "unknown terminal type X", "creating internal
  // velkor client: ...", or the back end's own failure.
  [[nodiscard]] base::Result<std::unique_ptr<Backend>> New(const base::url::Values& params) override;

  const std::string addr;

 private:
  agent::logs::Slog log_;
};

// A program to start on a pseudo-terminal: its path (or a name looked up on
// PATH), the arguments after its name, and its whole environment.
struct PreparedCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Adds "TERM=xterm-256color" to the environment and starts the program on
// a new pseudo-terminal. Fails with "failed to start command `PATH`: cause".
[[nodiscard]] base::Result<std::unique_ptr<Backend>> LocalCommandTerminal(PreparedCommand cmd);

// The welcome banner of container shells, with line ends as "\r\n" and the
// "{{.name}}" and "{{.image}}" markers in it.
const std::string& WelcomeBanner();

}  // namespace desktop::terminal
