// TestServer: an HTTP server on a loopback TCP port or a unix socket in a
// fresh temporary folder, for tests of clients and handlers.
//
//   auto srv = testing::httptest::TestServer::StartUnix(handler);
//   base::http::Client c((*srv)->NewTransport());
//   auto resp = c.Get(ctx, (*srv)->URL() + "/info");
#pragma once

#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace testing::httptest {

using base::Result;
using base::Task;
using base::http::HandlerPtr;
using base::http::Server;
using base::http::Transport;
namespace net = base::net;

// Built by one task; server() may then be used from any task.
class TestServer {
 public:
  // Serves h on 127.0.0.1 with a free port.
  [[nodiscard]] static Result<std::unique_ptr<TestServer>> StartTCP(HandlerPtr h);
  // Serves h on a unix socket.
  [[nodiscard]] static Result<std::unique_ptr<TestServer>> StartUnix(HandlerPtr h);
  // Serves h on a listener of the caller's.
  static std::unique_ptr<TestServer> Start(HandlerPtr h, net::ListenerPtr l, bool unix_socket);
  // Closes the server and waits for its accept task.
  ~TestServer();
  // Stops the server and waits until its handlers under way have returned;
  // URL() still answers. Safe to call more than once.
  void Close();

  // "http://127.0.0.1:PORT", or "http://localhost" for a unix socket.
  std::string URL() const;
  // "127.0.0.1:PORT" or the socket's path.
  std::string Address() const { return addr_; }
  bool unix_socket() const { return unix_; }
  // A transport that reaches this server: for a unix socket one whose
  // dialer always dials it, for TCP one without proxy.
  std::shared_ptr<Transport> NewTransport() const;
  Server& server() { return *server_; }

 private:
  TestServer() = default;
  std::unique_ptr<Server> server_;
  Task serve_;
  std::string addr_;
  std::string dir_;
  bool unix_ = false;
};

}  // namespace testing::httptest
