// A stand-in program entry for the connect command's tests: "connect_driver
// connect <id>" with the peers named by the environment the test sets
// (CONNECT_TEST_AUTH_URL, CONNECT_TEST_WEB_URL, CONNECT_TEST_API_URL,
// CONNECT_TEST_DISCOVERY, CONNECT_TEST_TOKEN, CONNECT_TEST_DIR). Exit status
// 0 on success, 1 with the fatal line otherwise.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/settings.h"
#include "base/fs.h"
#include "desktop/cmd/ui/connect/connect.h"

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
  // As the program's entry does: interrupts are blocked in every thread and
  // reach only the watchers that read them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  namespace connect = desktop::cmd::ui::connect;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "connect") {
    std::fprintf(stderr, "usage: connect_driver connect <worker-id>\n");
    return 2;
  }
  args.erase(args.begin());
  auto settings = agent::token::DefaultSettings();
  settings.auth_url = Env("CONNECT_TEST_AUTH_URL");
  settings.web_url = Env("CONNECT_TEST_WEB_URL");
  settings.api_url = Env("CONNECT_TEST_API_URL");
  agent::token::SetSettings(settings);
  const std::string dir = Env("CONNECT_TEST_DIR");
  auto cfg = agent::config::NewWithOpts({agent::config::WithFolders(dir + "/home", dir + "/config")});
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  std::map<std::string, agent::config::OverrideValue> o{{"cloud.discovery.endpoint", Env("CONNECT_TEST_DISCOVERY")}};
  if (!Env("CONNECT_TEST_TOKEN").empty()) o["cloud.token"] = Env("CONNECT_TEST_TOKEN");
  (*cfg)->Override(o);
  base::fs::MkdirAll(dir + "/state", 0700).Ignore();
  connect::Options opts{.conf = *cfg,
                        .logger = agent::logs::Logger(),
                        .help = [] {
                          std::fprintf(stdout, "usage: connect <worker-id>\n");
                          return base::Error();
                        },
                        .store = agent::state::NewStore({agent::state::WithDir(dir + "/state")})};
  base::Error err = connect::Run(base::Background(), args, opts);
  if (err) {
    agent::logs::Logger().Error(fmt::format("Quorvane Desktop exited with an error: {}", err.Message()));
    return 1;
  }
  return 0;
}
