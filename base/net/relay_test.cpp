#include "base/net/relay.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/clock.h"
#include "base/io.h"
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

TEST_P(CopyTest, WaitsPastTheTimeOutOfAnEarlierBoundedRead) {
  const Case& c = GetParam();
  auto [writer, src] = Connected(c.tcp);
  auto [dst, reader] = Connected(c.tcp);
  ASSERT_TRUE(writer && src && dst && reader);
  char b;
  auto r = src->ReadWithin(&b, 1, std::chrono::milliseconds(5));
  ASSERT_TRUE(r.ok() && *r == 0);
  StreamPtr from = c.wrap ? std::make_shared<Wrapped>(src) : src;
  auto done = MakeChan<Error>(1);
  auto copying = Go([&] { done.Send(Copy(*from, *dst, {.mode = c.mode, .half_close = true})).Ignore(); });
  // Well past the time-out, the copy still waits for bytes.
  bool ended = false;
  Select(OnRecv(done, [&](std::optional<Error>) { ended = true; }),
         OnRecv(RealClock().After(std::chrono::milliseconds(50))));
  ASSERT_FALSE(ended);
  ASSERT_TRUE(writer->Write(std::string_view("late")));
  ASSERT_FALSE(writer->CloseWrite());
  auto all = ReadAll(*reader);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, "late");
  auto err = done.Recv();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  copying.Wait();
}

// Once a bulk transfer has grown the copy's buffer, a few bytes still go
// on at once rather than wait for a read to fill it.
TEST_P(CopyTest, AfterBulkAFewBytesPassAtOnce) {
  const Case& c = GetParam();
  auto [writer, src] = Connected(c.tcp);
  auto [dst, reader] = Connected(c.tcp);
  ASSERT_TRUE(writer && src && dst && reader);
  StreamPtr from = c.wrap ? std::make_shared<Wrapped>(src) : src;
  auto copying = Go([&] {
    Error err = Copy(*from, *dst, {.mode = c.mode, .half_close = true});
    EXPECT_FALSE(err) << err.Message();
  });
  const std::string bulk = Pattern(6 << 20);
  auto bulk_read = MakeChan<bool>(1);
  auto result = MakeChan<std::string>(1);
  auto writing = Go([&] {
    if (!writer->Write(bulk)) return;
    if (bulk_read.Recv().value_or(false)) (void)writer->Write(std::string_view("ping"));
  });
  auto reading = Go([&] {
    std::string got(bulk.size(), '\0');
    Error err = ReadFull(*reader, got.data(), got.size());
    bulk_read.Send(!err).Ignore();
    if (err || got != bulk) {
      result.Send(err ? "bulk: " + err.Message() : std::string("bulk: bytes differ")).Ignore();
      return;
    }
    char four[4];
    err = ReadFull(*reader, four, sizeof four);
    result.Send(err ? "four: " + err.Message() : std::string(four, sizeof four)).Ignore();
  });
  std::optional<std::string> got;
  Select(OnRecv(result, [&](std::optional<std::string> v) { got = v; }),
         OnRecv(RealClock().After(std::chrono::seconds(30))));
  if (!got) {
    // Ends the copy and the tasks that wait in vain.
    for (auto* s : {&writer, &from, &dst, &reader}) (*s)->Close().Ignore();
  } else {
    EXPECT_FALSE(writer->CloseWrite());
  }
  writing.Wait();
  reading.Wait();
  copying.Wait();
  ASSERT_TRUE(got) << "the bytes did not pass within 30 s";
  EXPECT_EQ(*got, "ping");
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyTest,
                         ::testing::Values(Case{"tcp_splice", true, false, CopyMode::kSplice},
                                           Case{"unix_splice", false, false, CopyMode::kSplice},
                                           Case{"tcp_buffer", true, false, CopyMode::kBuffer},
                                           Case{"wrapped_source", true, true, CopyMode::kSplice}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bounded copy moves exactly its count and leaves what follows in the
// source; a source that ends first gives the count it moved; a destination
// gone is its failure.
TEST(CopySocketsNTest, MovesTheCountAndNoMore) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    auto [writer, src] = Connected(tcp);
    auto [dst, reader] = Connected(tcp);
    ASSERT_TRUE(writer && src && dst && reader);
    const std::string data = Pattern((2 << 20) + 3);
    const int64_t n = (1 << 20) + 1;
    auto writing = Go([&] { EXPECT_TRUE(writer->Write(data)); });
    Result<std::string> got = std::string();
    auto reading = Go([&] { got = ReadAll(*reader); });
    Result<int64_t> moved = int64_t{0};
    bool to_failed = true;
    EXPECT_TRUE(detail::WithSocketFds(*src, *dst, [&](int in, int out) { moved = CopySocketsN(in, out, n, &to_failed); }));
    dst->CloseWrite().Ignore();
    reading.Wait();
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(*moved, n);
    EXPECT_FALSE(to_failed);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data.substr(0, n));
    std::string rest(data.size() - n, '\0');
    EXPECT_FALSE(ReadFull(*src, rest.data(), rest.size()));
    EXPECT_TRUE(rest == data.substr(n));
    writing.Wait();
  }
}

TEST(CopySocketsNTest, ASourceThatEndsFirstGivesWhatMoved) {
  auto [writer, src] = Connected(true);
  auto [dst, reader] = Connected(true);
  ASSERT_TRUE(writer && src && dst && reader);
  ASSERT_TRUE(writer->Write(std::string_view("12345")));
  ASSERT_FALSE(writer->CloseWrite());
  Result<int64_t> moved = int64_t{0};
  bool to_failed = true;
  detail::WithSocketFds(*src, *dst, [&](int in, int out) { moved = CopySocketsN(in, out, 100, &to_failed); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 5);
  EXPECT_FALSE(to_failed);

  // Nobody reads at the destination any more.
  auto [w2, s2] = Connected(true);
  auto [d2, r2] = Connected(true);
  r2->Close().Ignore();
  auto writing = Go([&] { (void)w2->Write(Pattern(8 << 20)); });
  detail::WithSocketFds(*s2, *d2, [&](int in, int out) { moved = CopySocketsN(in, out, 8 << 20, &to_failed); });
  EXPECT_FALSE(moved);
  EXPECT_TRUE(to_failed);
  s2->Close().Ignore();
  writing.Wait();
}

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
