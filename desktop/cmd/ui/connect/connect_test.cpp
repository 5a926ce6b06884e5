// The connect command against the stand-in cloud (token server, control
// planes) and a real sshd worker: in-process for the look-up, the host-key
// pin and the failures; as a program under tmux for the interactive shell.
#include "desktop/cmd/ui/connect/connect.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/task.h"
#include "desktop/cmd/ui/connect/shell.h"
#include "rvsdk/ssh/key.h"
#include "testing/support/eventually.h"
#include "testing/cloud/agent_peers.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace desktop::cmd::ui::connect {
namespace {

using namespace std::chrono_literals;
namespace ls = ::testing::leaseservice;

// Polls with a generous default limit, because logins and terminal output arrive at their own
// pace; a condition that holds early ends the wait early.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 60s) {
  return ::testing::support::Eventually(cond, limit);
}

// The public key a connection request carries, as an authorized-key line.
std::string RequestKey(const ls::Received& r) {
  // A body that is not JSON, a missing member or a value that is not a string gives "". The
  // request carries the bare base64 text, so the key type is put in front to form a full line.
  base::json::Value v;
  if (base::json::Unmarshal(r.body, &v)) return "";
  const auto* k = v.Find("sshPubKey");
  const auto* b64 = k ? k->Find("key") : nullptr;
  return b64 && b64->IsString() ? "ssh-ed25519 " + b64->AsString() : "";
}

// Each test gets its own cloud, worker, configuration and folders. The state folder stays the same
// for all runs within one test, which lets a later run meet the host key an earlier one kept.
class ConnectTest : public ::testing::Test {
 protected:
  // The order matters: the token is issued by the peers, and Serve needs the worker's address, so
  // both must be up before the lease is scripted. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    // Run builds its token source from the token alone, so the addresses of the test's token
    // server have to be set here, outside the configuration.
    agent::token::SetSettings(peers->settings);
    token = peers->ServiceToken("rt-1", "svc|1");
    auto w = ::testing::sshworker::SSHWorker::Start({});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker = std::move(*w);
    // The control plane: one zone whose lease endpoint is the lease service.
    peers->leases->AddZone("eu-1");
    Serve(*peers->leases, "w-1");
    auto c = agent::config::NewWithOpts({agent::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    // Run prefers the token of the configuration to the one in the state store, so this override
    // decides which one is used.
    cfg->Override({{"cloud.discovery.endpoint", peers->leases->DiscoveryURL()}, {"cloud.token", token}});
    ASSERT_FALSE(base::fs::MkdirAll(dir.Path("state"), 0700));
  }

  // svc answers the worker's connection details with the worker's TCP
  // endpoint, authorizing the key of each request first.
  void Serve(ls::LeaseService& svc, const std::string& id) {
    base::json::Value lease;
    lease["id"] = id;
    lease["leaseExtensionEndpoint"] = svc.ExtensionEndpoint(id);
    base::json::Value ep;
    ep["uri"] = "tcp://" + worker->Address();
    lease["connectEndpoints"] = base::json::Value(base::json::Value::Array{ep});
    // Enough copies for a test that runs the command more than once, as the host-key test does.
    std::vector<ls::Answer> answers(8, ls::Answer{.body = *base::json::Marshal(lease)});
    svc.Script("POST", "/lease/" + id + "/connection", answers);
    auto* w = worker.get();
    // Run makes a new key pair each time, so no key can be authorized beforehand; the worker
    // learns it from the request that asks for its endpoints.
    svc.SetOnConnectionRequest([w](const ls::Received& r) { w->AuthorizeKey(RequestKey(r)).Ignore(); });
  }

  // Runs the command in-process with a pipe for a terminal: it gets as far
  // as opening the shell, which needs a real terminal.
  base::Error RunInProcess(std::vector<std::string> args) {
    // A pipe has no window size, so newShellSession fails after the login has succeeded. Nothing
    // reads the pipe, so whatever the command prints has to fit into its buffer.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Options o{.conf = cfg,
              .logger = agent::logs::Slog(rec),
              .help = [this] {
                // Returns no error, which Run passes on as its own result; the counter shows that
                // the help was really called.
                ++helps;
                return base::Error();
              },
              .store = agent::state::NewStore({agent::state::WithDir(dir.Path("state"))}),
              .io = {.in = fds[0], .out = fds[1]}};
    base::Error err = connect::Run(base::Background(), args, o);
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }

  ::testing::support::TempDir dir{"connect_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker;
  std::shared_ptr<agent::config::Config> cfg;
  // Shared with the logger of each run, so records of several runs in one test add up.
  std::shared_ptr<agent::logs::RecordingHandler> rec = std::make_shared<agent::logs::RecordingHandler>();
  std::string token;
  int helps = 0;
};

// Run hands over to the help before it looks at the configuration or builds a client, hence no
// requests.
TEST_F(ConnectTest, NotExactlyOneArgumentShowsTheHelp) {
  EXPECT_FALSE(RunInProcess({}));
  EXPECT_FALSE(RunInProcess({"a", "b"}));
  EXPECT_EQ(helps, 2);
  EXPECT_TRUE(peers->leases->Requests("", "").empty());
}

// With the token of the configuration blank, Run falls back to the store, which is new and holds
// none. The worker id is valid, so the failure comes from the token check, and that stands before
// any look-up of the worker.
TEST_F(ConnectTest, WithoutATokenNothingIsAskedOfTheCloud) {
  cfg->Override({{"cloud.token", std::string()}});
  base::Error err = RunInProcess({"w-1"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(rec->Records().empty());
  bool logged = false;
  for (const auto& r : rec->Records())
    logged |= r.message.find("QX_CLOUD_TOKEN environment variable") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(peers->leases->Requests("", "").empty());
}

TEST_F(ConnectTest, FindsTheWorkerOnTheSecondControlPlaneAndLogsIn) {
  // A first control plane that does not know the worker.
  auto other = ls::LeaseService::Start();
  ASSERT_TRUE(other.ok());
  peers->leases->SetZoneList("");
  // Zone a points to the service that answers 404, zone b to the one that SetUp has prepared for
  // w-1.
  base::json::Value a, b;
  a["ID"] = "a";
  a["PingEndpoint"] = (*other)->PingURL("a");
  a["LeaseEndpoint"] = (*other)->LeaseEndpoint("a");
  b["ID"] = "b";
  b["PingEndpoint"] = peers->leases->PingURL("b");
  b["LeaseEndpoint"] = peers->leases->LeaseEndpoint("b");
  base::json::Value doc;
  doc["Datacenters"] = base::json::Value(base::json::Value::Array{a, b});
  peers->leases->SetZoneList(*base::json::Marshal(doc));
  (*other)->Script("POST", "/lease/w-1/connection", {{.status = 404, .body = "{}"}});

  base::Error err = RunInProcess({"w-1"});
  // Logged in; only the pipe standing in for the terminal stops the shell.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("create shell session: get terminal size"), std::string::npos) << err.Message();
  // One request on each side shows that attachLease went on after the refusal and did not ask
  // again. Had b been asked first, this count would be 0, since the look-up stops at the first
  // lease.
  EXPECT_EQ((*other)->Requests("POST", "/lease/w-1/connection").size(), 1u);
  EXPECT_EQ(peers->leases->Requests("POST", "/lease/w-1/connection").size(), 1u);
  std::vector<std::string> seen;
  for (const auto& r : rec->Records()) seen.push_back(r.message);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Failed to connect to the worker on this control plane"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Worker found"), seen.end());
  // The error goes under the logs' key for errors.
  for (const auto& r : rec->Records()) {
    if (r.message != "Failed to connect to the worker on this control plane") continue;
    EXPECT_TRUE(agent::logs::Find(r, "err").has_value());
    EXPECT_FALSE(agent::logs::Find(r, "error").has_value());
  }
}

// The cases fail at three different points: after all control planes have refused, while the zone
// list is fetched, and in ValidWorkerID before any request. They share one fixture and run in
// order, so an answer scripted by one case may still be there for the next.
TEST_F(ConnectTest, FailuresBeforeTheShell) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string id;
    // A part of the expected message, not the whole of it.
    std::string want;
  } cases[] = {
      {"unknown worker",
       [&] { peers->leases->Script("POST", "/lease/w-9/connection", {{.status = 404, .body = "{}"}}); }, "w-9",
       "worker w-9 not found"},
      {"zone list unreadable", [&] { peers->leases->Script("GET", "/zones", {{.status = 500, .body = "x"}}); }, "w-1",
       "attach: "},
      {"worker id that would change the path", [] {}, "../zones", "invalid worker id"},
  };
  for (auto& c : cases) {
    c.arrange();
    base::Error err = RunInProcess({c.id});
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST_F(ConnectTest, AChangedHostKeyIsRefused) {
  // This run ends in an error as well, but only at the shell. By then the connection stands and
  // the worker's key has been saved, which is what the second run needs.
  base::Error first = RunInProcess({"w-1"});
  ASSERT_TRUE(first);
  ASSERT_NE(first.Message().find("create shell session"), std::string::npos) << first.Message();
  // The file lies beside the state file and holds the worker id, a space and the public key on one
  // line.
  auto kept = base::fs::ReadFile(dir.Path("state/worker_host_keys"));
  ASSERT_TRUE(kept.ok());
  EXPECT_NE(kept->find("w-1 " + worker->HostPublicKey()), std::string::npos) << *kept;

  ASSERT_FALSE(worker->Restart({.new_host_key = true}));
  base::Error second = RunInProcess({"w-1"});
  ASSERT_TRUE(second);
  // The wrapping text tells the stages apart: the first run got as far as "create shell session",
  // while this one must already fail in Establish.
  EXPECT_NE(second.Message().find("connect to QXC worker"), std::string::npos) << second.Message();
}

// The caller's end closes a shell that goes on: the wait for the shell
// ends with the context the command was given.
TEST_F(ConnectTest, TheContextsEndClosesAShellThatGoesOn) {
  // A real pseudo-terminal, with its size set explicitly, gets the command past the size query
  // that stops the runs on a pipe.
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  // The deadline only guards the test against a command that never opens the shell.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // Written by the watcher's task and read by the test's thread, hence atomic.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  auto watcher = base::Go(
      [master, opened, cancel = cancel] {
        // The line may arrive in pieces, such as "SSH conn" and then "ection established", so the
        // search covers everything read so far.
        std::string seen;
        char buf[4096];
        ssize_t n = 0;
        while (seen.find("SSH connection established") == std::string::npos &&
               (n = ::read(master, buf, sizeof buf)) > 0)
          seen.append(buf, static_cast<size_t>(n));
        *opened = n > 0;
        // Cancelling has to wait for the established line: an earlier end of the context would
        // fail the login instead of closing an open shell.
        cancel();
        // Drains the shell's output until the terminal closes.
        while (::read(master, buf, sizeof buf) > 0) {
        }
      },
      "connect-test-terminal");
  Options o{.conf = cfg,
            .logger = agent::logs::Slog(rec),
            .store = agent::state::NewStore({agent::state::WithDir(dir.Path("state"))}),
            .io = {.in = slave, .out = slave}};
  base::Error err = connect::Run(ctx, {"w-1"}, o);
  ::close(slave);
  // The slave must be closed before this wait, because the drain loop ends only when reading the
  // master fails. The master in turn stays open until the watcher has stopped reading it.
  watcher.Wait();
  ::close(master);
  EXPECT_TRUE(opened->load()) << "the shell did not open";
  EXPECT_FALSE(err) << err.Message();
  // The watcher's cancel and the 60-second deadline both end the context; only the kind of error
  // tells which came first.
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrCanceled())) << "ended by the guard's deadline";
}

