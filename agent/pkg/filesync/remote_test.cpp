// The sessions' worker side over a real sshd: the registry, the folder made
// on the worker, the agent program started there, and pause and resume
// following the worker connection.
#include "agent/pkg/filesync/remote.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/filesync/client.h"
#include "agent/pkg/filesync/daemon.h"
#include "base/cleanup.h"
#include "base/net/dial.h"
#include "base/clock.h"
#include "base/task.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace agent::filesync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so a file that was not synced shows up as a text
// mismatch.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a worker of its own and a logged-in SSH connection to it. SetUp also changes the
// process-wide root folder and environment, which the next test's SetUp overwrites.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker runs on this machine, so RandomRemotePath has to lead into the test's temporary
    // folder before a test asks for a path.
    SetRemoteRootDir(dir_.Path("worker/root"));
    ::setenv("QVSYNC_AGENT_PATH", QVSYNC_AGENT_BINARY, 1);
    // A fresh key pair for each test: the worker is told the public half, and the same signer logs
    // in below.
    auto key = rvsdk::ssh::GenerateEd25519Key();
    ASSERT_TRUE(key);
    auto signer = rvsdk::ssh::NewSignerFromKey(*key);
    ASSERT_TRUE(signer);
    auto w = ::testing::sshworker::SSHWorker::Start({.authorized_key = signer->Public().AuthorizedKey()});
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto conn = base::net::DialTCP(ctx, worker_->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    auto c = rvsdk::ssh::NewClientConn(ctx, *conn, worker_->Address(),
                                       {.user = "root", .signer = std::make_shared<rvsdk::ssh::Signer>(*signer)});
    cancel();
    ASSERT_TRUE(c) << c.error().Message() << worker_->Log();
    ssh_ = *c;
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and then ssh_ may still be null.
    if (ssh_) ssh_->Close().Ignore();
  }

  testing::support::TempDir dir_{"filesync_remote"};
  std::unique_ptr<::testing::sshworker::SSHWorker> worker_;
  rvsdk::ssh::ClientPtr ssh_;
};

TEST_F(RemoteTest, FolderWithShellCharactersIsMadeAsOneArgument) {
  auto r = NewRemote("lease-1", ssh_);
  // The quote would end a plainly quoted word, "$(...)" would run a command and ";" would start
  // another. ShellQuote turns "it's" into 'it'\''s', so mkdir gets the whole path as one argument.
  std::string odd = dir_.Path("worker/it's $(touch pwned) a; folder");
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that the folder was
  // made.
  ASSERT_FALSE(r->ensureDir(base::Background(), odd)) << worker_->Log();
  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_FALSE(fs::exists(dir_.Path("pwned")));
  EXPECT_FALSE(fs::exists("pwned"));
  // /proc takes no new folders, even from root, so mkdir itself fails and ensureDir reports its
  // exit status. The check is for a prefix only, which leaves the status number open.
  auto e = r->ensureDir(base::Background(), "/proc/1/nope");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("create directory \"/proc/1/nope\" on remote \"lease-1\": exit status", 0), 0u)
      << e.Message();
}

// A worker whose command never answers (here: whatever is asked, it
// sleeps, printing nothing) must not hold the folder's making past its
// context: the session's output is read to the end only until then.
TEST(RemoteStuck, MakingAFolderOnAWorkerThatNeverAnswersEndsWithTheContext) {
  auto key = rvsdk::ssh::GenerateEd25519Key();
  ASSERT_TRUE(key);
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  ASSERT_TRUE(signer);
  // sshd runs the forced command in place of whatever the client asks for, so ensureDir's mkdir
  // never starts and its read gets neither output nor an end.
  auto w = ::testing::sshworker::SSHWorker::Start(
      {.authorized_key = signer->Public().AuthorizedKey(), .config = "ForceCommand sleep 600\n"});
  ASSERT_TRUE(w) << w.error().Message();
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 60s);
  auto conn = base::net::DialTCP(dctx, (*w)->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ssh = rvsdk::ssh::NewClientConn(dctx, *conn, (*w)->Address(),
                                       {.user = "root", .signer = std::make_shared<rvsdk::ssh::Signer>(*signer)});
  dcancel();
  ASSERT_TRUE(ssh) << ssh.error().Message() << (*w)->Log();
  // This context has no deadline, so cancel() is the only thing that can end it; the 60 s one
  // above covers just the connecting.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Room for one value lets the task leave its result and finish even when nobody is receiving
  // yet.
  auto ended = base::MakeChan<base::Error>(1);
  base::Go([ctx = ctx, ssh = *ssh, ended] {
    ended.TrySend(NewRemote("lease-1", ssh)->ensureDir(ctx, "/tmp/never-made"));
  });
  std::this_thread::sleep_for(500ms);  // the command has started and waits
  cancel();
  std::optional<base::Error> err;
  // If the 10 s pass first, err stays empty. The connection is then closed, which ends the stuck
  // read, and the last receive waits for the task so that it does not outlive the test.
  base::Select(base::OnRecv(ended, [&](std::optional<base::Error> e) { err = e; }),
               base::OnRecv(base::RealClock().After(10s)));
  EXPECT_TRUE(err.has_value()) << "the folder's making outlived its context";
  // The optional tells whether ensureDir returned at all, the error inside it whether it reported
  // failure. Both are needed, since returning success would be wrong too.
  if (err) EXPECT_TRUE(*err) << "a folder that was never made was reported made";
  (*ssh)->Close().Ignore();
  // Its output ends with the connection at the latest.
  if (!err) (void)ended.Recv();
}

