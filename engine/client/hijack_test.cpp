/*
 * Tests the upgrade of a request into a raw two-way stream, from the headers sent to the bytes
 * that flow afterwards. HijackTest runs against a test engine server over both kinds of listener:
 * a route accepts the upgrade, and the test then plays the engine on the other end of the
 * connection. Refused upgrades and failed dials are checked by their messages. The last test
 * covers BufferedReader alone, since the output of an upgraded connection is read through it.
 */
#include "engine/client/hijack.h"

#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/request_body.h"
#include "engine/client/stdcopy.h"

namespace engine::client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Builds one frame of multiplexed output: the stream number, three zero bytes, the payload's
// length as four bytes with the highest first, then the payload. "first " on stream 1 has the
// header 1 0 0 0 0 0 0 6, and a payload of 300 bytes would end its header with 0 0 1 44.
std::string Frame(uint8_t stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

// The order of the fields matters, because a test below compares the encoded body as text.
struct ExecStart {
  bool Detach = false;
  bool Tty = false;
};
QV_JSON_RECORD(ExecStart, QV_FIELD(Detach), QV_FIELD(Tty));

class HijackTest : public EngineTest {
 protected:
  base::Result<HijackedResponse> Attach(Client& c) {
    auto data = encodeData(ExecStart{});
    if (!data) return data.error();
    base::http::Header h;
    h.Set("Content-Type", "application/json");
    return c.postHijacked(base::Background(), "/exec/e1/start", {}, base::http::StringBody(**data), h);
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, HijackTest, ::testing::Values(true, false), ListenerName);

TEST_P(HijackTest, OutputSentWithThe101IsNotLostAndHalfCloseLetsOutputFlow) {
  base::http::Header h;
  h.Set("Content-Type", "application/vnd.velkor.multiplexed-stream");
  // The first frame goes out together with the 101, so the client may read it while still parsing
  // the answer. It would be lost if those buffered bytes were dropped.
  auto route = srv->Upgrade("POST", "/exec/{id}/start", {h, Frame(1, "first ")});
  auto c = NewClient();
  auto hr = Attach(*c);
  ASSERT_TRUE(hr.ok()) << hr.error().Message();
  auto [media, has] = hr->MediaType();
  EXPECT_TRUE(has);
  EXPECT_EQ(media, "application/vnd.velkor.multiplexed-stream");

  auto up = route->Next();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->request.path, "/v1.51/exec/e1/start");
  EXPECT_EQ(up->request.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(up->request.header.Get("Upgrade"), "tcp");
  EXPECT_EQ(up->request.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(up->request.body, "{\"Detach\":false,\"Tty\":false}\n");
  // A socket path is no valid host name, so over a unix socket a fixed name is sent instead.
  EXPECT_EQ(up->request.host, srv->unix_socket() ? "api.velkor.localhost" : srv->Address());

  // Input, then its end: the engine reads it all and sees the end.
  ASSERT_TRUE(hr->Conn->Write("ls\n").ok());
  ASSERT_FALSE(hr->CloseWrite());
  // ReadAll returns only at the end of the input, so this would hang if CloseWrite didn't reach
  // the engine.
  auto input = base::ReadAll(*up->conn);
  ASSERT_TRUE(input.ok()) << input.error().Message();
  EXPECT_EQ(*input, "ls\n");

  // Output still flows after the client's half-close.
  ASSERT_TRUE(up->conn->Write(Frame(2, "warn ") + Frame(1, "second")).ok());
  // Closing the engine's side gives StdCopy the end it needs to return.
  up->conn->Close().Ignore();
  base::StringWriter out, err;
  StdCopyResult copied = StdCopy(out, err, *hr->Reader);
  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(out.str(), "first second");
  EXPECT_EQ(err.str(), "warn ");
  // Only payload is counted, without the frame headers: 6 for "first ", 5 for "warn " and 6 for
  // "second".
  EXPECT_EQ(copied.written, 17);
  hr->Close();
}

TEST_P(HijackTest, BelowVersion142TheMediaTypeIsDropped) {
  base::http::Header h;
  h.Set("Content-Type", "application/vnd.velkor.raw-stream");
  auto route = srv->Upgrade("POST", "/exec/{id}/start", {h, ""});
  auto c = NewClient({WithVersion("1.41")});
  auto hr = Attach(*c);
  ASSERT_TRUE(hr.ok()) << hr.error().Message();
  // The engine did send a Content-Type, so it is the client's version of 1.41 that leaves the
  // media type empty.
  EXPECT_FALSE(hr->MediaType().second);
  auto up = route->Next();
  ASSERT_TRUE(up.ok());
  up->conn->Close().Ignore();
  hr->Close();
}

TEST_P(HijackTest, AnAnswerOtherThan101IsRefusedAndTheConnectionClosed) {
  // Room for one value lets the handler report and finish without waiting for the test to read.
  auto closed = base::MakeChan<std::string>(1);
  srv->Handle("POST", "/exec/{id}/start", [&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    if (!conn) return;
    (*conn)->Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok").error().Ignore();
    // Whatever the client does next, it must end with the connection.
    auto rest = base::ReadAll(**conn);
    closed.Send(rest ? "closed after " + std::to_string(rest->size()) + " bytes" : rest.error().Message()).Ignore();
    (*conn)->Close().Ignore();
  });
  auto c = NewClient();
  auto hr = Attach(*c);
  ASSERT_FALSE(hr.ok());
  EXPECT_EQ(hr.error().Message(), "unable to upgrade to tcp, received 200");
  // The handler's read ends only when the client closes, so this proves the close, and the count
  // of 0 shows that nothing was sent after the refusal.
  EXPECT_EQ(closed.Recv(), "closed after 0 bytes");
}

TEST_P(HijackTest, DialHijackSendsTheURLAsItIsWithTheProtocol) {
  auto route = srv->Upgrade("POST", "/session", {});
  auto c = NewClient({WithHTTPHeaders({{"X-Client", "1"}})});
  base::http::Header meta;
  meta.Set("X-Session", "s1");
  auto conn = c->DialHijack(base::Background(), "/session", "h2c", meta);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto up = route->Next();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // The path has no version prefix, unlike "/v1.51/exec/e1/start" in the attach test.
  EXPECT_EQ(up->request.path, "/session");
  EXPECT_EQ(up->request.header.Get("Upgrade"), "h2c");
  EXPECT_EQ(up->request.header.Get("X-Session"), "s1");
  // Headers set for the whole client are sent along with those of this one call.
  EXPECT_EQ(up->request.header.Get("X-Client"), "1");
  ASSERT_TRUE(up->conn->Write("pong").ok());
  std::string got(4, '\0');
  // A single read may return fewer bytes than asked for, so ReadFull collects all four.
  ASSERT_FALSE(base::ReadFull(**conn, got.data(), got.size()));
  EXPECT_EQ(got, "pong");
  (*conn)->Close().Ignore();
  up->conn->Close().Ignore();
}

TEST(Hijack, ADialFailureSaysTheEngineIsNotRunning) {
  auto c = NewClientWithOpts({WithHost("unix:///nonexistent/dir/engine.sock")});
  ASSERT_TRUE(c.ok());
  // Needs no server, because the socket's directory doesn't exist and the dial fails at once. The
  // null body is accepted as well.
  auto hr = (*c)->postHijacked(base::Background(), "/containers/c1/attach", {}, nullptr, {});
  ASSERT_FALSE(hr.ok());
  EXPECT_EQ(hr.error().Message(),
            "cannot connect to the Velkor daemon. Is 'velkor daemon' running on this host?: dial unix "
            "/nonexistent/dir/engine.sock: connect: no such file or directory");
}

TEST(BufferedReader, ServesSmallReadsFromOneBufferAndLargeOnesDirectly) {
  auto src = std::make_shared<base::StringReader>(std::string(10000, 'a') + "tail");
  BufferedReader r(src);
  char small[8];
  auto n = r.Read(small, sizeof small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 8u);
  // Asking for 8 bytes pulls 4096 from the source, which leaves 4088 for later reads.
  EXPECT_EQ(r.Buffered(), 4096u - 8);
  std::string rest(20000, '\0');
  // Starts from the 8 bytes already read, so the sum covers the whole source: 10000 letters and
  // the 4 of "tail". A wrong handover from the buffer to the source would change it.
  size_t total = *n;
  for (;;) {
    auto m = r.Read(rest.data(), rest.size());
    if (!m) {
      EXPECT_TRUE(base::Is(m.error(), base::ErrEOF()));
      break;
    }
    total += *m;
  }
  EXPECT_EQ(total, 10004u);
}

}  // namespace
}  // namespace engine::client
