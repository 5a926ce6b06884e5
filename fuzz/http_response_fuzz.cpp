// The HTTP client's reader of answers (every engine, cloud and registry
// answer goes through it): status lines, heads, bodies framed by length,
// chunks or the connection's end, and the body-less answer to a HEAD, one
// after another on a kept connection with the bytes in pieces. The fast
// path and Beast alone read the same bytes the same way, and a head read
// across would-block answers or cut by the source's error comes out as if
// read at once.
#include "fuzz/http_fuzz.h"

namespace {

using base::http::BufReader;
using base::http::Parser;
using fuzz::Parsed;
using fuzz::ReadOne;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool no_body = mode & 1;
  const fuzz::Schedule s = fuzz::Schedule::From(in);
  const size_t chunk = in.Byte() % 64 + 1;
  const std::string wire(in.Rest());

  // A kept connection: answers on one parser, in pieces.
  {
    fuzz::PieceReader src(wire, s.step);
    BufReader br(&src, 64 << 10);
    auto p = Parser::ForResponse(no_body);
    for (int i = 0; i < 8; ++i) {
      Parsed m = ReadOne(*p, br, chunk);
      if (!m.ok || !m.body_ok) break;
      p->Reset(mode & 2);
    }
  }

  // The same bytes at once through the fast path and through Beast alone.
  {
    fuzz::PieceReader a_src(wire, wire.size() + 1);
    BufReader a_br(&a_src, 64 << 10);
    auto ours = Parser::ForResponse(no_body);
    Parsed a = ReadOne(*ours, a_br, 256);
    if (a.ok) {
      fuzz::PieceReader b_src(wire, wire.size() + 1);
      BufReader b_br(&b_src, 64 << 10);
      auto beast = Parser::BeastOnly(false, no_body);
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

  fuzz::CheckResumedHead(false, no_body, wire, s);
  return 0;
}
