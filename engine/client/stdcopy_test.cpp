/*
 * Feeds hand-built frames through StdCopy and compares what reaches each writer, the count and the
 * error. The input comes from a reader that cuts it into pieces of a chosen size, so that frames
 * and headers are split at awkward places. One writer records each write on its own and the other
 * gives a fixed answer, to act out failures. The global operator new is replaced for the whole
 * test program and notes the largest allocation, but only while a test has switched tracking on.
 */
#include "engine/client/stdcopy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// The largest single allocation made while tracking is on, to show that a
// frame header's claimed length is never allocated up front.
namespace {
// Atomic, because operator new may be called from any thread of the program. Switch it on only
// around the call being measured, or the test's own strings are counted too.
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that
// through inlined allocators and would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. When the exchange fails, cur is loaded with the value
    // stored by then, and the loop ends once that is at least n.
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  // malloc(0) may return null, which would look like a failure here, so a request for nothing asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace engine::client {
namespace {

// Builds a whole frame with its true length, highest byte first. A payload of 40000 bytes is
// 0x9C40, so h[6] is 0x9C, h[7] is 0x40 and the two bytes before them are zero.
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

// A header alone, whose length is only claimed: the caller decides how many payload bytes really
// follow.
std::string Header(uint8_t stream, uint32_t claimed) {
  std::string h = Frame(stream, "");
  h[4] = static_cast<char>(claimed >> 24);
  h[5] = static_cast<char>(claimed >> 16);
  h[6] = static_cast<char>(claimed >> 8);
  h[7] = static_cast<char>(claimed);
  return h;
}

// Hands out its data in pieces of at most `piece` bytes, then the end (or
// a failure, when one is set).
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string data, size_t piece, base::Error end = base::ErrEOF())
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // Once the data is used up each further call gives the same end, be it the end of the stream
    // or the failure set by the test.
    if (pos_ >= data_.size()) return end_;
    // Never more than the caller's room, the piece size or what is left, so a read may well stop
    // inside a header.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  base::Error end_;
  size_t pos_ = 0;
};

// Records every write separately.
class RecordingWriter : public base::Writer {
 public:
  base::Result<size_t> Write(const char* p, size_t n) override {
    // One entry for each call, so a test can tell a payload written at once from the same bytes in
    // several pieces.
    writes.emplace_back(p, n);
    return n;
  }
  using base::Writer::Write;
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

class FailingWriter : public base::Writer {
 public:
  // The answer is either an error or a count. A count below the size offered acts as a short
  // write: 2 for a payload of 3 bytes.
  explicit FailingWriter(base::Result<size_t> answer) : answer_(std::move(answer)) {}
  base::Result<size_t> Write(const char*, size_t) override { return answer_; }
  using base::Writer::Write;

 private:
  base::Result<size_t> answer_;
};

// Larger than the copier's buffer of 32777 bytes, so it goes through piece by piece. The repeating
// alphabet makes most lost or swapped pieces visible, which a single repeated letter would not.
const std::string kBig = [] {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}();

TEST(StdCopy, SplitsFramesToTheirWriters) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    std::string err;
    int64_t written;
    std::string error;
  };
  // The count covers payload bytes only: "out1", "err1", "out2" and "e2" give 14. The cut payload
  // keeps 12 bytes, the header and 4 of its 12 payload bytes. The last case has 32769 bytes, which
  // with the header fill the buffer exactly.
  const Case cases[] = {
      {"interleaved streams 1 and 2", Frame(1, "out1") + Frame(2, "err1") + Frame(1, "out2") + Frame(2, "e2"),
       "out1out2", "err1e2", 14, ""},
      {"stream 0 goes to stdout", Frame(0, "in") + Frame(1, "out"), "inout", "", 5, ""},
      {"empty payload", Frame(1, "") + Frame(2, "x"), "", "x", 1, ""},
      {"nothing at all", "", "", "", 0, ""},
      {"engine error frame keeps the count", Frame(1, "abc") + Frame(3, "oops") + Frame(1, "never"), "abc", "", 3,
       "error from daemon in stream: oops"},
      {"end inside a header drops it", Frame(1, "abc") + std::string("\x01\0\0", 3), "abc", "", 3, ""},
      {"end inside a payload drops the frame", Frame(2, "abc") + Frame(1, "long payload").substr(0, 12), "", "abc", 3,
       ""},
      {"unknown stream gives count 0", Frame(1, "abc") + Frame(7, "x"), "abc", "", 0, "Unrecognized input header: 7"},
      {"frame at the buffer's size", Frame(1, std::string(32 * 1024 + 1, 'z')), std::string(32 * 1024 + 1, 'z'), "",
       32 * 1024 + 1, ""},
  };
  // Pieces of 1 and 3 bytes split every header, while 1 MiB lets one read bring several frames, so
  // the bytes kept for the next frame are tested too.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      PieceReader src(c.input, piece);
      RecordingWriter out, err;
      auto r = StdCopy(out, err, src);
      EXPECT_EQ(out.All(), c.out) << c.name << " piece " << piece;
      EXPECT_EQ(err.All(), c.err) << c.name << " piece " << piece;
      EXPECT_EQ(r.written, c.written) << c.name << " piece " << piece;
      EXPECT_EQ(r.err.Message(), c.error) << c.name << " piece " << piece;
    }
  }
}

