// What the shell's agent runs are tested against: the stand-in cloud and
// lease service, the stand-in engine, a configuration and a state store in
// a folder of their own, and the single-instance lock inside it.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/state/agent_lock.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/cloud_token.h"
#include "desktop/pkg/ui/agent/agent.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace desktop::ui::agent::testsupport {

using namespace std::chrono_literals;

inline bool Eventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Leaves the process without the capability that lets it write files
// whatever their mode (tests run as root here), so a read-only file is one.
// Call before any task starts: threads inherit the sets of their creator.
inline bool DropFileOverride() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

class Peers {
 public:
  void Start() {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    cloud = std::move(*p);
    auto s = ::testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engineSrv = std::move(*s);
    engine = ::testing::engineserver::Engine::Install(*engineSrv);
    auto c = core::config::NewWithOpts({core::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    cfg->Override(cloud->Overrides());
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
  }

  // Stores a service account's sign-in that the cloud accepts.
  void SignIn(const std::string& refresh = "rt-1") { Store(cloud->ServiceToken(refresh, "svc|1")); }
  // Stores a user's sign-in that the cloud accepts.
  void SignInUser(const std::string& refresh = "ru-1") {
    base::json::Value claims;
    claims["sub"] = "user|1";
    claims["name"] = "Ada";
    claims[cloud->cloud->WebURL() + "/org_id"] = "org-1";
    cloud->cloud->AddRefreshToken(refresh, ::testing::cloud::Account{cloud->settings.user_client_id, claims});
    Store(std::string(core::token::kUserTokenPrefix) + refresh);
  }
  void Store(const std::string& text) {
    auto parsed = core::token::ParseCloudToken(text);
    ASSERT_TRUE(parsed.ok);
    store->SaveAuthInfo(parsed.prefix, parsed.token);
  }

  Options Opts() const {
    Options o;
    o.tokenSettings = cloud->settings;
    o.address = "tcp://localhost:0";
    o.stateDir = dir.Path("agent-state");
    o.lock = [d = dir.Path("cache")] { return core::state::NewLockAtLocation(d, core::state::kLockFileName); };
    return o;
  }
  std::string LockPath() const { return dir.Path("cache/") + core::state::kLockFileName; }
  std::string PropertiesPath() const { return dir.Path("home/.quorvane.properties"); }

  ::testing::support::TempDir dir{"ui_agent_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> cloud;
  std::unique_ptr<::testing::engineserver::Server> engineSrv;
  std::shared_ptr<::testing::engineserver::Engine> engine;
  std::shared_ptr<core::config::Config> cfg;
  std::shared_ptr<core::state::Store> store;
  std::shared_ptr<core::logs::RecordingHandler> rec = std::make_shared<core::logs::RecordingHandler>();
  core::logs::Slog logger{rec};
};

// Every record, one a line, for a failing test's output.
inline std::string Dump(const core::logs::RecordingHandler& rec) {
  std::string out;
  for (auto& r : rec.Records()) {
    out += r.message;
    for (auto& a : r.attrs) out += " " + a.key + "=" + a.value.Text();
    out += "\n";
  }
  return out;
}

// The records with the message.
inline std::vector<core::logs::Record> Lines(const core::logs::RecordingHandler& rec, const std::string& msg) {
  std::vector<core::logs::Record> out;
  for (auto& r : rec.Records())
    if (r.message == msg) out.push_back(r);
  return out;
}

}  // namespace desktop::ui::agent::testsupport
