// The web terminal answers its user's browser alone: another local user's
// process that has learnt the URL gets a 403 and no terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "agent/pkg/logs/recording_handler.h"
#include "desktop/pkg/terminal/webterminal.h"
#include "testing/support/as_user.h"
#include "testing/support/tempdir.h"

namespace desktop::terminal {
namespace {

constexpr char kCurl[] = "/usr/bin/curl";

TEST(StartWebTerminal, AnotherLocalUserIsRefusedTheTerminalItsUserGets) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user: run as root";
  ASSERT_EQ(::access(kCurl, X_OK), 0) << kCurl << " is missing: run scripts/install-deps.sh";
  testing::support::TempDir tmp("other_user");
  ASSERT_EQ(::mkdir(tmp.Path("run").c_str(), 0700), 0);
  auto rec = std::make_shared<agent::logs::RecordingHandler>(agent::logs::Level::Info);
  auto t = StartWebTerminal(base::Background(), "x", WithLocalTerminalURL(), "t", agent::logs::Slog(rec), {},
                            tmp.Path("run"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};

  auto other = testing::support::RunAsUser(65534, {kCurl, "-s", "-i", t->url}, env);
  EXPECT_EQ(other.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << other.text;
  EXPECT_NE(other.text.find("uid 65534"), std::string::npos) << other.text;
  EXPECT_EQ(other.text.find("<html"), std::string::npos) << other.text;
  const auto logged = rec->Messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Refused a web terminal connection"), 1);

  // The user's own browser (root's here) gets the page from the same server.
  auto own = testing::support::RunAsUser(::geteuid(), {kCurl, "-s", "-L", "-o", "/dev/null", "-w", "%{http_code}", t->url},
                                         env);
  EXPECT_EQ(own.text, "200");
  EXPECT_EQ(rec->Messages(), logged);
}

}  // namespace
}  // namespace desktop::terminal
