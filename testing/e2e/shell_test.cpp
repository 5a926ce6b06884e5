// The shell's own engine calls against podman, through the built program's
// endpoint as the tray makes them: the web terminal of a container (a shell
// typed into in headless Chromium, and the container's followed logs), no
// exec session of the shell left running once its page has closed, and the
// services' ports forwarded to the containers that podman lists for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "base/exec.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "base/url/values.h"
#include "desktop/pkg/terminal/webterminal.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/exec.h"
#include "engine/client/client.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/support/browser_client.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::support::kChromium;
using ::testing::support::Quoted;

// The body of GET / from 127.0.0.1:port ("" when nothing answers).
std::string Page(int port) {
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  if (!c) return "";
  std::string got;
  if ((*c)->Write("GET /index.html HTTP/1.0\r\nHost: e2e\r\n\r\n").ok()) {
    auto all = base::ReadAll(**c);
    if (all) got = *all;
  }
  (*c)->Close().Ignore();
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

TEST(ShellOnPodman, AContainersTerminalAnswersInTheBrowserAndLeavesNoShellBehind) {
  ::testing::support::BrowserClient client;
  ASSERT_NO_FATAL_FAILURE(::testing::support::RequireBrowserClient(QV_SOURCE_DIR, client));

  ::testing::support::TempDir dir("qv_e2e.shell");
  auto peers = ::testing::cloud::AgentPeers::Start();
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  auto engine = Podman::Start(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto started = (*engine)->Run({"run", "-d", "--label", "org.quorvane=true", kImage, "sh", "-c",
                                 "echo first-log-line; echo second-log-line >&2; exec sleep 100000"});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  const std::string id = started->substr(0, started->find('\n'));

  Program program(dir.path(), **peers);
  program.AddEngineContext("podman", (*engine)->Host(), true);
  ASSERT_FALSE(program.Start((*peers)->ServiceToken("rt-shell", "svc|shell"))) << program.Output();

  // The terminals as the tray opens them: on the program's endpoint.
  desktop::terminal::WebTerminalOptions opts{.client_timeout = std::chrono::seconds(60)};
  auto shell = desktop::terminal::NewWebTerminal(base::Background(), program.Endpoint(),
                                                 desktop::terminal::WithContainerTerminalURL("container", id), "t",
                                                 agent::logs::Slog(), opts);
  auto logs = desktop::terminal::NewWebTerminal(base::Background(), program.Endpoint(),
                                                desktop::terminal::WithContainerTerminalURL("container-logs", id), "t",
                                                agent::logs::Slog(), opts);
  ASSERT_TRUE(shell.ok() && logs.ok());

  ::testing::support::TempDir profile("qv_e2e.chromium");
  const std::string config = "{\"chromium\":" + Quoted(kChromium) + ",\"userDataDir\":" + Quoted(profile.path()) +
                             ",\"shell\":" + Quoted(*shell) + ",\"logs\":" + Quoted(*logs) +
                             ",\"logLines\":[\"first-log-line\",\"second-log-line\"]}";
  auto [out, err] = client.Run("container_pages.js", config, std::chrono::seconds(120));
  EXPECT_FALSE(err) << err.Message() << "\n" << out << "\n" << program.Output();
  for (const char* check : {"container-shell-answers", "container-logs-shown"})
    EXPECT_NE(out.find(std::string("PASS ") + check + "\n"), std::string::npos) << check << "\n" << out;

  // The page has closed: every exec session of the container ends, and the
  // container runs its own process alone.
  auto direct = engine::client::NewClientWithOpts({engine::client::WithHost((*engine)->Host())});
  ASSERT_TRUE(direct.ok());
  auto [inspect, ierr] = (*direct)->ContainerInspect(base::Background(), id);
  ASSERT_FALSE(ierr) << ierr.Message();
  ASSERT_TRUE(inspect.ExecIDs && !inspect.ExecIDs->empty()) << "the shell ran as an exec";
  std::string running;
  EXPECT_TRUE(::testing::support::Eventually(
      [&] {
        running.clear();
        for (const auto& exec : *inspect.ExecIDs) {
          auto [e, eerr] = (*direct)->ContainerExecInspect(base::Background(), exec);
          if (eerr || e.Running) running += exec + " ";
        }
        return running.empty();
      },
      30s))
      << "still running: " << running;
  auto top = (*engine)->Run({"top", id, "comm"});
  ASSERT_TRUE(top.ok()) << top.error().Message();
  EXPECT_EQ(top->find("sh\n"), std::string::npos) << *top;
  EXPECT_NE(top->find("sleep"), std::string::npos) << *top;

  EXPECT_FALSE(program.Quit()) << program.Output();
}

// What a terminal back end has written so far, read on a task of its own.
class Screen {
 public:
  explicit Screen(std::shared_ptr<desktop::terminal::Backend> b) : b_(std::move(b)) {
    task_ = base::Go([this] {
      char buf[4096];
      for (;;) {
        auto n = b_->Read(buf, sizeof buf);
        if (!n) return;
        std::lock_guard lk(mu_);
        text_.append(buf, *n);
      }
    });
  }
  ~Screen() {
    b_->Close().Ignore();
    task_.Wait();
  }
  bool Shows(const std::string& s, base::Duration limit = 30s) {
    return ::testing::support::Eventually([&] { return Text().find(s) != std::string::npos; }, limit);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Type(const std::string& s) { ASSERT_TRUE(b_->Write(s.data(), s.size()).ok()); }
  desktop::terminal::Backend& Backend() { return *b_; }

 private:
  std::shared_ptr<desktop::terminal::Backend> b_;
  std::mutex mu_;  // guards text_
  std::string text_;
  base::Task task_;
};

// Closing a container's terminal hangs up what closing a terminal does: its
// shell and the shell's foreground job go, a process the user detached
// into a session of its own (setsid) stays, and a second terminal on the
// same container keeps its shell. Before, every process that inherited the
// shell's mark was hung up, the detached one too.
TEST(ShellOnPodman, ClosingATerminalHangsUpItsSessionAndLeavesWhatWasDetached) {
  ::testing::support::TempDir dir("qv_e2e.hangup");
  auto peers = ::testing::cloud::AgentPeers::Start();
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  auto engine = Podman::Start(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto started = (*engine)->Run({"run", "-d", "--label", "org.quorvane=true", kImage, "sleep", "100000"});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  const std::string id = started->substr(0, started->find('\n'));
  Program program(dir.path(), **peers);
  program.AddEngineContext("podman", (*engine)->Host(), true);
  ASSERT_FALSE(program.Start((*peers)->ServiceToken("rt-hangup", "svc|hangup"))) << program.Output();

  // The back ends the tray's web terminals make, on the program's endpoint.
  desktop::terminal::WebTerminalFactory factory(program.Endpoint(), agent::logs::Slog());
  base::url::Values q;
  q.Set("type", "container");
  q.Set("id", id);
  auto a = factory.New(q), b = factory.New(q);
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().Message() : a.error().Message());
  auto first = std::make_unique<Screen>(std::shared_ptr<desktop::terminal::Backend>(std::move(*a)));
  Screen second(std::shared_ptr<desktop::terminal::Backend>(std::move(*b)));
  ASSERT_TRUE(first->Shows("Welcome to the QXD Terminal.")) << first->Text();
  first->Type("setsid sleep 1001 & echo detached-$((40+2))\n");
  ASSERT_TRUE(first->Shows("detached-42")) << first->Text();
  first->Type("sleep 1002\n");  // in the foreground when the terminal closes
  second.Type("echo second-$((40+2))\n");
  ASSERT_TRUE(second.Shows("second-42")) << second.Text();

  auto top = [&] {
    auto out = (*engine)->Run({"top", id, "pid", "args"});
    return out.ok() ? *out : out.error().Message();
  };
  // The processes whose command line is the whole of cmd.
  auto count = [](const std::string& text, const std::string& cmd) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find_first_not_of("0123456789 ");
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at);
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
      n += rest == cmd;
    }
    return n;
  };
  ASSERT_TRUE(::testing::support::Eventually([&] { return top().find("sleep 1002") != std::string::npos; }, 30s))
      << top();
  ASSERT_EQ(count(top(), "sh"), 2u) << top();

  first.reset();  // the page closes
  EXPECT_TRUE(::testing::support::Eventually(
      [&] {
        const std::string t = top();
        return t.find("sleep 1002") == std::string::npos && count(t, "sh") == 1;
      },
      30s))
      << "the closed terminal's shell or its foreground job is left\n" << top();
  EXPECT_NE(top().find("sleep 1001"), std::string::npos) << "the detached process was hung up\n" << top();
  // The other terminal keeps its shell.
  second.Type("echo again-$((40+2))\n");
  EXPECT_TRUE(second.Shows("again-42")) << second.Text();

  EXPECT_FALSE(program.Quit()) << program.Output();
}

