// The sign-in callback server takes its callback from its user's browser
// alone: another local user's callback would sign the program in to that
// user's account.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/pkg/token/callback_server.h"
#include "base/task.h"
#include "testing/cloud/browser.h"
#include "testing/support/as_user.h"

namespace agent::token {
namespace {

constexpr char kCurl[] = "/usr/bin/curl";

TEST(CallbackServerPeers, AnotherUsersCallbackIsRefusedAndTheUsersOwnIsTaken) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user: run as root";
  ASSERT_EQ(::access(kCurl, X_OK), 0) << kCurl << " is missing: run scripts/install-deps.sh";
  Settings settings = DefaultSettings();
  settings.web_url = "https://app.test.example";
  settings.callback_port = 0;
  auto [ctx, stop] = base::WithCancel(base::Background());
  auto srv = StartServer(ctx, "iid-7", "s-1", settings);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const std::string url = (*srv)->RedirectURI() + "?code=";

  auto forged = testing::support::RunAsUser(65534, {kCurl, "-s", "-i", url + "theirs&state=s-1"}, {"PATH=/usr/bin"});
  EXPECT_EQ(forged.text.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << forged.text;

  // The one callback the flow takes is still to come: the user's browser's.
  testing::cloud::TestBrowser browser;
  std::optional<base::Result<testing::cloud::Hop>> hop;
  base::Task get = base::Go([&] { hop.emplace(browser.Fetch(url + "ours&state=s-1")); });
  auto cb = (*srv)->Await(ctx);
  ASSERT_TRUE(cb.ok()) << cb.error().Message();
  EXPECT_EQ(cb->Code, "ours");
  (*srv)->Success(oauth2::Token{.AccessToken = "at"});
  get.Wait();
  ASSERT_TRUE(hop->ok()) << hop->error().Message();
  EXPECT_EQ((*hop)->status, 302);
  stop();
}

}  // namespace
}  // namespace agent::token
