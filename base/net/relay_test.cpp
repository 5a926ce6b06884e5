#include "base/net/relay.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/socket.h"
#include "base/task.h"

namespace base::net {
namespace {

// A stream that is no socket stream, so copies through it take the buffer.
class Wrapped final : public Stream {
 public:
  explicit Wrapped(StreamPtr s) : s_(std::move(s)) {}
  using Stream::Write;
  Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  Result<size_t> Write(const char* p, size_t n) override { return s_->Write(p, n); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override { return s_->Close(); }

 private:
  StreamPtr s_;
};

// Two connected ends over loopback TCP or a unix socket pair.
std::pair<StreamPtr, StreamPtr> Connected(bool tcp) {
  if (!tcp) {
    auto p = StreamPair();
    if (!p) return {};
    return *p;
  }
  auto l = ListenTCP("127.0.0.1:0");
  if (!l) return {};
  auto c = DialTCP(Background(), (*l)->Address());
  auto s = (*l)->Accept(Background());
  (*l)->Close().Ignore();
  if (!c || !s) return {};
  return {*c, *s};
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

struct Case {
  const char* name;
  bool tcp;
  bool wrap;  // the source is no socket stream
  CopyMode mode;
};

class CopyTest : public ::testing::TestWithParam<Case> {};

// writer -> [src_in | src_out] -copy-> [dst_in | dst_out] -> reader: every
// byte arrives in order, and the source's end reaches the reader as an end
// of stream when the copy half-closes.
TEST_P(CopyTest, MovesEveryByteAndPassesTheEndOn) {
  const Case& c = GetParam();
  auto [writer, src] = Connected(c.tcp);
  auto [dst, reader] = Connected(c.tcp);
  ASSERT_TRUE(writer && src && dst && reader);
  StreamPtr from = c.wrap ? std::make_shared<Wrapped>(src) : src;
  const std::string data = Pattern(3 << 20);
  auto copying = Go([&] {
    Error err = Copy(*from, *dst, {.mode = c.mode, .half_close = true});
    EXPECT_FALSE(err) << err.Message();
  });
  auto writing = Go([&] {
    EXPECT_TRUE(writer->Write(data));
    EXPECT_FALSE(writer->CloseWrite());
  });
  auto got = ReadAll(*reader);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data) << "got " << got->size() << " bytes of " << data.size();
  writing.Wait();
  copying.Wait();
  // The half-close left the other way open.
  ASSERT_TRUE(reader->Write(std::string_view("back")));
  char buf[4];
  auto n = dst->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string("back").substr(0, *n));
}

// A copy blocked on a silent source ends, without error, when either
// stream is closed from another task.
TEST_P(CopyTest, CloseFromAnotherTaskEndsTheCopy) {
  const Case& c = GetParam();
  for (bool close_source : {true, false}) {
    auto [writer, src] = Connected(c.tcp);
    auto [dst, reader] = Connected(c.tcp);
    ASSERT_TRUE(writer && src && dst && reader);
    StreamPtr from = c.wrap ? std::make_shared<Wrapped>(src) : src;
    ASSERT_TRUE(writer->Write(std::string_view("one")));
    auto done = MakeChan<Error>(1);
    auto copying = Go([&] { done.Send(Copy(*from, *dst, {.mode = c.mode})).Ignore(); });
    char buf[3];
    ASSERT_TRUE(reader->Read(buf, sizeof buf));  // the copy is under way
    (close_source ? src : dst)->Close().Ignore();
    if (!close_source) {
      ASSERT_TRUE(writer->Write(std::string_view("two")));  // a write into the closed end
    }
    auto err = done.Recv();
    ASSERT_TRUE(err);
    EXPECT_FALSE(*err) << err->Message();
    copying.Wait();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyTest,
                         ::testing::Values(Case{"tcp_splice", true, false, CopyMode::kSplice},
                                           Case{"unix_splice", false, false, CopyMode::kSplice},
                                           Case{"tcp_buffer", true, false, CopyMode::kBuffer},
                                           Case{"wrapped_source", true, true, CopyMode::kSplice}),
                         [](const auto& info) { return std::string(info.param.name); });

// The congestion control a socket sends with.
std::string Congestion(int fd) {
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "";
  return std::string(name, ::strnlen(name, len));
}

// Loopback TCP ends send without pacing once tuned; a unix socket takes
// the buffers and nothing else, and both still carry bytes.
TEST(TuneRelaySocketTest, LoopbackTCPStopsPacingOtherSocketsKeepTheirs) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    auto [a, b] = Connected(tcp);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(detail::WithSocketFds(*a, *b, [&](int fa, int fb) {
      EXPECT_EQ(LoopbackPeers(fa), tcp);
      EXPECT_EQ(LoopbackPeers(fb), tcp);
      TuneRelaySocket(fa);
      int rcv = 0;
      socklen_t len = sizeof rcv;
      ASSERT_EQ(::getsockopt(fa, SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
      EXPECT_GE(rcv, 1 << 20);
      if (tcp) EXPECT_EQ(Congestion(fa), "reno");
    }));
    ASSERT_TRUE(a->Write(std::string_view("ok")));
    char buf[2];
    auto n = b->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), std::string("ok").substr(0, *n));
  }
}

// A socket that is not connected has no peer, loopback or not.
TEST(TuneRelaySocketTest, UnconnectedSocketIsNoLoopbackPair) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(LoopbackPeers(fd));
  TuneRelaySocket(fd);
  ::close(fd);
}

}  // namespace
}  // namespace base::net
