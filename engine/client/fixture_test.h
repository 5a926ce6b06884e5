// Shared pieces of the client's tests: a test engine server on a unix
// socket or TCP (the fixture's parameter) and a peek at a client's fields.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/client/client.h"
#include "testing/engineserver/server.h"

namespace engine::client {

// Reads what construction and negotiation set.
struct ClientPeer {
  static const std::string& scheme(const Client& c) { return c.scheme; }
  static const std::string& proto(const Client& c) { return c.proto; }
  static const std::string& addr(const Client& c) { return c.addr; }
  static const std::string& basePath(const Client& c) { return c.basePath; }
  static bool manualOverride(const Client& c) { return c.manualOverride; }
  static bool negotiated(const Client& c) { return c.negotiated.load(); }
  static const std::map<std::string, std::string>& headers(const Client& c) { return c.customHTTPHeaders; }
  static std::shared_ptr<base::http::Transport> baseTransport(const Client& c) { return c.baseTransport; }
  static base::Duration timeout(const Client& c) { return c.client.timeout; }
};

namespace engineserver = ::testing::engineserver;

// A test engine server on a unix socket (param true) or loopback TCP.
class EngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = GetParam() ? engineserver::Server::StartUnix() : engineserver::Server::StartTCP();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(*s);
  }

  // A client for the server, with more options after WithHost.
  std::shared_ptr<Client> NewClient(std::vector<Opt> more = {}) {
    std::vector<Opt> opts{WithHost(srv->Host())};
    for (auto& o : more) opts.push_back(std::move(o));
    auto c = NewClientWithOpts(opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // What the client puts in URLs for the server: the socket path with "/"
  // written as %2F, or host and port.
  std::string URLHost() const {
    if (!srv->unix_socket()) return srv->Address();
    std::string out;
    for (char ch : srv->Address()) out += ch == '/' ? std::string("%2F") : std::string(1, ch);
    return out;
  }

  std::unique_ptr<engineserver::Server> srv;
};

inline std::string ListenerName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Unix" : "TCP"; }

}  // namespace engine::client
