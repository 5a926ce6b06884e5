// Who may call the built program's endpoint: the user's own clients (and
// root's), never another local user's process nor a web page. The program
// is signed in to the stand-in cloud with podman as its local engine; the
// other user is a child of this test that drops to uid 65534 before it
// runs its client, and the program tells it by the owner of its socket.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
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

std::string Clients() { return QV_E2E_CLIENTS; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class WhoMayCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user: run as root";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
    ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
    endpoint = program->Endpoint();
    http = "http://" + endpoint.substr(std::string("tcp://").size());
    // The other user's home, which it can write.
    char tmpl[] = "/tmp/qv_intruder.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    intruder_home = tmpl;
    ASSERT_EQ(::chown(tmpl, kIntruder, kIntruder), 0);
    // A folder only root may enter: what the other user is after.
    secret = dir.Path("root-only");
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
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
  // A container that writes into the root-only folder, bound on /x.
  std::vector<std::string> WriteSecret(const std::string& file) const {
    return {kDocker, "run", "--rm", "-v", secret + ":/x", kImage, "sh", "-c", "echo owned > /x/" + file};
  }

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
  constexpr char kRefused[] = "Refused a connection to the endpoint";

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
  EXPECT_EQ(own.code, 0) << own.text;
  EXPECT_EQ(base::fs::ReadFile(secret + "/by-user").value_or(""), "owned\n");

  // python3-docker.
  Out py = Own({kPython, "-c",
                "import docker, sys\n"
                "c = docker.DockerClient(base_url=sys.argv[1])\n"
                "print(c.ping(), c.containers.run(sys.argv[2], 'echo from-py', remove=True).decode().strip())\n",
                endpoint, kImage},
               {"PYTHONDONTWRITEBYTECODE=1"});
  EXPECT_EQ(py.code, 0) << py.text;
  EXPECT_EQ(py.text, "True from-py\n");

  // testcontainers: a bound folder, an exposed port with an HTTP wait.
  ASSERT_EQ(::access((Clients() + "/../node_modules/testcontainers").c_str(), R_OK), 0)
      << "testcontainers is missing: run scripts/install-deps.sh (npm ci in testing/e2e)";
  dir.Write("tc/in.txt", "bound\n");
  Out tc = Own({kNode, Clients() + "/tcclient.js", "guard", kImage, dir.Path("tc")},
               {"TESTCONTAINERS_RYUK_DISABLED=true"});
  EXPECT_EQ(tc.code, 0) << tc.text;
  EXPECT_NE(tc.text.find(R"("step":"stop")"), std::string::npos) << tc.text;

  EXPECT_EQ(Count(Log(), kRefused), refused) << "the user's own calls were refused:\n" << Log();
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

}  // namespace
}  // namespace testing::e2e
