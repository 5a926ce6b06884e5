// What a user's clients meet through the built program, on the local
// runtime (podman's engine service on this machine) and on the cloud
// runtime (the stand-in lease service handing out a worker host: its own
// network, podman's engine service, a real sshd, the file-sync agent).
// Each call is made straight to the engine and through the program, in
// turns which goes first; the straight call must do what the case expects
// before the two are compared. On the cloud runtime the straight clients run
// inside the worker's network, where its published ports are.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/net/listener.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/e2e/worker_host.h"
#include "testing/sshworker/relay.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCurl[] = "/usr/bin/curl";

std::string Clients() { return QV_E2E_CLIENTS; }

enum class Runtime { kLocal, kCloud };

std::string Name(Runtime r) { return r == Runtime::kLocal ? "local" : "cloud"; }

// One side of a comparison.
struct Side {
  std::string tag;                 // "d" straight, "p" through the program: in object names
  std::string host;                // DOCKER_HOST
  int port = 0;                    // this side's published port
  std::vector<std::string> enter;  // the argv prefix its clients run under
};

Out Exec(const Side& s, const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
         const std::string& stdin_text = "", base::Duration limit = 120s) {
  std::vector<std::string> all(s.enter.empty() ? s.enter.end() : s.enter.begin() + 1, s.enter.end());
  if (!s.enter.empty()) all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  base::exec::Cmd cmd{.Path = s.enter.empty() ? path : s.enter[0], .Args = all, .ExtraEnv = std::move(env),
                      .Stdin = stdin_text, .TimeLimit = limit, .CombineStderr = true};
  return Run(std::move(cmd));
}

// One JSON line per step of a client library's scenario.
struct Step {
  std::string name;
  double ms = 0;
  std::string result;
};

std::string Dump(const base::json::Value& v) {
  auto text = base::json::Marshal(v);
  return text ? *text : "<" + text.error().Message() + ">";
}

