/*
 * Tests how a transport is set up per protocol, first on bare options and then with a real
 * request. The table checks which dialer, proxy and time-out the options hold afterwards. The
 * second test runs a small HTTP peer on a unix socket in a task of its own and sends it a request
 * whose URL names another host.
 */
#include "engine/connections/sockets/transport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/request.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "engine/connections/sockets/sockets.h"
#include "testing/support/tempdir.h"

namespace engine::connections::sockets {
namespace {

TEST(ConfigureTransport, SetsTheDialAndProxyByProtocol) {
  struct Case {
    const char* proto;
    std::string addr;
    const char* error;  // "" for success
    bool own_dial;
    bool proxy;
  };
  // 105 bytes with the slash, one past the limit.
  const std::string long_path = "/" + std::string(104, 'p');
  const Case cases[] = {
      {"unix", "/var/run/velkor.sock", "", true, false},
      {"unix", long_path, "", false, false},
      {"npipe", "//./pipe/velkor_engine", "protocol not available", false, false},
      {"tcp", "10.0.0.1:2375", "", false, true},
      {"ssh", "host:22", "", false, true},
  };
  for (const auto& c : cases) {
    base::http::TransportOptions opts;
    // What an earlier option left must give way (or stay, on failure).
    opts.dial = [](const base::Context&, const std::string&, const std::string&) -> base::Result<base::net::StreamPtr> {
      return base::New("earlier dialer");
    };
    base::Error err = ConfigureTransport(opts, c.proto, c.addr);
    std::string want = c.error;
    // The table holds an empty error for the long path, as the message contains the path and is
    // built here.
    if (c.addr == long_path) want = "unix socket path \"" + long_path + "\" is too long";
    EXPECT_EQ(err.Message(), want) << c.proto << " " << c.addr;
    if (err) {
      ASSERT_TRUE(opts.dial) << c.proto;  // unchanged
      continue;
    }
    // The earlier dialer must be gone for TCP and for other words such as ssh, since an empty dial
    // selects the built-in one.
    EXPECT_EQ(static_cast<bool>(opts.dial), c.own_dial) << c.proto;
    EXPECT_EQ(static_cast<bool>(opts.proxy), c.proxy) << c.proto;
    if (!c.own_dial) {
      EXPECT_EQ(opts.dial_timeout, defaultTimeout) << c.proto;
    }
  }
}

TEST(ConfigureTransport, SendsEveryRequestToTheUnixSocket) {
  ::testing::support::TempDir dir("transport_test");
  const std::string path = dir.Path("engine.sock");
  auto l = base::net::ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();

  // A peer that answers one request with "OK" and records what it read.
  auto seen = std::make_shared<std::string>();
  auto peer = base::Go(
      [listener = *l, seen] {
        auto s = listener->Accept(base::Background());
        if (!s) return;
        char buf[4096];
        // A blank line ends the request headers and this GET has no body, so reading stops there.
        // The search covers the whole text so far because the mark may be split between two reads.
        while (seen->find("\r\n\r\n") == std::string::npos) {
          auto n = (*s)->Read(buf, sizeof buf);
          if (!n) return;
          seen->append(buf, *n);
        }
        (*s)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK").value_or(0);
        (*s)->Close().Ignore();
      },
      "unix peer");

  auto t = base::http::NewDefaultTransport();
  ASSERT_FALSE(ConfigureTransport(*t, "unix", path));
  auto req = base::http::NewRequest(base::Background(), "GET", "http://api.localhost/v1.51/_ping");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  auto resp = t->RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  auto body = base::ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "OK");
  (*resp)->body->Close().Ignore();
  // The peer appends to seen from its own task, so it must have finished before the text is read
  // here.
  peer.Wait();
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(seen->rfind("GET /v1.51/_ping HTTP/1.1\r\n", 0), 0u) << *seen;

  (*l)->Close().Ignore();
  t->CloseIdleConnections();
}

}  // namespace
}  // namespace engine::connections::sockets
