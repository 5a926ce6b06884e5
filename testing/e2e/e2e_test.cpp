// The built program as a user runs it: signed in to the stand-in cloud,
// the local runtime chosen through the engine CLI's context store, podman's
// engine service behind it. Each client call is made twice, straight to the
// engine and through the program's endpoint, and the two answers must be
// the same but for the documented rewrites (the program's labels, the
// info's server version). A call may not take more than 0.5 s longer
// through the program than straight.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/exec.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "testing/cloud/agent_peers.h"
#include "testing/cloud/browser.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a call may add through the program: it counts the program's own
// waits, never the machine's load, which both calls of a pair share (and a
// pair over the bound is measured again).
#ifdef QV_E2E_SANITIZED
constexpr double kAddedLimit = 3.0;
#else
constexpr double kAddedLimit = 0.5;
#endif

std::string Clients() { return QV_E2E_CLIENTS; }

std::string Dump(const base::json::Value& v) {
  auto text = base::json::Marshal(v);
  return text ? *text : "<" + text.error().Message() + ">";
}

// The whole file, or "" when it can't be read.
std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// One side of a comparison: the engine's own address, or the program's.
struct Side {
  std::string tag;   // "d" straight, "p" through the program: in object names
  std::string host;  // DOCKER_HOST
  int port = 0;      // this side's published port
};

Out Exec(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
         const std::string& stdin_text = "", base::Duration limit = std::chrono::seconds(90)) {
  base::exec::Cmd cmd{.Path = path, .Args = args, .ExtraEnv = std::move(env), .Stdin = stdin_text,
                      .TimeLimit = limit, .CombineStderr = true};
  return Run(std::move(cmd));
}

// Both sides' names and published ports, replaced in outputs: set once
// the sides are known.
std::vector<std::string> side_tags = {"d", "p"};
std::vector<int> side_ports;

// The same output whichever side made it: object ids, times, the sides'
// names and ports replaced.
std::string Normal(std::string s) {
  static const re2::RE2 id64("[0-9a-f]{64}"), id12("\\b[0-9a-f]{12}\\b");
  static const re2::RE2 ago("(About an? \\w+|Less than a second|\\d+ \\w+) ago");
  static const re2::RE2 up("Up (About an? \\w+|Less than a second|\\d+ \\w+)");
  static const re2::RE2 stamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)");
  RE2::GlobalReplace(&s, id64, "<id>");
  RE2::GlobalReplace(&s, id12, "<id>");
  RE2::GlobalReplace(&s, ago, "<when> ago");
  RE2::GlobalReplace(&s, up, "Up <when>");
  RE2::GlobalReplace(&s, stamp, "<time>");
  // The CLI's `run -d` cancels its own wait on exit and sometimes says so,
  // whichever engine it talks to.
  static const re2::RE2 cli_wait("(?m)^time=\"<time>\" level=error msg=\"error waiting for container: context canceled\"\n");
  RE2::GlobalReplace(&s, cli_wait, "");
  for (const auto& tag : side_tags) {
    const std::string name = "e2e-" + tag + "-";
    for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), "e2e-X-");
  }
  for (int p : side_ports) {
    const std::string port = std::to_string(p);
    for (size_t at = 0; (at = s.find(port, at)) != std::string::npos;) s.replace(at, port.size(), "<port>");
  }
  return s;
}

