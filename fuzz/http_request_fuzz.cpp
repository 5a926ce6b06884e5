// The HTTP server's reader of requests: heads, then bodies by their framing
// (length, chunks with extensions and trailers), one message after another
// on a kept connection, with the bytes arriving in pieces of any size. The
// common heads take our own fast path and the rest Beast's parser; given
// the same bytes at once, what the fast path accepts Beast must read the
// same way, or a proxy in front and this server would frame a request
// differently. A parked connection's head is read across would-block
// answers; it must come out as if read at once.
#include "fuzz/http_fuzz.h"

namespace {

using base::http::BufReader;
using base::http::Parser;
using fuzz::Parsed;
using fuzz::ReadOne;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t step_byte = in.Byte();
  const uint8_t chunk_byte = in.Byte();
  const size_t step = step_byte % 64 + 1;
  const size_t chunk = chunk_byte % 64 + 1;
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

  // The first head across would-block answers and a source that ends in
  // one of its ways; the two steering bytes choose those too.
  {
    fuzz::Schedule s;
    s.step = step;
    s.pauses = (chunk_byte & 0x40) ? (uint32_t{chunk_byte} * 0x01010101u) & 0x1248A5E7u : 0;
    s.end = static_cast<fuzz::End>(step_byte / 64 % 3);
    s.cut = s.end == fuzz::End::kEOF ? SIZE_MAX : wire.size() * (chunk_byte % 64) / 63;
    fuzz::CheckResumedHead(true, false, wire, s);
  }
  return 0;
}
