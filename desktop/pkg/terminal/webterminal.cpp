#include "desktop/pkg/terminal/webterminal.h"

#include <cstdlib>

#include "agent/pkg/velkor/middleware.h"
#include "base/crypto.h"
#include "base/task.h"
#include "desktop/pkg/terminal/container.h"
#include "engine/client/client.h"

namespace desktop::terminal {

QueryFunc WithLocalTerminalURL() {
  return [] {
    base::url::Values v;
    v.Set("type", "local");
    return base::Result<base::url::Values>(v);
  };
}

QueryFunc WithContainerTerminalURL(std::string kind, std::string id) {
  return [kind = std::move(kind), id = std::move(id)] {
    base::url::Values v;
    v.Set("type", kind);
    v.Set("id", id);
    return base::Result<base::url::Values>(v);
  };
}

namespace {

// "[a b]" as a list of values prints.
std::string List(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

base::Result<std::string> Single(const base::url::Values& p, const std::string& key) {
  const auto& values = p.All(key);
  if (values.size() != 1) return base::Errorf("single <{}> parameter required, got: {}", key, List(values));
  return values[0];
}

}  // namespace

base::Result<std::unique_ptr<Backend>> WebTerminalFactory::New(const base::url::Values& params) {
  auto type = Single(params, "type");
  if (!type) return type.error();
  if (*type == "local") {
    const char* shell = std::getenv("SHELL");
    PreparedCommand cmd{.path = shell ? shell : "sh", .args = {"-l"}, .env = {"VELKOR_HOST=" + addr}};
    return LocalCommandTerminal(std::move(cmd));
  }
  if (*type == "container" || *type == "container-logs") {
    auto id = Single(params, "id");
    if (!id) return id.error();
    std::vector<engine::client::Opt> opts;
    // The log stream stays open: no time-out at all.
    if (*type == "container-logs") opts.push_back(engine::client::WithTimeout(base::Duration(0)));
    auto c = agent::velkor::NewInternalClient(addr, std::move(opts));
    if (!c) return base::Wrap(c.error(), "creating internal velkor client");
    if (*type == "container") return newContainerExecTerminal(*c, *id, log_);
    return newContainerLogsTerminal(*c, *id, log_);
  }
  return base::Errorf("unknown terminal type {}", *type);
}

base::Result<std::string> NewWebTerminal(const base::Context& ctx, std::string addr, QueryFunc query,
                                         std::string titleFormat, agent::logs::Slog log, WebTerminalOptions opts) {
  agent::logs::Slog server_log = log;
  auto values = query();
  if (!values) return base::Wrap(values.error(), "creating url query");
  std::string path = base::NewUUIDv4();
  // The listener is bound here and kept, so no other program can take the
  // port between choosing and binding it.
  auto srv = agent::terminal::NewServer(std::make_shared<WebTerminalFactory>(addr, log),
                                        {.address = "127.0.0.1",
                                         .port = "0",
                                         .path = path,
                                         .permit_write = true,
                                         .title_format = std::move(titleFormat),
                                         .client_timeout = opts.client_timeout,
                                         .log = log});
  if (!srv) return base::Wrap(srv.error(), "creating web terminal");
  int port = (*srv)->Port();
  auto server = *srv;
  auto task = base::TryGo(
      [server, ctx, server_log, port, id = path.substr(0, 8)] {
        base::Error err = server->Run(ctx);
        if (err && !base::Is(err, base::ErrCanceled())) {
          server_log.Error("Failed to start web terminal", "err", err);
        } else {
          server_log.Debug("Web terminal stopped", "port", port, "id", id);
        }
      },
      "web-terminal");
  if (!task) return base::Wrap(task.error(), "creating web terminal");
  std::string url = "http://localhost:" + std::to_string(port) + "/" + path;
  std::string q = values->Encode();
  if (!q.empty()) url += "?" + q;
  return url;
}

}  // namespace desktop::terminal
