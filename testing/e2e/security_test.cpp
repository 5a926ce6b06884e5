// Who may call the built program's endpoint: the user's own clients (and
// root's), never another local user's process nor a web page. The program
// is signed in to the stand-in cloud with podman as its local engine; the
// other user is a child of this test that drops to uid 65534 before it
// runs its client, and the program tells it by the owner of its socket,
// also when the client binds another address of the machine (in a network
// of the test's own) and on the sign-in callback and the web terminal. The
// user's client that closes at once is no intruder, and the user's
// properties file never stays writable by others.
#include <fcntl.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json/value.h"
#include "desktop/pkg/terminal/webterminal.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/support/as_user.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kIntruder = 65534;
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kRefused[] = "Refused a connection to the endpoint";

std::string Clients() { return QV_E2E_CLIENTS; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Moves this process into a network of its own, for the rest of its life
// (the tasks and programs it starts from now on): loopback, and a pair of
// virtual Ethernet interfaces, one holding kSecondAddress, as a machine's
// LAN, Wi-Fi or bridge address. A connection from there to 127.0.0.1
// travels over lo, as from any address of the machine. Call it before
// anything starts a task: a thread started before stays where it was.
constexpr char kSecondAddress[] = "10.77.0.1";

void EnterOwnNetwork() {
  static bool entered = false;
  if (entered) return;
  ASSERT_EQ(::access(kIP, X_OK), 0) << kIP << " is missing: run scripts/install-deps.sh";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network of the test's own: " << std::strerror(errno);
  entered = true;
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "qv-lan0", "type", "veth", "peer", "name", "qv-lan1"},
      {"addr", "add", std::string(kSecondAddress) + "/24", "dev", "qv-lan0"},
      {"link", "set", "qv-lan0", "up"},
      {"link", "set", "qv-lan1", "up"}};
  for (const auto& args : steps) {
    Out r = Run(base::exec::Cmd{.Path = kIP, .Args = args, .CombineStderr = true});
    ASSERT_EQ(r.code, 0) << "ip " << args[0] << " " << args[1] << ": " << r.text;
  }
}

class WhoMayCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user: run as root";
    // The other user's home, which it can write.
    char tmpl[] = "/tmp/qv_intruder.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    intruder_home = tmpl;
    ASSERT_EQ(::chown(tmpl, kIntruder, kIntruder), 0);
    // A folder only root may enter: what the other user is after.
    secret = dir.Path("root-only");
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
    // Every call in the log once answered: a client that waits in vain
    // shows which call it waits for.
    std::ofstream(program->Home() + "/.quorvane.properties", std::ios::app) << "cloud.logs.trace = true\n";
    if (!start_signed_in) return;
    ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e"))) << Log();
    endpoint = program->Endpoint();
    http = "http://" + endpoint.substr(std::string("tcp://").size());
  }
  void TearDown() override {
    QuitProgram(program);
    engine.reset();
    if (!intruder_home.empty()) std::filesystem::remove_all(intruder_home);
  }

  std::vector<std::string> ClientEnv(const std::string& home) const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home, "DOCKER_CONFIG=" + home + "/docker-config", "DOCKER_HOST=" + endpoint,
            "DOCKER_CONTEXT=", "NO_COLOR=1"};
  }
  Out Own(const std::vector<std::string>& argv, std::vector<std::string> env = {}) const {
    auto all = ClientEnv(dir.Path("client-home"));
    all.insert(all.end(), env.begin(), env.end());
    base::exec::Cmd cmd{.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}, .ExtraEnv = all,
                        .TimeLimit = 120s, .CombineStderr = true};
    return e2e::Run(std::move(cmd));
  }
  ::testing::support::UserRun Intruder(const std::vector<std::string>& argv) const {
    return ::testing::support::RunAsUser(kIntruder, argv, ClientEnv(intruder_home));
  }
  std::string Log() const { return program->Output(); }
  // A client's outcome, and on failure the program's log, which names the
  // call it was waiting for.
  std::string Told(const Out& o) const { return o.text + "\nthe program's log:\n" + Log(); }
  // A container that writes into the root-only folder, bound on /x.
  std::vector<std::string> WriteSecret(const std::string& file) const {
    return {kDocker, "run", "--rm", "-v", secret + ":/x", kImage, "sh", "-c", "echo owned > /x/" + file};
  }

  bool start_signed_in = true;  // SetUp starts the program with a service token
  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> engine;
  std::unique_ptr<Program> program;
  std::string endpoint, http, intruder_home, secret;
};

