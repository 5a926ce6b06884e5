/*
 * Runs an HTTP server on its own task over a listener that is already open. The TCP and unix
 * variants only prepare that listener; both end in Start, whose saved address later feeds URL and
 * the transport's dialer. Teardown has a fixed order: close the server, wait for the serve task,
 * destroy the server, then remove the socket's folder.
 */
#include "testing/httptest/testserver.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/net/dial.h"

namespace testing::httptest {

using namespace base;
using namespace base::http;

std::unique_ptr<TestServer> TestServer::Start(HandlerPtr h, net::ListenerPtr l, bool unix_socket) {
  std::unique_ptr<TestServer> t(new TestServer());
  t->server_ = std::make_unique<Server>(std::move(h));
  t->addr_ = l->Address();
  t->unix_ = unix_socket;
  // The task holds a plain pointer, so the server must outlive it; Close waits for the task before
  // the reset.
  Server* s = t->server_.get();
  t->serve_ = Go([s, l] { s->Serve(l).Ignore(); }, "http-test-server");
  return t;
}

Result<std::unique_ptr<TestServer>> TestServer::StartTCP(HandlerPtr h) {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return l.error();
  return Start(std::move(h), *l, false);
}

Result<std::unique_ptr<TestServer>> TestServer::StartUnix(HandlerPtr h) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "httptest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Errorf("mkdtemp: {}", std::strerror(errno));
  auto l = net::ListenUnix(tmpl + "/s.sock");
  if (!l) {
    std::filesystem::remove_all(tmpl);
    return l.error();
  }
  auto t = Start(std::move(h), *l, true);
  t->dir_ = tmpl;
  return t;
}

void TestServer::Close() {
  if (!server_) return;
  server_->Close().Ignore();
  serve_.Wait();
  server_.reset();  // waits for the handlers under way
}

TestServer::~TestServer() {
  Close();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// For a unix socket the host is only a filler, since the dialer from NewTransport ignores the
// address it is given and dials the path.
std::string TestServer::URL() const { return unix_ ? "http://localhost" : "http://" + addr_; }

std::shared_ptr<Transport> TestServer::NewTransport() const {
  TransportOptions o;
  if (unix_) {
    std::string path = addr_;
    o.dial = [path](const Context& ctx, const std::string&, const std::string&) {
      return net::DialUnix(ctx, path);
    };
  }
  return std::make_shared<Transport>(std::move(o));
}

}  // namespace testing::httptest
