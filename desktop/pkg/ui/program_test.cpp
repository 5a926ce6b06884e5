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
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/net/dial.h"
#include "base/crypto.h"
#include "testing/support/eventually.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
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
  return ::testing::support::Eventually(cond, limit);
}

bool CanConnect(int port) {
  return base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port)).ok();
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

// Times each thread of a process has gone to sleep so far (its voluntary
// context switches: preemption by a busy machine is not counted), by
// thread id and name.
std::map<std::string, long> SleepsByThread(pid_t pid) {
  std::map<std::string, long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    long n = 0;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::stol(line.substr(line.find(':') + 1));
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[t.path().filename().string() + " " + name] = n;
  }
  return out;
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
    std::vector<std::string> env = {
        "HOME=" + dir.Path("home"),
        "PATH=/usr/bin:/bin",
        "XDG_CACHE_HOME=" + dir.Path("home/.cache"),
        "XDG_CONFIG_HOME=" + dir.Path("home/.config"),
        "QX_DESKTOP_DEFAULT_RUNTIME=qxc",
    };
    for (auto& v : peers->ProgramEnv()) env.push_back(std::move(v));
    if (!token.empty()) env.push_back("QX_CLOUD_TOKEN=" + token);
    // A sanitizer build's options and suppressions hold for the program too.
    // The suite's mark too: a program left running is found after the suite.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "QV_TEST_SUITE"})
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
  // The rotating log file is in the XDG state folder (no macOS folders).
  const std::string file =
      ReadFile(dir.Path("home/.local/state/Fenwright/quorvane.cloud.desktop/quorvane-cloud-desktop.log"));
  EXPECT_NE(file.find("Finished cleanup"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("home/Library")));
}

// A second instance on the same home touches nothing of the first's: the
// CLI context, the properties and the state stay as the first wrote them,
// and the second says it failed.
TEST_F(ProgramTest, ASecondInstanceLeavesTheFirstAloneAndFails) {
  const std::string log = dir.Path("out.log");
  const auto env = Env(peers->ServiceToken("rt-one", "svc|one"));
  Child first = Spawn({QV_DESKTOP_PROGRAM}, env, log);
  ASSERT_GT(first.pid, 0);
  // Once the first has chosen its runtime, it writes nothing more by itself.
  ASSERT_TRUE(Eventually([&] {
    const std::string t = ReadFile(log);
    return t.find("name=qxd") != std::string::npos && t.find("Stored chosen runtime") != std::string::npos;
  })) << ReadFile(log);
  auto snapshot = [&] {
    std::string all;
    for (const std::string f : {"home/.quorvane.properties", "home/.cache/Fenwright/quorvane.cloud.desktop/state.json"})
      all += f + ":\n" + ReadFile(dir.Path(f)) + "\n";
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path("home/.velkor")))
      if (e.is_regular_file()) all += e.path().string() + ":\n" + ReadFile(e.path().string()) + "\n";
    return all;
  };
  const std::string before = snapshot();
  ASSERT_NE(before.find("qxd"), std::string::npos) << before;

  const std::string second_log = dir.Path("second.log");
  // Another token: a second instance that got as far as storing it would show.
  Child second = Spawn({QV_DESKTOP_PROGRAM}, Env(peers->ServiceToken("rt-two", "svc|two")), second_log);
  const int status = second.Wait(60s);
  const std::string text = ReadFile(second_log);
  ASSERT_NE(status, -1) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_NE(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("Quorvane Desktop exited with an error: "), std::string::npos) << text;
  EXPECT_EQ(snapshot(), before);
  // The first still serves its endpoint.
  int port = 0;
  ASSERT_TRUE(re2::RE2::PartialMatch(ReadFile(log), re2::RE2(R"(Agent process listening address=\S*:(\d+))"), &port));
  EXPECT_TRUE(CanConnect(port));

  ASSERT_EQ(::kill(first.pid, SIGINT), 0);
  EXPECT_NE(first.Wait(60s), -1);
}

