/*
 * Exercises the relay over real loopback connections, in both copy modes. The relay tests build
 * two pairs, client to a and b to server, run Relay between a and b in a task, and drive the outer
 * ends; the result comes back over a channel. The remaining tests cover a refused dial, a busy
 * port and the waking of Accept.
 */
#include "agent/pkg/services/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/chan.h"
#include "base/task.h"

namespace agent::services {
namespace {

using namespace std::chrono_literals;

// Two ends of a loopback TCP connection.
std::pair<int, int> TcpPair() {
  auto l = LoopbackListener::Listen(0);
  if (!l) return {-1, -1};
  // Dialing before accepting works in a single task because the kernel completes the handshake and
  // queues the connection. The listener closes on return, while the accepted socket lives on.
  auto c = DialLoopback(base::Background(), (*l)->Port(), 20s);
  if (!c) return {-1, -1};
  auto s = (*l)->Accept();
  if (!s) return {-1, -1};
  return {*c, *s};
}

// A receive error ends the loop just like the end of the stream, so callers judge by the bytes
// returned.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class RelayTest : public ::testing::TestWithParam<RelayCopy> {};

// A request sent whole and half-closed gets its whole answer: the end of
// one direction is passed on, not taken for the end of the connection.
TEST_P(RelayTest, PassesBytesAndHalfClosesBothWays) {
  auto [client, a] = TcpPair();
  auto [b, server] = TcpPair();
  ASSERT_GE(client, 0);
  ASSERT_GE(b, 0);
  auto done = base::MakeChan<base::Error>(1);
  base::Go([&, a = a, b = b] { done.Send(Relay(base::Background(), a, b, GetParam())).Ignore(); });

  std::string request(3 << 20, '\0');
  // The i * 7 part repeats every 256 bytes, and i / 4096 shifts it from block to block: byte 0 is
  // 0 and byte 4096 is 1. A lost or swapped block therefore changes the comparison.
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 + i / 4096);
  // Sent from its own task, because 3 MiB may not fit in the socket buffers and the send would
  // then block until someone reads.
  auto sender = base::Go([&, client = client] {
    SendAll(client, request);
    ::shutdown(client, SHUT_WR);
  });
  EXPECT_EQ(ReadToEnd(server), request);
  sender.Wait();
  ASSERT_TRUE(SendAll(server, "the answer"));
  ::shutdown(server, SHUT_WR);
  EXPECT_EQ(ReadToEnd(client), "the answer");
  auto err = done.Recv();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  for (int fd : {client, a, b, server}) ::close(fd);
}

TEST_P(RelayTest, ContextEndCutsBothDirections) {
  auto [client, a] = TcpPair();
  auto [b, server] = TcpPair();
  ASSERT_GE(client, 0);
  ASSERT_GE(b, 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = base::MakeChan<base::Error>(1);
  base::Go([&, a = a, b = b, ctx = ctx] { done.Send(Relay(ctx, a, b, GetParam())).Ignore(); });
  // One byte passing through shows that the relay is running before the context is cancelled.
  ASSERT_TRUE(SendAll(client, "x"));
  char c;
  ASSERT_EQ(::recv(server, &c, 1, 0), 1);
  cancel();
  auto err = done.Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->Message();
  // Both outer ends read the end of the stream although a and b are still open, so it comes from
  // the relay's shutdown.
  EXPECT_EQ(ReadToEnd(client), "");
  EXPECT_EQ(ReadToEnd(server), "");
  for (int fd : {client, a, b, server}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Copies, RelayTest, ::testing::Values(RelayCopy::kSplice, RelayCopy::kBuffer),
                         [](const auto& info) { return info.param == RelayCopy::kSplice ? "splice" : "buffer"; });

TEST(Forward, DialFailureEndsAfterItsAttempts) {
  uint16_t port;
  {
    // The listener's scope ends after its port is noted, which leaves a port number where nobody
    // listens.
    auto l = LoopbackListener::Listen(0);
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  auto [client, a] = TcpPair();
  base::Error err = Forward(base::Background(), a, port, 20s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
  ::close(client);
  ::close(a);
}

TEST(LoopbackListener, BusyPortAndCloseWakingAccept) {
  auto l = LoopbackListener::Listen(0);
  ASSERT_TRUE(l);
  auto again = LoopbackListener::Listen((*l)->Port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string((*l)->Port()) + ": bind: address already in use");
  auto accepted = base::MakeChan<base::Error>(1);
  auto* raw = l->get();
  base::Go([&, raw] {
    auto fd = raw->Accept();
    accepted.Send(fd ? base::Error() : fd.error()).Ignore();
  });
  // Close may come before or after the task enters Accept; the wake-up persists, so both orders
  // end the same way.
  raw->Close();
  auto err = accepted.Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(LoopbackListener::IsClosed(*err));
}

}  // namespace
}  // namespace agent::services