// Some literals are split because a hex escape takes in every hex digit that follows: "\x07after"
// in one piece would swallow the a and the f. In the C1 case only the two bytes c2 9b are dropped,
// so "31m" stays as plain text. The é survives because its first byte is c3, not c2.
TEST(SanitizeForTerminal, KeepsTextAndLineEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"a\r\nb", "a\r\nb"},
      {"over\rwrite", "overwrite"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]52;c;Zm9v\x1b\\after", "after"},
      {"bell\x07 nul\x01", "bell nul"},
      {"c1 \xc2\x9b" "31m", "c1 31m"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeForTerminal(c.in), c.want) << c.in;
}

// The id holds a space, quotes and a semicolon, which a shell would split or act on. ConnectArgv
// does not check it; ValidWorkerID, called by Run, would refuse it.
TEST(ConnectArgv, TheLeaseIDStaysOneArgument) {
  auto argv = ConnectArgv("/opt/my app/qd", "lease 'x\"; rm -rf /");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "/opt/my app/qd");
  EXPECT_EQ(argv[1], "connect");
  EXPECT_EQ(argv[2], "lease 'x\"; rm -rf /");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
}

// A null pointer is what getenv gives for an unset variable, so it must be handled like an empty
// value.
TEST(TerminalType, EmptyOrUnsetIsXterm) {
  EXPECT_EQ(TerminalType(nullptr), "xterm");
  EXPECT_EQ(TerminalType(""), "xterm");
  EXPECT_EQ(TerminalType("tmux-256color"), "tmux-256color");
}