// With the cloud as the default runtime, a lease the service denies stops
// the agent, and the UI leaves Running for the stopped state (its start
// item and a status line) instead of keeping a menu of an ended agent.
TEST_F(ProgramTest, ADeniedLeaseStopsTheAgentAndTheUIShowsItStopped) {
  peers->leases->AddZone("eu-1");
  std::vector<::testing::leaseservice::Answer> denied(
      8, {.status = 402, .body = R"({"title":"Payment Required","details":{"reason":"QUOTA"}})"});
  peers->leases->Script("POST", peers->leases->LeasePath("eu-1"), denied);
  const std::string log = dir.Path("out.log");
  Child child = Spawn({QV_DESKTOP_PROGRAM}, Env(peers->ServiceToken("rt-deny", "svc|deny")), log);
  ASSERT_GT(child.pid, 0);
  const re2::RE2 listening(R"(Agent process listening address=\S*:(\d+))");
  int port = 0;
  // The call comes once the shell has switched the agent to the cloud: a
  // call before the switch is ended by it.
  ASSERT_TRUE(Eventually([&] {
    const std::string t = ReadFile(log);
    return re2::RE2::PartialMatch(t, listening, &port) && t.find("Stored chosen runtime") != std::string::npos;
  })) << ReadFile(log);
  // A call that needs a worker.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"Image":"postgres"})";
  const std::string req = "POST /v1.44/containers/create?name=db HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("Stopping reason=\"Service quota exceeded\"") != std::string::npos ||
                                      ReadFile(log).find("Stopping reason=Service quota exceeded") != std::string::npos; }))
      << ReadFile(log);
  // The exit of the stopped agent reaches the UI as a failure: stopped.
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("access denied: Service quota exceeded") != std::string::npos; }))
      << ReadFile(log);
  ::close(fd);
  ASSERT_TRUE(Eventually([&] {
    const std::string t = ReadFile(log);
    return t.find("DisabledState", t.find("Stopping reason=")) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  EXPECT_NE(child.Wait(60s), -1);
}

// connect with no worker id or two shows its help and succeeds.
TEST_F(ProgramTest, ConnectWithoutOneWorkerIDShowsItsHelp) {
  std::ofstream(dir.Path("home/.quorvane.properties"), std::ios::app) << "experimental.desktop.connect.enable=true\n";
  const std::string log = dir.Path("out.log");
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"w-1", "w-2"}}) {
    std::vector<std::string> args{QV_DESKTOP_PROGRAM, "connect"};
    args.insert(args.end(), words.begin(), words.end());
    Child child = Spawn(args, Env(""), log);
    const int status = child.Wait(60s);
    const std::string text = ReadFile(log);
    ASSERT_NE(status, -1) << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << words.size() << " words:\n" << text;
    EXPECT_NE(text.find("Open a remote shell into a Quorvane Cloud worker"), std::string::npos) << text;
    EXPECT_EQ(text.find("exited with an error"), std::string::npos) << text;
  }
}

// An interrupt (or a SIGTERM) while the cloud keeps connect waiting ends the
// command at once, not when some HTTP time-out passes.
TEST_F(ProgramTest, AnInterruptEndsAConnectThatWaitsForTheCloud) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // A zone list that never answers: the connection is taken, nothing read.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    {
      std::ofstream props(dir.Path("home/.quorvane.properties"));
      props << "cloud.discovery.endpoint=http://127.0.0.1:" << ntohs(a.sin_port) << "/zones\n"
            << "experimental.desktop.connect.enable=true\n";
    }
    const std::string log = dir.Path("out.log");
    Child child = Spawn({QV_DESKTOP_PROGRAM, "connect", "w-1"}, Env(peers->ServiceToken("rt-c", "svc|c")), log);
    ASSERT_GT(child.pid, 0);
    ::fcntl(silent, F_SETFL, O_NONBLOCK);
    int conn = -1;
    ASSERT_TRUE(Eventually([&] {
      conn = ::accept(silent, nullptr, nullptr);
      return conn >= 0;
    })) << ReadFile(log);
    ASSERT_EQ(::kill(child.pid, sig), 0);
    // The cloud's own time-out is 30 s; the signal must not wait for it.
    const int status = child.Wait(10s);
    const std::string text = ReadFile(log);
    ::close(conn);
    ::close(silent);
    ASSERT_NE(status, -1) << "still waiting after the signal:\n" << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("context canceled"), std::string::npos) << text;
  }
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
    // Labelled as what it is, above the errors that came before it.
    EXPECT_NE(text.find(" FTL Quorvane Desktop exited with an error: "), std::string::npos) << text;
  }
}

}  // namespace

