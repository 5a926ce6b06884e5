// The built program's browser sign-in and its cloud clients as another user
// of the machine or a web page meets them: the sign-in address on no
// command line and the token in no environment of the programs it starts,
// a forged callback that does not end the sign-in, a huge cloud answer that
// does not take the memory, and the files it writes kept to the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/cloud/agent_peers.h"
#include "testing/cloud/browser.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A NUL-separated /proc file as its pieces.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') out.push_back(std::move(cur)), cur.clear();
    else cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Every running process below root (its children, theirs, ...), as
// pid -> (command line, environment).
std::map<pid_t, std::pair<std::vector<std::string>, std::vector<std::string>>> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    // "pid (comm) state ppid ...": comm may hold anything but ends at the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::map<pid_t, std::pair<std::vector<std::string>, std::vector<std::string>>> out;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    for (pid_t p = ppid; p > 1 && !below; p = parent.count(p) ? parent[p] : 0) below = p == root;
    if (!below) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    out[pid] = {Pieces(ReadFile(dir + "/cmdline")), Pieces(ReadFile(dir + "/environ"))};
  }
  return out;
}

template <typename F>
bool WaitFor(F done, Clock::duration limit = 60s) {
  for (auto end = Clock::now() + limit; !done(); std::this_thread::sleep_for(50ms))
    if (Clock::now() >= end) return done();
  return true;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e_signin.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
  }
  void TearDown() override {
    if (program && program->Pid() > 0 && !quit) {
      auto err = program->Quit();
      EXPECT_FALSE(err) << err.Message();
    }
    program.reset();
    engine.reset();
  }

  Out Docker(const std::vector<std::string>& args) const {
    return ::testing::e2e::Run(base::exec::Cmd{.Path = kDocker,
                               .Args = args,
                               .ExtraEnv = {"DOCKER_HOST=" + program->Endpoint(),
                                            "DOCKER_CONFIG=" + dir.Path("docker-config"), "DOCKER_CONTEXT=",
                                            "HOME=" + dir.Path("client-home")}});
  }

  std::string QXDMetaDir() const {
    return program->Home() + "/.velkor/contexts/meta/" + base::SHA256Hex("qxd");
  }

  ::testing::support::TempDir dir{"qv_e2e_signin"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> engine;
  std::unique_ptr<Program> program;
  bool quit = false;  // the test quit the program itself
};

