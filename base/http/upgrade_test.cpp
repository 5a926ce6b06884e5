/*
 * Runs protocol switches over real sockets, from the client's side and from a server handler's. A
 * small raw peer plays a fixed answer on a loopback TCP port, so a test decides exactly which
 * bytes arrive with the 101 head. The client then takes the stream from the answer's upgraded
 * field, reads the first bytes, writes its input and half-closes. Both peers hold back their final
 * BYE until they see that half-close, so reading it back shows that the two directions end
 * separately.
 */
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/status.h"
#include "testing/httptest/testserver.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace base::http {
namespace {

using ::testing::httptest::TestServer;

// Reads from s until the end of a message head.
std::string ReadHead(net::Stream& s) {
  // One byte per read, so nothing past the blank line is consumed: what follows the head stays in
  // the stream for the ReadAll after it. A failed read ends the loop and returns the partial head.
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s.Read(&c, 1);
    if (!n) break;
    got += c;
  }
  return got;
}

// A peer that answers the upgrade with the switch and the first stream bytes
// in one write, then echoes what it read once the client half-closes.
struct RawUpgradePeer {
  net::ListenerPtr l;
  Task task;
  std::string head;       // the request head it received
  std::string from_client;

  explicit RawUpgradePeer(std::string answer) {
    auto lr = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(lr.ok());
    l = *lr;
    // The task captures this and fills head and from_client, so the object must stay in place
    // until the task has ended.
    task = Go([this, answer] {
      auto s = l->Accept(Background());
      if (!s) return;
      head = ReadHead(**s);
      (*s)->Write(answer).error().Ignore();
      // This blocks until the client ends its sending side; a client that merely stopped writing
      // would leave both ends waiting.
      auto rest = ReadAll(**s);  // until the client's half-close
      from_client = rest.ok() ? *rest : "error: " + rest.error().Message();
      (*s)->Write("BYE:" + from_client).error().Ignore();
      (*s)->Close().Ignore();
    });
  }
  ~RawUpgradePeer() {
    l->Close().Ignore();
    // Waiting here keeps the members alive for as long as the task uses them.
    task.Wait();
  }
  std::string URL() const { return "http://" + l->Address() + "/attach"; }
};

RequestPtr UpgradeRequest(const std::string& url) {
  auto req = NewRequest(Background(), "POST", url);
  EXPECT_TRUE(req.ok());
  (*req)->header.Set("Connection", "Upgrade");
  (*req)->header.Set("Upgrade", "tcp");
  return *req;
}

TEST(Upgrade, KeepsBytesThatCameWithTheSwitchAndPassesHalfClose) {
  RawUpgradePeer peer("HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.raw-stream\r\nConnection: Upgrade\r\n"
                      "Upgrade: tcp\r\n\r\nHELLO");
  // Declared after peer and so destroyed before it, as the peer's destructor waits for a task that
  // may still be reading from the client.
  Transport t;
  auto resp = t.RoundTrip(UpgradeRequest(peer.URL()));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->status, kStatusSwitchingProtocols);
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/vnd.raw-stream");
  net::StreamPtr s = (*resp)->upgraded;
  ASSERT_TRUE(s);
  char buf[5];
  // HELLO was sent in one write with the head, so the client may have buffered it while parsing;
  // the upgraded stream has to yield those bytes before newer ones. ReadFull also copes with them
  // arriving in pieces.
  ASSERT_FALSE(ReadFull(*s, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 5), "HELLO");
  ASSERT_TRUE(s->Write("ping").ok());
  ASSERT_FALSE(s->CloseWrite());
  auto rest = ReadAll(*s);  // the peer answers only after seeing our end
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, "BYE:ping");
  s->Close().Ignore();
  // The peer stored head before it sent its answer, and the answer has been read by now.
  EXPECT_NE(peer.head.find("Connection: Upgrade\r\n"), std::string::npos) << peer.head;
  EXPECT_NE(peer.head.find("Upgrade: tcp\r\n"), std::string::npos) << peer.head;
}

TEST(Upgrade, AnOrdinaryAnswerIsReturnedAsIs) {
  // The length of 2 lets the client finish the body after "no", although the peer keeps its side
  // open and is still waiting for input.
  RawUpgradePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  Transport t;
  auto resp = t.RoundTrip(UpgradeRequest(peer.URL()));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, kStatusOK);
  EXPECT_FALSE((*resp)->upgraded);
  auto body = ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "no");
  (*resp)->body->Close().Ignore();
}

// The server side: a handler takes the connection over, as a proxy relaying
// an attach session does.
TEST(Upgrade, HijackedServerConnectionCarriesBothDirectionsAndHalfClose) {
  auto srv = TestServer::StartUnix(MakeHandler([](ResponseWriter& w, Request& r) {
    auto s = w.Hijack();
    if (!s) return;
    (*s)->Write("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nHELLO").error().Ignore();
    auto in = ReadAll(**s);  // the client's input, up to its half-close
    (*s)->Write("BYE:" + (in.ok() ? *in : in.error().Message())).error().Ignore();
    (*s)->Close().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  auto t = (*srv)->NewTransport();
  auto resp = t->RoundTrip(UpgradeRequest((*srv)->URL() + "/exec/1/start"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->status, kStatusSwitchingProtocols);
  // The handler wrote the whole head itself on the hijacked stream, so a Content-Length here would
  // mean the server had added framing of its own.
  EXPECT_FALSE((*resp)->header.Has("Content-Length"));
  net::StreamPtr s = (*resp)->upgraded;
  char buf[5];
  ASSERT_FALSE(ReadFull(*s, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 5), "HELLO");
  ASSERT_TRUE(s->Write("input").ok());
  ASSERT_FALSE(s->CloseWrite());
  auto rest = ReadAll(*s);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, "BYE:input");
  s->Close().Ignore();
}

}  // namespace
}  // namespace base::http