// A GET on 127.0.0.1:port; the body, or "" until the port answers.
std::string Get(int port, const std::string& path) {
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  if (!c) return "";
  std::string got;
  if ((*c)->Write("GET " + path + " HTTP/1.0\r\nHost: e2e\r\n\r\n").ok()) {
    auto all = base::ReadAll(**c);
    if (all) got = *all;
  }
  (*c)->Close().Ignore();
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
  }

  // The engine, then the program in front of it.
  void StartBoth(int engine_idle_seconds = 0) {
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program, engine_idle_seconds));
    ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
    direct = {"d", engine->Host(), ::testing::support::FreePort()};
    through = {"p", program->Endpoint(), ::testing::support::FreePort()};
    side_ports = {direct.port, through.port};
  }

  void TearDown() override {
    QuitProgram(program);
    engine.reset();
  }

  std::vector<std::string> DockerEnv(const Side& s) const {
    return {"DOCKER_HOST=" + s.host, "DOCKER_CONFIG=" + dir.Path("docker-config"), "DOCKER_CONTEXT=",
            "HOME=" + dir.Path("client-home"), "NO_COLOR=1"};
  }
  Out Docker(const Side& s, const std::vector<std::string>& args, const std::string& stdin_text = "") const {
    return Exec(kDocker, args, DockerEnv(s), stdin_text);
  }

  struct Timing {
    std::string call;
    double direct, through;
  };

  using RunOne = std::function<Out(const Side&)>;
  using Undo = std::function<void(const Side&)>;
  // For a call that can simply be made again.
  static void Again(const Side&) {}

  // Runs a call on both sides, straight first. A pair over the time bound is
  // run again (up to twice) after undo on both sides, and its fastest times
  // kept; without an undo the first pair counts.
  std::pair<Out, Out> Pair(const std::string& call, const RunOne& run, const Undo& undo) {
    Out d = run(direct), p = run(through);
    for (int again = 0; undo && again < 2 && p.secs - d.secs > kAddedLimit; ++again) {
      undo(direct);
      undo(through);
      Out d2 = run(direct), p2 = run(through);
      d.secs = std::min(d.secs, d2.secs);
      p.secs = std::min(p.secs, p2.secs);
    }
    timings.push_back({call, d.secs, p.secs});
    return {d, p};
  }

  // A docker CLI call on both sides (Pair); the outputs must match once
  // normalized (and shaped), as must the exit codes. Returns both outputs.
  std::pair<Out, Out> Both(const std::string& call, const std::function<std::vector<std::string>(const Side&)>& args,
                           const Undo& undo = Again, const std::string& stdin_text = "",
                           const std::function<std::string(const std::string&)>& shape = nullptr) {
    auto [d, p] = Pair(call, [&](const Side& s) { return Docker(s, args(s), stdin_text); }, undo);
    std::string dn = Normal(d.text), pn = Normal(p.text);
    if (shape) {
      dn = shape(dn);
      pn = shape(pn);
    }
    EXPECT_EQ(pn, dn) << call << ": through the program (first) and straight to the engine";
    EXPECT_EQ(p.code, d.code) << call << "\n" << p.text << "\n" << d.text;
    return {d, p};
  }
  // Removes the side's containers of these names, whatever their state.
  Undo Removing(std::vector<std::string> names) {
    return [this, names](const Side& s) {
      for (const auto& n : names) (void)Docker(s, {"rm", "-f", "e2e-" + s.tag + "-" + n});
    };
  }

  void ExpectTimings() {
    std::string table;
    for (const auto& t : timings) {
      char line[200];
      std::snprintf(line, sizeof line, "%-28s straight %6.3f s  through %6.3f s\n", t.call.c_str(), t.direct,
                    t.through);
      table += line;
      EXPECT_LE(t.through - t.direct, kAddedLimit) << t.call << ": the program added "
                                                   << (t.through - t.direct) << " s";
    }
    std::cout << table;
    RecordProperty("timings", table);
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> engine;
  std::unique_ptr<Program> program;
  Side direct, through;
  std::vector<Timing> timings;
};

