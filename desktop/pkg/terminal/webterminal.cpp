#include "desktop/pkg/terminal/webterminal.h"

#include <cstdlib>

#include "agent/pkg/defaults/launch_page.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/url/url.h"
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

namespace {

struct Started {
  std::string url;
  std::shared_ptr<agent::terminal::Server> server;
  std::string path;
  int port = 0;
};

base::Result<Started> Prepare(std::string addr, QueryFunc query, std::string titleFormat, agent::logs::Slog log,
                              WebTerminalOptions opts) {
  auto values = query();
  if (!values) return base::Wrap(values.error(), "creating url query");
  std::string path = base::NewUUIDv4();
  // The listener is bound here and kept, so no other program can take the
  // port between choosing and binding it. The server serves only this
  // query's kind and target, whatever a connection's URL says.
  auto srv = agent::terminal::NewServer(std::make_shared<WebTerminalFactory>(addr, log),
                                        {.params = *values,
                                         .address = "127.0.0.1",
                                         .port = "0",
                                         .path = path,
                                         .permit_write = true,
                                         .title_format = std::move(titleFormat),
                                         .client_timeout = opts.client_timeout,
                                         .first_client_timeout = opts.first_client_timeout,
                                         .log = log});
  if (!srv) return base::Wrap(srv.error(), "creating web terminal");
  Started st{.server = *srv, .path = path, .port = (*srv)->Port()};
  st.url = "http://localhost:" + std::to_string(st.port) + "/" + path;
  std::string q = values->Encode();
  if (!q.empty()) st.url += "?" + q;
  return st;
}

// Runs the server on a task of its own; then removes page, if any.
base::Error Serve(const base::Context& ctx, const Started& st, agent::logs::Slog log, std::string page) {
  auto task = base::TryGo(
      [server = st.server, ctx, log, port = st.port, id = st.path.substr(0, 8), page] {
        base::Error err = server->Run(ctx);
        if (!page.empty()) base::fs::Remove(page).Ignore();
        if (err && !base::Is(err, base::ErrCanceled())) {
          log.Error("Failed to start web terminal", "err", err);
        } else {
          log.Debug("Web terminal stopped", "port", port, "id", id);
        }
      },
      "web-terminal");
  if (!task) return base::Wrap(task.error(), "creating web terminal");
  return base::Error();
}

}  // namespace

std::string LaunchPage(const std::string& url) {
  return agent::defaults::LaunchPage(url, "Quorvane Desktop Terminal", "the terminal");
}

base::Result<std::string> LaunchPageDir() { return agent::defaults::LaunchPageDir("terminals"); }

base::Result<std::string> NewWebTerminal(const base::Context& ctx, std::string addr, QueryFunc query,
                                         std::string titleFormat, agent::logs::Slog log, WebTerminalOptions opts) {
  auto st = Prepare(std::move(addr), std::move(query), std::move(titleFormat), log, opts);
  if (!st) return st.error();
  if (auto err = Serve(ctx, *st, log, "")) return err;
  return st->url;
}

base::Result<LaunchedTerminal> StartWebTerminal(const base::Context& ctx, std::string addr, QueryFunc query,
                                                std::string titleFormat, agent::logs::Slog log,
                                                WebTerminalOptions opts, std::string dir) {
  auto st = Prepare(std::move(addr), std::move(query), std::move(titleFormat), log, opts);
  if (!st) return st.error();
  if (dir.empty()) {
    auto d = LaunchPageDir();
    if (!d) return base::Wrap(d.error(), "writing launch page");
    dir = *d;
  } else if (auto err = agent::defaults::PrivateFolder(dir)) {
    return base::Wrap(err, "writing launch page");
  }
  // A name of its own: the browser's command line shows it to every local
  // user, so it must not tell the URL's path.
  const std::string page = base::fs::JoinPath(dir, "terminal-" + base::NewUUIDv4() + ".html");
  if (auto err = agent::defaults::WriteLaunchPage(page, st->url, "Quorvane Desktop Terminal", "the terminal"))
    return base::Wrap(err, "writing launch page");
  if (auto err = Serve(ctx, *st, log, page)) {
    base::fs::Remove(page).Ignore();
    return err;
  }
  base::url::URL file{.scheme = "file", .path = page};
  return LaunchedTerminal{.url = st->url, .page = file.String()};
}

}  // namespace desktop::terminal
