/*
 * Drives the server over real loopback sockets, writing HTTP requests and websocket frames by hand
 * so that status codes, headers and frame bytes can be checked exactly. The fixture starts Run on
 * its own task with a fake clock and an echoing back end. A test then loads the page, takes the
 * key out of it, upgrades a connection with that key and trades frames on the kept stream. Timer
 * tests must wait until the server has a timer on the fake clock before they advance it. The last
 * tests need no server: they check the options, the title filling and the pty functions against
 * real child processes.
 */
#include "agent/pkg/terminal/server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/terminal/pty.h"
#include "agent/pkg/terminal/websocket.h"
#include "base/net/dial.h"
#include "base/pipe.h"
#include "base/task.h"

namespace agent::terminal {
namespace {

using namespace std::chrono_literals;

// A back end that echoes its input and records resizes.
class EchoBackend : public Backend {
 public:
  // What the server writes as terminal input comes back from Read as terminal output, so a test
  // can follow one string through both directions.
  EchoBackend() {
    auto ends = base::Pipe();
    r_ = ends.reader;
    w_ = ends.writer;
  }
  base::Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return w_->Write(p, n); }
  // Both ends are closed because a Read and a Write may each be waiting, and the Backend contract
  // wants both to return.
  base::Error Close() override {
    r_->Close().Ignore();
    return w_->Close();
  }
  base::Error ResizeTerminal(int columns, int rows) override {
    // TrySend keeps a test that never takes the sizes from holding up the task that delivers the
    // resize.
    sizes.TrySend(std::to_string(columns) + "x" + std::to_string(rows));
    return base::Error();
  }
  std::map<std::string, std::string> WindowTitleVariables() override { return {{"pid", "4242"}}; }
  base::Chan<std::string> sizes = base::MakeChan<std::string>(8);

 private:
  std::shared_ptr<base::PipeReader> r_;
  std::shared_ptr<base::PipeWriter> w_;
};

// Makes one EchoBackend per connection and keeps what the tests need afterwards: the encoded
// parameters of each call and the resize channel of the latest back end. New runs on connection
// tasks, hence the mutex and the atomic flag.
class EchoFactory : public Factory {
 public:
  std::string Name() const override { return "echo"; }
  base::Result<std::unique_ptr<Backend>> New(const base::url::Values& params) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(params.Encode());
    }
    if (fail) return base::New("no terminal for you");
    auto b = std::make_unique<EchoBackend>();
    // The back end is about to be handed over to the server. The copied channel still receives its
    // sizes, so the test needs no pointer to the back end.
    last_sizes = b->sizes;
    return std::unique_ptr<Backend>(std::move(b));
  }
  std::mutex mu;  // guards seen
  std::vector<std::string> seen;
  base::Chan<std::string> last_sizes;
  std::atomic<bool> fail{false};
};

// The status stays 0 when no full status line came, so a dropped connection fails any comparison
// with a real code.
struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 exchange on a new connection, with the header lines given.
RawResponse Exchange(int port, const std::string& target, const std::vector<std::string>& lines,
                     base::net::StreamPtr* keep = nullptr) {
  auto s = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& l : lines) req += l + "\r\n";
  // Without keep, the server is asked to close after its answer, which is what lets ReadAll below
  // finish. With keep, the caller's own lines carry the Connection header.
  req += keep ? "\r\n" : "Connection: close\r\n\r\n";
  EXPECT_FALSE((*s)->Write(req).error());
  RawResponse out;
  char c;
  // Reading a byte at a time stops exactly at the blank line. A larger read could swallow the
  // start of the first websocket frame, which must be left for ReadFrame.
  while (out.head.find("\r\n\r\n") == std::string::npos) {
    auto n = (*s)->Read(&c, 1);
    if (!n) break;
    out.head += c;
  }
  // In "HTTP/1.1 101 ..." the code stands at offsets 9 to 11, so the head must be longer than 12
  // characters.
  if (out.head.size() > 12) out.status = std::atoi(out.head.substr(9, 3).c_str());
  if (keep) {
    *keep = *s;
  } else {
    auto rest = base::ReadAll(**s);
    if (rest.ok()) out.body = *rest;
  }
  return out;
}

