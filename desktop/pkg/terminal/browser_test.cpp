// The terminal pages in a real browser: Debian's chromium, driven by the
// puppeteer-core client of testing/browser.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/exec.h"
#include "desktop/pkg/terminal/webterminal.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/server.h"
#include "testing/support/browser_client.h"
#include "testing/support/tempdir.h"

namespace desktop::terminal {
namespace {

using testing::support::kChromium;
using testing::support::Quoted;

// Builds one frame of the log stream that StdCopy later splits: an 8-byte header, then the
// payload. Byte 0 holds the stream, 1 or 2 in this test, bytes 1 to 3 stay zero, and bytes 4 to 7
// hold the payload's length. "database system is ready\n" has 25 bytes, so its header is 01 00 00
// 00 00 00 00 19 in hex.
std::string Frame(int stream, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Highest byte first: i = 0 shifts by 24 and i = 3 by 0, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xFF);
  return f + payload;
}

TEST(TerminalPagesInChromium, ShellLogsResizeOriginAndUnknownId) {
  testing::support::BrowserClient client;
  // A fatal failure inside a helper just returns from that helper; the macro is what stops this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(testing::support::RequireBrowserClient(QV_SOURCE_DIR, client));

  auto s = testing::engineserver::Server::StartTCP();
  ASSERT_TRUE(s.ok());
  auto engine = testing::engineserver::Engine::Install(**s);
  std::string id = engine->AddContainer({.name = "db", .image = "postgres:16", .state = "running"});
  (*s)->Reply("GET", "/containers/{id}/logs",
              {.status = 200,
               .header = {},
               .body = Frame(1, "database system is ready\n") + Frame(2, "listening on port 5432\n")});
  const std::string agent = (*s)->Host();

  setenv("SHELL", "/bin/bash", 1);
  // Long enough that no server times out while the browser works through
  // the others.
  WebTerminalOptions opts{.client_timeout = std::chrono::seconds(60)};
  auto local = NewWebTerminal(base::Background(), agent, WithLocalTerminalURL(), "Quorvane Desktop Terminal ({{ .pid }})",
                              agent::logs::Slog(), opts);
  auto resize = NewWebTerminal(base::Background(), agent, WithLocalTerminalURL(), "t", agent::logs::Slog(), opts);
  auto logs = NewWebTerminal(base::Background(), agent, WithContainerTerminalURL("container-logs", id),
                             "Quorvane Desktop Terminal for " + id + " ({{ .hostname }})", agent::logs::Slog(), opts);
  auto origin = NewWebTerminal(base::Background(), agent, WithLocalTerminalURL(), "t", agent::logs::Slog(), opts);
  testing::support::TempDir pages("launch_pages");
  auto launch = StartWebTerminal(base::Background(), agent, WithContainerTerminalURL("container-logs", id), "t",
                                 agent::logs::Slog(), opts, pages.Path("run"));
  auto other = NewWebTerminal(base::Background(), agent, WithContainerTerminalURL("container-logs", id), "t",
                              agent::logs::Slog(), opts);
  // Checked together before the first dereference below; a failed result has no URL to take apart.
  ASSERT_TRUE(local.ok() && resize.ok() && logs.ok() && origin.ok() && launch.ok() && other.ok());
  // The same URL with the kind rewritten to a local shell.
  std::string logsAsLocal = other->substr(0, other->find('?')) + "?id=" + id + "&type=local";
  std::string unknown = local->substr(0, local->find('/', 17)) + "/3f2b6a0e-9c1d-4e8f-a7b6-5d4c3b2a1f00";

  testing::support::TempDir profile("chromium_profile");
  // The script's whole input is one JSON object. The two logLines repeat the payloads framed above
  // without their line feeds, so a change to one needs the same change to the other.
  std::string config = "{\"chromium\":" + Quoted(kChromium) + ",\"userDataDir\":" + Quoted(profile.path()) +
                       ",\"agentAddress\":" + Quoted(agent) + ",\"local\":" + Quoted(*local) +
                       ",\"resize\":" + Quoted(*resize) + ",\"logs\":" + Quoted(*logs) +
                       ",\"logLines\":[\"database system is ready\",\"listening on port 5432\"]" +
                       ",\"origin\":" + Quoted(*origin) + ",\"unknown\":" + Quoted(unknown) +
                       ",\"launch\":" + Quoted(launch->page) + ",\"logsAsLocal\":" + Quoted(logsAsLocal) + "}";
  auto [out, err] = client.Run("terminal_pages.js", config, std::chrono::seconds(90));
  EXPECT_FALSE(err) << err.Message() << "\n" << out;
  for (const char* check : {"local-shell-sees-agent", "resize-reaches-pty", "container-logs-shown",
                            "launch-page-opens-terminal", "url-cannot-change-the-kind", "foreign-origin-refused",
                            "unknown-id-404"}) {
    // Each check must have printed its own PASS line, so one that was skipped fails here even if
    // the run reported no error. The line feed in the pattern keeps a longer name with the same
    // beginning from counting.
    EXPECT_NE(out.find(std::string("PASS ") + check + "\n"), std::string::npos) << check << "\n" << out;
  }
}

}  // namespace
}  // namespace desktop::terminal
