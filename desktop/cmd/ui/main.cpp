// The program's entry: logging, the one configuration, and the commands.
// `run` (the default) is the menu-bar application; `connect` exists only
// when its experimental property turns it on.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/event.h"
#include "agent/pkg/logs/event_handler.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/token/settings.h"
#include "base/context.h"
#include "base/errors.h"
#include "desktop/cmd/ui/connect/connect.h"
#include "desktop/pkg/ui/run.h"

namespace {

namespace core = ::agent;
namespace logs = ::agent::logs;

// The level the fatal line is written at: above error.
constexpr logs::Level kFatal = logs::Level::Fatal;

// The cloud's addresses and the analytics sink may be moved by the
// environment (a staging cloud, a test's loopback peers); the build's
// values apply otherwise. An empty QX_DESKTOP_ANALYTICS_TOKEN turns usage
// events off.
void ApplyEnvironment() {
  auto env = [](const char* name, std::string* out) {
    if (const char* v = std::getenv(name)) *out = v;
  };
  auto s = core::token::CurrentSettings();
  env("QX_DESKTOP_AUTH_URL", &s.auth_url);
  env("QX_DESKTOP_WEB_URL", &s.web_url);
  env("QX_DESKTOP_API_URL", &s.api_url);
  env("QX_DESKTOP_HUB_URL", &s.hub_url);
  env("QX_DESKTOP_HUB_INDEX_URL", &s.index_url);
  env("QX_DESKTOP_USER_CLIENT_ID", &s.user_client_id);
  env("QX_DESKTOP_SERVICE_CLIENT_ID", &s.service_client_id);
  core::token::SetSettings(std::move(s));

  auto a = core::reporting::DefaultAnalyticsSettings();
  const std::string token = a.token, host = a.host;
  env("QX_DESKTOP_ANALYTICS_TOKEN", &a.token);
  env("QX_DESKTOP_ANALYTICS_HOST", &a.host);
  if (a.token != token || a.host != host) core::reporting::SetAnalyticsSettings(std::move(a));
}

[[noreturn]] void Fatal(const std::string& err) {
  logs::EventLog()->WithLevel(kFatal).Msg("Quorvane Desktop exited with an error: " + err);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// The `run` command: the log level first, then the shell. Gives both
// steps in one, for the default command.
std::function<void()> runCommand(CLI::App& app, const std::shared_ptr<core::config::Config>& conf,
                                 const std::shared_ptr<logs::LevelVar>& level, const base::Context& ctx,
                                 const logs::Slog& logger) {
  auto before = [conf, level] {
    level->Set(conf->Get().LogLevel.Level());
    core::defaults::AdjustLogLevel();
  };
  // A shell that could not run (another instance holds the lock) ends
  // with the fatal line and status 1.
  auto action = [ctx, conf, logger] {
    if (base::Error err = desktop::ui::Run(ctx, conf, logger)) throw CLI::Error("RunFailed", err.Message(), 1);
  };
  auto* run = app.add_subcommand("run", "");
  run->parse_complete_callback(before);
  run->callback(action);
  return [before, action] {
    before();
    action();
  };
}

// The `connect` command: a remote shell on a leased worker, in this
// terminal. Its failure is the command's, so the entry's fatal line gives it.
CLI::App* connectCommand(CLI::App& app, const std::shared_ptr<core::config::Config>& conf, const base::Context& ctx,
                         const logs::Slog& logger) {
  auto* connect = app.add_subcommand("connect", "Open a remote shell into a Quorvane Cloud worker");
  // Any number of words: the command itself answers anything but one
  // worker id with its help (and status 0).
  auto words = std::make_shared<std::vector<std::string>>();
  connect->add_option("worker-id", *words, "<worker-id>")->expected(0, -1);
  connect->callback([connect, words, conf, ctx, logger] {
    desktop::cmd::ui::connect::Options opts{.conf = conf, .logger = logger, .help = [connect] {
                                              std::fputs(connect->help().c_str(), stdout);
                                              return base::Error();
                                            }};
    if (base::Error e = desktop::cmd::ui::connect::Run(ctx, *words, opts))
      throw CLI::Error("ConnectFailed", e.Message(), 1);
  });
  return connect;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any task starts, so only the interrupt task receives them.
  desktop::ui::BlockInterrupts();
  core::reporting::InstallCrashGuard();
  ApplyEnvironment();

  // 1.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  struct OnReturn {
    base::CancelFunc f;
    ~OnReturn() { f(); }
  } on_return{cancel};
  // 2.
  core::defaults::SetupZerolog(ctx, core::defaults::kModeDesktop);
  // 3.
  auto level = std::make_shared<logs::LevelVar>(logs::Level::Info);
  logs::Slog logger(std::make_shared<logs::EventHandler>(level));
  logs::SetLogger(logger);
  // 4.
  auto conf = core::config::NewWithOpts({core::config::WithDesktopConfig()});
  if (!conf.ok()) Fatal(conf.error().Message());

  // 5.
  CLI::App app("Quorvane Desktop Application", "Quorvane Desktop.app");
  app.set_version_flag("--version", "Quorvane Desktop version 1.24.0");
  app.require_subcommand(0, 1);
  auto runDefault = runCommand(app, *conf, level, ctx, logger);
  // 6.
  if ((*conf)->ConnectEnabled()) connectCommand(app, *conf, ctx, logger);
  // 7.
  try {
    app.parse(argc, argv);
    // No command: the default, with its before-step.
    if (app.get_subcommands().empty()) runDefault();
  } catch (const CLI::Success& e) {
    app.exit(e);  // help or version
  } catch (const CLI::Error& e) {
    // 8.
    Fatal(e.what());
  }
  // 9.
  return 0;
}