std::vector<Step> Steps(const std::string& text) {
  std::vector<Step> steps;
  std::istringstream in(text);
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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Runtimes : public ::testing::TestWithParam<Runtime> {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kPython, kNode, kCurl})
      ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing: run scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
  }

  // The engine, then the program in front of it. idle: the cloud runtime's
  // idle time-out ("" its default).
  void StartBoth(const std::string& idle = "") {
    if (GetParam() == Runtime::kLocal) {
      ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), local_engine, *program));
      engine = local_engine.get();
      ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
      direct = {"d", engine->Host(), ::testing::support::FreePort(), {}};
    } else {
      ASSERT_NO_FATAL_FAILURE(StartWorker(dir.path(), *peers->leases, worker));
      engine = &worker->Engine();
      program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
      program->AddEnv("QX_CLOUD_BIND_MOUNTS_ENABLED=true");
      if (!idle.empty()) program->WriteDesktopConfig("[cloud]\nidle-timeout = \"" + idle + "\"\n");
      ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
      ASSERT_FALSE(program->WaitEndpoint());
      direct = {"d", engine->Host(), ::testing::support::FreePort(), worker->Enter()};
    }
    through = {"p", program->Endpoint(), ::testing::support::FreePort(), {}};
  }

  void TearDown() override {
    QuitProgram(program);
    worker.reset();
    local_engine.reset();
    if (!gaps.empty()) {
      // Through minus straight, over the test's calls.
      std::vector<double> d;
      for (const auto& [call, gap] : gaps) d.push_back(gap);
      char line[160];
      std::snprintf(line, sizeof line, "GAP runtime=%s calls=%zu median=%.3f s", Name(GetParam()).c_str(), d.size(),
                    Median(d));
      std::cout << line << "\n";
      RecordProperty("gap", line);
    }
  }

  bool Cloud() const { return GetParam() == Runtime::kCloud; }
  size_t Obtained() const { return peers->leases->Requests("POST", peers->leases->LeasePath("z0")).size(); }

  std::vector<std::string> ClientEnv() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.Path("client-home"), "DOCKER_CONFIG=" + dir.Path("docker-config"),
            "DOCKER_CONTEXT=", "NO_COLOR=1", "DOCKER_BUILDKIT=0"};
  }
  std::vector<std::string> DockerEnv(const Side& s) const {
    auto env = ClientEnv();
    env.push_back("DOCKER_HOST=" + s.host);
    return env;
  }
  Out Docker(const Side& s, const std::vector<std::string>& args, const std::string& stdin_text = "") const {
    return Exec(s, kDocker, args, DockerEnv(s), stdin_text);
  }
  // "e2e-<tag>-<name>": the side's own object.
  static std::string Own(const Side& s, const std::string& name) { return "e2e-" + s.tag + "-" + name; }

  // The same output whichever side made it.
  std::string Normal(std::string s) const {
    static const re2::RE2 id64("[0-9a-f]{64}"), id12("\\b[0-9a-f]{12}\\b");
    static const re2::RE2 stamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)");
    RE2::GlobalReplace(&s, id64, "<id>");
    RE2::GlobalReplace(&s, id12, "<id>");
    RE2::GlobalReplace(&s, stamp, "<time>");
    for (const char* tag : {"d", "p"}) {
      const std::string name = std::string("e2e-") + tag + "-";
      for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), "e2e-X-");
    }
    for (int p : {direct.port, through.port}) {
      const std::string port = std::to_string(p);
      for (size_t at = 0; p && (at = s.find(port, at)) != std::string::npos;) s.replace(at, port.size(), "<port>");
    }
    return s;
  }

  // Keeps the times of a call's pair for the gap, and prints them.
  void record(const std::string& call, double straight, double through) {
    gaps.emplace_back(call, through - straight);
    std::printf("PAIR runtime=%s gap=%.3f s straight=%.3f s through=%.3f s call=%s\n", Name(GetParam()).c_str(),
                through - straight, straight, through, call.c_str());
  }

  // Runs a call on both sides, which first taking turns; the time of each
  // pair is kept for the gap.
  // keep false: the caller records the parts of the call itself.
  std::pair<Out, Out> Pair(const std::string& call, const std::function<Out(const Side&)>& run, bool keep = true) {
    Out d, p;
    if (straight_first) {
      d = run(direct);
      p = run(through);
    } else {
      p = run(through);
      d = run(direct);
    }
    straight_first = !straight_first;
    if (keep) record(call, d.secs, p.secs);
    return {d, p};
  }

  // A docker CLI call on both sides. The straight call must end with code;
  // then the outputs (normalized, and shaped) and codes must match.
  std::pair<Out, Out> Both(const std::string& call, const std::function<std::vector<std::string>(const Side&)>& args,
                           int code = 0, const std::string& stdin_text = "",
                           const std::function<std::string(const std::string&)>& shape = nullptr) {
    auto [d, p] = Pair(call, [&](const Side& s) { return Docker(s, args(s), stdin_text); });
    EXPECT_EQ(d.code, code) << call << " straight to the engine:\n" << d.text;
    if (d.code != code) return {d, p};
    std::string dn = Normal(d.text), pn = Normal(p.text);
    if (shape) {
      dn = shape(dn);
      pn = shape(pn);
    }
    EXPECT_EQ(pn, dn) << call << ": through the program (first) and straight to the engine";
    EXPECT_EQ(p.code, d.code) << call << "\n" << p.text << "\n" << d.text;
    return {d, p};
  }
  static std::function<std::vector<std::string>(const Side&)> Fixed(std::vector<std::string> a) {
    return [a](const Side&) { return a; };
  }

  // The page at 127.0.0.1:port as seen from the side's network, waiting up
  // to limit for it to answer.
  std::string Page(const Side& s, int port, base::Duration limit = 30s) {
    std::string got;
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      Out o = Exec(s, kCurl, {"-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/index.html"},
                   {}, "", 20s);
      if (o.code == 0) return o.text;
      got = o.text;
    }
    return "<no answer: " + got + ">";
  }

  // A long-running client whose output is read while it runs.
  struct Running {
    std::unique_ptr<Child> child;
    std::string out;
    std::string Text() const { return base::fs::ReadFile(out).value_or(""); }
    bool WaitFor(const std::string& text, base::Duration limit) const {
      for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (Text().find(text) != std::string::npos) return true;
      return Text().find(text) != std::string::npos;
    }
  };
  Running Start(const Side& s, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = s.enter;
    all.push_back(kDocker);
    all.insert(all.end(), args.begin(), args.end());
    Running r{nullptr, dir.Path(Own(s, name) + ".out")};
    auto c = Child::Spawn(all, DockerEnv(s), r.out);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c) r.child = std::move(*c);
    return r;
  }

  // Waits for pred up to limit.
  static bool Eventually(const std::function<bool()>& pred, base::Duration limit = 30s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if (pred()) return true;
    return pred();
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> local_engine;
  std::unique_ptr<WorkerHost> worker;
  Podman* engine = nullptr;
  std::unique_ptr<Program> program;
  Side direct, through;
  bool straight_first = true;
  std::vector<std::pair<std::string, double>> gaps;
};