// The browser sign-in as another local user would watch it: while xdg-open
// runs, no process the program started shows the sign-in address on its
// command line or the token text in its environment; a callback forged by
// anyone (a process, a web page's image) gets the error page and the
// browser's own callback still signs in. Then the files it writes are the
// user's alone.
TEST_F(SignIn, TheBrowserSignsInWithTheAddressOnNoCommandLinePastAForgedCallback) {
  // xdg-open that keeps running until the test lets it go, recording what
  // it was given.
  ASSERT_EQ(::mkfifo(dir.Path("release").c_str(), 0600), 0);
  dir.Write("bin/xdg-open",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > " + dir.Path("xdg-open.args") + "\n" +
                "echo $$ > " + dir.Path("xdg-open.pid.new") + " && mv " + dir.Path("xdg-open.pid.new") + " " +
                dir.Path("xdg-open.pid") + "\n" + "read line < " + dir.Path("release") + "\n",
            true);
  program->SetPath(dir.Path("bin") + ":/usr/bin:/bin");
  ASSERT_EQ(::mkdir(dir.Path("run").c_str(), 0700), 0);
  program->AddEnv("XDG_RUNTIME_DIR=" + dir.Path("run"));
  base::json::Value claims;
  claims["sub"] = "user|e2e";
  claims["name"] = "Ada";
  claims[peers->cloud->WebURL() + "/org_id"] = "org-1";
  peers->cloud->SetBrowserAccount("e2e", ::testing::cloud::Account{peers->settings.user_client_id, claims});

  // No ~/.quorvane.properties yet: the program makes it. The stand-in's
  // settings go to the configuration folder's properties file.
  const std::string props = program->Home() + "/.quorvane.properties";
  dir.Write("home/.config/quorvane/cloud.properties", ReadFile(props));
  ASSERT_EQ(::unlink(props.c_str()), 0);

  // A token text the program cannot use (it signs in in the browser), to
  // follow where the variable goes.
  const std::string token_text = "e2e-unprefixed-" + base::NewUUIDv4();
  ASSERT_FALSE(program->Spawn(token_text));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.Path("xdg-open.pid")); }))
      << "xdg-open did not run\n" << program->Output();
  struct Release {
    std::string fifo;
    ~Release() {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        (void)!::write(fd, "\n", 1);
        ::close(fd);
      }
    }
  } release{dir.Path("release")};

  const std::string args = ReadFile(dir.Path("xdg-open.args"));
  std::string page;
  ASSERT_TRUE(RE2::FullMatch(args, R"(file://(\S+/quorvane-sign-in/sign-in-\w+\.html)\n)", &page)) << args;
  EXPECT_EQ(ModeOf(page), 0600u);
  EXPECT_EQ(ModeOf(std::filesystem::path(page).parent_path()), 0700u);
  std::string url;
  ASSERT_TRUE(RE2::PartialMatch(ReadFile(page), R"re(http-equiv="refresh" content="0;url=([^"]+)")re", &url))
      << ReadFile(page);
  RE2::GlobalReplace(&url, "&amp;", "&");
  std::string state, redirect;
  ASSERT_TRUE(RE2::PartialMatch(url, R"([?&]state=([^&]+))", &state)) << url;
  ASSERT_TRUE(RE2::PartialMatch(url, R"([?&]redirect_uri=([^&]+))", &redirect)) << url;
  RE2::GlobalReplace(&redirect, "%3A", ":");
  RE2::GlobalReplace(&redirect, "%2F", "/");

  const auto children = Descendants(program->Pid());
  ASSERT_FALSE(children.empty());
  for (const auto& [pid, what] : children) {
    const auto& [cmdline, environ] = what;
    for (const auto& arg : cmdline) {
      for (const std::string& secret : {state, std::string("code_challenge"), std::string("/oauth/client/authorize")})
        EXPECT_EQ(arg.find(secret), std::string::npos) << "pid " << pid << " shows the sign-in address: " << arg;
    }
    for (const auto& var : environ) {
      EXPECT_NE(var.rfind("QX_CLOUD_TOKEN=", 0), 0u) << "pid " << pid << " inherited the token: " << var;
      EXPECT_EQ(var.find(token_text), std::string::npos) << "pid " << pid << ": " << var;
    }
  }

  ::testing::cloud::TestBrowser browser;
  for (const char* forged : {"?code=forged&state=made-up", "?state=made-up&error=access_denied"}) {
    auto hop = browser.Fetch(redirect + forged);
    ASSERT_TRUE(hop.ok()) << forged << ": " << hop.error().Message();
    EXPECT_EQ(hop->status, 302) << forged;
    EXPECT_EQ(hop->location.rfind(peers->cloud->WebURL() + "/auth-error?", 0), 0u) << hop->location;
  }
  auto hops = browser.Visit(url);
  ASSERT_TRUE(hops.ok()) << hops.error().Message();
  EXPECT_EQ(hops->back().url.rfind(peers->cloud->WebURL() + "/oauth/success?", 0), 0u) << hops->back().url;
  ASSERT_FALSE(program->WaitServing());
  Out ps = Docker({"ps"});
  EXPECT_EQ(ps.code, 0) << ps.text;
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(page); })) << "the page outlived the sign-in";

  // The files the program wrote: new ones, private.
  EXPECT_EQ(ModeOf(props), 0600u);
  EXPECT_FALSE(Property(ReadFile(props), "qx.host").empty()) << ReadFile(props);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(QXDMetaDir() + "/meta.json"); })) << program->Output();
  EXPECT_EQ(ModeOf(QXDMetaDir()), 0700u);
  EXPECT_EQ(ModeOf(QXDMetaDir() + "/meta.json"), 0600u);

  quit = true;
  auto err = program->Quit();
  EXPECT_FALSE(err) << err.Message();
  for (const auto& text : {program->Output(), program->LogFile()}) {
    EXPECT_EQ(text.find(state), std::string::npos) << text;
    EXPECT_EQ(text.find(token_text), std::string::npos) << text;
  }
}

// VmHWM of pid in bytes: the most memory it has held at once.
uint64_t PeakMemory(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    uint64_t kb = 0;
    if (RE2::FullMatch(line, R"(VmHWM:\s+(\d+) kB)", &kb)) return kb * 1024;
  }
  return 0;
}

#ifdef QV_E2E_SANITIZED
constexpr uint64_t kMemoryBound = 400ull << 20;  // a sanitizer's shadow memory
#else
constexpr uint64_t kMemoryBound = 100ull << 20;
#endif

// A cloud API that answers the quota call with 1 GiB: the call fails
// naming itself and the program holds no more than it always does; the
// user's engine calls go on. The user's own properties file keeps its mode
// and settings when the program adds its address.
TEST_F(SignIn, AHugeCloudAnswerFailsItsCallWithoutTakingTheMemory) {
  const std::string props = program->Home() + "/.quorvane.properties";
  // The user's file (the stand-in's settings in it) with a setting and a
  // mode of their own.
  std::ofstream(props, std::ios::app) << "# mine\nuser.choice = kept\n";
  ASSERT_EQ(::chmod(props.c_str(), 0640), 0);
  peers->cloud->Script(::testing::cloud::Role::kAPI, "/billing/usage/quota",
                       {{.body = std::string(1 << 20, ' '), .repeat = 1024}});

  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-signin", "svc|signin")));
  ASSERT_TRUE(program->WaitForLog("Failed to get quota")) << program->Output();
  const std::string out = program->Output();
  EXPECT_TRUE(RE2::PartialMatch(out, R"(quota: read answer of GET http://127\.0\.0\.1:\d+/billing/usage/quota: )"
                                     R"(data larger than 8388608 bytes)"))
      << out;
  const uint64_t peak = PeakMemory(program->Pid());
  std::cout << "peak memory of the program: " << peak / (1 << 20) << " MiB" << std::endl;
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kMemoryBound);

  Out ps = Docker({"ps"});
  EXPECT_EQ(ps.code, 0) << ps.text;
  const std::string text = ReadFile(props);
  EXPECT_NE(text.find("user.choice = kept"), std::string::npos) << text;
  EXPECT_EQ(Property(text, "qx.host"), program->Endpoint()) << text;
  EXPECT_EQ(ModeOf(props), 0640u);
}

}  // namespace
}  // namespace testing::e2e