// A service chosen by its image (the tag left out, podman's "localhost/"
// name) and one chosen by a label: each local port reaches the running
// container podman lists for it, and not the other service's.
TEST(ShellOnPodman, AServicesPortReachesTheContainerItsImageOrLabelSelects) {
  ::testing::support::TempDir dir("qv_e2e.services");
  auto peers = ::testing::cloud::AgentPeers::Start();
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  auto engine = Podman::Start(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  ASSERT_TRUE((*engine)->Run({"tag", kImage, "localhost/e2e-other:2"}).ok());
  auto web = (*engine)->Run({"run", "-d", "-p", "127.0.0.1::80", kImage, "httpd", "-f", "-p", "80", "-h", "/www"});
  ASSERT_TRUE(web.ok()) << web.error().Message();
  auto labelled = (*engine)->Run({"run", "-d", "-p", "127.0.0.1::8080", "--label", "com.example.service=labelled",
                                  "localhost/e2e-other:2", "sh", "-c",
                                  "mkdir /l && echo labelled-page > /l/index.html && exec httpd -f -p 8080 -h /l"});
  ASSERT_TRUE(labelled.ok()) << labelled.error().Message();

  Program program(dir.path(), **peers);
  const int byImage = ::testing::support::FreePort(), byLabel = ::testing::support::FreePort();
  const std::string services = program.Home() + "/.config/quorvane/services";
  std::filesystem::create_directories(services);
  std::ofstream(services + "/web.toml") << "ports = [ { local-port = " << byImage
                                        << ", container-port = 80 } ]\nselector.image-names = [ \"localhost/e2e-busybox\" ]\n";
  std::ofstream(services + "/labelled.toml")
      << "ports = [ { local-port = " << byLabel << ", container-port = 8080 } ]\n"
      << "[selector.labels]\n\"com.example.service\" = \"labelled\"\n";
  program.AddEngineContext("podman", (*engine)->Host(), true);
  ASSERT_FALSE(program.Start((*peers)->ServiceToken("rt-services", "svc|services"))) << program.Output();

  std::string page;
  EXPECT_TRUE(::testing::support::Eventually([&] { return (page = Page(byImage)) == kIndexPage; }, 60s))
      << "by image: " << page << "\n" << program.Output();
  EXPECT_TRUE(::testing::support::Eventually([&] { return (page = Page(byLabel)) == "labelled-page\n"; }, 60s))
      << "by label: " << page << "\n" << program.Output();

  // Stopped, the image's container is no longer listed as running: its
  // port forwards nothing.
  ASSERT_TRUE((*engine)->Run({"stop", "-t", "0", web->substr(0, web->find('\n'))}).ok());
  EXPECT_TRUE(::testing::support::Eventually([&] { return Page(byImage).empty(); }, 60s));
  EXPECT_EQ(Page(byLabel), "labelled-page\n");

  EXPECT_FALSE(program.Quit()) << program.Output();
}

}  // namespace
}  // namespace testing::e2e