// A published port, streams and signals: run -d -p with the page fetched
// where the program puts it, logs -f, attach, kill, restart.
TEST_P(Runtimes, PublishedPortsStreamsAndSignals) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::string img = kImage;
  Both("run -d -p", [&](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "web"), "-p",
                                    "127.0.0.1:" + std::to_string(s.port) + ":80", img, "httpd", "-f", "-p", "80",
                                    "-h", "/www"};
  });
  EXPECT_EQ(Page(direct, direct.port), kIndexPage);
  EXPECT_EQ(Page(through, through.port), kIndexPage) << program->Output();
  Both("port", [](const Side& s) { return std::vector<std::string>{"port", Own(s, "web")}; });
  // Both sides list both containers, each side's first.
  Both("ps ports", Fixed({"ps", "--format", "{{.Names}} {{.Ports}}"}), 0, "", SortedLines);

  // The first line of a followed log comes while its container still runs.
  Pair("logs -f", [&](const Side& s) {
    Out run = Docker(s, {"run", "-d", "--name", Own(s, "log"), img, "sh", "-c",
                         "echo first; while [ ! -f /www/go ]; do sleep 0.1; done; echo last"});
    EXPECT_EQ(run.code, 0) << run.text;
    auto start = Clock::now();
    Running logs = Start(s, "logs", {"logs", "-f", Own(s, "log")});
    EXPECT_TRUE(logs.WaitFor("first\n", 30s)) << s.tag << ": " << logs.Text();
    Out o{"", 0, std::chrono::duration<double>(Clock::now() - start).count()};
    Out running = Docker(s, {"inspect", "-f", "{{.State.Running}}", Own(s, "log")});
    EXPECT_EQ(running.text, "true\n") << s.tag;
    Out go = Docker(s, {"exec", Own(s, "log"), "touch", "/www/go"});
    EXPECT_EQ(go.code, 0) << go.text;
    EXPECT_NE(logs.child->Wait(30s), -1) << s.tag << ": logs -f did not end with its container";
    EXPECT_EQ(logs.Text(), "first\nlast\n") << s.tag;
    return o;
  });

  // attach: typed input reaches the container, its answer and exit code
  // come back.
  for (const Side* s : {&direct, &through}) {
    Out r = Docker(*s, {"run", "-d", "-i", "--name", Own(*s, "att"), img, "sh", "-c", "read l; echo got $l; exit 6"});
    ASSERT_EQ(r.code, 0) << r.text;
  }
  {
    auto [d, p] = Both("attach", [](const Side& s) { return std::vector<std::string>{"attach", Own(s, "att")}; }, 6,
                       "hello\n");
    EXPECT_EQ(p.text, "got hello\n");
  }

  Both("run -d sleep", [&](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "sleep"), img, "sleep", "300"};
  });
  Both("kill", [](const Side& s) { return std::vector<std::string>{"kill", Own(s, "sleep")}; });
  Both("inspect after kill", [](const Side& s) {
    return std::vector<std::string>{"inspect", "-f", "{{.State.Status}} {{.State.ExitCode}}", Own(s, "sleep")};
  });
  Both("kill -s", [](const Side& s) { return std::vector<std::string>{"kill", "-s", "TERM", Own(s, "sleep")}; }, 1);

  Both("restart", [](const Side& s) { return std::vector<std::string>{"restart", "-t", "1", Own(s, "web")}; });
  EXPECT_EQ(Page(direct, direct.port), kIndexPage);
  EXPECT_EQ(Page(through, through.port), kIndexPage) << program->Output();
  Both("rm -f", [](const Side& s) {
    return std::vector<std::string>{"rm", "-f", Own(s, "web"), Own(s, "log"), Own(s, "att"), Own(s, "sleep")};
  });
}

