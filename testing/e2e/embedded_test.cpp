// The built program with the embedded runtime chosen, booting the guest
// image that scripts/build-embedded-image.sh builds from this machine's
// packages, driven by real clients: the docker CLI, python3-docker and
// dockerode, docker-compose. One program run boots the guest once; its quit,
// with a container still running, must power the guest off cleanly, and a
// second run boots the same disk with its images and containers. Without
// KVM the guest runs emulated: bounds are generous.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }
constexpr char kCompose[] = "/usr/bin/docker-compose";

struct Out {
  std::string text;
  int code = 0;
};

Out Exec(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
         base::Duration limit = std::chrono::seconds(240)) {
  base::exec::Cmd cmd{.Path = path, .Args = args, .ExtraEnv = std::move(env), .TimeLimit = limit, .CombineStderr = true};
  auto [text, err] = cmd.Output(base::Background());
  Out o{text, 0};
  if (err) {
    auto* exit = base::As<base::exec::ExitError>(err);
    o.code = exit ? (exit->exit_code >= 0 ? exit->exit_code : 128 + exit->signal) : -1;
    if (!exit) o.text += "\n" + err.Message();
  }
  return o;
}

// The image the suite boots, built (or found up to date) by the script.
base::Result<std::string> BuiltImage() {
  const std::string out = std::string(QV_BUILD_DIR) + "/embedded-image/guest.iso";
  Out o = Exec("/bin/bash",
               {std::string(QV_SOURCE_DIR) + "/scripts/build-embedded-image.sh", "--out", out, "--build-dir",
                QV_BUILD_DIR},
               {}, std::chrono::seconds(600));
  if (o.code != 0) return base::Errorf("scripts/build-embedded-image.sh failed ({}):\n{}", o.code, o.text);
  return out;
}

// A GET on 127.0.0.1:port; the body, or "" until the port answers (a
// forward that finds nothing behind it closes the connection). Bounded all
// the same, so that no peer can hang the test.
std::string Get(int port) {
  Out o = Exec("/usr/bin/curl", {"-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/"}, {});
  return o.code == 0 ? o.text : "";
}

// The CPU seconds (user and system) that /proc's stat file at path tells.
double CPUOf(const std::string& path) {
  std::string stat = ReadFile(path);
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t i = at + 2; i < stat.size();) {
    size_t end = stat.find(' ', i);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(i, end - i));
    i = end + 1;
  }
  if (fields.size() < 13) return 0;
  // fields[0] is the state (stat's third field): utime and stime are the
  // 14th and 15th.
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of each thread of process pid.
std::map<std::string, double> ThreadCPU(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    out[it->path().filename().string()] = CPUOf(it->path().string() + "/stat");
  return out;
}

template <typename F>
bool Eventually(F f, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    if (f()) return true;
  }
  return f();
}

std::string Tail(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// The QEMU processes whose command line names dir.
int QemusUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(it->path().string() + "/cmdline");
    if (cmd.find("qemu-system") != std::string::npos && cmd.find(dir) != std::string::npos) n++;
  }
  return n;
}

class EmbeddedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    SweepStale("/tmp/qv_e2e.");
    MarkOwner(dir.path());
    auto image = BuiltImage();
    ASSERT_TRUE(image) << image.error().Message();
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    program = std::make_unique<Program>(dir.path(), *peers);
    program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=embedded");
    // Where the script installs it for a user: the program's default image.
    installed = program->Home() + "/.local/share/quorvane/embedded-runtime/guest.iso";
    std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
    std::filesystem::create_symlink(*image, installed);
    built = *image;
  }

  // The image the program boots by default becomes path.
  void Install(const std::string& path) {
    std::filesystem::remove(installed);
    std::filesystem::create_symlink(path, installed);
  }

  void TearDown() override {
    program.reset();
    peers.reset();
  }

  // Starts the program and waits for its switch to the embedded runtime,
  // which comes after it wrote its endpoint.
  void Start() {
    const size_t from = program->Output().size();
    ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
    const bool up = Eventually(
        [&] { return program->Output().find("runtime=embedded", from) != std::string::npos; }, 120s);
    ASSERT_TRUE(up) << "no switch to the embedded runtime:\n" << program->Output();
    std::string props = ReadFile(program->Home() + "/.quorvane.properties");
    size_t at = props.find("qx.host");
    ASSERT_NE(at, std::string::npos) << props;
    std::string line = props.substr(at, props.find('\n', at) - at);
    host.clear();
    for (char ch : line.substr(line.find_first_of("=:") + 1)) {
      if (ch != '\\' && ch != ' ') host += ch;
    }
    ASSERT_EQ(host.rfind("tcp://127.0.0.1:", 0), 0u) << props;
  }

  std::vector<std::string> DockerEnv() const {
    return {"DOCKER_HOST=" + host, "DOCKER_CONFIG=" + dir.Path("docker-config"), "DOCKER_CONTEXT=",
            "HOME=" + dir.Path("client-home"), "NO_COLOR=1"};
  }
  Out Docker(const std::vector<std::string>& args) const { return Exec(kDocker, args, DockerEnv()); }

  // The guest's console, as the program keeps it.
  std::string Console() const {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(program->Home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "embedded-runtime.log") all += ReadFile(it->path().string());
    }
    return all;
  }

  testing::support::TempDir dir{"qv_e2e.embedded"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Program> program;
  std::string host;
  std::string installed;  // the program's default image, a link
  std::string built;      // the script's image
};