// The docker CLI as a user drives it, every call on both sides.
TEST_F(EndToEnd, DockerCLIGetsWhatTheEngineGives) {
  ASSERT_EQ(::access(kDocker, X_OK), 0) << kDocker << " is missing: run scripts/install-deps.sh (docker.io)";
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(engine->Run({"volume", "create", "e2e-vol"}).ok());
  const std::string img = kImage;
  const auto fixed = [](std::vector<std::string> a) { return [a](const Side&) { return a; }; };

  Both("version", fixed({"version"}));
  {
    // The info's server version names the program; the rest is the engine's.
    auto [d, p] = Both("info", fixed({"info", "--format", "{{json .}}"}), Again, "", [](const std::string& text) {
      base::json::Value v;
      if (base::json::Unmarshal(text, &v) || !v.IsObject()) return text;
      // What changes from one call to the next, on either side.
      for (const char* key : {"SystemTime", "ID", "NFd", "NGoroutines", "ServerVersion"}) v.MutableObject().erase(key);
      return Dump(v);
    });
    base::json::Value dv, pv;
    ASSERT_FALSE(base::json::Unmarshal(d.text, &dv)) << d.text;
    ASSERT_FALSE(base::json::Unmarshal(p.text, &pv)) << p.text;
    EXPECT_EQ(pv["ServerVersion"].AsString(), dv["ServerVersion"].AsString() + " (via Quorvane Desktop 1.24.0)");
  }

  const auto since = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() -
                                    1);
  {
    auto [d, p] = Both("run -i, stdin and exit code", [&](const Side& s) {
      return std::vector<std::string>{"run", "-i", "--name", "e2e-" + s.tag + "-stdin", img, "sh", "-c",
                                      "cat; echo to-err >&2; exit 3"};
    }, Removing({"stdin"}), "hello\n");
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.text, "hello\nto-err\n");
    auto [d0, p0] = Both("run, exit code 0", fixed({"run", "--rm", img, "true"}));
    EXPECT_EQ(p0.code, 0) << p0.text;
  }
  // A published port on 127.0.0.1: the page the container serves.
  Both("run -d -p", [&](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", "e2e-" + s.tag + "-web", "-p",
                                    "127.0.0.1:" + std::to_string(s.port) + ":80", img, "httpd", "-f", "-p", "80",
                                    "-h", "/www"};
  }, Removing({"web"}));
  for (const Side* s : {&direct, &through}) {
    std::string page;
    for (auto end = Clock::now() + 20s; page.empty() && Clock::now() < end; std::this_thread::sleep_for(100ms))
      page = Get(s->port, "/index.html");
    EXPECT_EQ(page, kIndexPage) << "the published port " << s->port << " of side " << s->tag;
  }
  Both("port", [](const Side& s) { return std::vector<std::string>{"port", "e2e-" + s.tag + "-web"}; });
  // Both sides list the same containers: one side's names are the other's.
  Both("ps", fixed({"ps", "-a", "--format", "{{.Names}}|{{.Image}}|{{.Command}}|{{.Status}}|{{.Ports}}"}), Again, "",
       SortedLines);

  // Followed logs end with the container: each side follows its own, started
  // just before, so both wait as long for its end.
  {
    auto [d, p] = Pair("logs -f", [&](const Side& s) {
      auto r = Docker(s, {"run", "-d", "--name", "e2e-" + s.tag + "-log", img, "sh", "-c",
                          "for i in 1 2 3; do echo line $i; sleep 0.3; done"});
      EXPECT_EQ(r.code, 0) << r.text;
      return Docker(s, {"logs", "-f", "e2e-" + s.tag + "-log"});
    }, Removing({"log"}));
    EXPECT_EQ(p.text, d.text);
    EXPECT_EQ(p.text, "line 1\nline 2\nline 3\n");
  }

  // exec -it on a terminal of its own; exec -i with stdin.
  {
    auto pty = [&](const Side& s, const std::vector<std::string>& args) {
      std::vector<std::string> all{Clients() + "/pty_run.py", "", kDocker};
      all.insert(all.end(), args.begin(), args.end());
      return Exec(kPython, all, DockerEnv(s));
    };
    std::vector<std::string> it{"exec", "-it", "", "sh", "-c", "echo in-tty; tty; exit 5"};
    auto args = [&](const Side& s) {
      auto a = it;
      a[2] = "e2e-" + s.tag + "-web";
      return a;
    };
    auto [d, p] = Pair("exec -it", [&](const Side& s) { return pty(s, args(s)); }, Again);
    EXPECT_EQ(p.code, 5) << p.text;
    EXPECT_EQ(Normal(p.text), Normal(d.text));
    EXPECT_NE(p.text.find("in-tty\r\n/dev/pts/"), std::string::npos) << p.text;
    auto [di, pi] = Both("exec -i", [](const Side& s) {
      return std::vector<std::string>{"exec", "-i", "e2e-" + s.tag + "-web", "sh", "-c", "cat; exit 2"};
    }, Again, "abc\n");
    EXPECT_EQ(pi.code, 2);
    EXPECT_EQ(pi.text, "abc\n");
  }

  Both("stats --no-stream", fixed({"stats", "--no-stream", "--format", "{{.Name}}"}), Again, "",
       [](const std::string& t) {
         std::istringstream in(t);
         std::set<std::string> names;
         for (std::string l; std::getline(in, l);) names.insert(l);
         std::string out;
         for (auto& n : names) out += n + "\n";
         return out;
       });

  // A live event stream: each side's own container, from create to destroy.
  {
    auto stream = [&](const Side& s) {
      const std::string name = "e2e-" + s.tag + "-ev";
      const auto until = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count() +
                                        6);
      auto events = base::MakeChan<Out>(1);
      auto t = base::Go([&, name, until, events] {
        (void)events.Send(Docker(s, {"events", "--filter", "container=" + name, "--until", until, "--format",
                                     "{{.Type}} {{.Action}}"}));
      });
      std::this_thread::sleep_for(1s);  // the stream is open
      auto r = Docker(s, {"run", "--name", name, img, "true"});
      EXPECT_EQ(r.code, 0) << r.text;
      r = Docker(s, {"rm", name});
      EXPECT_EQ(r.code, 0) << r.text;
      auto got = events.Recv();
      t.Wait();
      return got ? *got : Out{};
    };
    Out d = stream(direct), p = stream(through);
    EXPECT_EQ(p.text, d.text);
    EXPECT_NE(p.text.find("container start"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("container remove"), std::string::npos) << p.text;
  }

  Both("stop", [](const Side& s) { return std::vector<std::string>{"stop", "-t", "1", "e2e-" + s.tag + "-web"}; },
       [this](const Side& s) { (void)Docker(s, {"start", "e2e-" + s.tag + "-web"}); });
  Both("rm", [](const Side& s) {
    return std::vector<std::string>{"rm", "e2e-" + s.tag + "-web", "e2e-" + s.tag + "-log", "e2e-" + s.tag + "-stdin"};
  }, [this](const Side& s) {
    for (const char* n : {"web", "log", "stdin"}) (void)Docker(s, {"create", "--name", "e2e-" + s.tag + "-" + n, kImage, "true"});
  });
  const auto until = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    1);
  std::this_thread::sleep_for(1500ms);
  Both("events --since --until", fixed({"events", "--since", since, "--until", until, "--format",
                                        "{{.Type}} {{.Action}} {{.Actor.Attributes.name}}"}));
  Both("images", fixed({"images"}));
  Both("images --format", fixed({"images", "--format", "{{.Repository}}:{{.Tag}} {{.ID}} {{.Size}}"}));
  Both("network ls", fixed({"network", "ls"}));
  Both("volume ls", fixed({"volume", "ls"}));
  Both("system df", fixed({"system", "df"}));

  // Errors come as the engine gives them.
  {
    auto [d, p] = Both("run a missing image", fixed({"run", "--rm", "--pull", "never", "localhost/e2e-missing:1", "true"}));
    EXPECT_EQ(p.code, 125) << p.text;
    EXPECT_NE(p.text.find("Error response from daemon"), std::string::npos) << p.text;
  }
  Both("image inspect a missing image", fixed({"image", "inspect", "localhost/e2e-missing:1"}));
  Both("logs of a missing container", fixed({"logs", "e2e-missing"}));
  Both("rm a missing container", fixed({"rm", "e2e-missing"}));
  Both("stop a missing container", fixed({"stop", "e2e-missing"}));

  ExpectTimings();
}

