/*
 * Runs real sshd workers on loopback and logs in to them with OpenSSH's ssh client, so the login,
 * engine socket, restart and stop paths are tested end to end. Each test starts its own worker and
 * shares no state with the others. RunSSH turns a worker's SSHCommand into a process and returns
 * its output and error, while the refusal test builds its own command to offer a foreign key.
 */
#include "testing/sshworker/worker.h"

#include <gtest/gtest.h>

#include "base/exec.h"
#include "testing/engineserver/server.h"

namespace testing::sshworker {
namespace {

std::pair<std::string, base::Error> RunSSH(const SSHWorker& w, const std::vector<std::string>& command,
                                        const std::string& stdin_text = "") {
  auto argv = w.SSHCommand({"-T"}, command);
  // argv[0] is the program and the rest its arguments: "ssh" goes to Path, "-F" is the first of
  // Args.
  base::exec::Cmd cmd{.Path = argv[0],
                      .Args = {argv.begin() + 1, argv.end()},
                      .Stdin = stdin_text,
                      .TimeLimit = std::chrono::seconds(60)};
  return cmd.Output(base::Background());
}

TEST(SSHWorker, LetsRootInWithItsOwnKeyAndRunsCommands) {
  auto w = SSHWorker::Start({});
  ASSERT_TRUE(w) << w.error().Message();
  auto [out, err] = RunSSH(**w, {"id -u"});
  ASSERT_FALSE(err) << err.Message() << out << (*w)->Log();
  EXPECT_EQ(out, "0\n");
}

TEST(SSHWorker, RefusesAKeyThatIsNotAuthorized) {
  auto other = SSHWorker::Start({});
  ASSERT_TRUE(other) << other.error().Message();
  // With authorized_key set and client_key false, w makes no key pair, so SSHCommand adds no -i
  // and the other worker's key is the one named.
  auto w = SSHWorker::Start({.authorized_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZ0u8RV+W3Ne7N3dq6Ljs1vJx7P2gkdZRc9vV3hJdA4 x"});
  ASSERT_TRUE(w) << w.error().Message();
  // Log in to w with the other worker's client key.
  auto argv = (*w)->SSHCommand({"-T", "-i", (*other)->ClientKeyPath()}, {"true"});
  base::exec::Cmd cmd{.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}, .CombineStderr = true};
  auto [out, err] = cmd.Output(base::Background());
  EXPECT_TRUE(err) << out;
}

TEST(SSHWorker, EngineSocketIsReachableAtTheWorkersEnginePath) {
  auto engine = engineserver::Server::StartUnix();
  ASSERT_TRUE(engine) << engine.error().Message();
  (*engine)->Reply("", "/_ping", engineserver::PingOK("1.44"));
  auto w = SSHWorker::Start({.engine_socket = (*engine)->Address()});
  ASSERT_TRUE(w) << w.error().Message();
  auto [out, err] = RunSSH(**w, {"socat", "-", "UNIX-CONNECT:/var/run/velkor.sock"},
                        "GET /_ping HTTP/1.0\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(err) << err.Message() << out << (*w)->Log();
  EXPECT_NE(out.find("200 OK"), std::string::npos) << out;
  // The blank line ends the headers, so this matches a body that starts with OK.
  EXPECT_NE(out.find("\r\n\r\nOK"), std::string::npos) << out;
}

TEST(SSHWorker, RestartWithNewHostKeyKeepsThePort) {
  auto w = SSHWorker::Start({});
  ASSERT_TRUE(w) << w.error().Message();
  const std::string key = (*w)->HostPublicKey();
  const int port = (*w)->Port();
  ASSERT_FALSE((*w)->Restart({.new_host_key = true})) << (*w)->Log();
  EXPECT_EQ((*w)->Port(), port);
  EXPECT_NE((*w)->HostPublicKey(), key);
  // Login still works after the key change because SSHCommand turns host key checking off.
  auto [out, err] = RunSSH(**w, {"echo", "again"});
  ASSERT_FALSE(err) << err.Message() << out;
  EXPECT_EQ(out, "again\n");
}

TEST(SSHWorker, StoppedWorkerAnswersAfterContinue) {
  auto w = SSHWorker::Start({});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_FALSE((*w)->Stop());
  // Without this, sshd would stay frozen and ssh would wait until RunSSH's 60 second limit.
  ASSERT_FALSE((*w)->Continue());
  auto [out, err] = RunSSH(**w, {"echo", "up"});
  ASSERT_FALSE(err) << err.Message() << out;
  EXPECT_EQ(out, "up\n");
}

}  // namespace
}  // namespace testing::sshworker
