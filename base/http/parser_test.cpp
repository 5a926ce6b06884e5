/*
 * Feeds scripted bytes to the parser and checks what comes out: head, body, trailers, error and
 * the bytes left over. A scripted source decides where reads end, a BufReader sits on top of it,
 * and helpers drain one message through ReadHead, then ReadBody until it fails, into a plain
 * struct that can be compared. The body tests state the expected bytes themselves, while the head
 * and reset tests compare with the Beast-only parser, with the CRLF form of the same text, or with
 * a fresh parser. Sources and readers are built anew for each run because reading consumes them; a
 * following message is checked by reading again from the same BufReader.
 */
#include "base/http/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace base::http {
namespace {

// A source that hands out its pieces one read at a time (never more than
// one piece per read, so a test decides where reads end), then ErrEOF().
// With gather set it fills every part of a ReadV from the piece, as a
// socket does; without, it has only the default one-part ReadV.
class Script : public Reader {
 public:
  Script(std::vector<std::string> pieces, bool gather) : pieces_(pieces.begin(), pieces.end()), gather_(gather) {}

  // Wraps the memory as a single part, so plain and gathering reads share Take and its counter.
  Result<size_t> Read(char* p, size_t n) override {
    std::span<char> part(p, n);
    return Take(&part, 1);
  }
  Result<size_t> ReadV(const std::span<char>* parts, size_t n) override {
    if (!gather_) return Reader::ReadV(parts, n);
    return Take(parts, n);
  }
  int reads() const { return reads_; }

 private:
  // Copies from the front piece into the parts in order and returns the bytes copied. With
  // "abcdef" in front, parts of 4 and 10 bytes get "abcd" and "ef" and the result is 6; parts of 4
  // and 1 get 5 bytes and "f" waits for the next read. It does not go on to the following piece
  // even when room is left, which is what keeps a read's end where the test put it.
  Result<size_t> Take(const std::span<char>* parts, size_t n) {
    // Counted before the end check, so a read answered with ErrEOF() counts as well.
    ++reads_;
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    // Empty pieces are dropped by now, so a successful read of zero bytes can only mean that the
    // parts had no room.
    if (pieces_.empty()) return ErrEOF();
    std::string& front = pieces_.front();
    size_t done = 0;
    for (size_t i = 0; i < n && done < front.size(); ++i) {
      size_t k = std::min(parts[i].size(), front.size() - done);
      std::copy_n(front.data() + done, k, parts[i].data());
      done += k;
    }
    // The rest of a piece stays in front: ten bytes read with room for four take three reads of 4,
    // 4 and 2. A piece used up stays as an empty string until the next call drops it.
    front.erase(0, done);
    return done;
  }