TEST_F(EmbeddedRuntime, ClientsRunContainersInTheGuestWhichPowersOffCleanlyAndKeepsItsDisk) {
  ASSERT_EQ(::access(kDocker, X_OK), 0) << kDocker << " is missing: run scripts/install-deps.sh (docker.io)";
  Start();
  ASSERT_FALSE(HasFatalFailure());

  // The first call boots the guest and waits for its engine.
  Out ps = Docker({"ps"});
  ASSERT_EQ(ps.code, 0) << ps.text << "\n" << program->Output() << "\n" << Console();
  EXPECT_NE(ps.text.find("CONTAINER ID"), std::string::npos) << ps.text;
  EXPECT_EQ(program->Output().find("keychain"), std::string::npos) << "the macOS keychain on Linux";

  // Once booted, the program idles: its CPU over the 20 s after the first
  // call's answer (the engine's first answered ping), with nothing asked,
  // and no thread of it busy.
  {
    const std::string stat = "/proc/" + std::to_string(program->Pid()) + "/stat";
    const double before = CPUOf(stat);
    const auto threadsBefore = ThreadCPU(program->Pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(20s);
    const double secs = std::chrono::duration<double>(Clock::now() - from).count();
    const double load = (CPUOf(stat) - before) / secs;
    double busiest = 0;
    for (const auto& [tid, cpu] : ThreadCPU(program->Pid())) {
      auto was = threadsBefore.find(tid);
      busiest = std::max(busiest, (cpu - (was == threadsBefore.end() ? 0 : was->second)) / secs);
    }
    std::printf("embedded: the program's CPU over the 20 s after the boot: %.1f %% of a core, its busiest thread %.1f %%\n",
                100 * load, 100 * busiest);
    EXPECT_LT(load, 0.1) << "the program is busy after the boot";
    EXPECT_LT(busiest, 0.03) << "a thread of the program is busy after the boot";
  }

  Out hello = Docker({"run", "--rm", "busybox", "echo", "hello from the guest"});
  EXPECT_EQ(hello.code, 0) << hello.text;
  EXPECT_NE(hello.text.find("hello from the guest"), std::string::npos) << hello.text;

  // Published ports, fetched from the host: one on every address of the
  // guest, one on the guest's 127.0.0.1 only.
  const int port = testing::support::FreePort();
  ASSERT_NE(port, 0);
  Out web = Docker({"run", "-d", "--name", "web", "-p", std::to_string(port) + ":80", "busybox", "sh",
                    "-c", "mkdir -p /www && echo page-from-the-guest > /www/index.html && exec httpd -f -p 80 -h /www"});
  ASSERT_EQ(web.code, 0) << web.text;
  EXPECT_TRUE(Eventually([&] { return Get(port).find("page-from-the-guest") != std::string::npos; }, 90s))
      << "the published port never served the page\n" << program->Output();
  const int loopPort = testing::support::FreePort();
  ASSERT_NE(loopPort, 0);
  Out loop = Docker({"run", "-d", "--name", "loop", "-p", "127.0.0.1:" + std::to_string(loopPort) + ":80", "busybox",
                     "sh", "-c", "mkdir -p /www && echo page-on-loopback > /www/index.html && exec httpd -f -p 80 -h /www"});
  ASSERT_EQ(loop.code, 0) << loop.text;
  EXPECT_TRUE(Eventually([&] { return Get(loopPort).find("page-on-loopback") != std::string::npos; }, 90s))
      << "the port published on the guest's loopback never served the page\n" << program->Output();

  Out exec = Docker({"exec", "web", "cat", "/www/index.html"});
  EXPECT_EQ(exec.code, 0) << exec.text;
  EXPECT_NE(exec.text.find("page-from-the-guest"), std::string::npos) << exec.text;

  // cp both ways.
  const std::string in = dir.Write("to-guest.txt", "sent from the host\n");
  Out cpIn = Docker({"cp", in, "web:/tmp/to-guest.txt"});
  EXPECT_EQ(cpIn.code, 0) << cpIn.text;
  Out back = Docker({"exec", "web", "cat", "/tmp/to-guest.txt"});
  EXPECT_NE(back.text.find("sent from the host"), std::string::npos) << back.text;
  Out cpOut = Docker({"cp", "web:/www/index.html", dir.Path("from-guest.html")});
  EXPECT_EQ(cpOut.code, 0) << cpOut.text;
  EXPECT_NE(ReadFile(dir.Path("from-guest.html")).find("page-from-the-guest"), std::string::npos);

  // logs -f: the first line comes while the container still runs.
  Out ticker = Docker({"run", "-d", "--name", "ticker", "busybox", "sh", "-c", "echo first; sleep 15; echo last"});
  ASSERT_EQ(ticker.code, 0) << ticker.text;
  {
    std::vector<std::string> env = DockerEnv();
    env.push_back("PATH=/usr/bin:/bin");
    auto follow = Child::Spawn({kDocker, "logs", "-f", "ticker"}, env, dir.Path("follow.out"));
    ASSERT_TRUE(follow) << follow.error().Message();
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir.Path("follow.out")).find("first") != std::string::npos; }, 60s))
        << ReadFile(dir.Path("follow.out"));
    Out running = Docker({"inspect", "-f", "{{.State.Running}}", "ticker"});
    EXPECT_NE(running.text.find("true"), std::string::npos) << "the first line came only at the end: " << running.text;
    EXPECT_NE((*follow)->Wait(90s), -1) << "logs -f did not end with the container";
    EXPECT_NE(ReadFile(dir.Path("follow.out")).find("last"), std::string::npos) << ReadFile(dir.Path("follow.out"));
  }

  Out stop = Docker({"stop", "web"});
  EXPECT_EQ(stop.code, 0) << stop.text;
  Out rm = Docker({"rm", "web", "ticker"});
  EXPECT_EQ(rm.code, 0) << rm.text;
  Out rmf = Docker({"rm", "-f", "loop"});
  EXPECT_EQ(rmf.code, 0) << rmf.text;
  EXPECT_TRUE(testing::support::RefusedWithin(port)) << "the listener stayed after stop and rm";
  EXPECT_TRUE(testing::support::RefusedWithin(loopPort)) << "the listener stayed after rm -f";

  // The client libraries.
  Out py = Exec(kPython,
                {"-c",
                 "import docker,sys\n"
                 "c = docker.DockerClient(base_url=sys.argv[1])\n"
                 "print(c.ping())\n"
                 "print(c.containers.run('busybox', 'echo python-in-guest', remove=True).decode())\n",
                 host},
                {"PYTHONDONTWRITEBYTECODE=1"});
  EXPECT_EQ(py.code, 0) << py.text;
  EXPECT_NE(py.text.find("python-in-guest"), std::string::npos) << py.text;
  ASSERT_EQ(::access(kNode, X_OK), 0) << kNode << " is missing: run scripts/install-deps.sh";
  Out node = Exec(kNode,
                  {"-e",
                   "const Docker = require('dockerode');\n"
                   "const u = new URL(process.argv[1]);\n"
                   "const d = new Docker({host: u.hostname, port: u.port});\n"
                   "(async () => {\n"
                   "  const c = await d.createContainer({Image: 'busybox', Cmd: ['echo', 'node-in-guest']});\n"
                   "  await c.start(); await c.wait();\n"
                   "  const logs = await c.logs({stdout: true});\n"
                   "  process.stdout.write(logs.toString()); await c.remove();\n"
                   "  const list = await d.listContainers({all: true}); console.log('containers', list.length);\n"
                   "})().catch(e => { console.error(e); process.exit(1); });\n",
                   "http" + host.substr(3)},
                  {"NODE_PATH=" + std::string(QV_E2E_NODE_MODULES)});
  EXPECT_EQ(node.code, 0) << node.text;
  EXPECT_NE(node.text.find("node-in-guest"), std::string::npos) << node.text;

  // Bind mounts of either form are refused: the path would be the VM's,
  // not the host's. A volume, and a bind the label allows, go through.
  const std::string hostDir = dir.Path("client-home");
  std::filesystem::create_directories(hostDir);
  for (const auto& form : std::vector<std::vector<std::string>>{
           {"-v", hostDir + ":/host"}, {"--mount", "type=bind,source=" + hostDir + ",target=/host"}}) {
    Out bind = Docker({"run", "--rm", form[0], form[1], "busybox", "ls", "/host"});
    EXPECT_NE(bind.code, 0) << form[0] << " " << bind.text;
    EXPECT_NE(bind.text.find("Access to the filesystem is forbidden. Attempted to mount '" + hostDir + "'"),
              std::string::npos)
        << form[0] << " " << bind.text;
    EXPECT_NE(bind.text.find("the VM's"), std::string::npos) << form[0] << " " << bind.text;
  }
  Out volume = Docker({"run", "--rm", "--mount", "type=volume,source=qv-vol,target=/data", "busybox", "touch", "/data/x"});
  EXPECT_EQ(volume.code, 0) << volume.text;
  Out allowed = Docker({"run", "--rm", "--label", "com.quorvane.allow-filesystem-access=true", "--mount",
                        "type=bind,source=/tmp,target=/vm-tmp", "busybox", "ls", "/vm-tmp"});
  EXPECT_EQ(allowed.code, 0) << allowed.text;

  // What the second run must find on the disk.
  Out keep = Docker({"create", "--name", "kept", "busybox", "true"});
  ASSERT_EQ(keep.code, 0) << keep.text;

  // SIGINT with a container running and its log followed: the guest stops
  // its containers and unmounts before QEMU ends.
  Out sleeper = Docker({"run", "-d", "--name", "sleeper", "busybox", "sleep", "600"});
  ASSERT_EQ(sleeper.code, 0) << sleeper.text;
  std::vector<std::string> followEnv = DockerEnv();
  followEnv.push_back("PATH=/usr/bin:/bin");
  auto follower = Child::Spawn({kDocker, "logs", "-f", "sleeper"}, followEnv, dir.Path("sleeper.out"));
  ASSERT_TRUE(follower) << follower.error().Message();
  const auto quitAt = Clock::now();
  auto quit = program->Quit();
  const double quitSecs = std::chrono::duration<double>(Clock::now() - quitAt).count();
  ASSERT_FALSE(quit) << quit.Message();
  std::printf("embedded: quit with a container running took %.1f s\n", quitSecs);
  const std::string first = Console();
  EXPECT_NE(first.find("embedded: data disk unmounted"), std::string::npos) << first;
  EXPECT_NE(program->Output().find("Successfully stopped VM via shutdown request"), std::string::npos)
      << "no clean power-off\n" << program->Output();
  EXPECT_EQ(program->Output().find("Failed to stop VM via shutdown request"), std::string::npos) << program->Output();

  // The second run boots the same disk.
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Out again = Docker({"ps", "-a", "--format", "{{.Names}}"});
  ASSERT_EQ(again.code, 0) << again.text << "\n" << Console();
  EXPECT_NE(again.text.find("kept"), std::string::npos) << again.text;
  Out images = Docker({"images", "--format", "{{.Repository}}"});
  EXPECT_NE(images.text.find("busybox"), std::string::npos) << images.text;
  std::string second = Console();
  if (second.size() > first.size() && second.compare(0, first.size(), first) == 0) second = second.substr(first.size());
  EXPECT_NE(second.find("embedded: data disk /dev/"), std::string::npos) << second;
  EXPECT_EQ(second.find("formatting the data disk"), std::string::npos) << "the disk was made anew";
  EXPECT_EQ(second.find("recovery complete"), std::string::npos) << "the first run's quit left the journal dirty";
  EXPECT_EQ(second.find("orphan"), std::string::npos) << second;
  EXPECT_EQ(second.find("busybox image imported"), std::string::npos) << "the image was not kept";

  // A build with a RUN step.
  dir.Write("build/Dockerfile", "FROM busybox\nRUN echo built-in-guest > /built.txt\nCMD [\"cat\", \"/built.txt\"]\n");
  Out build = Docker({"build", "-t", "qv-built", dir.Path("build")});
  EXPECT_EQ(build.code, 0) << build.text;
  Out built = Docker({"run", "--rm", "qv-built"});
  EXPECT_NE(built.text.find("built-in-guest"), std::string::npos) << built.text;

  // Two compose services, the second reaching the first by its name.
  dir.Write("compose/docker-compose.yml",
            "services:\n"
            "  web:\n"
            "    image: busybox\n"
            "    command: sh -c 'mkdir -p /www && echo page-by-name > /www/index.html && exec httpd -f -p 8080 -h /www'\n"
            "  client:\n"
            "    image: busybox\n"
            "    depends_on: [web]\n"
            "    command: sh -c 'for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
            "printf \"GET / HTTP/1.0\\\\r\\\\n\\\\r\\\\n\" | nc -w 10 web 8080 | grep page-by-name && exit 0; "
            "sleep 2; done; exit 1'\n");
  std::vector<std::string> composeEnv = DockerEnv();
  composeEnv.push_back("PATH=/usr/bin:/bin");
  Out up = Exec(kCompose, {"-f", dir.Path("compose/docker-compose.yml"), "-p", "qvnames", "up", "--exit-code-from", "client"},
                composeEnv);
  EXPECT_EQ(up.code, 0) << up.text;
  EXPECT_NE(up.text.find("page-by-name"), std::string::npos) << up.text;
  Out down = Exec(kCompose, {"-f", dir.Path("compose/docker-compose.yml"), "-p", "qvnames", "down"}, composeEnv);
  EXPECT_EQ(down.code, 0) << down.text;

  // The guest's host alias reaches the host's services, never the
  // program's own listeners, whatever Host a request carries.
  const int servicePort = testing::support::FreePort();
  ASSERT_NE(servicePort, 0);
  dir.Write("served/hello.txt", "host-service-page\n");
  auto service = Child::Spawn({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path("served"),
                               std::to_string(servicePort)},
                              {"PATH=/usr/bin:/bin"}, dir.Path("service.out"));
  ASSERT_TRUE(service) << service.error().Message();
  ASSERT_TRUE(Eventually([&] { return Get(servicePort).find("hello.txt") != std::string::npos; }, 30s));
  const std::string endpointPort = host.substr(host.rfind(':') + 1);
  // busybox's nc, not its wget: that static wget ends with SIGSEGV in these containers.
  auto get = [](const std::string& port, const std::string& request, const std::string& to = "10.20.4.4",
                int wait = 20) {
    return "printf '" + request + "' | nc -w " + std::to_string(wait) + " " + to + " " + port;
  };
  Out alias = Docker(
      {"run", "--rm", "busybox", "sh", "-c",
       get(std::to_string(servicePort), "GET /hello.txt HTTP/1.0\\r\\n\\r\\n") + "; echo \"service=$?\"; " +
           get(endpointPort, "GET /_ping HTTP/1.1\\r\\nHost: localhost:" + endpointPort +
                                 "\\r\\nConnection: close\\r\\n\\r\\n") +
           "; echo \"endpoint=$?\"; " + get(endpointPort, "GET /_ping HTTP/1.0\\r\\n\\r\\n") +
           "; echo \"endpoint10=$?\""});
  EXPECT_EQ(alias.code, 0) << alias.text;
  EXPECT_NE(alias.text.find("host-service-page\nservice=0"), std::string::npos) << alias.text;
  EXPECT_EQ(alias.text.find("endpoint=0"), std::string::npos) << alias.text;
  EXPECT_EQ(alias.text.find("endpoint10=0"), std::string::npos) << alias.text;
  EXPECT_EQ(alias.text.find("HTTP/1.1 200"), std::string::npos) << "the guest reached the endpoint: " << alias.text;

  // A privileged container with the guest's network routes the loopback
  // out to the gateway, as docker-in-docker and network tools can: neither
  // the host's loopback nor another address of the subnet leads to the
  // endpoint (or the runtime behind it), and the alias still reaches the
  // host's service. The guest's routing is put back after.
  const std::string ping = "GET /_ping HTTP/1.0\\r\\n\\r\\n";
  Out privileged = Docker(
      {"run", "--rm", "--privileged", "--network", "host", "busybox", "sh", "-c",
       "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet; echo 1 > /proc/sys/net/ipv4/conf/eth0/route_localnet; "
       "ip rule add priority 1000 table local && ip rule del priority 0 table local && "
       "ip rule add priority 10 to 127.0.0.0/8 table 100 && ip route add 127.0.0.0/8 via 10.20.4.254 dev eth0 table 100 && "
       "ip route add 10.20.4.100/32 via 10.20.4.254 dev eth0 && echo routed; " +
           get(endpointPort, ping, "127.0.0.1", 3) +
           "; echo \"loopback=$?\"; " +
           get(endpointPort, ping, "10.20.4.100", 3) +
           "; echo \"subnet=$?\"; " + get(std::to_string(servicePort), "GET /hello.txt HTTP/1.0\\r\\n\\r\\n") +
           "; echo \"service=$?\"; "
           "ip route del 10.20.4.100/32; ip rule del priority 10; ip route flush table 100; "
           "ip rule add priority 0 table local && ip rule del priority 1000 table local && echo restored; "
           "echo 0 > /proc/sys/net/ipv4/conf/eth0/route_localnet; echo 0 > /proc/sys/net/ipv4/conf/all/route_localnet"});
  EXPECT_EQ(privileged.code, 0) << privileged.text;
  EXPECT_NE(privileged.text.find("routed"), std::string::npos) << privileged.text;
  EXPECT_NE(privileged.text.find("host-service-page\nservice=0"), std::string::npos) << privileged.text;
  // The endpoint answers in HTTP/1.1 (the service in 1.0), a refusal too.
  EXPECT_EQ(privileged.text.find("HTTP/1.1"), std::string::npos) << "the guest reached the endpoint: " << privileged.text;
  EXPECT_EQ(privileged.text.find("loopback=0"), std::string::npos) << privileged.text;
  EXPECT_EQ(privileged.text.find("subnet=0"), std::string::npos) << privileged.text;
  EXPECT_NE(privileged.text.find("restored"), std::string::npos) << "the guest's routing was not put back";

  auto quit2 = program->Quit();
  EXPECT_FALSE(quit2) << quit2.Message();
  std::string third = Console();
  third = third.substr(std::min(third.size(), third.rfind("power button pressed")));
  EXPECT_NE(third.find("embedded: data disk unmounted"), std::string::npos) << "the idle quit: " << third;
}