// An engine that cannot be reached, from the start or once it has gone: the
// client shows the engine API's error with the address and the reason, as
// it does for an engine of its own that is not there.
class UnreachableEngine : public EndToEnd {
 protected:
  void ExpectNamed(const std::string& engine_host) {
    const std::vector<std::vector<std::string>> calls = {
        {"ps"}, {"run", "--rm", kImage, "true"}, {"network", "ls"}, {"version"}};
    for (const auto& args : calls) {
      Out o = Docker(through, args);
      EXPECT_NE(o.code, 0) << args[0] << ": " << o.text;
      EXPECT_NE(o.text.find("Error response from daemon: cannot connect to the local engine at " + engine_host + ": "),
                std::string::npos)
          << args[0] << ": " << o.text;
    }
  }
};

TEST_F(UnreachableEngine, MissingFromTheStart) {
  const std::string gone = "unix://" + dir.Path("no-engine.sock");
  program->AddEngineContext("podman", gone, true);
  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
  through = {"p", program->Endpoint(), 0};
  ExpectNamed(gone);
}

TEST_F(UnreachableEngine, StoppedWhileServing) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Out ok = Docker(through, {"ps"});
  ASSERT_EQ(ok.code, 0) << ok.text;
  engine->Stop();
  ExpectNamed(engine->Host());
}

