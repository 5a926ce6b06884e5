#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/url/url.h"
#include "agent/pkg/logs/recording_handler.h"
#include <thread>
#include "desktop/pkg/terminal/webterminal.h"
#include "testing/support/tempdir.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/server.h"

namespace desktop::terminal {
namespace {

using testing::engineserver::ErrorJSON;
using testing::engineserver::JSON;

// The engine's multiplexed framing: stream byte, three zeros, big-endian length.
std::string Frame(int stream, const std::string& payload) {
  // Eight zero bytes to begin with, so the three between stream and length need no further
  // writing.
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length goes in highest byte first: for the 5 bytes of "oops\n" the shifts 24, 16, 8 and 0
  // give 00 00 00 05.
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xFF);
  return f + payload;
}

// Collects output until Read gives an error, which is also how the end of the stream arrives; the
// two are not told apart. It blocks while the terminal stays open and quiet, so the caller must
// first make the shell exit, close the terminal, or use an engine reply that ends.
std::string ReadAllOf(Backend& b) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = b.Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads until want shows up or the terminal ends.
std::string ReadUntil(Backend& b, const std::string& want) {
  std::string out;
  char buf[4096];
  // The search covers all the output so far, not just the last piece, because the wanted text may
  // be split between two reads. The result can run on past the text, and lacks it if the terminal
  // ended early, so callers that depend on it search again.
  while (out.find(want) == std::string::npos) {
    auto n = b.Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

// Add keeps repeated keys, where a map would drop one. The cases with two types or two ids depend
// on that.
base::url::Values Query(std::initializer_list<std::pair<std::string, std::string>> kv) {
  base::url::Values v;
  for (const auto& [k, val] : kv) v.Add(k, val);
  return v;
}

// Each query is faulty in its count of type or id values, or in the type itself. Comparing the
// whole message shows that the query was turned down for that reason, not for a failed call to the
// agent address.
TEST(WebTerminalFactory, RefusesQueriesThatDoNotNameOneTerminal) {
  WebTerminalFactory f("tcp://127.0.0.1:1", agent::logs::Slog());
  EXPECT_EQ(f.Name(), "qxd-web-terminal");
  struct Case {
    base::url::Values q;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Query({}), "single <type> parameter required, got: []"},
           {Query({{"type", "local"}, {"type", "container"}}), "single <type> parameter required, got: [local container]"},
           {Query({{"type", "container"}}), "single <id> parameter required, got: []"},
           {Query({{"type", "container-logs"}, {"id", "a"}, {"id", "b"}}), "single <id> parameter required, got: [a b]"},
           {Query({{"type", "ssh"}}), "unknown terminal type ssh"},
       }) {
    auto t = f.New(c.q);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(WebTerminalFactory, TheLocalShellSeesOnlyTheAgentAndItsTerminalType) {
  setenv("SHELL", "/bin/sh", 1);
  // Set in the test's own process, where a shell that was simply given the parent's environment
  // would pick it up.
  setenv("QV_APP_ONLY_VARIABLE", "leaked", 1);
  WebTerminalFactory f("tcp://127.0.0.1:2375", agent::logs::Slog());
  auto t = f.New(Query({{"type", "local"}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto vars = (*t)->WindowTitleVariables();
  EXPECT_EQ(vars["command"], "/bin/sh");
  EXPECT_EQ(vars["argv"], "[-l]");
  EXPECT_GT(std::atoi(vars["pid"].c_str()), 0);
  // Columns come first here, while stty size prints rows first, hence "30 100" below. An Error
  // converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE((*t)->ResizeTerminal(100, 30));
  // ${NAME-unset} yields "unset" just when the variable does not exist; an empty one would print
  // []. The terminal's echo of this line still holds the unexpanded names and so cannot satisfy
  // the check. The final exit ends the shell, without which ReadAllOf would not return.
  std::string cmd = "echo \"[$VELKOR_HOST][$TERM][${QV_APP_ONLY_VARIABLE-unset}]\"; stty size; exit\n";
  ASSERT_TRUE((*t)->Write(cmd.data(), cmd.size()).ok());
  std::string out = ReadAllOf(**t);
  EXPECT_NE(out.find("[tcp://127.0.0.1:2375][xterm-256color][unset]"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_FALSE((*t)->Close());
  unsetenv("QV_APP_ONLY_VARIABLE");
}

TEST(WebTerminalFactory, CloseEndsAShellThatIgnoresTheInterrupt) {
  setenv("SHELL", "/bin/sh", 1);
  WebTerminalFactory f("tcp://127.0.0.1:2375", agent::logs::Slog());
  auto t = f.New(Query({{"type", "local"}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The quotes keep the terminal's echo of the line from matching.
  std::string cmd = "trap '' INT; echo RE\"\"ADY\n";
  ASSERT_TRUE((*t)->Write(cmd.data(), cmd.size()).ok());
  // Waits until the shell has run the line, so the trap is in place before Close sends its
  // interrupt. Without the wait the shell could die at once and the lower time bound would fail.
  ASSERT_NE(ReadUntil(**t, "READY\r\n").find("READY\r\n"), std::string::npos);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*t)->Close());  // interrupt ignored: killed after a second
  // A shell that had obeyed the interrupt would have ended sooner. The bound lies a little under
  // the full second to leave room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << "the trap held";
  ReadAllOf(**t);  // what was left, then the end: this returns
}

TEST(WebTerminalFactory, AShellThatCannotStartNamesItsPath) {
  WebTerminalFactory f("tcp://127.0.0.1:2375", agent::logs::Slog());
  // An empty SHELL is not treated like a missing one: the empty path is tried and named in the
  // error, whereas the unset variable further down leads to a working sh.
  setenv("SHELL", "", 1);
  auto t = f.New(Query({{"type", "local"}}));
  ASSERT_FALSE(t.ok());
  // rfind from position 0 tests for a prefix; the system's own reason follows it and is left open.
  EXPECT_EQ(t.error().Message().rfind("failed to start command ``: ", 0), 0u) << t.error().Message();
  setenv("SHELL", "/nonexistent/zsh", 1);
  t = f.New(Query({{"type", "local"}}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("failed to start command `/nonexistent/zsh`: ", 0), 0u) << t.error().Message();
  unsetenv("SHELL");
  t = f.New(Query({{"type", "local"}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(base::fs::BaseName((*t)->WindowTitleVariables()["command"]), "sh");
  (*t)->Close().Ignore();
}

// Gives each test its own server and engine with one running container. A Reply set in a test body
// comes after Install and takes the place of the engine's answer for that route. Members are
// destroyed in reverse order, so the engine reference is dropped before the server.
class ContainerTerminals : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::engineserver::Server::StartTCP();
    ASSERT_TRUE(s.ok());
    srv = std::move(*s);
    engine = testing::engineserver::Engine::Install(*srv);
    id = engine->AddContainer({.name = "web", .image = "nginx:1.27", .state = "running"});
  }
  std::unique_ptr<testing::engineserver::Server> srv;
  std::shared_ptr<testing::engineserver::Engine> engine;
  std::string id;
};

// Covers the path through the frame decoder. The second line begins in a frame of stream 1 and
// ends in one of stream 2, so "second " and "oops\n" must join in order of arrival with nothing
// between them, and each line feed gains a carriage return.
TEST_F(ContainerTerminals, LogsOfAContainerWithoutATerminalEndLinesWithCRLF) {
  srv->Reply("GET", "/containers/{id}/logs",
             {.status = 200,
              .header = {},
              .body = Frame(1, "first log line\nsecond ") + Frame(2, "oops\n") + Frame(1, "log line\n")});
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container-logs"}, {"id", id}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ((*t)->WindowTitleVariables()["hostname"], "logs:" + id.substr(0, 12));
  auto w = (*t)->Write("ignored", 7);
  ASSERT_TRUE(w.ok());
  // The input is dropped without an error: success with a count of 0, not 7.
  EXPECT_EQ(*w, 0u);
  EXPECT_FALSE((*t)->ResizeTerminal(10, 10));
  EXPECT_EQ(ReadAllOf(**t),
            "Container logs for container: " + id + " \r\n\r\nfirst log line\r\nsecond oops\r\nlog line\r\n");
  (*t)->Close().Ignore();
  auto reqs = srv->RequestsTo("/containers/" + id + "/logs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.Get("follow"), "1");
  EXPECT_EQ(reqs[0].query.Get("stdout"), "1");
  EXPECT_EQ(reqs[0].query.Get("stderr"), "1");
  EXPECT_EQ(reqs[0].query.Get("tail"), "") << "no tail limit";
}

// With Tty true in the inspect answer the body is handed on without decoding. It has no frame
// headers here, and its bare line feeds must arrive as they are.
TEST_F(ContainerTerminals, LogsOfATerminalContainerPassUnchangedAndShortNamesStayWhole) {
  srv->Reply("GET", "/containers/{id}/json", JSON(200, R"({"Id":"abc","Name":"/web","Config":{"Tty":true}})"));
  srv->Reply("GET", "/containers/{id}/logs", {.status = 200, .header = {}, .body = "raw\nbytes\n"});
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container-logs"}, {"id", "web"}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The title takes the first 12 characters of the id given in the query; "web" has 3, so nothing
  // is cut.
  EXPECT_EQ((*t)->WindowTitleVariables()["hostname"], "logs:web");
  EXPECT_EQ(ReadAllOf(**t), "Container logs for container: web \r\n\r\nraw\nbytes\n");
  (*t)->Close().Ignore();
}

// The inspect runs before the log request, so the error carries the prefix of that first step.
TEST_F(ContainerTerminals, LogsOfAMissingContainerFail) {
  srv->Reply("GET", "/containers/{id}/json", ErrorJSON(404, "No such container: nope"));
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container-logs"}, {"id", "nope"}}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("container inspect: ", 0), 0u) << t.error().Message();
}

// An exec that the stand-in engine runs as an echo on the attached stream;
// a plain start of a running exec is a conflict, as an engine answers.
void ScriptExec(testing::engineserver::Server& srv) {
  // Each create gets this same id, so the shell and the later hang-up share one start route. Its
  // 20 characters are more than the 12 the window title shows.
  srv.Reply("POST", "/containers/{id}/exec", JSON(201, R"({"Id":"e0e1e2e3e4e5e6e7e8e9"})"));
  srv.Handle("POST", "/exec/{id}/start", [](base::http::ResponseWriter& w, base::http::Request& r) {
    // An attach asks for an upgrade of the connection. A start without that header gets the
    // conflict, which would expose a back end that starts its exec separately.
    if (!r.header.Has("Upgrade")) {
      testing::engineserver::WriteAnswer(w, ErrorJSON(409, "exec is already running"));
      return;
    }
    // From here the handler owns the raw connection and writes the response head itself. The "$ "
    // after it plays the shell's prompt, which the tests wait for.
    auto s = w.Hijack();
    if (!s) return;
    (*s)->Write("HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.velkor.raw-stream\r\nConnection: Upgrade\r\n"
                "Upgrade: tcp\r\n\r\n$ ")
        .error()
        .Ignore();
    char buf[256];
    while (true) {
      auto n = (*s)->Read(buf, sizeof buf);
      // Ends once the other side stops sending. The hang-up closes its writing side right after
      // attaching, so this loop ends, the stream is closed, and the hang-up's read to the end can
      // finish without waiting for its time-out.
      if (!n) break;
      if ((*s)->Write("echo:" + std::string(buf, *n)).error()) break;
    }
    (*s)->Close().Ignore();
  });
  srv.Reply("POST", "/exec/{id}/resize", {.status = 200, .header = {}, .body = ""});
}

// Follows one container shell from greeting to hang-up. The banner is served from memory before
// the first byte of the stream, so waiting for the prompt collects all of it. The worker shows as
// name, slash, version: worker-7/27.3.1.
TEST_F(ContainerTerminals, AContainerShellGreetsWithTheWorkerAndImage) {
  ScriptExec(*srv);
  engine->SetInfo(R"({"Name":"worker-7","ServerVersion":"27.3.1"})");
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container"}, {"id", id}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The first 12 characters of the exec's id, not of the container's.
  EXPECT_EQ((*t)->WindowTitleVariables()["hostname"], "container:e0e1e2e3e4e5");
  std::string greeting = ReadUntil(**t, "$ ");
  EXPECT_NE(greeting.find("Welcome to the QXD Terminal.\r\n"), std::string::npos);
  EXPECT_NE(greeting.find("running on your current worker worker-7/27.3.1.\r\n"), std::string::npos) << greeting;
  EXPECT_NE(greeting.find("depends on the container image (nginx:1.27).\r\n"), std::string::npos) << greeting;
  EXPECT_EQ(greeting.find("\n\n"), std::string::npos) << "every line feed follows a carriage return";
  ASSERT_TRUE((*t)->Write("ls\n", 3).ok());
  EXPECT_NE(ReadUntil(**t, "echo:ls\n").find("echo:ls\n"), std::string::npos);
  ASSERT_FALSE((*t)->ResizeTerminal(120, 40));
  (*t)->Close().Ignore();

  // The shell, then on close the hang-up of every process that carries
  // the shell's own session mark.
  auto creates = srv->RequestsTo("/containers/" + id + "/exec");
  // Counted after Close, because Close is what creates the second exec.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates[0].body.find(R"("Tty":true)"), std::string::npos) << creates[0].body;
  EXPECT_NE(creates[0].body.find(R"("Cmd":["sh"])"), std::string::npos) << creates[0].body;
  std::string mark;
  // The mark is 16 random bytes written as 32 hex digits. The pattern runs to the closing bracket,
  // so a further variable in the list would fail it. The captured value is then looked for in the
  // hang-up command, which ties the two execs together.
  ASSERT_TRUE(re2::RE2::PartialMatch(
      creates[0].body, R"re("Env":\["TERM=xterm-256color","COLORTERM=truecolor","(QXD_TERMINAL_SESSION=[0-9a-f]{32})"\])re",
      &mark))
      << creates[0].body;
  EXPECT_NE(creates[1].body.find("grep -lszxF '" + mark + "' /proc/"), std::string::npos) << creates[1].body;
  EXPECT_NE(creates[1].body.find("kill -HUP"), std::string::npos) << creates[1].body;
  // Each exec has one start, its attach (the stand-in gives both one id).
  auto starts = srv->RequestsTo("/exec/e0e1e2e3e4e5e6e7e8e9/start");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& st : starts) EXPECT_TRUE(st.header.Has("Upgrade"));
  auto resizes = srv->RequestsTo("/exec/e0e1e2e3e4e5e6e7e8e9/resize");
  ASSERT_EQ(resizes.size(), 1u);
  // Rows travel as h and columns as w, so the call with (120, 40) must not arrive swapped.
  EXPECT_EQ(resizes[0].query.Get("h"), "40");
  EXPECT_EQ(resizes[0].query.Get("w"), "120");
}

// Info and inspect feed the banner alone, so their failure must not cost the user the shell. The
// full stop right after QXD shows that no slash and version were added to the fallback name.
TEST_F(ContainerTerminals, WithoutInfoOrInspectTheBannerFallsBack) {
  ScriptExec(*srv);
  srv->Reply("GET", "/info", ErrorJSON(500, "no info"));
  srv->Reply("GET", "/containers/{id}/json", ErrorJSON(500, "no inspect"));
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container"}, {"id", id}}));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::string greeting = ReadUntil(**t, "$ ");
  EXPECT_NE(greeting.find("current worker QXD."), std::string::npos) << greeting;
  EXPECT_NE(greeting.find("container image (unknown)."), std::string::npos) << greeting;
  (*t)->Close().Ignore();
}

// Creating the exec is the first engine call on this path, so its failure is reported before
// anything has been attached.
TEST_F(ContainerTerminals, AFailedExecCreateIsReported) {
  srv->Reply("POST", "/containers/{id}/exec", ErrorJSON(409, "container is not running"));
  WebTerminalFactory f(srv->Host(), agent::logs::Slog());
  auto t = f.New(Query({{"type", "container"}, {"id", id}}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("container exec create: ", 0), 0u) << t.error().Message();
}

// Checks the shape of the URL, then that an unvisited server stops and frees its port, and last
// that a failing query callback is reported. The short time-outs let the servers stop soon.
TEST(NewWebTerminal, GivesALocalhostURLUnderAFreshIdWithASortedQuery) {
  auto url = NewWebTerminal(base::Background(), "tcp://127.0.0.1:2375", WithContainerTerminalURL("container-logs", "c0ffee"),
                            "Quorvane Desktop Terminal for c0ffee ({{ .hostname }})", agent::logs::Slog(),
                            {.client_timeout = std::chrono::milliseconds(200), .first_client_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // http://localhost:PORT/<36-character id>?id=...&type=...
  ASSERT_EQ(url->rfind("http://localhost:", 0), 0u) << *url;
  auto slash = url->find('/', 17);
  auto q = url->find('?');
  ASSERT_NE(q, std::string::npos);
  EXPECT_EQ(q - slash - 1, 36u) << *url;
  // Keys appear in alphabetical order, id before type, so the text can be compared whole.
  EXPECT_EQ(url->substr(q), "?id=c0ffee&type=container-logs");

  auto local = NewWebTerminal(base::Background(), "x", WithLocalTerminalURL(), "t", agent::logs::Slog(),
                              {.client_timeout = std::chrono::milliseconds(200), .first_client_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->substr(local->find('?')), "?type=local");

  // Nobody opens either URL: each server stops after its time-out.
  auto rec = std::make_shared<agent::logs::RecordingHandler>();
  auto lonely = NewWebTerminal(base::Background(), "x", WithLocalTerminalURL(), "t", agent::logs::Slog(rec),
                               {.client_timeout = std::chrono::milliseconds(100), .first_client_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(lonely.ok());
  // atoi stops at the slash after the port: "40123/..." gives 40123.
  int port = std::atoi(lonely->substr(17).c_str());
  bool stopped = false;
  // Up to 1000 rounds of 10 ms, about ten seconds, for a server due to stop after 100 ms. A slow
  // machine gets time, and a quick one leaves the loop early.
  for (int i = 0; i < 1000 && !stopped; ++i) {
    for (const auto& r : rec->Records()) {
      auto p = agent::logs::Find(r, "port");
      // Message and port must match in the same record. p is tested before it is used because a
      // record may have no such attribute.
      stopped |= r.message == "Web terminal stopped" && p && p->kind() == agent::logs::Value::Kind::kInt &&
                 p->int64() == port;
    }
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped) << "no \"Web terminal stopped\" with port " << port;
  // Tried after the stop has been logged, so the refused connection is not a race with a server
  // still shutting down.
  auto s = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(s.ok()) << "the port is closed";

  // The callback's own error must come back with the step's name in front of it.
  auto bad = NewWebTerminal(
      base::Background(), "x", [] { return base::Result<base::url::Values>(base::New("no query")); }, "t",
      agent::logs::Slog());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "creating url query: no query");
}

// What the browser is handed: a private file that sends it on to the URL,
// gone once the server has stopped.
TEST(StartWebTerminal, TheLaunchPageIsPrivateRedirectsAndGoesWithTheServer) {
  testing::support::TempDir tmp("launch_page");
  // Created open to others on purpose: the 0700 found further down then proves that the mode of an
  // existing folder is tightened too.
  ASSERT_EQ(::mkdir(tmp.Path("run").c_str(), 0755), 0);  // made private on use
  auto t = StartWebTerminal(base::Background(), "x", WithContainerTerminalURL("container-logs", "c0ffee"), "t",
                            agent::logs::Slog(), {.client_timeout = std::chrono::milliseconds(300), .first_client_timeout = std::chrono::milliseconds(300)}, tmp.Path("run"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_EQ(t->page.rfind("file://" + tmp.Path("run") + "/terminal-", 0), 0u) << t->page;
  EXPECT_EQ(t->page.find("localhost"), std::string::npos) << "the capability stays out of what is opened";
  {
    auto u = base::url::Parse(t->url);
    ASSERT_TRUE(u.ok());
    // The last path segment is the id that gives access to the terminal. The file's name can be
    // visible to others, so it must not contain that id.
    const std::string secret = u->path.substr(u->path.find_last_of('/') + 1);
    // A very short id could turn up in the page's name by chance, so its length is settled before
    // the search.
    ASSERT_GE(secret.size(), 32u) << t->url;
    EXPECT_EQ(t->page.find(secret), std::string::npos) << "the page's name tells the URL's path: " << t->page;
  }
  const std::string file = t->page.substr(7);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.Path("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::fs::ReadFile(file);
  ASSERT_TRUE(text.ok());
  // Inside an HTML attribute the ampersand is written &amp;. The URL is therefore cut at its one
  // ampersand, after id=c0ffee, and the rest is spelled out in escaped form.
  EXPECT_NE(text->find("http-equiv=\"refresh\" content=\"0;url=" + t->url.substr(0, t->url.find('&')) + "&amp;type=container-logs\""),
            std::string::npos)
      << *text;
  bool gone = false;
  // Removal follows the server's stop, which happens in the background after 300 ms, so the test
  // polls for up to about ten seconds.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !std::filesystem::exists(file);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the page outlived its server";

  // A folder of another kind is refused, and no server is left behind.
  tmp.Write("plain", "x");
  // The path names a regular file, so no page can be written below it. The prefix of the error
  // shows that this step failed, not the start of the terminal.
  auto refused = StartWebTerminal(base::Background(), "x", WithLocalTerminalURL(), "t", agent::logs::Slog(), {},
                                  tmp.Path("plain"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("writing launch page: ", 0), 0u) << refused.error().Message();
}

}  // namespace
}  // namespace desktop::terminal
