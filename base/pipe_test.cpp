/*
 * Runs one end of a pipe in a task and the other in the test body, because a non-empty write stays
 * blocked until a read or a close elsewhere releases it. The cases cover partial reads, close
 * errors passing from one end to the other, dropped ends, competing writers and a whole stream
 * copied through. Tasks hold their own shared pointer to the writer, which keeps the write end
 * open while they use it.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// True when ch delivers within the real-time wait.
template <typename T>
bool Arrives(const Chan<T>& ch, Duration wait) {
  // Receiving takes the value out of ch, so one sent value gives one true result; a timeout leaves
  // ch ready to be asked again.
  bool got = false;
  Select(OnRecv(ch, [&] { got = true; }), OnRecv(RealClock().After(wait)));
  return got;
}

TEST(PipeTest, WriteReturnsOnlyOnceEveryByteIsRead) {
  auto [r, w] = Pipe();
  auto wrote = MakeChan<Error>(1);
  Task t = Go([&, w = w] {
    auto n = w->Write("hello world");
    wrote.Send(n.ok() ? Error() : n.error()).Ignore();
  });
  // A correct pipe never lets the write return here; the wait only gives a
  // wrong one the time to show itself.
  EXPECT_FALSE(Arrives(wrote, milliseconds(50)));
  // Five of the eleven bytes fit, so six stay pending and the writer keeps waiting; the next read
  // gets min(64, 6) = 6.
  char buf[5];
  auto n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_FALSE(Arrives(wrote, milliseconds(50)));
  char rest[64];
  n = r->Read(rest, sizeof rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(rest, *n), " world");
  ASSERT_TRUE(Arrives(wrote, seconds(20)));
  t.Wait();
}

TEST(PipeTest, ReaderSeesTheWriterCloseReason) {
  Error custom = New("producer failed");
  struct Case {
    const char* name;
    std::function<void(PipeWriter&)> close;
    Error want;
  };
  const Case cases[] = {
      {"close", [](PipeWriter& w) { w.Close().Ignore(); }, ErrEOF()},
      {"close with error", [&](PipeWriter& w) { w.CloseWithError(custom).Ignore(); }, custom},
      {"close with success", [](PipeWriter& w) { w.CloseWithError(Error()).Ignore(); }, ErrEOF()},
      {"first close wins",
       [&](PipeWriter& w) {
         w.CloseWithError(custom).Ignore();
         w.Close().Ignore();
       },
       custom},
  };
  for (const auto& c : cases) {
    auto [r, w] = Pipe();
    Task t = Go([&, w = w] {
      EXPECT_TRUE(w->Write("abc").ok());
      c.close(*w);
    });
    // Write returns after this read has taken all three bytes, and close runs after that, so
    // closing cannot cut "abc" off.
    char buf[8];
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(std::string(buf, *n), "abc") << c.name;
    t.Wait();
    for (int i = 0; i < 2; ++i) {
      auto end = r->Read(buf, sizeof buf);
      ASSERT_FALSE(end.ok()) << c.name;
      EXPECT_TRUE(Is(end.error(), c.want)) << c.name << ": " << end.error().Message();
    }
    // The writer closed its own end, so it gets ErrClosedPipe() even where the reader was given
    // the custom error.
    EXPECT_TRUE(w->Write("x").error() == ErrClosedPipe()) << c.name;
  }
}

TEST(PipeTest, ClosingTheReaderFailsWaitingAndLaterWrites) {
  Error custom = New("consumer gone");
  struct Case {
    const char* name;
    bool with_error;
    Error want;
  };
  const Case cases[] = {{"close", false, ErrClosedPipe()}, {"close with error", true, custom}};
  for (const auto& c : cases) {
    auto [r, w] = Pipe();
    auto result = MakeChan<Error>(1);
    Task t = Go([&, w = w] {
      auto n = w->Write("never read");
      result.Send(n.ok() ? Error() : n.error()).Ignore();
    });
    // The close may land before the task's Write starts or while it waits; both paths return
    // WriteCloseError(), so no ordering is needed.
    if (c.with_error) r->CloseWithError(custom).Ignore();
    else r->Close().Ignore();
    auto got = result.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(Is(*got, c.want)) << c.name << ": " << got->Message();
    t.Wait();
    auto later = w->Write("more");
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(Is(later.error(), c.want)) << c.name;
    char buf[4];
    auto read = r->Read(buf, sizeof buf);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(Is(read.error(), ErrClosedPipe())) << c.name;
  }
}

TEST(PipeTest, DroppingAnEndClosesIt) {
  {
    auto [r, w] = Pipe();
    w.reset();
    char buf[1];
    auto n = r->Read(buf, 1);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), ErrEOF()));
  }
  {
    auto [r, w] = Pipe();
    r.reset();
    auto n = w->Write("x");
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), ErrClosedPipe()));
  }
}

TEST(PipeTest, ConcurrentWritesArriveWhole) {
  auto [r, w] = Pipe();
  const std::string a(1000, 'a'), b(1000, 'b');
  WaitGroup wg;
  wg.Go([&, w = w] { EXPECT_TRUE(w->Write(a).ok()); });
  wg.Go([&, w = w] { EXPECT_TRUE(w->Write(b).ok()); });
  // Closing before both writes have ended would fail the one still waiting, hence the WaitGroup.
  Task closer = Go([&, w = w] {
    wg.Wait();
    w->Close().Ignore();
  });
  w.reset();
  std::string got;
  // Seven does not divide 1000, so a write takes 142 full reads and one of 6 bytes; no read mixes
  // bytes of two writes.
  char buf[7];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF()));
      break;
    }
    got.append(buf, *n);
  }
  closer.Wait();
  EXPECT_TRUE(got == a + b || got == b + a);
}

TEST(PipeTest, CopyMovesAStreamThroughThePipe) {
  auto [r, w] = Pipe();
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  Task t = Go([&, w = w] {
    StringReader src(data);
    EXPECT_TRUE(Copy(*w, src).ok());
    w->Close().Ignore();
  });
  // Reading must come before t.Wait(): the task's writes wait for these reads, so joining first
  // would deadlock.
  auto all = ReadAll(*r);
  t.Wait();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, data);
}

// Both calls run on one thread with no partner, so either would hang if it waited for the other
// end.
TEST(PipeTest, EmptyReadsAndWritesReturnAtOnce) {
  auto [r, w] = Pipe();
  char buf[1];
  auto n = r->Read(buf, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  auto m = w->Write("", 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 0u);
}

}  // namespace
}  // namespace base