// Files both ways: a bind mount written on either side while the container
// runs, cp in and out, and an image built from a folder here.
TEST_P(Runtimes, BindMountsCopiesAndBuilds) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::string img = kImage;
  for (const Side* s : {&direct, &through}) dir.Write(Own(*s, "bind") + "/from-host.txt", "host " + s->tag + "\n");
  Both("run -d -v", [&](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "bind"), "-v", dir.Path(Own(s, "bind")) + ":/data",
                                    img, "sleep", "300"};
  });
  auto in_container = [&](const Side& s, const std::string& file) {
    return Docker(s, {"exec", Own(s, "bind"), "cat", "/data/" + file});
  };
  for (const Side* s : {&direct, &through}) {
    Out o = in_container(*s, "from-host.txt");
    EXPECT_EQ(o.text, "host " + s->tag + "\n") << s->tag;
    Out w = Docker(*s, {"exec", Own(*s, "bind"), "sh", "-c", "echo container " + s->tag + " > /data/from-container.txt"});
    EXPECT_EQ(w.code, 0) << w.text;
  }
  for (const Side* s : {&direct, &through}) {
    const std::string file = dir.Path(Own(*s, "bind") + "/from-container.txt");
    EXPECT_TRUE(Eventually([&] { return base::fs::ReadFile(file).value_or("") == "container " + s->tag + "\n"; }))
        << s->tag << ": the container's file did not appear here";
    // Written here while the container runs.
    dir.Write(Own(*s, "bind") + "/later.txt", "later " + s->tag + "\n");
  }
  for (const Side* s : {&direct, &through})
    EXPECT_TRUE(Eventually([&] { return in_container(*s, "later.txt").text == "later " + s->tag + "\n"; }))
        << s->tag << ": a file written here did not appear in the container";

  // cp both ways.
  for (const Side* s : {&direct, &through}) dir.Write(Own(*s, "cp") + "/in.txt", "copied in\n");
  Both("cp in", [&](const Side& s) {
    return std::vector<std::string>{"cp", dir.Path(Own(s, "cp") + "/in.txt"), Own(s, "bind") + ":/www/in.txt"};
  });
  Both("exec cat", [](const Side& s) { return std::vector<std::string>{"exec", Own(s, "bind"), "cat", "/www/in.txt"}; });
  Both("cp out", [&](const Side& s) {
    return std::vector<std::string>{"cp", Own(s, "bind") + ":/www/index.html", dir.Path(Own(s, "cp") + "/out.html")};
  });
  for (const Side* s : {&direct, &through})
    EXPECT_EQ(base::fs::ReadFile(dir.Path(Own(*s, "cp") + "/out.html")).value_or(""), kIndexPage) << s->tag;
  Both("cp a missing file", [&](const Side& s) {
    return std::vector<std::string>{"cp", Own(s, "bind") + ":/no/such", dir.Path(Own(s, "cp") + "/none")};
  }, 1);

  // build from a folder with a file of its own.
  for (const Side* s : {&direct, &through}) {
    dir.Write(Own(*s, "build") + "/Dockerfile",
              std::string("FROM ") + kImage + "\nRUN echo built > /built.txt\nCOPY note.txt /note.txt\n");
    dir.Write(Own(*s, "build") + "/note.txt", "a note\n");
  }
  Both("build -q", [&](const Side& s) {
    return std::vector<std::string>{"build", "-q", "-t", "localhost/" + Own(s, "built") + ":1",
                                    dir.Path(Own(s, "build"))};
  });
  {
    auto [d, p] = Both("run the built image", [](const Side& s) {
      return std::vector<std::string>{"run", "--rm", "localhost/" + Own(s, "built") + ":1", "cat", "/built.txt",
                                      "/note.txt"};
    });
    EXPECT_EQ(p.text, "built\na note\n");
  }
  Both("build a bad Dockerfile", [&](const Side& s) {
    dir.Write(Own(s, "badbuild") + "/Dockerfile", std::string("FROM ") + kImage + "\nRUN exit 7\n");
    return std::vector<std::string>{"build", "-q", dir.Path(Own(s, "badbuild"))};
  }, 1, "", [](const std::string& t) { return t.find("exit status 7") != std::string::npos ? "exit 7" : t; });
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "bind")}; });
}

// A terminal: run -it and exec -it with typed input and a resize the
// container's terminal follows.
TEST_P(Runtimes, TerminalsTakeTypedInputAndResizes) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::string steps = R"([["expect", "# "], ["send", "echo typed-$((6*7))\r"], ["expect", "typed-42"],)"
                            R"( ["until", "24 80", "stty size\r"], ["resize", 40, 100],)"
                            R"( ["until", "40 100", "stty size\r"], ["send", "exit 3\r"]])";
  auto pty = [&](const Side& s, const std::vector<std::string>& args) {
    std::vector<std::string> all{Clients() + "/pty_session.py", steps, kDocker};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(s, kPython, all, DockerEnv(s));
  };
  {
    auto [d, p] = Pair("run -it", [&](const Side& s) {
      return pty(s, {"run", "-it", "--name", Own(s, "tty"), kImage, "sh"});
    });
    EXPECT_EQ(d.code, 3) << d.text;
    if (d.code == 3) EXPECT_EQ(p.code, 3) << p.text << "\n" << program->Output();
  }
  for (const Side* s : {&direct, &through}) {
    Out r = Docker(*s, {"run", "-d", "--name", Own(*s, "exec"), kImage, "sleep", "300"});
    ASSERT_EQ(r.code, 0) << r.text;
  }
  {
    auto [d, p] = Pair("exec -it", [&](const Side& s) { return pty(s, {"exec", "-it", Own(s, "exec"), "sh"}); });
    EXPECT_EQ(d.code, 3) << d.text;
    if (d.code == 3) EXPECT_EQ(p.code, 3) << p.text << "\n" << program->Output();
  }
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "tty"), Own(s, "exec")}; });
}