// The attack of another local user: the endpoint's port is no secret, and a
// container with a bind mount writes where only root may. The same call of
// the user's own CLI still works; the refusal is logged once a connection.
TEST_F(WhoMayCall, AnotherLocalUserIsRefusedAndTheUsersOwnClientsAreServed) {
  ASSERT_FALSE(HasFatalFailure());

  auto ping = Intruder({kCurl, "-s", "-i", http + "/_ping"});
  EXPECT_EQ(ping.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << ping.text;
  EXPECT_NE(ping.text.find("uid 65534"), std::string::npos) << ping.text;
  const std::string log = Log();
  EXPECT_EQ(Count(log, kRefused), 1u) << log;
  EXPECT_NE(log.find("uid 65534"), std::string::npos) << log;

  auto attack = Intruder(WriteSecret("by-intruder"));
  EXPECT_NE(attack.code, 0) << attack.text;
  EXPECT_NE(attack.text.find("Forbidden: connection from 127.0.0.1:"), std::string::npos) << attack.text;
  EXPECT_FALSE(std::filesystem::exists(secret + "/by-intruder"));
  const size_t refused = Count(Log(), kRefused);

  // The user's own CLI, the same container.
  Out own = Own(WriteSecret("by-user"));
  EXPECT_EQ(own.code, 0) << Told(own);
  EXPECT_EQ(base::fs::ReadFile(secret + "/by-user").value_or(""), "owned\n");

  // python3-docker, each of its calls in its own log as it starts and ends.
  const std::string calls = dir.Path("py-calls.log");
  Out py = Own({kPython, "-c",
                "import docker, logging, sys\n"
                "logging.basicConfig(filename=sys.argv[3], level=logging.DEBUG, format='%(asctime)s %(message)s')\n"
                "c = docker.DockerClient(base_url=sys.argv[1])\n"
                "print(c.ping(), c.containers.run(sys.argv[2], 'echo from-py', remove=True).decode().strip())\n",
                endpoint, kImage, calls},
               {"PYTHONDONTWRITEBYTECODE=1"});
  EXPECT_EQ(py.code, 0) << "python3-docker's calls:\n" << base::fs::ReadFile(calls).value_or("") << Told(py);
  EXPECT_EQ(py.text, "True from-py\n");

  // testcontainers: a bound folder, an exposed port with an HTTP wait.
  ASSERT_EQ(::access((Clients() + "/../node_modules/testcontainers").c_str(), R_OK), 0)
      << "testcontainers is missing: run scripts/install-deps.sh (npm ci in testing/e2e)";
  dir.Write("tc/in.txt", "bound\n");
  Out tc = Own({kNode, Clients() + "/tcclient.js", "guard", kImage, dir.Path("tc")},
               {"TESTCONTAINERS_RYUK_DISABLED=true"});
  EXPECT_EQ(tc.code, 0) << Told(tc);
  EXPECT_NE(tc.text.find(R"("step":"stop")"), std::string::npos) << tc.text;

  EXPECT_EQ(Count(Log(), kRefused), refused) << "the user's own calls were refused:\n" << Log();
}

// A client of the user's that writes its request and closes at once, as
// python3-docker's own suite now and then does: served while the program
// can still tell its user (the kernel keeps the closed socket until its end
// is acknowledged), else not served and logged as a client that left, never
// as an intruder. One that ends its sending and waits gets its answer.
TEST_F(WhoMayCall, TheUsersClientThatClosesAtOnceIsNoIntruder) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string hostport = endpoint.substr(std::string("tcp://").size());
  const size_t colon = hostport.rfind(':');
  Out py = Own({kPython, "-c",
                "import socket, sys\n"
                "addr = (sys.argv[1], int(sys.argv[2]))\n"
                "ask = b'GET /_ping HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n'\n"
                "for _ in range(20):\n"
                "    s = socket.create_connection(addr)\n"
                "    s.sendall(ask)\n"
                "    s.close()\n"
                "s = socket.create_connection(addr)\n"
                "s.sendall(ask)\n"
                "s.shutdown(socket.SHUT_WR)\n"
                "got = b''\n"
                "while True:\n"
                "    b = s.recv(65536)\n"
                "    if not b: break\n"
                "    got += b\n"
                "head, _, body = got.decode().partition('\\r\\n\\r\\n')\n"
                "print(head.split('\\r\\n')[0], body)\n",
                hostport.substr(0, colon), hostport.substr(colon + 1)});
  EXPECT_EQ(py.code, 0) << Told(py);
  EXPECT_EQ(py.text, "HTTP/1.1 200 OK OK\n") << Told(py);
  const std::string log = Log();
  EXPECT_EQ(Count(log, kRefused), 0u) << log;
  EXPECT_EQ(log.find("its user is unknown"), std::string::npos) << log;
  std::cout << "of 20 clients that closed at once, not served as gone before they could be identified: "
            << Count(log, "whose client closed it before its user could be identified") << std::endl;
}