std::string PageKey(const std::string& page) {
  auto at = page.find("name=\"qxd-key\" content=\"");
  if (at == std::string::npos) return "";
  // 24 is the length of the text searched for, so at now points to the first character of the key,
  // which runs to the next quote.
  at += 24;
  return page.substr(at, page.find('"', at) - at);
}

// Writes one masked client frame.
void SendFrame(base::net::Stream& s, uint8_t opcode, const std::string& data) {
  // The first byte is the final-fragment bit with the opcode, the second the mask bit with the
  // length: text "0hello" starts 0x81 0x86. The length must stay below 126, where the extended
  // forms begin. The payload is masked because ReadMessage refuses unmasked client frames.
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | data.size());  // tests send short frames
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i % 4]);
  ASSERT_FALSE(s.Write(f).error());
}

// Reads one unmasked server frame: opcode and payload.
std::pair<int, std::string> ReadFrame(base::net::Stream& s) {
  // A failed read gives opcode -1, which no frame can have, so a closed connection shows up as a
  // mismatch in the test.
  unsigned char h[2];
  if (base::ReadFull(s, reinterpret_cast<char*>(h), 2)) return {-1, ""};
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    if (base::ReadFull(s, reinterpret_cast<char*>(e), 2)) return {-1, ""};
    // The 16-bit length is big-endian: bytes 0x01 0x2C give 300.
    len = (e[0] << 8) | e[1];
  }
  std::string p(len, '\0');
  if (len && base::ReadFull(s, p.data(), len)) return {-1, ""};
  return {h[0] & 0x0F, p};
}

// Each test gets its own server, factory, log and clock. The clock outlives the serving task
// because TearDown cancels the context and waits for Run to return before the members are
// destroyed.
class WebTerminalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    base::url::Values params;
    params.Set("type", "container-logs");
    params.Set("id", "c1");
    // The two placeholders are written with and without blanks on purpose. The back end supplies
    // only pid; server_name is filled in by the server, and the expected title shows the factory's
    // name there.
    auto srv = NewServer(factory, {.params = params,
                                   .path = kPath,
                                   .title_format = "Echo ({{ .pid }}) on {{.server_name}}",
                                   .clock = &clock,
                                   .log = agent::logs::Slog(logged)});
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = *srv;
    port = server->Port();
    run = base::Go([this] { result.TrySend(server->Run(ctx)); });
  }
  void TearDown() override {
    cancel();
    run.Wait();
  }
  std::string Host() const { return "Host: localhost:" + std::to_string(port); }
  std::string Origin() const { return "Origin: http://localhost:" + std::to_string(port); }
  // Every call loads the page anew, since a key that has opened a websocket is spent.
  std::string FreshKey() { return PageKey(Exchange(port, "/" + kPath + "/", {Host()}).body); }
  RawResponse Upgrade(const std::string& key, const std::string& origin, const std::string& query,
                      base::net::StreamPtr* keep = nullptr) {
    // The Sec-WebSocket-Key is the sample from RFC 6455, so the accept value the server must
    // answer is known beforehand. Pass keep when a 101 is expected, as the stream then carries
    // frames.
    return Exchange(port, "/" + kPath + "/ws/" + key + query,
                    {Host(), origin, "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                    keep);
  }

  const std::string kPath = "0f4c2a9e-6b1d-4c3e-9a7f-2d5e8b1c4a60";
  std::shared_ptr<EchoFactory> factory = std::make_shared<EchoFactory>();
  std::shared_ptr<agent::logs::RecordingHandler> logged = std::make_shared<agent::logs::RecordingHandler>();
  base::FakeClock clock;
  std::shared_ptr<Server> server;
  int port = 0;
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Background());
  // These are references into cc, which must therefore be declared before them.
  base::Context& ctx = cc.first;
  base::CancelFunc& cancel = cc.second;
  // Room for one value lets the task leave Run's result behind and finish, even in tests that
  // never receive it.
  base::Chan<base::Error> result = base::MakeChan<base::Error>(1);
  base::Task run;
};