// Networks and volumes: created, connected, used and removed.
TEST_P(Runtimes, NetworksAndVolumes) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::string img = kImage;
  Both("image inspect", Fixed({"image", "inspect", "--format", "{{.RepoTags}} {{.Os}}", kImage}));
  Both("image ls", Fixed({"image", "ls", "--format", "{{.Repository}}:{{.Tag}}"}));
  Both("network create", [](const Side& s) { return std::vector<std::string>{"network", "create", Own(s, "net")}; });
  Both("run -d", [&](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "n1"), img, "sleep", "300"};
  });
  Both("network connect", [](const Side& s) {
    return std::vector<std::string>{"network", "connect", Own(s, "net"), Own(s, "n1")};
  });
  const auto networks = [](const Side& s) {
    return std::vector<std::string>{"inspect", "-f", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}",
                                    Own(s, "n1")};
  };
  Both("inspect networks", networks);
  Both("network disconnect", [](const Side& s) {
    return std::vector<std::string>{"network", "disconnect", Own(s, "net"), Own(s, "n1")};
  });
  Both("inspect networks after", networks);
  Both("network rm", [](const Side& s) { return std::vector<std::string>{"network", "rm", Own(s, "net")}; });
  Both("network inspect removed", [](const Side& s) {
    return std::vector<std::string>{"network", "inspect", Own(s, "net")};
  }, 1);

  Both("volume create", [](const Side& s) { return std::vector<std::string>{"volume", "create", Own(s, "vol")}; });
  Both("write to the volume", [&](const Side& s) {
    return std::vector<std::string>{"run", "--rm", "-v", Own(s, "vol") + ":/v", img, "sh", "-c", "echo kept > /v/f"};
  });
  {
    auto [d, p] = Both("read from the volume", [&](const Side& s) {
      return std::vector<std::string>{"run", "--rm", "-v", Own(s, "vol") + ":/v", img, "cat", "/v/f"};
    });
    EXPECT_EQ(p.text, "kept\n");
  }
  Both("volume rm", [](const Side& s) { return std::vector<std::string>{"volume", "rm", Own(s, "vol")}; });
  Both("volume rm again", [](const Side& s) { return std::vector<std::string>{"volume", "rm", Own(s, "vol")}; }, 1);
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "n1")}; });
}

// python3-docker as a user starts it: from_env(), then a run.
std::string PythonRun() {
  return "import docker\n"
         "c = docker.from_env()\n"
         "print(c.ping())\n"
         "print(c.containers.run('" + std::string(kImage) + "', ['sh', '-c', 'echo ran'], remove=True).decode(), end='')\n"
         "print(sorted(k for k in c.version() if k in ('ApiVersion', 'Version', 'Os')))\n";
}

TEST_P(Runtimes, PythonDockerFromEnvAndARun) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  // The cloud runtime's worker first: its start without one is a case of
  // its own.
  if (Cloud()) ASSERT_EQ(Docker(through, {"ps"}).code, 0) << program->Output();
  auto [d, p] = Pair("python3-docker", [&](const Side& s) {
    auto env = DockerEnv(s);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    return Exec(s, kPython, {"-c", PythonRun()}, env);
  });
  ASSERT_EQ(d.code, 0) << d.text;
  EXPECT_EQ(p.text, d.text);
  EXPECT_EQ(p.code, 0) << p.text << "\n" << program->Output();
}

// A client library's scenario on both sides, step by step.
class ClientScenarios : public Runtimes {
 protected:
  void Compare(const std::string& what, const std::function<Out(const Side&)>& run,
               const std::function<void(const std::map<std::string, std::string>&)>& expect) {
    auto [d, p] = Pair(what, run, false);
    ASSERT_EQ(d.code, 0) << what << " straight:\n" << d.text;
    EXPECT_EQ(p.code, 0) << what << " through the program:\n" << p.text << "\n" << program->Output();
    auto ds = Steps(d.text), ps = Steps(p.text);
    ASSERT_EQ(ps.size(), ds.size()) << p.text << "\n" << d.text;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < ds.size(); ++i) {
      EXPECT_EQ(ps[i].name, ds[i].name);
      EXPECT_EQ(Normal(ps[i].result), Normal(ds[i].result)) << what << ": " << ds[i].name;
      record(what + " " + ds[i].name, ds[i].ms / 1000, ps[i].ms / 1000);
      got[ps[i].name] = Normal(ps[i].result);
    }
    expect(got);
  }
};

TEST_P(ClientScenarios, Dockerode) {
  ASSERT_EQ(::access((Clients() + "/../node_modules/dockerode").c_str(), R_OK), 0)
      << "dockerode is missing: run scripts/install-deps.sh (npm ci in testing/e2e)";
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Compare("dockerode", [&](const Side& s) {
    return Exec(s, kNode, {Clients() + "/nodeclient.js", s.host, s.tag, kImage}, {});
  }, [](const std::map<std::string, std::string>& got) {
    EXPECT_EQ(got.at("wait"), R"({"StatusCode":4})");
    EXPECT_NE(got.at("logs").find("hi\\nerr\\n"), std::string::npos) << got.at("logs");
  });
}