// Browsers send Sec-Fetch-Site on every request that has any Sec-Fetch
// header, also an image's GET that carries no Origin; engine clients never
// send it. Node's own fetch sends Sec-Fetch-Mode alone, on every call.
TEST_F(WhoMayCall, RequestsOfWebPagesAreRefused) {
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string path;
    std::string field;  // "" for an engine client's request
    std::string status;
  };
  const std::vector<Case> cases = {
      {"/action/terminate", "Sec-Fetch-Site: cross-site", "403"},
      {"/version", "Sec-Fetch-Dest: image", "403"},
      {"/version", "Sec-Fetch-Mode: cors", "200"},
      {"/version", "", "200"},
      {"/_ping", "", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with '" + c.field + "'");
    std::vector<std::string> argv{kCurl, "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    if (!c.field.empty()) argv.insert(argv.end(), {"-H", c.field});
    argv.push_back(http + c.path);
    Out r = Own(argv);
    EXPECT_EQ(r.text, c.status);
  }
  // A script of the user's with Node's built-in fetch.
  Out fetched = Own({kNode, "-e",
                     "fetch(process.argv[1]).then(async (r) => console.log(r.status, await r.text()))"
                     ".catch((e) => { console.error(e); process.exit(1); })",
                     http + "/_ping"});
  EXPECT_EQ(fetched.code, 0) << fetched.text;
  EXPECT_EQ(fetched.text, "200 OK\n");
  // A page in the user's own browser, whose images are two such calls:
  // Chromium sends them with no Origin. Its network log has the answers.
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: run scripts/install-deps.sh";
  const std::string page = dir.Write("page/evil.html", "<html><body><img src=\"" + http + "/action/terminate\"><img src=\"" +
                                                           http + "/version\"></body></html>\n");
  const std::string netlog = dir.Path("page/net.json");
  Out browser = Own({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + dir.Path("page/profile"), "--log-net-log=" + netlog, "--dump-dom",
                     "file://" + page});
  ASSERT_EQ(browser.code, 0) << browser.text;
  const std::string net = base::fs::ReadFile(netlog).value_or("");
  EXPECT_EQ(Count(net, "\"HTTP/1.1 403 Forbidden\""), 2u) << "the images' answers";
  EXPECT_EQ(Count(net, "\"HTTP/1.1 200 OK\""), 0u) << "an image was served";

  // The program still serves its engine clients.
  Out ps = Own({kDocker, "ps", "-q"});
  EXPECT_EQ(ps.code, 0) << ps.text;
}

class WhoMayWrite : public WhoMayCall {
 protected:
  WhoMayWrite() { start_signed_in = false; }
};

// The user's properties file, kept elsewhere and linked, had been made
// writable by everyone: the program's save leaves it its owner's to
// change, says so once, and a later save keeps it so.
TEST_F(WhoMayWrite, ALinkedPropertiesFileWritableByAnyoneIsSavedAsTheUsersAlone) {
  ASSERT_FALSE(HasFatalFailure());
  constexpr char kDropped[] = "The properties file could be written by other users";
  const std::string props = program->Home() + "/.quorvane.properties";
  const std::string kept = dir.Path("dotfiles/quorvane.properties");
  std::filesystem::create_directories(dir.Path("dotfiles"));
  std::filesystem::rename(props, kept);
  ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
  std::filesystem::create_symlink(kept, props);
  auto mode = [&] {
    struct stat st {};
    return ::stat(kept.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };

  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e"))) << Log();
  EXPECT_TRUE(std::filesystem::is_symlink(props));
  EXPECT_EQ(Property(base::fs::ReadFile(kept).value_or(""), "qx.host"), program->Endpoint());
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(Count(Log(), kDropped), 1u) << Log();

  // Started again, the program saves its address again.
  ASSERT_FALSE(program->Quit()) << Log();
  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e"))) << Log();
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(Count(Log(), kDropped), 1u) << Log();
}

// Threads of this process: a network of its own is one for every thread
// only if none but this one has started.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Set in the process a test runs apart in.
constexpr char kApart[] = "QV_E2E_APART";

// The same checks in a network of the test's own, whose second address
// the clients bind: another user from there is refused as from 127.0.0.1.
// A process that has started tasks already (an earlier test's) runs the
// test again in a process of its own.
class WhoMayCallFromAnotherAddress : public WhoMayCall {
 protected:
  void SetUp() override {
    if (!std::getenv(kApart) && Threads() > 1) {
      apart = true;
      return;
    }
    ASSERT_NO_FATAL_FAILURE(EnterOwnNetwork());
    WhoMayCall::SetUp();
  }
  void TearDown() override {
    if (!apart) WhoMayCall::TearDown();
  }
  // Whether the test ran in a process of its own instead (its outcome is
  // this one's).
  bool RanApart() const {
    if (!apart) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Out r = e2e::Run(base::exec::Cmd{.Path = "/proc/self/exe",
                                .Args = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                                .ExtraEnv = {std::string(kApart) + "=1"},
                                .TimeLimit = 600s,
                                .CombineStderr = true});
    EXPECT_EQ(r.code, 0) << r.text;
    return true;
  }
  // curl from the second address, as uid (this test's own user: root).
  ::testing::support::UserRun Curl(uid_t uid, std::vector<std::string> args) const {
    args.insert(args.begin(), {kCurl, "-4", "-s", "--interface", kSecondAddress});
    return ::testing::support::RunAsUser(uid, args, ClientEnv(uid == kIntruder ? intruder_home : dir.Path("client-home")));
  }

  bool apart = false;
};

// The attack bound to another address of the machine, on the endpoint and
// on a web terminal the program's tray would open: 403 for the other user,
// the user's own client from the same address served.
TEST_F(WhoMayCallFromAnotherAddress, AnotherUserIsRefusedOnTheEndpointAndTheTerminal) {
  if (RanApart()) return;
  ASSERT_FALSE(HasFatalFailure());
  auto ping = Curl(kIntruder, {"-i", http + "/_ping"});
  EXPECT_EQ(ping.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << ping.text;
  EXPECT_NE(ping.text.find("uid 65534"), std::string::npos) << ping.text;
  EXPECT_NE(ping.text.find(std::string("connection from ") + kSecondAddress + ":"), std::string::npos) << ping.text;
  EXPECT_EQ(Count(Log(), kRefused), 1u) << Log();

  // A container that would write into the root-only folder.
  const std::string create = R"({"Image":")" + std::string(kImage) +
                             R"(","Cmd":["sh","-c","echo owned > /x/by-intruder"],"HostConfig":{"Binds":[")" + secret +
                             R"(:/x"],"NetworkMode":"none"}})";
  auto made = Curl(kIntruder, {"-i", "-X", "POST", "-H", "Content-Type: application/json", "-d", create,
                               http + "/containers/create?name=qv-intruder"});
  EXPECT_EQ(made.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << made.text;
  auto names = engine->Run({"ps", "-a", "--format", "{{.Names}}"});
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(names->find("qv-intruder"), std::string::npos) << *names;
  EXPECT_FALSE(std::filesystem::exists(secret + "/by-intruder"));
  EXPECT_EQ(Count(Log(), kRefused), 2u) << Log();

  // The user's own client from the same address.
  auto own = Curl(::geteuid(), {"-w", " %{http_code}", http + "/_ping"});
  EXPECT_EQ(own.text, "OK 200") << own.text << "\n" << Log();
  EXPECT_EQ(Count(Log(), kRefused), 2u) << Log();

  // A web terminal on the program's endpoint, as the tray opens one.
  ASSERT_EQ(::mkdir(dir.Path("run").c_str(), 0700), 0);
  auto terminal = desktop::terminal::StartWebTerminal(base::Background(), endpoint,
                                                      desktop::terminal::WithLocalTerminalURL(), "t",
                                                      agent::logs::Slog(), {}, dir.Path("run"));
  ASSERT_TRUE(terminal.ok()) << terminal.error().Message();
  auto shell = Curl(kIntruder, {"-i", terminal->url});
  EXPECT_EQ(shell.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << shell.text;
  EXPECT_NE(shell.text.find("uid 65534"), std::string::npos) << shell.text;
  EXPECT_EQ(shell.text.find("<html"), std::string::npos) << shell.text;
  auto page = Curl(::geteuid(), {"-L", "-o", "/dev/null", "-w", "%{http_code}", terminal->url});
  EXPECT_EQ(page.text, "200") << page.text;
}

class SignInFromAnotherAddress : public WhoMayCallFromAnotherAddress {
 protected:
  SignInFromAnotherAddress() { start_signed_in = false; }
};

// The browser sign-in's callback server: another user's callback from the
// second address, with the flow's own state, is refused (it would sign the
// program in to that user's account); the user's browser from there signs
// in.
TEST_F(SignInFromAnotherAddress, AnotherUsersCallbackIsRefusedAndTheUsersBrowserSignsIn) {
  if (RanApart()) return;
  ASSERT_FALSE(HasFatalFailure());
  // xdg-open that records the page it was given and runs until released.
  ASSERT_EQ(::mkfifo(dir.Path("release").c_str(), 0600), 0);
  dir.Write("bin/xdg-open",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > " + dir.Path("xdg-open.args.new") + " && mv " + dir.Path("xdg-open.args.new") +
                " " + dir.Path("xdg-open.args") + "\n" + "read line < " + dir.Path("release") + "\n",
            true);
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
  program->SetPath(dir.Path("bin") + ":/usr/bin:/bin");
  ASSERT_EQ(::mkdir(dir.Path("run").c_str(), 0700), 0);
  program->AddEnv("XDG_RUNTIME_DIR=" + dir.Path("run"));
  base::json::Value claims;
  claims["sub"] = "user|e2e";
  claims["name"] = "Ada";
  claims[peers->cloud->WebURL() + "/org_id"] = "org-1";
  peers->cloud->SetBrowserAccount("e2e", ::testing::cloud::Account{peers->settings.user_client_id, claims});
  // A token text the program cannot use: it signs in in the browser.
  ASSERT_FALSE(program->Spawn("e2e-unprefixed-token"));
  const std::string args_file = dir.Path("xdg-open.args");
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !std::filesystem::exists(args_file) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  const std::string args = base::fs::ReadFile(args_file).value_or("");
  std::string page, url, state, redirect;
  ASSERT_TRUE(RE2::FullMatch(args, R"(file://(\S+/quorvane-sign-in/sign-in-\w+\.html)\n)", &page)) << args << Log();
  ASSERT_TRUE(RE2::PartialMatch(base::fs::ReadFile(page).value_or(""), R"re(http-equiv="refresh" content="0;url=([^"]+)")re",
                                &url));
  RE2::GlobalReplace(&url, "&amp;", "&");
  ASSERT_TRUE(RE2::PartialMatch(url, R"([?&]state=([^&]+))", &state)) << url;
  ASSERT_TRUE(RE2::PartialMatch(url, R"([?&]redirect_uri=([^&]+))", &redirect)) << url;
  RE2::GlobalReplace(&redirect, "%3A", ":");
  RE2::GlobalReplace(&redirect, "%2F", "/");

  auto forged = Curl(kIntruder, {"-i", redirect + "?code=theirs&state=" + state});
  EXPECT_EQ(forged.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << forged.text;
  EXPECT_NE(forged.text.find("uid 65534"), std::string::npos) << forged.text;
  EXPECT_TRUE(program->WaitForLog("Refused a sign-in callback connection")) << Log();

  // The user's browser, from the same address: the stand-in's sign-in
  // page, its redirect to the callback, the callback's to the success page.
  auto browser = Curl(::geteuid(), {"-L", "-o", "/dev/null", "-w", "%{url_effective}", url});
  EXPECT_EQ(browser.text.rfind(peers->cloud->WebURL() + "/oauth/success?", 0), 0u) << browser.text << "\n" << Log();
  ASSERT_FALSE(program->WaitServing()) << Log();
  auto ping = Curl(::geteuid(), {"-w", " %{http_code}", "http://" + program->Endpoint().substr(6) + "/_ping"});
  EXPECT_EQ(ping.text, "OK 200") << ping.text;
}

}  // namespace
}  // namespace testing::e2e