TEST_F(WebTerminalServer, ServesThePageUnderItsPathOnly) {
  // The address without the final slash is redirected with its query intact.
  auto redirect = Exchange(port, "/" + kPath + "?type=local", {Host()});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_NE(redirect.head.find("Location: /" + kPath + "/?type=local\r\n"), std::string::npos) << redirect.head;

  auto page = Exchange(port, "/" + kPath + "/?type=local", {Host()});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(PageKey(page.body).size(), 32u);
  // A cached copy of the page would bring back a key that has already been used.
  EXPECT_NE(page.head.find("Cache-Control: no-store"), std::string::npos);
  for (const char* asset : {"xterm.js", "xterm.css", "addon-fit.js", "terminal.js"}) {
    auto a = Exchange(port, "/" + kPath + "/" + asset, {Host()});
    EXPECT_EQ(a.status, 200) << asset;
    EXPECT_GT(a.body.size(), 100u) << asset;
  }
  EXPECT_NE(Exchange(port, "/" + kPath + "/xterm.js", {Host()}).body.find("Terminal"), std::string::npos);

  EXPECT_EQ(Exchange(port, "/6a1e0c7d-0000-4000-8000-000000000000/", {Host()}).status, 404) << "unknown id";
  EXPECT_EQ(Exchange(port, "/" + kPath + "/nothing.js", {Host()}).status, 404);
  // The path is right and the connection does reach the loopback port; the foreign name in Host
  // alone brings the 403.
  EXPECT_EQ(Exchange(port, "/" + kPath + "/", {"Host: attacker.example:" + std::to_string(port)}).status, 403)
      << "a name that is not ours (DNS rebinding)";
}

TEST_F(WebTerminalServer, TheWebsocketNeedsOurOriginAndAFreshKeyOfAPage) {
  std::string key = FreshKey();
  ASSERT_FALSE(key.empty());
  // The three refusals cover a foreign origin, the opaque "null" and no Origin header at all. They
  // must not use up the key, because the same one has to succeed below.
  EXPECT_EQ(Upgrade(key, "Origin: http://evil.example", "?type=local").status, 403);
  EXPECT_EQ(Upgrade(key, "Origin: null", "?type=local").status, 403);
  EXPECT_EQ(Upgrade(key, "X-No-Origin: 1", "?type=local").status, 403);
  EXPECT_EQ(Upgrade("00112233445566778899aabbccddeeff", Origin(), "?type=local").status, 404) << "a key no page got";

  base::net::StreamPtr s;
  auto ok = Upgrade(key, Origin(), "?type=local&x=1", &s);
  ASSERT_EQ(ok.status, 101) << ok.head;
  EXPECT_NE(ok.head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << ok.head;
  // The first websocket is still open here, so the key is spent by the upgrade and not by the end
  // of the session.
  EXPECT_EQ(Upgrade(key, Origin(), "?type=local").status, 404) << "a key works once";

  auto title = ReadFrame(*s);
  // Opcode 2 is a binary frame and the leading "1" marks a title. It has to arrive before any
  // output.
  EXPECT_EQ(title, (std::pair<int, std::string>{2, "1Echo (4242) on echo"}));
  SendFrame(*s, 1, "0hello");
  // The prefix "0" means input one way and output the other, so the echoed frame looks just like
  // the one sent.
  EXPECT_EQ(ReadFrame(*s), (std::pair<int, std::string>{2, "0hello"}));
  SendFrame(*s, 1, R"(1{"columns":132,"rows":43})");
  // Recv waits until the connection's task has handled the frame, so no sleep is needed.
  auto size = factory->last_sizes.Recv();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, "132x43");
  SendFrame(*s, 9, "hb");
  EXPECT_EQ(ReadFrame(*s), (std::pair<int, std::string>{10, "hb"})) << "pings are answered";
  // The two bytes are close code 1000 (0x03E8), and the server must answer with a close frame of
  // its own.
  SendFrame(*s, 8, std::string("\x03\xe8", 2));
  EXPECT_EQ(ReadFrame(*s).first, 8);
  s->Close().Ignore();
  // The back end is the kind and target the server was made for, whatever
  // the websocket's URL asks (here a local shell).
  std::lock_guard lock(factory->mu);
  // The single entry also shows that none of the refused upgrades reached the factory. Encode
  // sorts by name, so id comes before type although it was set later.
  EXPECT_EQ(factory->seen, std::vector<std::string>{"id=c1&type=container-logs"});
}