// Signed in, on a local engine and called by nobody, the program sleeps: in
// a few seconds its threads wake only for the local engines' list, read
// every 2 seconds, not for timers that have nothing to do.
TEST_F(ProgramTest, IdleOnALocalEngineItsThreadsSleep) {
  auto engine = ::testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto fake = ::testing::engineserver::Engine::Install(**engine);
  const std::string context = "idle-engine";
  const std::string meta = R"({"Name":")" + context + R"(","Metadata":{"Description":"idle"},)" +
                           R"("Endpoints":{"velkor":{"Host":")" + (*engine)->Host() + R"(","SkipTLSVerify":false}}})";
  std::filesystem::create_directories(dir.Path("home/.velkor/contexts/meta/" + base::SHA256Hex(context)));
  std::ofstream(dir.Path("home/.velkor/contexts/meta/" + base::SHA256Hex(context) + "/meta.json")) << meta;

  auto env = Env(peers->ServiceToken("rt-idle", "svc|idle"));
  for (auto& e : env)
    if (e.rfind("QX_DESKTOP_DEFAULT_RUNTIME=", 0) == 0) e = "QX_DESKTOP_DEFAULT_RUNTIME=" + context;
  const std::string log = dir.Path("out.log");
  Child child = Spawn({QV_DESKTOP_PROGRAM}, env, log);
  ASSERT_GT(child.pid, 0);
  // Running on the engine: it follows the engine's events.
  ASSERT_TRUE(Eventually([&] { return !(*engine)->RequestsTo("/events").empty(); })) << ReadFile(log);
  // The start-up clean-up of file sync sessions calls the sync daemon,
  // whose RPC server goes once idle.
  auto rpc = [&] {
    for (const auto& [thread, n] : SleepsByThread(child.pid))
      if (thread.find(" grpc") != std::string::npos) return true;
    return false;
  };
  (void)Eventually(rpc, 15s);
  ASSERT_TRUE(Eventually([&] { return !rpc(); })) << "the file sync daemon's RPC server stays up";
  std::this_thread::sleep_for(1s);

  constexpr auto kWindow = 4s;
  auto before = SleepsByThread(child.pid);
  std::this_thread::sleep_for(kWindow);
  auto after = SleepsByThread(child.pid);
  long total = 0;
  std::string busy;
  long sanitizer_thread = -1;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own background thread, started just before the
  // program's first thread, wakes ten times a second; it is not the program's.
  for (const auto& [thread, n] : after) {
    const long tid = std::stol(thread);
    if (tid != child.pid && (sanitizer_thread < 0 || tid < sanitizer_thread)) sanitizer_thread = tid;
  }
#endif
  for (const auto& [thread, n] : after) {
    if (std::stol(thread) == sanitizer_thread) continue;
    long d = n - (before.count(thread) ? before[thread] : 0);
    total += d;
    if (d > 0) busy += "\n  " + thread + ": " + std::to_string(d);
  }
  // Two reads of the engines' list, each a tick of the discovery task and a
  // hand-off to the item task and the timer task: a few sleeps a read.
  EXPECT_LE(total, 24) << "sleeps in " << kWindow.count() << " s of idleness:" << busy;
  ::kill(child.pid, SIGINT);
  EXPECT_NE(child.Wait(60s), -1) << ReadFile(log);
}
