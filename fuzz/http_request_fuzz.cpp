// The HTTP server's reader of requests: heads, then bodies by their framing
// (length, chunks with extensions and trailers), one message after another
// on a kept connection, with the bytes arriving in pieces of any size. The
// common heads take our own fast path and the rest Beast's parser; given
// the same bytes at once, what the fast path accepts Beast must read the
// same way, or a proxy in front and this server would frame a request
// differently.
#include <fmt/format.h>

#include "base/check.h"
#include "base/http/bufreader.h"
#include "base/http/parser.h"
#include "fuzz/fuzz.h"

namespace {

using base::http::BufReader;
using base::http::Head;
using base::http::Parser;

struct Parsed {
  bool ok = false;
  std::string head;
  std::string body;
  bool body_ok = false;
  size_t left = 0;
};

// Reads one message; small buffers so a chunk's end falls inside reads.
Parsed ReadOne(Parser& p, BufReader& br, size_t chunk) {
  Parsed out;
  Head h;
  if (p.ReadHead(br, &h)) return out;
  out.ok = true;
  out.head = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", h.method, h.target, h.version,
                         h.content_length ? std::to_string(*h.content_length) : "-", h.chunked, h.has_body,
                         h.until_eof, h.keep_alive, h.header.fields().size());
  for (const auto& f : h.header.fields()) {
    out.head += "\n" + f.key;
    for (const auto& v : f.values) out.head += "[" + v + "]";
  }
  char buf[256];
  chunk = std::max<size_t>(1, std::min(chunk, sizeof buf));
  for (;;) {
    auto n = p.ReadBody(br, buf, chunk);
    if (!n) {
      out.body_ok = base::Is(n.error(), base::ErrEOF());
      break;
    }
    QV_CHECK(*n <= chunk);
    out.body.append(buf, *n);
    // The body of a message cannot be longer than the bytes that came.
    QV_CHECK(out.body.size() <= (1u << 20));
  }
  if (out.body_ok && h.content_length) QV_CHECK(out.body.size() == *h.content_length);
  if (out.body_ok) QV_CHECK(p.Done());
  out.left = br.Buffered();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t step = in.Byte() % 64 + 1;
  const size_t chunk = in.Byte() % 64 + 1;
  const std::string wire(in.Rest());

  // A kept connection: several requests on one parser, in pieces.
  {
    fuzz::PieceReader src(wire, step);
    BufReader br(&src, 64 << 10);
    auto p = Parser::ForRequest();
    for (int i = 0; i < 8; ++i) {
      Parsed m = ReadOne(*p, br, chunk);
      if (!m.ok || !m.body_ok) break;
      p->Reset(false);
    }
  }

  // The same bytes at once through the fast path and through Beast alone.
  {
    fuzz::PieceReader a_src(wire, wire.size() + 1);
    BufReader a_br(&a_src, 64 << 10);
    auto ours = Parser::ForRequest();
    Parsed a = ReadOne(*ours, a_br, 256);
    if (a.ok) {
      fuzz::PieceReader b_src(wire, wire.size() + 1);
      BufReader b_br(&b_src, 64 << 10);
      auto beast = Parser::BeastOnly(true, false);
      Parsed b = ReadOne(*beast, b_br, 256);
      QV_CHECK(b.ok);
      QV_CHECK(a.head == b.head);
      QV_CHECK(a.body_ok == b.body_ok);
      if (a.body_ok) {
        QV_CHECK(a.body == b.body);
        QV_CHECK(a.left == b.left);
      }
    }
  }
  return 0;
}