TEST_F(WebTerminalServer, AFactoryFailureEndsOnlyThatConnection) {
  base::net::StreamPtr s;
  factory->fail = true;
  // The handshake still succeeds, because the back end is made only after it; the failure arrives
  // as a close frame with code 0x03F3.
  ASSERT_EQ(Upgrade(FreshKey(), Origin(), "", &s).status, 101);
  auto close = ReadFrame(*s);
  EXPECT_EQ(close.first, 8);
  EXPECT_EQ(close.second.substr(0, 2), std::string("\x03\xf3", 2)) << "1011";
  s->Close().Ignore();
  EXPECT_EQ(Exchange(port, "/" + kPath + "/", {Host()}).status, 200) << "still serving";
}

TEST_F(WebTerminalServer, StopsOnceNoBrowserHasBeenConnectedForTheTimeout) {
  base::net::StreamPtr s;
  // Run arms its timer on another task. Advancing the clock before that would move time past a
  // timer that does not exist yet.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ASSERT_EQ(Upgrade(FreshKey(), Origin(), "?type=local", &s).status, 101);
  ReadFrame(*s);  // the title: the session is open
  // While a browser is connected no timer runs at all.
  for (int i = 0; i < 200 && clock.Waiters() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.Waiters(), 0u);
  // Twice the 5 s time-out passes with the browser connected, and the page must still be served.
  clock.Advance(10s);
  EXPECT_EQ(Exchange(port, "/" + kPath + "/", {Host()}).status, 200);

  // The connection just drops, with no close frame, as when a browser is killed. The server must
  // notice and arm the 5 s timer.
  s->Close().Ignore();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(5s);
  auto err = result.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->Message();
  for (const auto& r : logged->Records()) EXPECT_EQ(r.message.find("no browser"), std::string::npos) << r.message;
}

// Before any browser has come the server waits a cold browser's start, a
// minute, not the 5 s after a page has closed; a page served meanwhile
// (the browser on its way) changes nothing. Ending unvisited is logged.
TEST_F(WebTerminalServer, TheFirstBrowserGetsAMinuteAndAnEndWithoutOneIsLogged) {
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(Exchange(port, "/" + kPath + "/", {Host()}).status, 200);
  clock.Advance(59s);
  std::optional<base::Error> early;
  // Gives a wrongly early stop 300 ms of real time to show itself; early stays empty when the
  // time-out wins.
  base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { early = std::move(e); }),
               base::OnDone(base::WithTimeout(base::Background(), 300ms).first));
  ASSERT_FALSE(early) << "stopped before a cold browser could come";
  EXPECT_EQ(Exchange(port, "/" + kPath + "/", {Host()}).status, 200);

  // 59 s and 1 s make up the 60 s counted from the start. Had either page load restarted the
  // timer, Recv would wait on.
  clock.Advance(1s);
  auto err = result.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->Message();
  bool said = false;
  for (const auto& r : logged->Records())
    said |= r.level == agent::logs::Level::Info && r.message.find("no browser connected") != std::string::npos;
  EXPECT_TRUE(said) << "no info line for a terminal no browser opened";
}