// An engine that closes connections left idle (podman's service does after
// twice its time-out, here 4 s): the calls after a pause, when the program's
// pooled engine connections have been closed under it, are as quick and as
// good through the program as straight.
TEST_F(EndToEnd, CallsAfterTheEngineClosedIdleConnections) {
  StartBoth(2);
  ASSERT_FALSE(HasFatalFailure());
  const auto fixed = [](std::vector<std::string> a) { return [a](const Side&) { return a; }; };
  Both("network ls", fixed({"network", "ls"}));
  Both("system df", fixed({"system", "df"}));
  std::this_thread::sleep_for(6s);
  Both("network ls after a pause", fixed({"network", "ls"}), nullptr);
  Both("system df after a pause", fixed({"system", "df"}), nullptr);
  std::this_thread::sleep_for(6s);
  Both("stats after a pause", fixed({"stats", "--no-stream", "--format", "{{.Name}}"}), nullptr);
  ExpectTimings();
}

// The os-release label the program should report here.
std::string ThisSystem() {
  std::string id, version;
  std::istringstream in(ReadFile("/etc/os-release"));
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const std::string& key) {
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    };
    if (line.rfind("ID=", 0) == 0) id = value("ID");
    if (line.rfind("VERSION_ID=", 0) == 0) version = value("VERSION_ID");
  }
  if (id.empty()) return "linux";
  return version.empty() ? id : id + "/" + version;
}

// Every cloud address the program calls follows the cloud it is pointed
// at, and it says what it runs on.
TEST_F(EndToEnd, TheProgramCallsTheCloudItIsPointedAtAndNamesItsSystem) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Out r = Docker(through, {"run", "--rm", kImage, "true"});
  ASSERT_EQ(r.code, 0) << r.text;
  using ::testing::cloud::Role;
  bool ingested = false, versions = false;
  for (auto end = Clock::now() + 60s; Clock::now() < end && !(ingested && versions);
       std::this_thread::sleep_for(100ms)) {
    ingested = !peers->cloud->Requests(Role::kAPI, "/usage/ingest/velkor").empty();
    versions = !peers->cloud->Requests(Role::kWeb, "/api/versions").empty();
  }
  EXPECT_TRUE(ingested) << "no engine events reached the cloud API\n" << program->Output();
  EXPECT_TRUE(versions) << "the update check did not reach the web application\n" << program->Output();
  const std::string out = program->Output();
  for (const char* host : {"api.quorvane.cloud", "app.quorvane.cloud", "auth.quorvane.cloud",
                           "discovery.quorvane.cloud"})
    EXPECT_EQ(out.find(host), std::string::npos) << host << "\n" << out;

  // The first line names the real system; so does the user agent.
  const size_t first = out.find("Quorvane Desktop");
  ASSERT_NE(first, std::string::npos) << out;
  const std::string line = out.substr(first, out.find('\n', first) - first);
  EXPECT_NE(line.find("os=" + ThisSystem()), std::string::npos) << line;
  auto tokens = peers->cloud->Requests(Role::kAuth, "/oauth/token");
  ASSERT_FALSE(tokens.empty());
  const std::string agent = tokens.front().header.Get("User-Agent");
  EXPECT_NE(agent.find(")-linux/"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("darwin"), std::string::npos) << agent;
}