// A follower attached when the user quits ends as its container stops in
// the guest's power-off, with the container's last line and a clean end,
// as it does on a local engine; the power-off stays clean. One container
// ends on SIGTERM with a last line, one ignores it until it is killed.
TEST_F(EmbeddedRuntime, AFollowerAttachedAtQuitEndsCleanlyAsItsContainerStops) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Out talker = Docker({"run", "-d", "--name", "talker", "busybox", "sh", "-c",
                       "trap 'echo last-line; exit 0' TERM; echo first-line; while :; do sleep 1; done"});
  ASSERT_EQ(talker.code, 0) << talker.text << "\n" << program->Output() << "\n" << Console();
  Out sleeper = Docker({"run", "-d", "--name", "sleeper", "busybox", "sh", "-c", "echo sleeping; exec sleep 600"});
  ASSERT_EQ(sleeper.code, 0) << sleeper.text;
  std::vector<std::string> env = DockerEnv();
  env.push_back("PATH=/usr/bin:/bin");
  struct Follower {
    std::string name, out, first, last;
    std::unique_ptr<Child> child;
    int status = -1;
    Clock::time_point lastAt{}, endedAt{};
  };
  std::vector<Follower> followers(2);
  followers[0] = {.name = "talker", .out = dir.Path("talker.out"), .first = "first-line", .last = "last-line"};
  followers[1] = {.name = "sleeper", .out = dir.Path("sleeper.out"), .first = "sleeping", .last = ""};
  for (auto& f : followers) {
    auto c = Child::Spawn({kDocker, "logs", "-f", f.name}, env, f.out);
    ASSERT_TRUE(c) << c.error().Message();
    f.child = std::move(*c);
    ASSERT_TRUE(Eventually([&] { return ReadFile(f.out).find(f.first) != std::string::npos; }, 60s)) << ReadFile(f.out);
  }

  base::Error quit;
  const auto quitAt = Clock::now();
  std::thread quitting([&] { quit = program->Quit(); });
  Clock::time_point stoppedAt{};  // the guest's "containers stopped"
  const auto limit = Clock::now() + 120s;
  auto pending = [&] {
    for (auto& f : followers)
      if (f.endedAt == Clock::time_point{}) return true;
    return stoppedAt == Clock::time_point{};
  };
  while (pending() && Clock::now() < limit) {
    const auto now = Clock::now();
    if (stoppedAt == Clock::time_point{} && Console().find("embedded: containers stopped") != std::string::npos)
      stoppedAt = now;
    for (auto& f : followers) {
      if (!f.last.empty() && f.lastAt == Clock::time_point{} && ReadFile(f.out).find(f.last) != std::string::npos)
        f.lastAt = now;
      if (f.endedAt == Clock::time_point{} && (f.status = f.child->Wait(0ms)) != -1) f.endedAt = now;
    }
    std::this_thread::sleep_for(50ms);
  }
  quitting.join();
  const double exitedAfter = std::chrono::duration<double>(Clock::now() - quitAt).count();
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  auto since = [&](Clock::time_point t) { return t == Clock::time_point{} ? -1.0 : secs(quitAt, t); };
  std::printf("embedded: quit took %.1f s; containers stopped at %.1f s\n", exitedAfter, since(stoppedAt));
  for (auto& f : followers)
    std::printf("embedded: follower of %s: last line at %.1f s, ended at %.1f s\n", f.name.c_str(), since(f.lastAt),
                since(f.endedAt));
  const std::string off = Console();
  ASSERT_FALSE(quit) << quit.Message();
  ASSERT_NE(stoppedAt, Clock::time_point{}) << "the guest never stopped its containers:\n" << off;
  for (auto& f : followers) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.endedAt, Clock::time_point{}) << "the follower outlived the program";
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0)
        << "status " << f.status << ": " << ReadFile(f.out);
    EXPECT_EQ(ReadFile(f.out).find("unexpected EOF"), std::string::npos) << ReadFile(f.out);
    // Its container stopped when the last line came, or (killed) at the
    // latest when the guest had stopped every container.
    const Clock::time_point stop = f.last.empty() ? stoppedAt : f.lastAt;
    ASSERT_NE(stop, Clock::time_point{}) << "no last line: " << ReadFile(f.out) << "\n" << Tail(off, 3000) << "\n"
                                         << Tail(program->Output(), 6000);
    EXPECT_LE(secs(stop, f.endedAt), 2.0) << ReadFile(f.out);
    std::printf("embedded: follower of %s ended %.1f s after its %s\n", f.name.c_str(), secs(stop, f.endedAt),
                f.last.empty() ? "guest's \"containers stopped\"" : "container's last line");
  }
  EXPECT_NE(off.find("embedded: data disk unmounted"), std::string::npos) << off;
  EXPECT_NE(program->Output().find("Successfully stopped VM via shutdown request"), std::string::npos)
      << "no clean power-off\n" << program->Output();
}

