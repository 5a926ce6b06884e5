// The stand-in cloud on loopback, for running the built program by hand
// where the real service cannot be reached:
//
//   qv-standin-cloud HOME_DIR > env.sh     # then: . env.sh; scripts/run-app.sh
//
// It writes the zone list's and telemetry's addresses to
// HOME_DIR/.quorvane.properties (its cloud API takes the event ingestion),
// prints the variables that point the program at it (with a service token
// it accepts) as shell lines, and serves until SIGINT or SIGTERM. With DBUS_SESSION_BUS_ADDRESS set it also
// owns the notification service on that bus and prints each notification
// to standard error as it arrives.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/fs.h"
#include "testing/cloud/agent_peers.h"
#include "testing/notifications/recorder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME_DIR\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  // Waited for below; blocked before any task starts so none takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto p = testing::cloud::AgentPeers::Start();
  if (!p) {
    std::fprintf(stderr, "starting the stand-in cloud: %s\n", p.error().Message().c_str());
    return 1;
  }
  auto& peers = *p;
  if (auto err = base::fs::MkdirAll(home, 0700)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  const std::string props = base::fs::JoinPath(home, ".quorvane.properties");
  std::string text;
  // The keys the program reads from that file; the event ingestion is
  // served under the cloud API's address, which the variables move.
  for (const auto& [key, value] : peers->Overrides())
    if (key == "cloud.discovery.endpoint" || key == "cloud.telemetry.endpoint")
      text += key + "=" + std::get<std::string>(value) + "\n";
  if (auto err = base::fs::WriteFileAtomic(props, text, 0600)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  for (const auto& v : peers->ProgramEnv()) std::printf("export '%s'\n", v.c_str());
  std::printf("export 'QX_CLOUD_TOKEN=%s'\n", peers->ServiceToken("rt-standin", "svc|standin").c_str());
  std::fflush(stdout);

  std::unique_ptr<testing::notifications::Recorder> recorder;
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
    auto r = testing::notifications::Recorder::Start(bus, {.capabilities = {"body"}});
    if (!r) {
      std::fprintf(stderr, "owning the notification service: %s\n", r.error().Message().c_str());
      return 1;
    }
    recorder = std::move(*r);
  }
  std::fprintf(stderr, "stand-in cloud serving; Ctrl-C ends it\n");

  size_t shown = 0;
  const timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (!recorder) continue;
    auto got = recorder->Notifications();
    for (; shown < got.size(); ++shown)
      std::fprintf(stderr, "notification from %s: %s: %s\n", got[shown].app_name.c_str(),
                   got[shown].summary.c_str(), got[shown].body.c_str());
  }
  return 0;
}