// Without a browser the program shows the sign-in address on its terminal;
// opening it elsewhere signs in. The address carries the flow's state: it is
// shown, never logged.
TEST_F(EndToEnd, WithoutABrowserTheSignInAddressIsShownOnTheTerminal) {
  auto e = Podman::Start(dir.path());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  engine = std::move(*e);
  program->AddEngineContext("podman", engine->Host(), true);
  // xdg-open as it answers where no browser is set up.
  dir.Write("bin/xdg-open", "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", true);
  program->SetPath(dir.Path("bin") + ":/usr/bin:/bin");
  base::json::Value claims;
  claims["sub"] = "user|e2e";
  claims["name"] = "Ada";
  claims[peers->cloud->WebURL() + "/org_id"] = "org-1";
  peers->cloud->SetBrowserAccount("e2e", ::testing::cloud::Account{peers->settings.user_client_id, claims});

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_FALSE(program->Spawn("", slave));
  ::close(slave);
  // The terminal is read all along: a full one would stop the program.
  struct Screen {
    std::mutex mu;
    std::string text;
  };
  auto screen = std::make_shared<Screen>();
  base::Task reader = base::Go([master, screen] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EIO once the program has closed its side
      std::lock_guard lk(screen->mu);
      screen->text.append(buf, static_cast<size_t>(n));
    }
  });
  auto shown = [&] {
    std::lock_guard lk(screen->mu);
    return screen->text;
  };
  const re2::RE2 address(R"((http://127\.0\.0\.1:\d+/oauth/client/authorize\?\S+))");
  std::string url;
  for (auto end = Clock::now() + 60s; url.empty() && Clock::now() < end; std::this_thread::sleep_for(100ms))
    RE2::PartialMatch(shown(), address, &url);
  ASSERT_FALSE(url.empty()) << "terminal:\n" << shown() << "\noutput:\n" << program->Output();

  ::testing::cloud::TestBrowser browser;
  auto hops = browser.Visit(url);
  ASSERT_TRUE(hops.ok()) << hops.error().Message();
  ASSERT_FALSE(program->WaitServing());
  through = {"p", program->Endpoint(), 0};
  Out ps = Docker(through, {"ps"});
  EXPECT_EQ(ps.code, 0) << ps.text;

  std::string state;
  ASSERT_TRUE(RE2::PartialMatch(url, R"([?&]state=([^&]+))", &state)) << url;
  auto quit = program->Quit();
  EXPECT_FALSE(quit) << quit.Message();
  for (const auto& [where, text] : {std::pair{"output", program->Output()}, std::pair{"log file", program->LogFile()}}) {
    EXPECT_EQ(text.find(state), std::string::npos) << where << " holds the sign-in state:\n" << text;
    EXPECT_NE(text.find("No browser could be opened"), std::string::npos) << where << ":\n" << text;
  }
  reader.Wait();
  ::close(master);
}

// A scenario of a client library, run by its own script on both sides; one
// JSON line per step.
struct Step {
  std::string name;
  double ms = 0;
  std::string result;
};