// A first boot that never reaches the guest's engine is ended by the
// boot's bound: the call gets 503 naming the last line of the guest's
// console, the log says so, no QEMU is left, and the next call boots.
TEST_F(EmbeddedRuntime, ABootThatStallsIsEndedByItsBoundAndTheNextCallBoots) {
  auto stalled = ::testing::vmguest::BuildStalledImage(
      dir.Path("stalled"), {"embedded: data disk /dev/vdb: checking", "embedded: formatting the data disk /dev/vdb"});
  ASSERT_TRUE(stalled) << stalled.error().Message();
  Install(*stalled);
  program->AddEnv("QX_EMBEDDED_BOOT_TIMEOUT=60s");
  Start();
  ASSERT_FALSE(HasFatalFailure());
  // A client's version call, the first every client makes, boots the guest.
  const auto asked = Clock::now();
  Out call = Exec("/usr/bin/curl", {"-s", "--max-time", "230", "-w", "\nstatus=%{http_code}",
                                    "http" + host.substr(3) + "/v1.41/version"},
                  {});
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf("embedded: the stalled boot was answered after %.1f s: %s\n", took, call.text.c_str());
  EXPECT_NE(call.text.find("status=503"), std::string::npos) << call.text << "\n" << program->Output();
  EXPECT_NE(call.text.find("did not reach its engine within 1m0s"), std::string::npos) << call.text;
  EXPECT_NE(call.text.find("embedded: formatting the data disk /dev/vdb"), std::string::npos) << call.text;
  EXPECT_LT(took, 60 + 45) << "answered by another time-out";
  EXPECT_NE(program->Output().find("Failed to start embedded runtime"), std::string::npos) << program->Output();
  EXPECT_NE(program->Output().find("did not reach its engine"), std::string::npos) << program->Output();
  EXPECT_TRUE(Eventually([&] { return QemusUnder(program->Home()) == 0; }, 10s)) << "QEMU was left running";

  // The next call boots again, here the image that comes up.
  Install(built);
  Out ps = Docker({"ps"});
  EXPECT_EQ(ps.code, 0) << ps.text << "\n" << program->Output() << "\n" << Console();
  EXPECT_NE(Console().find("embedded: engine started"), std::string::npos) << Console();
  EXPECT_FALSE(program->Quit());
  EXPECT_EQ(QemusUnder(program->Home()), 0);
}

}  // namespace
}  // namespace testing::e2e