// tmux on a server socket of the test's own.
class Tmux {
 public:
  explicit Tmux(std::string sock) : sock_(std::move(sock)) {}
  // Runs also when an ASSERT leaves the test early, so no server stays behind. The object is local
  // to the test body and therefore goes before the fixture's folder, which holds the socket.
  ~Tmux() { (void)Run({"kill-server"}); }
  base::Result<std::string> Run(std::vector<std::string> args) {
    // The own socket keeps the test apart from a tmux the user may be running, and /dev/null as
    // the configuration keeps personal settings out.
    std::vector<std::string> argv{"-S", sock_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::exec::Cmd cmd{.Path = "tmux", .Args = argv, .TimeLimit = 30s, .CombineStderr = true};
    auto [out, err] = cmd.Output(base::Background());
    // The error is wrapped with the output, which includes stderr, so a failed ASSERT shows what
    // tmux said.
    if (err) return base::Wrap(err, out);
    return out;
  }
  std::string Screen() {
    // -J joins wrapped lines, so a text broken at the pane's edge is still found, and -S -200 adds
    // up to 200 lines of history. A failed capture gives "", which a polling caller takes as not
    // there yet.
    auto s = Run({"capture-pane", "-p", "-J", "-S", "-200", "-t", "t"});
    return s ? *s : "";
  }

 private:
  std::string sock_;
};

TEST_F(ConnectTest, InteractiveShellUnderTmux) {
  Tmux tmux(dir.Path("tmux.sock"));
  // cat only holds the pane open while the options are set. remain-on-exit must be in force before
  // the driver can end, or its last lines would vanish with the pane.
  ASSERT_TRUE(tmux.Run({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "cat"}).ok());
  ASSERT_TRUE(tmux.Run({"set-option", "-g", "remain-on-exit", "on"}).ok());
  ASSERT_TRUE(tmux.Run({"set-option", "-g", "window-size", "manual"}).ok());
  // respawn-pane -k replaces cat with the shell. CONNECT_DRIVER follows the script, so sh takes it
  // as $0, and the quotes keep a path with spaces in one piece.
  auto started = tmux.Run({"respawn-pane", "-k", "-t", "t",
                           "-e", "CONNECT_TEST_AUTH_URL=" + peers->settings.auth_url,
                           "-e", "CONNECT_TEST_WEB_URL=" + peers->settings.web_url,
                           "-e", "CONNECT_TEST_API_URL=" + peers->settings.api_url,
                           "-e", "CONNECT_TEST_DISCOVERY=" + peers->leases->DiscoveryURL(),
                           "-e", "CONNECT_TEST_TOKEN=" + token,
                           "-e", "CONNECT_TEST_DIR=" + dir.Path("driver"),
                           "/bin/sh", "-c", "\"$0\" connect w-1; echo \"driver exited $?\"", CONNECT_DRIVER});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto shows = [&](const std::string& text) {
    return Eventually([&] { return tmux.Screen().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(shows("SSH connection established")) << tmux.Screen();

  // The typed line shows on the screen too, but it contains $((6*7)), so "-42" can appear only
  // once a shell has worked it out.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "t", "echo ran-on-$(cat /proc/sys/kernel/hostname | wc -c)-$((6*7))", "Enter"}).ok());
  ASSERT_TRUE(shows("-42")) << tmux.Screen();
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "t", "echo size=$(stty size)", "Enter"}).ok());
  // stty prints rows before columns, the reverse of the -x 100 -y 30 given to tmux.
  ASSERT_TRUE(shows("size=30 100")) << tmux.Screen();

  ASSERT_TRUE(tmux.Run({"resize-window", "-t", "t", "-x", "120", "-y", "40"}).ok());
  // The size reaches the worker's terminal by a window-change message.
  ASSERT_TRUE(Eventually([&] {
    (void)tmux.Run({"send-keys", "-t", "t", "echo size=$(stty size)", "Enter"});
    // The new size may arrive after the first stty has run, so each attempt waits two seconds and
    // then types the command again. The old "size=30 100" further up does not match.
    return Eventually([&] { return tmux.Screen().find("size=40 120") != std::string::npos; }, 2s);
  }))
      << tmux.Screen();

  // An interrupt once the shell is open ends only the forwarding of window
  // sizes: the shell goes on.
  auto pane = tmux.Run({"display-message", "-p", "-t", "t", "#{pane_pid}"});
  ASSERT_TRUE(pane.ok());
  const std::string sh = std::string(base::TrimSpace(*pane));
  // Lists the children of the shell's main thread. The shell waits for the driver, so the first
  // number is the driver's process id.
  auto children = base::fs::ReadFile("/proc/" + sh + "/task/" + sh + "/children");
  ASSERT_TRUE(children.ok()) << sh;
  const pid_t driver = std::atoi(children->c_str());
  ASSERT_GT(driver, 0) << *children;
  // Sent straight to the driver, since a Ctrl-C typed in raw mode would travel to the remote shell
  // as a character. It cancels ctx in Run but not life, which the open shell waits on.
  ASSERT_EQ(::kill(driver, SIGINT), 0);
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "t", "echo still-$((6*7))-here", "Enter"}).ok());
  ASSERT_TRUE(shows("still-42-here")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("SSH connection closed"), std::string::npos) << tmux.Screen();

  // A status other than 0 on purpose: the driver must still exit with 0, because a shell that ran
  // counts as success whatever it returned.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "t", "exit 3", "Enter"}).ok());
  ASSERT_TRUE(shows("SSH connection closed")) << tmux.Screen();
  // The status comes from a shell that waits for the command, not from
  // tmux: tmux sets SIGCHLD to its default while it runs its utmp helper
  // for the closed pane, and a child that ends then stays unreaped.
  ASSERT_TRUE(shows("driver exited ")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("driver exited 0"), std::string::npos) << tmux.Screen();
}

}  // namespace
}  // namespace desktop::cmd::ui::connect