TEST(StdCopy, WritesAFrameThatFitsTheBufferInOneWrite) {
  std::string payload(32 * 1024, 'q');
  PieceReader src(Frame(1, "a") + Frame(1, payload) + Frame(1, "b"), 1000);
  RecordingWriter out, err;
  auto r = StdCopy(out, err, src);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The payload arrives in pieces of 1000 bytes but must be gathered first, so three frames give
  // exactly three writes.
  EXPECT_EQ(out.writes, (std::vector<std::string>{"a", payload, "b"}));
}

TEST(StdCopy, DeliversA100000ByteFrameIntactBetweenOthers) {
  for (size_t piece : {size_t{4096}, size_t{1} << 20}) {
    PieceReader src(Frame(2, "before") + Frame(1, kBig) + Frame(2, "after"), piece);
    RecordingWriter out, err;
    auto r = StdCopy(out, err, src);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(out.All(), kBig);
    EXPECT_EQ(err.writes, (std::vector<std::string>{"before", "after"}));
    // The 11 are the 6 bytes of "before" and the 5 of "after".
    EXPECT_EQ(r.written, static_cast<int64_t>(kBig.size() + 11));
    // No write may be larger than the buffer, 32 KiB with 9 bytes for the header and one spare.
    for (const auto& w : out.writes) EXPECT_LE(w.size(), size_t{32 * 1024 + 9});
  }
}

TEST(StdCopy, ALargeEngineErrorFrameGivesItsMessage) {
  std::string message(40000, 'm');
  PieceReader src(Frame(1, "ok") + Frame(3, message), 5000);
  RecordingWriter out, err;
  auto r = StdCopy(out, err, src);
  EXPECT_EQ(r.written, 2);
  // The message has 40000 bytes, of which only the first 32768 are kept. The count stays at 2, as
  // the engine's message is not written to a writer.
  EXPECT_EQ(r.err.Message(), "error from daemon in stream: " + message.substr(0, 32 * 1024));
}

TEST(StdCopy, AHeaderClaiming4GiBIsNotAllocated) {
  struct Case {
    uint8_t stream;
    int64_t written;
    const char* error;
  };
  // For stream 3 there is neither a count nor an error: the data ends before the frame is
  // complete, so its message is never reported.
  const Case cases[] = {{1, 100, ""}, {2, 100, ""}, {3, 0, ""}};
  for (const auto& c : cases) {
    PieceReader src(Header(c.stream, 0xFFFFFFFFu) + std::string(100, 'x'), 1 << 20);
    RecordingWriter out, err;
    // Reset for each case, since the maximum never goes down by itself.
    g_largest = 0;
    g_tracking = true;
    auto r = StdCopy(out, err, src);
    g_tracking = false;
    EXPECT_LT(g_largest.load(), size_t{1} << 20) << "stream " << int(c.stream);
    EXPECT_EQ(r.written, c.written) << "stream " << int(c.stream);
    EXPECT_EQ(r.err.Message(), c.error) << "stream " << int(c.stream);
  }
}

TEST(StdCopy, FailuresOtherThanTheEngineFrameGiveCountZero) {
  const base::Error broken = base::New("connection reset");
  // The copier only checks for a count below the size it offered, so an answer this large passes
  // for any piece used here.
  const size_t kAcceptAll = size_t{1} << 30;  // a writer answer that takes any piece
  struct Case {
    const char* name;
    std::string input;
    base::Error end;
    base::Result<size_t> write_answer;
    base::Error want;
  };
  // Each input starts with a good frame for the error stream, so that something has been written
  // before the failure. The cut large frame has 50000 bytes, the header and 49992 of its payload.
  const Case cases[] = {
      {"read failure", Frame(2, "abc") + "\x01", broken, kAcceptAll, broken},
      {"read failure in a large frame", Frame(2, "abc") + Frame(1, kBig).substr(0, 50000), broken, kAcceptAll, broken},
      {"write failure", Frame(2, "abc") + Frame(1, "x"), base::ErrEOF(), base::Error(broken), broken},
      {"short write", Frame(2, "abc") + Frame(1, "xyz"), base::ErrEOF(), size_t{2}, ErrShortWrite()},
      {"short write in a large frame", Frame(2, "abc") + Frame(1, kBig), base::ErrEOF(), size_t{2}, ErrShortWrite()},
  };
  for (const auto& c : cases) {
    PieceReader src(c.input, 7000, c.end);
    FailingWriter out(c.write_answer);
    RecordingWriter err;
    auto r = StdCopy(out, err, src);
    // The count is 0 although "abc" was delivered, as the last check shows. A caller cannot use it
    // to find out how much was written before a failure.
    EXPECT_EQ(r.written, 0) << c.name;
    EXPECT_TRUE(base::Is(r.err, c.want)) << c.name << ": " << r.err.Message();
    EXPECT_EQ(err.All(), "abc") << c.name;
  }
}

TEST(StdCopy, EndOfStreamIsRecognisedThroughWrapping) {
  // The end is wrapped in another message, so comparing the error directly or by its text would
  // miss it.
  PieceReader src(Frame(1, "abc"), 100, base::Wrap(base::ErrEOF(), "read body"));
  RecordingWriter out, err;
  auto r = StdCopy(out, err, src);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.written, 3);
}

TEST(StdCopy, AReaderThatNeverAnswersStopsTheCopy) {
  class Empty : public base::Reader {
   public:
    // Neither data nor an error, for ever. The copier gives up after 100 such reads in a row;
    // without that limit this test would hang.
    base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  } src;
  RecordingWriter out, err;
  auto r = StdCopy(out, err, src);
  EXPECT_EQ(r.written, 0);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace engine::client