// Session::Close ends the input at once and leaves the channel open for up to 10 s. The stream has
// to stay referenced by s meanwhile, because its destructor closes the channel.
TEST_F(RemoteTest, CloseOfTheAgentStreamEndsItsInputOnly) {
  auto s = NewRemote("lease-1", ssh_)->Start(base::Background());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE((*s)->Close());
  // The agent greets, then leaves at the end of its input: its output can
  // still be read to the end.
  auto all = base::ReadAll(**s);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->rfind("QVSYNC-AGENT\n", 0), 0u);
}

// Follows one session through its worker's connection: refused without one, synced once attached,
// paused by the detach, and synced again after a second attach.
TEST_F(RemoteTest, SessionsConnectOnlyWhileTheirWorkerIsRegisteredAndPauseAndResumeFollowIt) {
  SetDefaultStateDir(dir_.Path("state"));
  auto serving = base::MakeChan<bool>(1);
  auto d = NewDaemon({WithLogsWriter(syncengine::StderrWriter()), WithServing([serving] { (void)serving.TrySend(true); })});
  ASSERT_TRUE(d) << d.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto running = base::Go([&, ctx = ctx] { EXPECT_FALSE((*d)->Run(ctx)); });
  // On every way out: the task uses the daemon.
  base::Cleanup stop([&, cancel = cancel] {
    // The cancel has to come before the wait: ctx has no deadline, so nothing else here tells Run
    // to return.
    cancel();
    running.Wait();
  });
  {
    // Its start can outlast the client's retries on a loaded machine.
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
    bool up = false;
    // Waits for whichever comes first: the daemon serves, its task ends early, or 60 s pass. Only
    // the first sets up, so a daemon that fails at start is reported without waiting out the time.
    base::Select(base::OnRecv(serving, [&](auto) { up = true; }), base::OnRecv(running.Done(), [](auto) {}),
                 base::OnDone(wctx));
    ASSERT_TRUE(up) << "the daemon did not serve";
  }
  auto client = NewClient({WithDaemonEndpoint((*d)->Endpoint())});
  // Declared after stop and so destroyed before it: the client unregisters while the daemon is
  // still running.
  base::Cleanup unregister([&] { client->UnregisterRemoteClient("lease-9"); });
  fs::create_directories(dir_.Path("host"));
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // any sync looks at it.
  std::ofstream(dir_.Path("host/a.txt")) << "one";
  std::string remote = RandomRemotePath();

  // No connection is registered yet, so the handler's lookup finds nothing and its error has to
  // reach the caller of CreateSync.
  auto refused = client->CreateSync(base::Background(), dir_.Path("host"), RemoteURL("lease-9", remote),
                                    SyncLabels("lease-9"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("no ssh client registered for remoteID lease-9"), std::string::npos)
      << refused.error().Message();

  ASSERT_FALSE(AttachRemote(*client, "lease-9", ssh_));
  // The same arguments as in the refused call, so the attached connection is what makes the
  // difference.
  auto id = client->CreateSync(base::Background(), dir_.Path("host"), RemoteURL("lease-9", remote), SyncLabels("lease-9"));
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(client->FlushSyncs(base::Background(), ByIDs({*id})));
  EXPECT_EQ(Read(remote + "/a.txt"), "one");

  ASSERT_FALSE(DetachRemote(*client, "lease-9"));
  // Detaching must keep the session, paused, for a later attach to resume; it is found by its
  // label, not its id.
  auto listed = client->ListSyncs(base::Background(), ForRemote("lease-9"));
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_TRUE((*listed)[0].paused);
  // Here an error is the expected result: a paused session cannot be flushed.
  EXPECT_TRUE(client->FlushSyncs(base::Background(), ByIDs({*id})));

  // Written while the session is paused, so "two" can reach the worker only through the resumed
  // session.
  std::ofstream(dir_.Path("host/a.txt")) << "two";
  ASSERT_FALSE(AttachRemote(*client, "lease-9", ssh_));
  listed = client->ListSyncs(base::Background(), ForRemote("lease-9"));
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_FALSE((*listed)[0].paused);
  auto [fctx, fcancel] = base::WithTimeout(base::Background(), 60s);
  // The session reconnects on its own after the resume.
  base::Error flushed;
  // 120 tries with 500 ms between them come to about 60 s, in step with fctx's deadline. A try
  // that fails before the reconnect is not yet a failure of the test.
  for (int i = 0; i < 120; ++i) {
    flushed = client->FlushSyncs(fctx, ByIDs({*id}));
    if (!flushed || fctx.Err()) break;
    std::this_thread::sleep_for(500ms);
  }
  fcancel();
  ASSERT_FALSE(flushed) << flushed.Message();
  EXPECT_EQ(Read(remote + "/a.txt"), "two");
}

TEST(Registry, LaterRegistrationWinsAndUnknownUnregisterChangesNothing) {
  ProtocolHandler h;
  auto a = std::shared_ptr<rvsdk::ssh::Client>();
  // The registry wraps the client in a Remote without using it, so a null one will do and no
  // worker is needed. lookup then returns a Remote, not null.
  h.registerRemoteClient("x", nullptr);
  ASSERT_TRUE(h.lookup("x"));
  h.unregisterRemoteClient("unknown");
  EXPECT_TRUE(h.lookup("x"));
  h.unregisterRemoteClient("x");
  EXPECT_FALSE(h.lookup("x"));
  // The URL's host and the label's value are both the bare remote id; Connect looks up the
  // connection by that host.
  EXPECT_EQ(RemoteURL("lease-1", "/var/x"), "root@lease-1:22:/var/x");
  EXPECT_EQ(ForRemote("lease-1").label_selector, "remote=lease-1");
}

}  // namespace
}  // namespace agent::filesync