  // A deque, since pieces leave from the front as they are used up.
  std::deque<std::string> pieces_;
  bool gather_;
  int reads_ = 0;
};

// The outcome of reading one message with ReadMessage.
struct Got {
  std::string body;
  // Unset after a message that ended properly, since the ErrEOF() that closes the body is not
  // stored.
  Error err;  // the first error other than the body's end
  // Filled only when the whole message was read, so it stays empty for a failed one even if some
  // trailer lines had arrived.
  Header trailer;
};

// Reads one response with a new parser but the caller's BufReader, so bytes past the message stay
// buffered and a second call reads the message after it. step is the room offered to each ReadBody
// call, which sets how chunk ends fall against the caller's memory.
Got ReadMessage(BufReader& br, size_t step) {
  Got g;
  auto p = Parser::ForResponse(false);
  Head h;
  if (auto err = p->ReadHead(br, &h)) {
    g.err = err;
    return g;
  }
  std::vector<char> buf(step);
  // ReadBody failing is the only way out; the body's proper end arrives as a failure too, namely
  // ErrEOF().
  for (;;) {
    auto n = p->ReadBody(br, buf.data(), buf.size());
    if (!n) {
      if (!Is(n.error(), ErrEOF())) g.err = n.error();
      break;
    }
    // A success must bring bytes: a parser that kept answering zero would keep this loop going
    // forever.
    EXPECT_GT(*n, 0u);
    g.body.append(buf.data(), *n);
  }
  // Trailer fields are complete only once Done() holds, so they are taken after the end and not
  // after an error.
  if (!g.err) {
    EXPECT_TRUE(p->Done());
    g.trailer = p->trailer();
  }
  return g;
}

// The head before each chunked body below; a case may append body bytes to it so that they arrive
// in the same read.
const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A complete second message whose body is "next". If the parser took one byte too many or too few
// before it, its status line would no longer parse.
const char kNext[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// Lower-case letters in which misplaced bytes show. The step of 7 alone would repeat every 26
// bytes, and data moved by 26 would look right; i / 251 shifts the letters by one in each further
// row of 251 bytes. Position 251 thus gives (1757 + 1) % 26 = 16, a 'q', where the plain step
// would give 'p'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Where got leaves want, for a failure message.
std::string Differ(const std::string& got, const std::string& want) {
  // When one string is the start of the other, i ends at the shorter length: "ab" against "abc"
  // reports 2.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return fmt::format("got {} bytes, want {}; first difference at {}", got.size(), want.size(), i);
}

// Frames data as one chunk with its size in hex: 5000 bytes get the size line "1388", 10000 get
// "2710". Empty data would give "0", the last chunk, and so end the body.
std::string Chunk(const std::string& data) { return fmt::format("{:x}\r\n", data.size()) + data + "\r\n"; }

// Body framing wherever the reads happen to end, for callers reading one
// byte at a time up to much more than a chunk, from a source that fills a
// read's second part (a socket) and from one that does not.
TEST(ParserBody, FramingHoldsWhereverReadsEnd) {
  // How a case must end; the failures are told apart because a cut stream and bad framing are
  // different errors.
  enum class Want { kOK, kUnexpectedEOF, kMalformed };
  struct Case {
    std::string name;
    std::vector<std::string> wire;  // one read's worth each
    // For a failing case, the bytes that arrived before the failure.
    std::string body;
    Want want = Want::kOK;
    // Compared after failures too, where both sides are empty.
    Header trailer;
    // Set when the wire goes on with kNext, which is then read from the same BufReader to show
    // that the body stopped at the right byte.
    bool next = false;  // kNext follows the message
  };
  // Long enough to be cut into four chunks of 5000 bytes, or sent as one chunk larger than the
  // reader's buffer.
  const std::string big = Pattern(20000);
  Header t1;
  t1.Add("X-A", "1");
  Header t2;
  t2.Add("X-A", "1");
  // The wire has extra spaces around this value; the expected one has none, so the case also
  // checks that trailer values are trimmed.
  t2.Add("X-B", "two words");
  // Size lines are in hex, so "a" announces ten bytes and "1388" announces 5000. Several cases
  // turn on the length of the size line after a large chunk: 10000 then 5000 bytes give "2710" and
  // "1388", equal in length for different sizes, while 5000, 100 and 4900 give "1388", "64" and
  // "1324". The "zzzz" case has the right length and line end but no digits, so a parser that went
  // by the shape of the line alone would fail it.
  std::vector<Case> cases = {
      {"chunk head split across reads",
       {std::string(kChunkedHead) + "1", "0\r", "\n0123456789abcdef\r\n0\r\n\r\n"},
       "0123456789abcdef"},
      {"chunk ends exactly where a read ends",
       {std::string(kChunkedHead) + "5\r\nhello", "\r\n5\r\nworld", "\r\n0\r\n\r\n"},
       "helloworld"},
      {"chunk end and next heads in the read of a chunk's rest",
       {std::string(kChunkedHead) + "a\r\n012", "3456789\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
       "0123456789abcde"},
      {"short reads in the middle of a chunk",
       {std::string(kChunkedHead) + "a\r\n01", "234", "5", "6789\r\n0\r\n\r\n"},
       "0123456789"},
      {"chunk larger than the buffer, in one read",
       {std::string(kChunkedHead) + Chunk(big) + Chunk("tail") + "0\r\n\r\n"},
       big + "tail"},
      {"chunk larger than the buffer, head alone, rest in one read",
       {std::string(kChunkedHead) + fmt::format("{:x}\r\n", big.size()), big + "\r\n" + Chunk("tail") + "0\r\n\r\n"},
       big + "tail"},
      {"chunk larger than the buffer, its end alone",
       {std::string(kChunkedHead) + fmt::format("{:x}\r\n", big.size()) + big, "\r", "\n0\r\n\r\n"},
       big},
      {"chunks of one size, read across their ends",
       {std::string(kChunkedHead) + Chunk(big.substr(0, 5000)) + Chunk(big.substr(5000, 5000)),
        Chunk(big.substr(10000, 5000)) + Chunk(big.substr(15000, 5000)) + "0\r\n\r\n"},
       big},
      {"next chunk smaller with a size line as long",
       {std::string(kChunkedHead) + Chunk(big.substr(0, 10000)) + Chunk(big.substr(10000, 5000)) +
        Chunk(big.substr(15000, 5000)) + "0\r\n\r\n"},
       big},
      {"next size line longer or shorter",
       {std::string(kChunkedHead) + Chunk(big.substr(0, 5000)) + Chunk(big.substr(5000, 100)) +
        Chunk(big.substr(5100, 4900)) + Chunk(big.substr(10000, 10000)) + "0\r\n\r\n"},
       big},
      {"next size line with leading zeros, an extension, a bare line feed",
       {std::string(kChunkedHead) + "1388\r\n" + big.substr(0, 5000) + "\r\n0001388\r\n" + big.substr(5000, 5000) +
        "\r\n1388;x=y\r\n" + big.substr(10000, 5000) + "\n1388\n" + big.substr(15000, 5000) + "\r\n0\r\n\r\n"},
       big},
      {"size line split at a read's end after a large chunk",
       {std::string(kChunkedHead) + "1388\r\n" + big.substr(0, 5000) + "\r\n13", "88\r\n" + big.substr(5000, 5000),
        "\r\n0\r\n\r\n"},
       big.substr(0, 10000)},
      {"a size line that looks like one but holds no hex digits",
       {std::string(kChunkedHead) + "1388\r\n" + big.substr(0, 5000) + "\r\nzzzz\r\n" + big.substr(5000, 5000)},
       big.substr(0, 5000), Want::kMalformed},
      {"last chunk right after a large one",
       {std::string(kChunkedHead) + Chunk(big.substr(0, 5000)) + "0\r\nX-A: 1\r\n\r\n" + kNext},
       big.substr(0, 5000), Want::kOK, t1, true},
      {"trailers, split across reads",
       {std::string(kChunkedHead) + "3\r\nabc\r\n0\r\nX-A: 1\r", "\nX-B:  two words \r\n", "\r\n"},
       "abc", Want::kOK, t2},
      {"extensions and bare line feeds", {std::string(kChunkedHead) + "3;x=y\nabc\n0\n\n"}, "abc"},
      {"next message after the body is intact",
       {std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n\r\n" + kNext},
       "hello", Want::kOK, {}, true},
      {"next message after a large chunk's rest is intact",
       {std::string(kChunkedHead) + fmt::format("{:x}\r\n", big.size()), big + "\r\n0\r\n\r\n" + kNext},
       big, Want::kOK, {}, true},
      {"next message after a length body is intact",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", std::string("lo") + kNext},
       "hello", Want::kOK, {}, true},
      {"end of stream inside a chunk", {std::string(kChunkedHead) + "a\r\n01234"}, "01234", Want::kUnexpectedEOF},
      {"end of stream inside a large chunk",
       {std::string(kChunkedHead) + fmt::format("{:x}\r\n", big.size() + 1), big},
       big, Want::kUnexpectedEOF},
      {"end of stream before the chunk's end", {std::string(kChunkedHead) + "3\r\nabc"}, "abc", Want::kUnexpectedEOF},
      {"end of stream before the last chunk", {std::string(kChunkedHead) + "3\r\nabc\r\n"}, "abc",
       Want::kUnexpectedEOF},
      {"end of stream inside the trailers", {std::string(kChunkedHead) + "3\r\nabc\r\n0\r\nX-A: 1\r\n"}, "abc",
       Want::kUnexpectedEOF},
      {"bytes where a chunk's end belongs",
       {std::string(kChunkedHead) + "3\r\nab", "cXY\r\n0\r\n\r\n"}, "abc", Want::kMalformed},
      {"bad chunk length", {std::string(kChunkedHead) + "3\r\nabc\r\nzz\r\n"}, "abc", Want::kMalformed},
  };
  // The framing after a large chunk split at every byte: before another
  // chunk of the same size line, and as the last chunk before the next
  // message.
  const std::string same = "\r\n1388\r\n", last = "\r\n0\r\nX-A: 1\r\n\r\n";
  // Both ends are included: at 0 the first read stops with the chunk's data, at 8 it holds the
  // whole framing and the next data starts the second read. That makes nine cases. The trailer t1
  // comes from the last chunk that closes the second piece.
  for (size_t i = 0; i <= same.size(); ++i)
    cases.push_back({"size line split at " + std::to_string(i) + " after a large chunk",
                     {std::string(kChunkedHead) + "1388\r\n" + big.substr(0, 5000) + same.substr(0, i),
                      same.substr(i) + big.substr(5000, 5000) + last},
                     big.substr(0, 10000), Want::kOK, t1});
  // The framing here is 15 bytes, so 16 cases; in the last of them the second read holds nothing
  // but the next message.
  for (size_t i = 0; i <= last.size(); ++i)
    cases.push_back({"last chunk split at " + std::to_string(i) + " after a large chunk",
                     {std::string(kChunkedHead) + "1388\r\n" + big.substr(0, 5000) + last.substr(0, i),
                      last.substr(i) + kNext},
                     big.substr(0, 5000), Want::kOK, t1, true});
  // A reader whose buffer starts large gets the same messages as one that
  // starts small.
  for (size_t first : {size_t{0}, size_t{32} * 1024}) {
  // The two kinds of source lead to different reads for the same wire, and the message must not
  // depend on which one is used.
  for (bool gather : {true, false}) {
    // One byte and seven bytes cut through the small chunks, 4096 is less than a chunk of 5000,
    // and 65536 is more than the longest body here, so one call has room for several chunks.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 16}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (gather ? " (gathering source)" : " (plain source)") + ", reads of " +
                     std::to_string(step) + ", first buffer " + std::to_string(first));
        // Made anew for each combination, since reading eats up the pieces.
        Script src(c.wire, gather);
        BufReader br(&src);
        // Zero stands for leaving the reader's own first size as it is.
        if (first > 0) br.SetFirstAllocation(first);
        // The case's message is read first and the reader is kept, because a following message may
        // already be partly in its buffer.
        Got g = ReadMessage(br, step);
        // What arrived before a failure is the body's start; a malformed
        // frame may leave out the piece it was found in.
        if (c.want == Want::kMalformed) EXPECT_TRUE(c.body.starts_with(g.body)) << Differ(g.body, c.body);
        else EXPECT_TRUE(g.body == c.body) << Differ(g.body, c.body);
        switch (c.want) {
          case Want::kOK:
            EXPECT_FALSE(g.err) << g.err.Message();
            break;
          case Want::kUnexpectedEOF:
            EXPECT_TRUE(Is(g.err, ErrUnexpectedEOF())) << g.err.Message();
            break;
          case Want::kMalformed:
            EXPECT_TRUE(IsKind(g.err, kMalformed)) << g.err.Message();
            break;
        }
        // A case cut inside its trailers expects none here, because ReadMessage copies them only
        // after a proper end.
        EXPECT_EQ(g.trailer.fields(), c.trailer.fields());
        if (c.next) {
          Got n = ReadMessage(br, step);
          EXPECT_FALSE(n.err) << n.err.Message();
          EXPECT_EQ(n.body, "next");
        }
      }
    }
  }
  }
}

// Pieces of one size come back as the raw stream would: one read of the
// source fills the caller's memory across a chunk's end, the framing kept
// out of it.
TEST(ParserBody, ChunksOfOneSizeFillOneReadAcrossTheirEnds) {
  // Two chunks of 100000 bytes, which is 186a0 in hex.
  const std::string big = Pattern(200000);
  // The first piece ends with the first size line, so the next read starts on chunk data. The
  // second piece holds all the rest: both chunks, the 9 bytes of framing between them and the 7
  // that end the message. The source has to gather, or one read could not fill memory on both
  // sides of that framing.
  Script src({std::string(kChunkedHead) + "186a0\r\n",
              big.substr(0, 100000) + "\r\n186a0\r\n" + big.substr(100000) + "\r\n0\r\n\r\n"},
             true);
  BufReader br(&src);
  auto p = Parser::ForResponse(false);
  Head h;
  ASSERT_FALSE(p->ReadHead(br, &h));
  // Room for exactly the body, so a single call can return both chunks and has none to spare for
  // framing.
  std::vector<char> buf(big.size());
  // Asking once and expecting the full size is the point: stopping at the first chunk's end would
  // give 100000.
  auto n = p->ReadBody(br, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, big.size());
  EXPECT_TRUE(std::string(buf.data(), *n) == big);
  // The last chunk is still to be read after the full body; this call takes it and reports the
  // end.
  auto end = p->ReadBody(br, buf.data(), buf.size());
  EXPECT_TRUE(Is(end.error(), ErrEOF()));
  EXPECT_TRUE(p->Done());
  EXPECT_EQ(src.reads(), 3);  // the head, both chunks, the last chunk
}

// What a parser made of a whole message, in a form to compare.
struct Parsed {
  // A failure while reading the body is marked with "body " in front, which sets it apart from the
  // same failure in the head.
  std::string err;  // "" or the kind of failure and its message
  std::string head;
  std::string body;
  size_t left = 0;  // bytes after the message, still buffered
};

// Runs p over one message from its own source and reader. What the wire holds past the message
// goes away with them, so a second call with the same parser starts on clean input, and only the
// parser's state can carry over. The caller keeps p and can still ask it for the trailer.
Parsed ParseAll(Parser* p, const std::vector<std::string>& wire) {
  Parsed out;
  Script src(wire, false);
  BufReader br(&src);
  Head h;
  // The message text is part of the result for malformed input, so two parsers agree only when
  // they also word the error alike.
  auto name = [](const Error& e) {
    if (Is(e, ErrEOF())) return std::string("eof");
    if (Is(e, ErrUnexpectedEOF())) return std::string("unexpected eof");
    if (Is(e, ErrBufferFull())) return std::string("buffer full");
    if (IsKind(e, kMalformed)) return "malformed: " + e.Message();
    return "other: " + e.Message();
  };
  // After a failed head the other fields stay empty and zero.
  if (auto err = p->ReadHead(br, &h)) {
    out.err = name(err);
    return out;
  }
  // An absent length is written as "-" so that it differs from a length of 0. Every framing
  // decision goes into the text, so a wrong one shows even when the body happens to match.
  out.head = fmt::format("{}|{}|{}|{}|{}|cl={}|chunked={}|body={}|eof={}|keep={}\n", h.method, h.target, h.status,
                         h.reason, h.version, h.content_length ? std::to_string(*h.content_length) : "-", h.chunked,
                         h.has_body, h.until_eof, h.keep_alive);
  // Values are bracketed one by one: "a" and "b" give [a][b], not the [ab] of a single value, and
  // an empty value still shows as []. The order of fields counts, as does the case of their names.
  for (const auto& f : h.header.fields()) {
    out.head += f.key;
    for (const auto& v : f.values) out.head += "[" + v + "]";
    out.head += "\n";
  }
  char buf[64];
  for (;;) {
    auto n = p->ReadBody(br, buf, sizeof buf);
    if (!n) {
      // The proper end of the body leaves err empty, which callers take as success.
      if (!Is(n.error(), ErrEOF())) out.err = "body " + name(n.error());
      break;
    }
    out.body.append(buf, *n);
  }
  // Counts what the reader has buffered, not what the source still holds, so it depends on how the
  // wire was cut into reads.
  out.left = br.Buffered();
  return out;
}

// For callers that need nothing from the parser afterwards; it is destroyed when the call returns.
Parsed ParseAll(std::unique_ptr<Parser> p, const std::vector<std::string>& wire) { return ParseAll(p.get(), wire); }

// How a head case must end, the head limit being one of the failures.
enum class Want { kOK, kMalformed, kBufferFull, kUnexpectedEOF };

// Heads the fast path takes and heads it leaves to Beast, among them the
// malformed ones that matter (smuggling through the framing fields,
// control bytes, folding, size): whole, split at every byte and read a
// byte at a time, the result is Beast's own for the same reads.
TEST(ParserHead, SameAsBeastForEveryHead) {
  // One message for both parsers, the Beast-only one and the default one.
  struct Case {
    std::string name;
    bool request;
    std::string wire;
    // Asked of the Beast-only parser given the whole wire; the default parser is then held to
    // Beast's result.
    Want want;
    // Set for the answer to HEAD, whose length of 20 is followed by no bytes.
    bool no_body = false;
  };
  // 1126400 bytes in one value, enough to make ReadHead give up with ErrBufferFull().
  const std::string huge(1100 * 1024, 'v');
  const std::string longname(100, 'n');
  // Some literals are broken after a hex escape, as in "\x01" "A", because a hex escape takes in
  // every hex digit that follows and would swallow the A. The NUL case gives its length of 28
  // since a string made from the bare literal would stop at the NUL. The length past 64 bits is 2
  // to the power of 64, one more than the largest value that fits. "abcGET" after a length of 3
  // leaves "GET" for the next message.
  std::vector<Case> cases = {
      {"plain request", true, "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n", Want::kOK},
      {"request with a body", true, "POST /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET", Want::kOK},
      {"chunked request", true,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Want::kOK},
      {"HTTP/1.0 request, keep-alive", true, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Want::kOK},
      {"HTTP/1.0 request", true, "GET / HTTP/1.0\r\n\r\n", Want::kOK},
      {"close", true, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Want::kOK},
      {"connection list", true, "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", Want::kOK},
      {"proxy-connection close", true, "GET / HTTP/1.1\r\nHost: x\r\nProxy-Connection: CLOSE\r\n\r\n", Want::kOK},
      {"upgrade", true, "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n", Want::kOK},
      {"names in any case, repeated", true,
       "GET / HTTP/1.1\r\nhost: x\r\nx-tAG: a\r\nCONTENT-type: t\r\nX-Tag: b\r\nwww-authenticate: w\r\n"
       "content-md5: m\r\n\r\n",
       Want::kOK},
      {"values with white space and empty ones", true,
       "GET / HTTP/1.1\r\nHost:x\r\nX-A: \t a b \t\r\nX-B:\r\nX-C:   \r\n\r\n", Want::kOK},
      {"obs-text in a value", true, "GET / HTTP/1.1\r\nHost: x\r\nX-A: caf\xc3\xa9\r\n\r\n", Want::kOK},
      {"obs-text in the target", true, "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", Want::kOK},
      {"lower-case method", true, "get / HTTP/1.1\r\nHost: x\r\n\r\n", Want::kOK},
      {"blank lines before a request", true, "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", Want::kOK},
      {"a long name", true, "GET / HTTP/1.1\r\nHost: x\r\n" + longname + ": 1\r\n\r\n", Want::kOK},
      {"names around eight-byte edges", true,
       "GET / HTTP/1.1\r\nAbcdefgh: 1\r\nAbcdefghijklmnop: 2\r\nX-Abcde-Fgh: 3\r\nX-Abcde-fgh: 4\r\n"
       "Abcdefg-H: 5\r\nAbcdefg-h: 6\r\nAbcdefgH: 7\r\nX1-2b-3: 8\r\nContent-MD5: 9\r\na: 10\r\nA-: 11\r\n"
       "Abcdefghijklmno-: 12\r\nA--B: 13\r\n\r\n",
       Want::kOK},
      {"names with other token bytes", true,
       "GET / HTTP/1.1\r\nX_Y.Z: 1\r\nAbcdefg~: 2\r\nAbcdefgh!x: 3\r\nX-Y#: 4\r\n\r\n", Want::kOK},
      {"obs-text in a name", true, "GET / HTTP/1.1\r\nX-Caf\xc3\xa9-Name: 1\r\n\r\n", Want::kMalformed},
      {"obs-text right after a name", true, "GET / HTTP/1.1\r\nAbcdefg\xc3: 1\r\n\r\n", Want::kMalformed},
      {"control byte late in a long name", true, "GET / HTTP/1.1\r\nAbcdefghij\x01k: 1\r\n\r\n", Want::kMalformed},
      {"space late in a long name", true, "GET / HTTP/1.1\r\nAbcdefghij k: 1\r\n\r\n", Want::kMalformed},
      {"at and brackets in names", true, "GET / HTTP/1.1\r\nAbc@: 1\r\n\r\n", Want::kMalformed},
      {"same length twice", true, "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", Want::kOK},
      {"length list of one value", true, "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", Want::kOK},
      {"chunked after gzip", true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", Want::kOK},
      {"obs-fold", true, "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n  b\r\n\r\n", Want::kOK},
      {"obs-fold after an empty start", true, "GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n b\r\n\r\n", Want::kOK},
      {"length and chunked", true,
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Want::kMalformed},
      {"chunked and length", true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Want::kMalformed},
      {"chunked twice", true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Want::kMalformed},
      {"two lengths", true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Want::kMalformed},
      {"two lengths in a list", true, "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd", Want::kMalformed},
      {"length not a number", true, "POST / HTTP/1.1\r\nContent-Length: 3a\r\n\r\nabc", Want::kMalformed},
      {"negative length", true, "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", Want::kMalformed},
      {"signed length", true, "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", Want::kMalformed},
      {"empty length", true, "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Want::kMalformed},
      {"length past 64 bits", true, "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       Want::kMalformed},
      {"folded length", true, "POST / HTTP/1.1\r\nContent-Length: 3\r\n 4\r\n\r\nabcd", Want::kMalformed},
      {"bad chunk size", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       Want::kMalformed},
      {"space before the colon", true, "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Want::kMalformed},
      {"no colon", true, "GET / HTTP/1.1\r\nHost\r\n\r\n", Want::kMalformed},
      {"empty name", true, "GET / HTTP/1.1\r\n: x\r\n\r\n", Want::kMalformed},
      {"control byte in a name", true, "GET / HTTP/1.1\r\nX\x01" "A: 1\r\n\r\n", Want::kMalformed},
      {"separator in a name", true, "GET / HTTP/1.1\r\nX(A): 1\r\n\r\n", Want::kMalformed},
      {"control byte in a value", true, "GET / HTTP/1.1\r\nX-A: a\x01" "b\r\n\r\n", Want::kMalformed},
      {std::string("NUL in a value"), true, std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28),
       Want::kMalformed},
      {"DEL in a value", true, "GET / HTTP/1.1\r\nX-A: a\x7f" "b\r\n\r\n", Want::kMalformed},
      {"bare CR in a value", true, "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", Want::kMalformed},
      {"bare LF line ends", true, "GET / HTTP/1.1\nHost: x\n\n", Want::kOK},
      {"bare LF after a field", true, "GET / HTTP/1.1\r\nHost: x\n\r\n", Want::kOK},
      {"bare LF and a bare CR", true, "GET / HTTP/1.1\nHost: x\nX-A: a\rb\n\n", Want::kMalformed},
      {"bare LF and a malformed field", true, "GET / HTTP/1.1\nHost : x\n\n", Want::kMalformed},
      {"CR alone at the end", true, "GET / HTTP/1.1\r\nHost: x\r\n\rX", Want::kMalformed},
      {"control byte in the target", true, "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", Want::kMalformed},
      {"two spaces", true, "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", Want::kMalformed},
      {"no version", true, "GET /\r\n\r\n", Want::kMalformed},
      {"HTTP/1.2", true, "GET / HTTP/1.2\r\nHost: x\r\n\r\n", Want::kMalformed},
      {"HTTP/2.0", true, "GET / HTTP/2.0\r\nHost: x\r\n\r\n", Want::kMalformed},
      {"http in lower case", true, "GET / http/1.1\r\nHost: x\r\n\r\n", Want::kMalformed},
      {"head past the limit", true, "GET / HTTP/1.1\r\nX-A: " + huge + "\r\n\r\n", Want::kBufferFull},
      {"end inside the head", true, "GET / HTTP/1.1\r\nHost: x\r\n", Want::kUnexpectedEOF},
      {"end inside the request line", true, "GET / HT", Want::kUnexpectedEOF},
      {"plain answer", false,
       "HTTP/1.1 200 OK\r\nApi-Version: 1.47\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Wed, 16 Dec 2026 20:27:23 GMT\r\nContent-Length: 2\r\nCache-Control: no-cache, no-store\r\n\r\nOK",
       Want::kOK},
      {"answer to HEAD", false, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", Want::kOK, true},
      {"answer until the end", false, "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it", Want::kOK},
      {"HTTP/1.0 answer, keep-alive", false,
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\na", Want::kOK},
      {"no content", false, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", Want::kOK},
      {"not modified", false, "HTTP/1.1 304 Not Modified\r\n\r\n", Want::kOK},
      {"switching protocols", false, "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nraw",
       Want::kOK},
      {"chunked answer", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
       Want::kOK},
      {"empty reason", false, "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", Want::kOK},
      {"reason with tabs and obs-text", false, "HTTP/1.1 599 a\tb \xff\r\nContent-Length: 0\r\n\r\n", Want::kOK},
      {"answer with a close", false, "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       Want::kOK},
      {"answer with length and chunked", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Want::kMalformed},
      {"answer with two lengths", false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Want::kMalformed},
      {"status without a reason", false, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", Want::kMalformed},
      {"short status", false, "HTTP/1.1 20 OK\r\n\r\n", Want::kMalformed},
      {"status not a number", false, "HTTP/1.1 2x0 OK\r\n\r\n", Want::kMalformed},
      {"control byte in the reason", false, "HTTP/1.1 200 O\x01K\r\n\r\n", Want::kMalformed},
      {"answer HTTP/1.2", false, "HTTP/1.2 200 OK\r\n\r\n", Want::kMalformed},
      {"answer head past the limit", false, "HTTP/1.1 200 OK\r\nX-A: " + huge + "\r\n\r\n", Want::kBufferFull},
      {"end inside the answer head", false, "HTTP/1.1 200 OK\r\nContent-Le", Want::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed beast = ParseAll(Parser::BeastOnly(c.request, c.no_body), {c.wire});
    // Pins Beast's own outcome first; without it, two parsers that were wrong in the same way
    // would pass.
    switch (c.want) {
      case Want::kOK:
        EXPECT_TRUE(beast.err.empty()) << beast.err;
        break;
      case Want::kMalformed:
        // Searched for rather than compared from the start, because a bad chunk size fails in the
        // body and is named "body malformed".
        EXPECT_TRUE(beast.err.find("malformed") != std::string::npos) << beast.err;
        break;
      case Want::kBufferFull:
        EXPECT_EQ(beast.err, "buffer full");
        break;
      case Want::kUnexpectedEOF:
        EXPECT_EQ(beast.err, "unexpected eof");
        break;
    }
    // A parser holds the state of its message, so each split gets a new one.
    auto ours = [&] { return c.request ? Parser::ForRequest() : Parser::ForResponse(c.no_body); };
    std::vector<std::vector<std::string>> splits = {{c.wire}};
    // Leaves the two oversized heads whole: splitting them everywhere would mean over a million
    // runs, each with a copy of more than a megabyte.
    if (c.wire.size() < 1000) {
      // From 1 to one short of the size, so neither piece is empty. With the whole wire and the
      // byte-by-byte form, a wire of n bytes gets n + 1 runs.
      for (size_t i = 1; i < c.wire.size(); ++i) splits.push_back({c.wire.substr(0, i), c.wire.substr(i)});
      std::vector<std::string> bytes;
      for (char b : c.wire) bytes.push_back(std::string(1, b));
      splits.push_back(bytes);
    }
    for (const auto& wire : splits) {
      SCOPED_TRACE(fmt::format("first read of {} bytes, {} reads", wire[0].size(), wire.size()));
      Parsed got = ParseAll(ours(), wire);
      // Beast gets the same pieces as the default parser, because the count of bytes left depends
      // on the reads. The whole wire has already been parsed above, so that result is used again.
      Parsed same = wire.size() > 1 ? ParseAll(Parser::BeastOnly(c.request, c.no_body), wire) : beast;
      if (c.want != Want::kOK) {
        // Beast given a malformed head in pieces may wait for the end of a
        // head that never comes; the fast path hands it the bytes together.
        EXPECT_TRUE(got.err == same.err || got.err == beast.err) << got.err;
        // A failed message is compared by its error alone.
        continue;
      }
      EXPECT_EQ(got.err, same.err);
      EXPECT_EQ(got.head, same.head);
      EXPECT_EQ(got.body, same.body);
      EXPECT_EQ(got.left, same.left);
    }
  }
}

// Lines ended by LF alone read as the same message with CRLF, whole or in
// pieces, whether every line or only some end so: the head, the framing
// (and so the body and what is left for the next message) are the same.
TEST(ParserHead, BareLFReadsAsCRLF) {
  // A message written with CRLF; the LF forms are made from it below.
  struct Case {
    std::string name;
    bool request;
    std::string crlf;
  };
  const std::vector<Case> cases = {
      {"request", true, "GET /_ping HTTP/1.1\r\nHost: x\r\nUser-Agent: a b\r\n\r\n"},
      {"HTTP/1.0 request without Host", true, "GET /version HTTP/1.0\r\n\r\n"},
      {"request with a body and the next one", true,
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n"},
      {"chunked request", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"folded field", true, "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n"},
      {"answer", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just past the blank line. Line ends are changed only before this point, so chunk framing and
    // the next message keep their CRLF and the bytes after the head are the same in all forms.
    const size_t head_end = c.crlf.find("\r\n\r\n") + 4;
    std::string all_lf, some_lf;
    for (size_t i = 0; i < c.crlf.size(); ++i) {
      const bool crlf_in_head = i < head_end && c.crlf.compare(i, 2, "\r\n") == 0;
      if (crlf_in_head) {
        all_lf += '\n';
        // The position decides, which mixes both line ends in one head. In the HTTP/1.0 request
        // the CRLF pairs stand at 21 and 23: the first becomes a bare LF, the blank line keeps its
        // CRLF.
        some_lf += (i % 3 == 0) ? "\n" : "\r\n";
        // Steps over the LF of the pair, which has been written already.
        ++i;
        continue;
      }
      all_lf += c.crlf[i];
      some_lf += c.crlf[i];
    }
    auto make = [&] { return c.request ? Parser::ForRequest() : Parser::ForResponse(false); };
    const Parsed want = ParseAll(make(), {c.crlf});
    // Stops here on failure, since two equal errors would otherwise pass as agreement.
    ASSERT_TRUE(want.err.empty()) << want.err;
    for (const std::string& wire : {all_lf, some_lf}) {
      std::vector<std::vector<std::string>> splits = {{wire}};
      // Some splits fall between a CR and its LF or right after a bare LF, where the parser cannot
      // yet tell whether the head is complete.
      for (size_t i = 1; i < wire.size(); ++i) splits.push_back({wire.substr(0, i), wire.substr(i)});
      std::vector<std::string> bytes;
      for (char b : wire) bytes.push_back(std::string(1, b));
      splits.push_back(bytes);
      for (const auto& pieces : splits) {
        SCOPED_TRACE(fmt::format("{:?}, first read of {} bytes, {} reads", wire, pieces[0].size(), pieces.size()));
        Parsed got = ParseAll(make(), pieces);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.head, want.head);
        EXPECT_EQ(got.body, want.body);
        // What is buffered past the message depends on the reads.
        if (pieces.size() == 1) EXPECT_EQ(got.left, want.left);
      }
    }
  }
}

// A connection keeps one parser: reset after any message, whichever path
// read its head and however far its body was read, it reads the next one
// as a fresh parser does.
TEST(ParserReset, ReadsTheNextMessageAsAFreshParser) {
  // Serves both as the message that leaves state behind and as the one read after the reset.
  struct Message {
    bool request;
    bool no_body;
    std::string wire;
  };
  // Each differs in the state it leaves: chunk framing with a trailer, a body announced but
  // absent, a body that lasts until the source ends, a head refused as malformed. Seven answers
  // and three requests make 49 + 9 = 58 pairs, each message also following itself.
  const std::vector<Message> messages = {
      {false, false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: Wed, 16 Dec 2026 20:27:23 GMT\r\n\r\nOK"},
      {false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n"},
      {false, true, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"},
      {false, false, "HTTP/1.1 200 OK\r\nX-A: a\r\n  folded\r\nContent-Length: 1\r\n\r\nz"},  // Beast's
      {false, false, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"},
      {false, false, "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end"},
      {false, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},  // refused
      {true, false, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {true, false, "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n"},  // Beast's
      {true, false, "\r\nGET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& first : messages) {
    for (const auto& next : messages) {
      // Reset changes no_body but not the kind of message, so a request cannot follow an answer in
      // one parser.
      if (first.request != next.request) continue;
      SCOPED_TRACE("after " + first.wire + " comes " + next.wire);
      auto p = first.request ? Parser::ForRequest() : Parser::ForResponse(first.no_body);
      // The result is dropped; only the state it leaves in the parser matters.
      ParseAll(p.get(), {first.wire});
      // Takes the next message's no_body, which may differ from the one the parser was made with.
      // A value left from before would make it skip a body or wait for one that never comes.
      p->Reset(next.no_body);
      Parsed got = ParseAll(p.get(), {next.wire});
      auto f = next.request ? Parser::ForRequest() : Parser::ForResponse(next.no_body);
      Parsed fresh = ParseAll(f.get(), {next.wire});
      EXPECT_EQ(got.err, fresh.err);
      // Parsed has no trailer, so both parsers are asked for it directly. A field such as X-T left
      // from the first message would show here.
      EXPECT_EQ(p->trailer().fields(), f->trailer().fields());
      EXPECT_EQ(got.head, fresh.head);
      EXPECT_EQ(got.body, fresh.body);
      EXPECT_EQ(got.left, fresh.left);
      // A message whose body was left unread, then the next one.
      auto q = first.request ? Parser::ForRequest() : Parser::ForResponse(first.no_body);
      // Only the head is read from this source, so the reset comes with framing decided and body
      // bytes still unread.
      Script src({first.wire}, false);
      BufReader br(&src);
      Head h;
      // The refused message fails here, and that is accepted: a reset has to work after an error
      // too.
      q->ReadHead(br, &h).Ignore();
      q->Reset(next.no_body);
      // The unread body stayed in the old reader, so a difference from the fresh parser comes from
      // state that Reset left behind.
      Parsed again = ParseAll(q.get(), {next.wire});
      EXPECT_EQ(again.head, fresh.head);
      EXPECT_EQ(again.body, fresh.body);
    }
  }
}

}  // namespace
}  // namespace base::http