TEST_P(ClientScenarios, Testcontainers) {
  ASSERT_EQ(::access((Clients() + "/../node_modules/testcontainers").c_str(), R_OK), 0)
      << "testcontainers is missing: run scripts/install-deps.sh (npm ci in testing/e2e)";
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* tag : {"d", "p"}) dir.Write(std::string("e2e-") + tag + "-tc/in.txt", "bound\n");
  Compare("testcontainers", [&](const Side& s) {
    auto env = ClientEnv();
    env.push_back("DOCKER_HOST=" + s.host);
    env.push_back("TESTCONTAINERS_RYUK_DISABLED=true");
    return Exec(s, kNode, {Clients() + "/tcclient.js", s.tag, kImage, dir.Path(Own(s, "tc"))}, env);
  }, [&](const std::map<std::string, std::string>& got) {
    EXPECT_EQ(got.at("page"), R"({"body":"hello from the e2e image\n","status":200})");
    EXPECT_EQ(got.at("exec"), R"({"exitCode":3,"stderr":"err\n","stdout":"bound\n"})");
    EXPECT_EQ(got.at("stop"), "true");
  });
  for (const char* tag : {"d", "p"}) {
    const std::string file = dir.Path(std::string("e2e-") + tag + "-tc/out.txt");
    EXPECT_TRUE(Eventually([&] { return base::fs::ReadFile(file).value_or("") == "from-exec\n"; })) << tag;
  }
}

// The cloud runtime's own transitions: the first call from idle, the idle
// release and the next obtain, a cut SSH connection, a hung worker and its
// engine restarted.
class CloudRuntime : public Runtimes {
 protected:
  size_t Terminated(const std::string& lease) const {
    return peers->leases->Terminations(lease);
  }
  // Obtains that named no previous lease: each gives a fresh worker.
  size_t FreshLeases() const {
    return peers->leases->FreshObtains("z0");
  }
  // Waits for the worker in use to be released for idleness: its extension,
  // which the lease service holds open while the worker is in use, ends.
  bool WaitReleased() const {
    if (!peers->leases->WaitHeld(1, std::chrono::seconds(30))) return false;
    return Eventually([&] { return peers->leases->Held() == 0; }, 90s);
  }
  Out Python(const Side& s) {
    auto env = DockerEnv(s);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    return Exec(s, kPython, {"-c", PythonRun()}, env);
  }
};

TEST_P(CloudRuntime, TheFirstCallFromIdleObtainsAndAfterTheIdleReleaseTheNextObtainsAgain) {
  StartBoth("5s");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Obtained(), 0u) << "a worker was obtained before any call";
  const auto ps = Fixed({"ps", "-a", "--format", "{{.Names}} {{.State}}"});
  Both("the first call", ps);
  EXPECT_EQ(Obtained(), 1u);
  Both("run", [](const Side& s) { return std::vector<std::string>{"run", "--name", Own(s, "idle"), kImage, "echo", "ran"}; });
  ASSERT_TRUE(WaitReleased()) << "the idle worker was not released\n" << program->Output();
  EXPECT_EQ(Obtained(), 1u);
  Both("the first call after the release", ps);
  EXPECT_EQ(Obtained(), 2u);
  Both("logs after the release", [](const Side& s) { return std::vector<std::string>{"logs", Own(s, "idle")}; });
  Both("rm", [](const Side& s) { return std::vector<std::string>{"rm", Own(s, "idle")}; });
}

// A client that negotiates its version first: its version calls obtain a
// worker, so it gets the worker's versions, not empty idle ones.
TEST_P(CloudRuntime, PythonDockerStartsWhileThereIsNoWorker) {
  StartBoth("5s");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Obtained(), 0u);
  {
    auto [d, p] = Pair("python3-docker from idle", [&](const Side& s) { return Python(s); });
    ASSERT_EQ(d.code, 0) << d.text;
    EXPECT_EQ(p.text, d.text) << program->Output();
  }
  ASSERT_TRUE(WaitReleased()) << program->Output();
  auto [d, p] = Pair("python3-docker after the release", [&](const Side& s) { return Python(s); });
  ASSERT_EQ(d.code, 0) << d.text;
  EXPECT_EQ(p.text, d.text) << program->Output();
}

// The program's SSH connection to the worker dies under a followed log: the
// stream ends as it would with the engine gone, and calls work again.
TEST_P(CloudRuntime, AnSSHCutEndsTheStreamsInFlightAndCallsWorkAgain) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Both("run -d", [](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "tick"), kImage, "sh", "-c",
                                    "while true; do echo tick; sleep 0.2; done"};
  });
  Running logs = Start(through, "logs", {"logs", "-f", Own(through, "tick")});
  ASSERT_TRUE(logs.WaitFor("tick\n", 30s)) << logs.Text();
  ASSERT_FALSE(worker->SSH().EndConnections());
  const int status = logs.child->Wait(60s);
  EXPECT_NE(status, -1) << "the followed log went on after its connection was cut";
  EXPECT_TRUE(Eventually([&] { return Docker(through, {"ps"}).code == 0; }, 60s)) << program->Output();
  Both("ps after the cut", Fixed({"ps", "--format", "{{.Names}} {{.Command}}"}));
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "tick")}; });
}