// The refusal comes from NewServer itself, so a bad address never gets as far as Run.
TEST(WebTerminalServerOptions, OnlyLoopbackAddresses) {
  auto srv = NewServer(std::make_shared<EchoFactory>(), {.address = "0.0.0.0", .path = "x"});
  ASSERT_FALSE(srv.ok());
  EXPECT_NE(srv.error().Message().find("not a loopback address"), std::string::npos);
}

// "{{ plain }}" has no dot before the name, so it is ordinary text and stays, while the unknown
// ".nope" is replaced by the marker.
TEST(FillTitle, ReplacesKnownVariablesAndMarksUnknownOnes) {
  EXPECT_EQ(FillTitle("T ({{ .pid }}) {{.hostname}} {{ .nope }} {{ plain }}", {{"pid", "7"}, {"hostname", "h"}}),
            "T (7) h <no value> {{ plain }}");
}

TEST(Pty, TheChildSeesItsEnvironmentAndWindowSize) {
  // The shell waits in read until the newline below, so the size is set before stty asks for it.
  // The environment given is the whole one: HOME is not inherited and prints empty.
  auto p = StartOnPty("/bin/sh", {"-c", "read x; stty size; echo \"[$FOO][$HOME]\""}, {"FOO=bar"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_FALSE(SetWindowSize(p->fd, 91, 37));
  auto size = GetWindowSize(p->fd);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->columns, 91);
  ASSERT_EQ(write(p->fd, "\n", 1), 1);
  std::string out;
  char buf[256];
  while (true) {
    ssize_t n = read(p->fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    out.append(buf, n);
  }
  close(p->fd);
  waitpid(p->pid, nullptr, 0);
  // stty prints rows first, the reverse of SetWindowSize's order of arguments.
  EXPECT_NE(out.find("37 91"), std::string::npos) << out;
  EXPECT_NE(out.find("[bar][]"), std::string::npos) << out;

  // A program that cannot be started is reported by StartOnPty itself, not by a child that exits
  // at once.
  auto missing = StartOnPty("/nonexistent/shell", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();
}

TEST(Pty, WindowChangesOfTheProcessArriveOnTheChannel) {
  // The channel is fetched before the signals are raised, since SIGWINCH is ignored by default and
  // would leave no trace.
  auto changes = WindowChanges();
  EXPECT_TRUE(WindowChanges() == changes) << "one channel for the process";
  // Several signals may merge into one notice, so the test asks for at least one and not for
  // three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raise(SIGWINCH), 0);
  bool got = false;
  base::Select(base::OnRecv(changes, [&] { got = true; }), base::OnRecv(base::RealClock().After(10s)));
  EXPECT_TRUE(got);
}

TEST(Pty, RawModeIsRestored) {
  auto p = StartOnPty("/bin/sh", {"-c", "read x"}, {});
  ASSERT_TRUE(p.ok());
  // The child's side is a terminal too; the controlling side's mode is what
  // a terminal program would switch.
  struct termios before {};
  ASSERT_EQ(tcgetattr(p->fd, &before), 0);
  auto saved = MakeRaw(p->fd);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  struct termios raw {};
  ASSERT_EQ(tcgetattr(p->fd, &raw), 0);
  // Echo and line editing must both be off, or typed keys would show twice and wait for Enter.
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u);
  ASSERT_FALSE(Restore(p->fd, *saved));
  struct termios after {};
  ASSERT_EQ(tcgetattr(p->fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The newline ends the shell's read, so the child exits and waitpid returns.
  ASSERT_EQ(write(p->fd, "\n", 1), 1);
  close(p->fd);
  waitpid(p->pid, nullptr, 0);
}

}  // namespace
}  // namespace agent::terminal
