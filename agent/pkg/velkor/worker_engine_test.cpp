// The engine of a cloud worker through a real sshd's tunnel: only a dial
// the worker refuses over a live connection is put as the worker's engine
// not answering; an ended connection or call keeps its own error.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/io.h"
#include "testing/engineserver/server.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;

// A lease with one fixed endpoint, so the SSH client has just the test's worker to dial.
// Endpoints() parses the URL anew on each call and needs it to be valid.
class OneEndpoint : public rvsdk::connection::Lease {
 public:
  explicit OneEndpoint(std::string url) : url_(std::move(url)) {}
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  std::string ID() const override { return "w-7"; }

 private:
  std::string url_;
};

TEST(WorkerEngineDialer, OnlyARefusalOverALiveConnectionIsTheWorkersEngineNotAnswering) {
  ::testing::support::TempDir dir{"worker_engine_test"};
  auto engine = ::testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(engine) << engine.error().Message();
  (*engine)->Reply("", "/_ping", ::testing::engineserver::PingOK("1.44"));
  // The worker gets a link instead of the engine's own socket. Removing the link later cuts the
  // way to the engine while both the engine and the SSH connection stay up.
  const std::string link = dir.Path("engine.sock");
  std::filesystem::create_symlink((*engine)->Address(), link);
  auto kp = tunnel::NewKeyPair();
  ASSERT_TRUE(kp) << kp.error().Message();
  auto worker = ::testing::sshworker::SSHWorker::Start(
      {.authorized_key = kp->PublicKey.AuthorizedKey(), .engine_socket = link});
  ASSERT_TRUE(worker) << worker.error().Message();
  auto ssh = tunnel::NewSSHClient(base::Background(), OneEndpoint("tcp://" + (*worker)->Address()),
                                  {tunnel::WithAuth(kp->PrivateKey), [](tunnel::sshClientOptions& o) {
                                     // A time-out on a slow machine would surface as a different
                                     // error from the ones told apart below.
                                     o.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
                                       c.endpointTimeout = 60s;  // a loaded test machine
                                       c.keepAliveTimeout = 30s;
                                     });
                                   }});
  ASSERT_TRUE(ssh) << ssh.error().Message();
  auto tun = std::make_shared<tunnel::sshTunnel>(*ssh);
  auto dialer = WorkerEngineDialer(tun, "w-7");

  // The engine answers.
  {
    auto s = dialer->DialVelkor(base::Background());
    ASSERT_TRUE(s) << s.error().Message();
    // "Connection: close" has the engine end the stream after its reply; ReadAll returns only at
    // the end of the stream.
    ASSERT_TRUE((*s)->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"));
    auto all = base::ReadAll(**s);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->substr(0, 12), "HTTP/1.1 200");
  }
  // The SSH connection still works, but the worker has no socket to open, which is the one case
  // that may blame the engine.
  std::filesystem::remove(link);
  auto refused = dialer->DialVelkor(base::Background());
  ASSERT_FALSE(refused);
  // rfind from position 0 is a prefix test; what follows "open channel" may vary.
  EXPECT_EQ(refused.error().Message().rfind("the engine on worker w-7 is not answering: ssh: open channel", 0), 0u)
      << refused.error().Message();

  // The link is still missing here, so only the ended context differs from the dial before. Its
  // own error must come through, still recognised by base::Is.
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  auto cancelled = dialer->DialVelkor(ended);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled())) << cancelled.error().Message();
  EXPECT_EQ(cancelled.error().Message().find("not answering"), std::string::npos) << cancelled.error().Message();

  // This comes last because the dials above need the client open. With a live context and a closed
  // connection, the failure must again not be put on the engine.
  ASSERT_FALSE((*ssh)->Close());
  auto gone = dialer->DialVelkor(base::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message().find("not answering"), std::string::npos) << gone.error().Message();
}

}  // namespace
}  // namespace agent::velkor