// Calls made right after the SSH connection is cut wait for the slot's
// reconnect instead of failing with the connection's "EOF".
TEST_P(CloudRuntime, CallsMadeRightAfterAnSSHCutWaitForTheReconnect) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Docker(through, {"ps"}).code, 0) << program->Output();
  ASSERT_FALSE(worker->SSH().EndConnections());
  std::vector<std::string> failed;
  for (auto end = Clock::now() + 8s; Clock::now() < end;) {
    Out o = Docker(through, {"ps", "-q"});
    if (o.code != 0) failed.push_back(o.text);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed after the cut, the first: " << failed.front();
}

// A worker that hangs under a call: the call is answered within 15 s (by
// the worker, or with a 503 saying it cannot be reached and the program
// keeps trying), the slot's worker keeps its lease, and no lease obtained
// for the slot meanwhile is left running. The stand-in hands the previous
// lease back when asked for it, as the service does.
TEST_P(CloudRuntime, AHungWorkerHoldsACallBoundedAndNoLeaseIsLeftRunning) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Docker(through, {"ps"}).code, 0) << program->Output();
  ASSERT_EQ(Obtained(), 1u);
  ASSERT_FALSE(worker->SSH().Stop());
  const auto start = Clock::now();
  Out call = Docker(through, {"ps"});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(worker->SSH().Continue());
  std::printf("HUNG call took=%.3f s code=%d answer=%s", took, call.code, call.text.c_str());
  EXPECT_LT(took, 15.0) << call.text << program->Output();
  if (call.code != 0) EXPECT_NE(call.text.find("cannot be reached"), std::string::npos) << call.text;
  EXPECT_TRUE(Eventually([&] { return Docker(through, {"ps"}).code == 0; }, 60s)) << program->Output();
  EXPECT_EQ(Terminated("lease-1"), 0u) << "the slot's own worker was terminated";
  for (size_t i = 2; i <= FreshLeases(); ++i) {
    const std::string lease = "lease-" + std::to_string(i);
    EXPECT_TRUE(Eventually([&] { return Terminated(lease) > 0; }, 40s)) << lease << " left running";
  }
}

// A stall of 15 s while an event stream is open (as IDEs keep one): the
// worker comes back with its lease and its containers.
TEST_P(CloudRuntime, AStallWithAStreamOpenKeepsTheWorkerAndItsContainers) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Running events = Start(through, "events", {"events", "--format", "{{.Action}}"});
  Both("run -d", [](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "keep"), kImage, "sleep", "300"};
  });
  ASSERT_TRUE(events.WaitFor("start", 30s)) << events.Text() << program->Output();
  ASSERT_FALSE(worker->SSH().Stop());
  std::this_thread::sleep_for(15s);  // the stall itself
  ASSERT_FALSE(worker->SSH().Continue());
  Out ps = Docker(through, {"ps", "--format", "{{.Names}}"});
  EXPECT_EQ(ps.code, 0) << ps.text << program->Output();
  EXPECT_NE(ps.text.find(Own(through, "keep")), std::string::npos) << ps.text;
  EXPECT_EQ(Terminated("lease-1"), 0u) << "the stalled worker was terminated";
  EXPECT_EQ(FreshLeases(), 1u) << "a fresh worker was obtained";
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "keep")}; });
}

// A 4 MiB copy into a container over an uplink of 128 KiB/s, with the
// keep-alive as the program has it: the keep-alive's answer queues behind
// the copy's bytes, and the worker is kept.
TEST_P(CloudRuntime, AnUploadOverASlowUplinkSucceedsAndKeepsTheWorker) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto relay = ::testing::sshworker::Relay::Start(worker->Endpoint().substr(6), {.up_rate = 128 << 10});
  ASSERT_TRUE(relay) << relay.error().Message();
  peers->leases->SetWorkerEndpoint("tcp://" + (*relay)->Address());
  Out run = Docker(through, {"run", "-d", "--name", Own(through, "up"), kImage, "sleep", "300"});
  ASSERT_EQ(run.code, 0) << run.text << program->Output();
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  dir.Write("big.bin", big);
  const auto start = Clock::now();
  Out cp = Docker(through, {"cp", dir.Path("big.bin"), Own(through, "up") + ":/tmp/big.bin"});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("UPLOAD 4 MiB at 128 KiB/s took=%.3f s code=%d %s\n", took, cp.code, cp.text.c_str());
  EXPECT_EQ(cp.code, 0) << cp.text << program->Output();
  Out size = Docker(through, {"exec", Own(through, "up"), "stat", "-c", "%s", "/tmp/big.bin"});
  EXPECT_EQ(size.text, std::to_string(4 << 20) + "\n") << program->Output();
  EXPECT_EQ(Obtained(), 1u) << "the worker was dropped";
  Docker(through, {"rm", "-f", Own(through, "up")});
}

