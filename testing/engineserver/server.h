// The test engine server: a stand-in engine for tests of the engine client
// and of everything that talks to an engine. It listens on a unix socket
// (in a fresh temporary folder) or on loopback TCP, answers only what the
// test scripts, and records every request it gets.
//
//   auto srv = engineserver::Server::StartUnix();
//   (*srv)->Reply("", "/_ping", engineserver::PingOK("1.44"));
//   (*srv)->Reply("GET", "/containers/{id}/json", engineserver::JSON(200, R"({"Id":"abc"})"));
//   auto cli = client::NewClientWithOpts({client::WithHost((*srv)->Host())});
//   ...
//   EXPECT_EQ((*srv)->Requests().back().path, "/v1.51/containers/abc/json");
//
// Route paths are templates ("{id}" is one path segment, "{name:regex}"
// what the expression matches) over the path without its API version, so
// "/info" answers "/v1.44/info" and "/info" alike; base::http::Vars(r) gives
// a handler the variables. A method of "" matches every method. Later
// routes win over earlier ones with the same template, so a test can
// change an answer midway. A request no route matches gets a JSON 404.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/http/router.h"  // Vars, for handlers
#include "base/result.h"
#include "testing/engineserver/answer.h"
#include "testing/engineserver/recorder.h"
#include "testing/engineserver/stream.h"
#include "testing/engineserver/upgrade.h"

namespace testing::httptest {
class TestServer;
}  // namespace testing::httptest

namespace testing::engineserver {

class Server {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> StartUnix();
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> StartTCP();
  // Closes the listener and every connection but upgraded ones (those are
  // the test's); streamed answers under way end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address as an engine client takes it: "unix:///tmp/.../engine.sock"
  // or "tcp://127.0.0.1:41234".
  std::string Host() const;
  // The socket's path, or "127.0.0.1:PORT".
  std::string Address() const;
  bool unix_socket() const;

  // Answers method and path with h. The request's body has been read
  // whole already (and recorded); h reads it again from r.body.
  void Handle(std::string method, std::string path, base::http::HandlerFunc h);
  // As Handle, but h reads the body as it arrives (it is not held in
  // memory); the request is recorded without its body.
  void HandleStreaming(std::string method, std::string path, base::http::HandlerFunc h);
  // Answers method and path with a.
  void Reply(std::string method, std::string path, Answer a);
  // Answers method and path with head's status, header and body, then with
  // the chunks the test writes (see stream.h).
  std::shared_ptr<StreamRoute> Stream(std::string method, std::string path, Answer head);
  // Upgrades requests to method and path and hands the connection to the
  // test (see upgrade.h).
  std::shared_ptr<UpgradeRoute> Upgrade(std::string method, std::string path, UpgradeAnswer answer = {});

  // Every request so far, in the order they arrived.
  std::vector<RecordedRequest> Requests() const;
  // Those whose route (path without version) is route.
  std::vector<RecordedRequest> RequestsTo(std::string_view route) const;
  void ClearRequests();

  struct State;

 private:
  Server() = default;
  static base::Result<std::unique_ptr<Server>> Start(bool unix_socket);

  std::shared_ptr<State> state_;
  std::unique_ptr<::testing::httptest::TestServer> http_;
};

}  // namespace testing::engineserver
