// The built program as a child process without a display: it signs in
// with the stand-in cloud, runs its agent, serves the endpoint, and ends on
// SIGINT through the exit path (a second SIGINT changes nothing).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "testing/cloud/agent_peers.h"
#include "testing/support/tempdir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a process started with HOME=home (the program, or anything it
// left behind) listens on 127.0.0.1:port. Connecting instead would also
// reach another test's listener that took the freed port, on a busy machine.
bool OursListens(int port, const std::string& home) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", port), any = fmt::format("00000000:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, addr, rem, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> addr >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (st == "0A" && (addr == local || addr == any)) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    std::filesystem::directory_iterator fds(p.path() / "fd", ec);
    if (ec) continue;
    bool holds = false;
    for (const auto& fd : fds) {
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && inodes.count(target.string())) holds = true;
    }
    if (!holds) continue;
    std::ifstream env(p.path() / "environ");
    std::string var;
    while (std::getline(env, var, '\0'))
      if (var == "HOME=" + home) return true;
  }
  return false;
}

struct Child {
  pid_t pid = -1;
  // Waits up to limit for the exit; -1 when it has not ended.
  int Wait(std::chrono::seconds limit) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  const mode_t old = ::umask(0);  // the child inherits a permissive umask
  EXPECT_EQ(posix_spawn(&c.pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  ::umask(old);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    std::filesystem::create_directories(dir.Path("home"));
    std::ofstream props(dir.Path("home/.quorvane.properties"));
    props << "cloud.discovery.endpoint=" << peers->leases->DiscoveryURL() << "\n"
          << "cloud.telemetry.endpoint=" << peers->leases->TelemetryURL() << "\n"
          << "update.endpoints.versions=http://127.0.0.1:1/versions\n"
          << "qx.host=tcp://127.0.0.1:0\n";
  }

  std::vector<std::string> Env(const std::string& token) {
    const auto& s = peers->settings;
    std::vector<std::string> env = {
        "HOME=" + dir.Path("home"),
        "PATH=/usr/bin:/bin",
        "XDG_CACHE_HOME=" + dir.Path("home/.cache"),
        "XDG_CONFIG_HOME=" + dir.Path("home/.config"),
        "QX_DESKTOP_AUTH_URL=" + s.auth_url,
        "QX_DESKTOP_WEB_URL=" + s.web_url,
        "QX_DESKTOP_API_URL=" + s.api_url,
        "QX_DESKTOP_HUB_URL=" + s.hub_url,
        "QX_DESKTOP_HUB_INDEX_URL=" + s.hub_url + "/v1/",
        "QX_DESKTOP_SERVICE_CLIENT_ID=" + s.service_client_id,
        "QX_DESKTOP_USER_CLIENT_ID=" + s.user_client_id,
        "QX_DESKTOP_ANALYTICS_TOKEN=",
        "QX_DESKTOP_DEFAULT_RUNTIME=qxc",
    };
    if (!token.empty()) env.push_back("QX_CLOUD_TOKEN=" + token);
    // A sanitizer build's options and suppressions hold for the program too.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
  }

  ::testing::support::TempDir dir{"ui_program_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
};

TEST_F(ProgramTest, ServesItsEndpointWithoutDisplayAndQuitsOnInterrupt) {
  const std::string log = dir.Path("out.log");
  Child child = Spawn({QV_DESKTOP_PROGRAM}, Env(peers->ServiceToken("rt-prog", "svc|prog")), log);
  ASSERT_GT(child.pid, 0);

  // RE2: the pattern meets the child's whole log.
  const re2::RE2 listening(R"(Agent process listening address=\S*:(\d+))");
  std::string text;
  int port = 0;
  ASSERT_TRUE(Eventually([&] {
    text = ReadFile(log);
    return re2::RE2::PartialMatch(text, listening, &port);
  })) << text;
  EXPECT_TRUE(CanConnect(port));
  EXPECT_TRUE(OursListens(port, dir.Path("home")));
  EXPECT_NE(text.find("No tray can be shown"), std::string::npos);
  // The context points at the agent while it runs.
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("name=qxd") != std::string::npos; })) << ReadFile(log);

  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("ExitAction") != std::string::npos; })) << ReadFile(log);
  ::kill(child.pid, SIGINT);  // a second interrupt while exiting does nothing
  const int status = child.Wait(60s);
  text = ReadFile(log);
  ASSERT_NE(status, -1) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("Finished cleanup"), std::string::npos) << text;
  EXPECT_NE(text.find("Removed velkor context name=qxd"), std::string::npos) << text;
  EXPECT_EQ(text.find("Finished cleanup"), text.rfind("Finished cleanup"));
  EXPECT_FALSE(OursListens(port, dir.Path("home")));
  // The stored sign-in: 0600 in a 0700 folder, whatever the umask.
  struct stat st {};
  const std::string state_dir = dir.Path("home/.cache/Fenwright/quorvane.cloud.desktop");
  ASSERT_EQ(::stat((state_dir + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The rotating log file holds the same lines.
  const std::string file =
      ReadFile(dir.Path("home/Library/Logs/Fenwright/quorvane.cloud.desktop/quorvane-cloud-desktop.log"));
  EXPECT_NE(file.find("Finished cleanup"), std::string::npos);
}

TEST_F(ProgramTest, UnknownCommandEndsWithTheFatalLine) {
  const std::string log = dir.Path("out.log");
  for (const char* word : {"connect", "frobnicate"}) {
    Child child = Spawn({QV_DESKTOP_PROGRAM, word}, Env(""), log);
    const int status = child.Wait(60s);
    const std::string text = ReadFile(log);
    ASSERT_NE(status, -1) << text;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << word;
    EXPECT_NE(text.find("Quorvane Desktop exited with an error: "), std::string::npos) << text;
  }
}

}  // namespace