// The link to the worker ends every connection 1.5 s after it opens. With
// no call the slot obtains nothing more; with calls it asks again for the
// same worker, pausing longer while the connection keeps ending.
TEST_P(CloudRuntime, AConnectionThatKeepsEndingObtainsOnlyForCallsAndBacksOff) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto relay = ::testing::sshworker::Relay::Start(worker->Endpoint().substr(6), {.cut_after = 1500ms});
  ASSERT_TRUE(relay) << relay.error().Message();
  peers->leases->SetWorkerEndpoint("tcp://" + (*relay)->Address());
  ASSERT_TRUE(Eventually([&] { return Docker(through, {"ps"}).code == 0; }, 30s)) << program->Output();
  const size_t first = Obtained();
  std::this_thread::sleep_for(15s);  // no call
  const size_t idle = Obtained() - first;
  size_t ok = 0, failed = 0;
  const size_t before = Obtained();
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(1s))
    (Docker(through, {"ps", "-q"}).code == 0 ? ok : failed)++;
  const size_t busy = Obtained() - before;
  std::printf("CUT every 1.5 s: obtains in 15 s without a call=%zu; with a call a second for 30 s: obtains=%zu "
              "(%.1f per minute), calls ok=%zu failed=%zu\n",
              idle, busy, busy * 2.0, ok, failed);
  EXPECT_EQ(idle, 0u) << program->Output();
  EXPECT_LT(busy, 30u) << "a reconnect for every call";
  EXPECT_EQ(FreshLeases(), 1u);
  EXPECT_EQ(Terminated("lease-1"), 0u);
}

// The engine service on the worker restarts: the calls after it get what
// the engine gives.
TEST_P(CloudRuntime, TheEngineRestartedOnTheWorker) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Both("run -d", [](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "keep"), kImage, "sleep", "300"};
  });
  ASSERT_FALSE(engine->Restart());
  Both("ps after the restart", Fixed({"ps", "-a", "--format", "{{.Names}} {{.Command}}"}));
  Both("exec after the restart", [](const Side& s) {
    return std::vector<std::string>{"exec", Own(s, "keep"), "echo", "still here"};
  });
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "keep")}; });
}

// A published port's listener here ends with its container, also for a
// container another client of the engine started.
TEST_P(CloudRuntime, APublishedPortIsFreedWithItsContainer) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Both("run -d -p", [](const Side& s) {
    return std::vector<std::string>{"run", "-d", "--name", Own(s, "web"), "-p",
                                    "127.0.0.1:" + std::to_string(s.port) + ":80", kImage, "httpd", "-f", "-p", "80",
                                    "-h", "/www"};
  });
  ASSERT_EQ(Page(through, through.port), kIndexPage) << program->Output();
  Both("rm -f", [](const Side& s) { return std::vector<std::string>{"rm", "-f", Own(s, "web")}; });
  for (int port : {through.port, direct.port}) {
    EXPECT_TRUE(Eventually([&] {
      auto l = base::net::ListenTCP("127.0.0.1:" + std::to_string(port));
      if (!l) return false;
      (*l)->Close().Ignore();
      return true;
    })) << "127.0.0.1:" << port << " is still held after its container went";
  }
}

// Obtain failures are retried after growing pauses, so a lease service
// that answers 503 for half a second still serves the call.
TEST_P(CloudRuntime, ALeaseServiceThatRecoversInHalfASecondServesTheCall) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto& leases = *peers->leases;
  leases.Script("POST", leases.LeasePath("z0"),
                std::vector<::testing::leaseservice::Answer>(100, {.status = 503, .body = R"({"message":"busy"})"}));
  Running call = Start(through, "ps", {"ps", "--format", "{{.Names}}"});
  ASSERT_TRUE(leases.WaitRequests("POST", leases.LeasePath("z0"), 1, 30s));
  std::this_thread::sleep_for(500ms);
  leases.ClearScript("POST", leases.LeasePath("z0"));
  const int status = call.child->Wait(60s);
  EXPECT_EQ(status, 0) << call.Text() << "\n" << Obtained() << " obtain requests\n" << program->Output();
}

// cloud.telemetry.endpoint of the properties file moves the reports.
TEST_P(CloudRuntime, TelemetryGoesWhereThePropertiesFileSays) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  Both("the first call", Fixed({"ps"}));
  EXPECT_TRUE(peers->leases->WaitRequests("POST", "/telemetry", 1, 60s)) << program->Output();
}

INSTANTIATE_TEST_SUITE_P(, CloudRuntime, ::testing::Values(Runtime::kCloud),
                         [](const auto& info) { return Name(info.param); });
INSTANTIATE_TEST_SUITE_P(, Runtimes, ::testing::Values(Runtime::kLocal, Runtime::kCloud),
                         [](const auto& info) { return Name(info.param); });
INSTANTIATE_TEST_SUITE_P(, ClientScenarios, ::testing::Values(Runtime::kLocal, Runtime::kCloud),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace testing::e2e