std::vector<Step> Steps(const Out& o) {
  std::vector<Step> steps;
  std::istringstream in(o.text);
  for (std::string line; std::getline(in, line);) {
    base::json::Value v;
    if (base::json::Unmarshal(line, &v) || !v.IsObject()) {
      steps.push_back({"<not a step>", 0, line});
      continue;
    }
    steps.push_back({v["step"].AsString(), v["ms"].AsDouble(), Dump(v["result"])});
  }
  return steps;
}

class ClientLibraries : public EndToEnd {
 protected:
  void Compare(const std::string& what, const std::function<Out(const Side&)>& run) {
    std::vector<Step> ds, ps;
    // A scenario with a step over the time bound runs again (up to twice);
    // each step keeps its fastest times. Its objects are named, so a run
    // starts where the last one ended.
    for (int round = 0; round < 3; ++round) {
      Out d = run(direct), p = run(through);
      ASSERT_EQ(d.code, 0) << what << " straight:\n" << d.text;
      ASSERT_EQ(p.code, 0) << what << " through the program:\n" << p.text;
      auto d2 = Steps(d), p2 = Steps(p);
      ASSERT_EQ(p2.size(), d2.size()) << p.text << "\n" << d.text;
      bool slow = false;
      for (size_t i = 0; i < d2.size(); ++i) {
        EXPECT_EQ(p2[i].name, d2[i].name);
        EXPECT_EQ(Normal(p2[i].result), Normal(d2[i].result)) << what << ": " << d2[i].name;
        if (round > 0) {
          d2[i].ms = std::min(d2[i].ms, ds[i].ms);
          p2[i].ms = std::min(p2[i].ms, ps[i].ms);
        }
        slow = slow || (p2[i].ms - d2[i].ms) / 1000 > kAddedLimit;
      }
      ds = std::move(d2);
      ps = std::move(p2);
      if (!slow || HasFailure()) break;
    }
    for (size_t i = 0; i < ds.size(); ++i) timings.push_back({what + " " + ds[i].name, ds[i].ms / 1000, ps[i].ms / 1000});
    // What the scenario must have seen, on either side.
    std::map<std::string, std::string> got;
    for (const auto& s : ps) got[s.name] = Normal(s.result);
    // (dockerode sends its attach options as the body, which the engine
    // takes for stdin: the line read holds them before "hi".)
    EXPECT_NE(got["attach output"].find(R"("stderr":"err\n","stdout":")"), std::string::npos) << got["attach output"];
    EXPECT_NE(got["attach output"].find(R"(hi\n"})"), std::string::npos) << got["attach output"];
    EXPECT_EQ(got["wait"], R"({"StatusCode":4})");
    EXPECT_NE(got["logs"].find("hi\\nerr\\n"), std::string::npos) << got["logs"];
    EXPECT_NE(got["events"].find("start"), std::string::npos) << got["events"];
  }
};

TEST_F(ClientLibraries, PythonDockerGetsWhatTheEngineGives) {
  Out lib = Exec(kPython, {"-c", "import docker"}, {});
  ASSERT_EQ(lib.code, 0) << "python3-docker is missing: run scripts/install-deps.sh\n" << lib.text;
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Compare("python3-docker", [&](const Side& s) {
    return Exec(kPython, {Clients() + "/pyclient.py", s.host, s.tag, kImage}, {"PYTHONDONTWRITEBYTECODE=1"});
  });
  ExpectTimings();
}

TEST_F(ClientLibraries, DockerodeGetsWhatTheEngineGives) {
  ASSERT_EQ(::access(kNode, X_OK), 0) << kNode << " is missing: run scripts/install-deps.sh";
  ASSERT_EQ(::access((Clients() + "/../node_modules/dockerode").c_str(), R_OK), 0)
      << "dockerode is missing: run scripts/install-deps.sh (npm ci in testing/e2e)";
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Compare("dockerode", [&](const Side& s) {
    return Exec(kNode, {Clients() + "/nodeclient.js", s.host, s.tag, kImage}, {});
  });
  ExpectTimings();
}

}  // namespace
}  // namespace testing::e2e
