// The web terminal server: an HTTP and websocket server on loopback with
// its own terminal page (xterm.js, served from the program itself), which
// asks a factory for a terminal back end on each browser connection.
//
//   auto srv = terminal::NewServer(factory, {.path = uuid, .title_format = "Shell ({{ .pid }})"});
//   if (!srv) return srv.error();
//   base::Go([=] { (*srv)->Run(ctx).Ignore(); });
//   open("http://localhost:" + port + "/" + uuid + "?type=local");
//
// Under /<path>/ it serves the page, its resources and the websocket. The
// page's URL is a capability: each page load gets a one-time key that its
// websocket must present (so an id works once per page load and is gone when
// that page closes); the websocket refuses an Origin other than the server's
// own, and every request must name the server as localhost or 127.0.0.1 in
// its Host. Nothing of the path or key is logged above debug, and a debug
// line names at most the first characters of the path.
//
// Websocket messages: from the page, text frames "0"+input or
// "1"+{"columns":C,"rows":R}; to the page, binary frames "0"+output or
// "1"+window title.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/url/values.h"

namespace agent::terminal {

// A terminal back end, one per browser connection. Read, Write and
// ResizeTerminal come from different tasks at once; Close may come while a
// Read or Write waits and must make them return.
class Backend : public base::ReadCloser, public base::Writer {
 public:
  using base::Writer::Write;
  [[nodiscard]] virtual base::Error ResizeTerminal(int columns, int rows) = 0;
  virtual std::map<std::string, std::string> WindowTitleVariables() = 0;
};

// New is called on connection tasks, several at once.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::string Name() const = 0;
  // params: the server's own (ServerOptions::params).
  [[nodiscard]] virtual base::Result<std::unique_ptr<Backend>> New(const base::url::Values& params) = 0;
};

struct ServerOptions {
  // What every back end of this server is made with: the kind and target it
  // was created for. The page's and the websocket's own queries choose
  // nothing, so a URL cannot be turned into another kind of terminal.
  base::url::Values params;
  std::string address = "127.0.0.1";
  // Decimal text; "0" takes a free port (Port() tells which).
  std::string port = "0";
  // The URL path without slashes (a random id).
  std::string path;
  bool permit_write = true;
  // "{{ .name }}" stands for the title variable name.
  std::string title_format;
  // The server stops once no browser connection has been open this long
  // after the last one closed...
  base::Duration client_timeout = std::chrono::seconds(5);
  // ...or, before the first one, this long from the start: a browser that
  // starts cold takes far longer than a closed page's reload.
  base::Duration first_client_timeout = std::chrono::seconds(60);
  base::Clock* clock = &base::RealClock();
  agent::logs::Slog log;
};

class Server;
// Binds the listener now, so a failure shows here. Only loopback addresses
// are accepted.
[[nodiscard]] base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<Factory> factory, ServerOptions opts);

// Run is called once; Port from any task.
class Server {
 public:
  virtual ~Server() = default;
  virtual int Port() const = 0;
  // Serves until ctx ends or a client time-out fires; gives ErrCanceled()
  // in both cases, else the error that ended the serving. A server that ends
  // with no browser having connected says so in the log at info level.
  [[nodiscard]] virtual base::Error Run(const base::Context& ctx) = 0;
};

// The title with each "{{ .name }}" (blanks optional) replaced by vars'
// value; an unknown name gives "<no value>".
std::string FillTitle(std::string_view format, const std::map<std::string, std::string>& vars);

}  // namespace agent::terminal
