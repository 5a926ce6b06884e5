// What the HTTP fuzz targets share: one message read (head, then body by
// its framing) and the check of a head read across a source's would-block
// answers and errors against the same head read at once.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/check.h"
#include "base/http/bufreader.h"
#include "base/http/conn_reader.h"
#include "base/http/parser.h"
#include "fuzz/fuzz.h"

namespace fuzz {

inline std::string DescribeHead(const base::http::Head& h) {
  std::string out = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", h.method, h.target, h.status, h.reason, h.version,
                                h.content_length ? std::to_string(*h.content_length) : "-", h.chunked, h.has_body,
                                h.until_eof, h.keep_alive, h.header.fields().size());
  for (const auto& f : h.header.fields()) {
    out += "\n" + f.key;
    for (const auto& v : f.values) out += "[" + v + "]";
  }
  return out;
}

struct Parsed {
  bool ok = false;
  std::string head;
  std::string body;
  bool body_ok = false;
  size_t left = 0;
};

// Reads one message; small buffers so a chunk's end falls inside reads.
inline Parsed ReadOne(base::http::Parser& p, base::http::BufReader& br, size_t chunk) {
  Parsed out;
  base::http::Head h;
  if (p.ReadHead(br, &h)) return out;
  out.ok = true;
  out.head = DescribeHead(h);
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
  if (out.body_ok && h.content_length && h.has_body) QV_CHECK(out.body.size() == *h.content_length);
  if (out.body_ok) QV_CHECK(p.Done());
  out.left = br.Buffered();
  return out;
}

// How a head read ended, coarsely: the kinds the callers tell apart.
inline std::string Outcome(const base::Error& err) {
  if (!err) return "ok";
  if (base::Is(err, base::ErrEOF())) return "eof";
  if (base::Is(err, base::ErrUnexpectedEOF())) return "unexpected eof";
  if (base::Is(err, base::http::ErrBufferFull())) return "too large";
  if (base::IsKind(err, base::http::kMalformed)) return "malformed";
  if (base::Is(err, ErrReset())) return "reset";
  return "other: " + err.Message();
}

// The parser of one side: requests, or answers (no_body: to a HEAD).
inline std::unique_ptr<base::http::Parser> ParserFor(bool request, bool no_body) {
  return request ? base::http::Parser::ForRequest() : base::http::Parser::ForResponse(no_body);
}

// A kept connection: up to eight messages of wire on one parser, the bytes
// in pieces of step, bodies read in pieces of chunk; reset_keep is what
// each reset between messages keeps.
inline void ReadKept(bool request, bool no_body, const std::string& wire, size_t step, size_t chunk,
                     bool reset_keep) {
  PieceReader src(wire, step);
  base::http::BufReader br(&src, 64 << 10);
  auto p = ParserFor(request, no_body);
  for (int i = 0; i < 8; ++i) {
    Parsed m = ReadOne(*p, br, chunk);
    if (!m.ok || !m.body_ok) break;
    p->Reset(reset_keep);
  }
}

// The first message of wire at once through the fast path and through
// Beast alone: what the fast path accepts Beast reads the same way.
inline void CheckAgainstBeast(bool request, bool no_body, const std::string& wire) {
  PieceReader a_src(wire, wire.size() + 1);
  base::http::BufReader a_br(&a_src, 64 << 10);
  auto ours = ParserFor(request, no_body);
  Parsed a = ReadOne(*ours, a_br, 256);
  if (!a.ok) return;
  PieceReader b_src(wire, wire.size() + 1);
  base::http::BufReader b_br(&b_src, 64 << 10);
  auto beast = base::http::Parser::BeastOnly(request, no_body);
  Parsed b = ReadOne(*beast, b_br, 256);
  QV_CHECK(b.ok);
  QV_CHECK(a.head == b.head);
  QV_CHECK(a.body_ok == b.body_ok);
  if (a.body_ok) {
    QV_CHECK(a.body == b.body);
    QV_CHECK(a.left == b.left);
  }
}

// The first head of wire, read once with every byte at hand and once from
// a source on schedule s whose would-block answers (the server's parked
// connections) make the reader call ReadHead again with the same head. The
// two agree; a source that ends in an error gives that error or the head,
// never an end of input.
inline void CheckResumedHead(bool request, bool no_body, const std::string& wire, Schedule s) {
  using base::http::BufReader;
  using base::http::Head;
  using base::http::Parser;
  auto make = [&] { return ParserFor(request, no_body); };

  PieceReader whole_src(wire, wire.size() + 1);
  BufReader whole_br(&whole_src, 64 << 10);
  auto whole = make();
  Head wh;
  base::Error werr = whole->ReadHead(whole_br, &wh);
  const size_t wused = whole_src.Served() - whole_br.Buffered();

  PieceReader src(wire, s, base::http::ErrWouldWait());
  BufReader br(&src, 64 << 10);
  auto p = make();
  Head h;
  base::Error err;
  // At most one would-block per scheduled pause, and one at the cut.
  for (int tries = 0; tries < 40; ++tries) {
    err = p->ReadHead(br, &h);
    if (!err || !base::Is(err, base::http::ErrWouldWait())) break;
    if (s.end == End::kWouldBlock && src.AtCut()) src.Resume();
  }
  QV_CHECK(!base::Is(err, base::http::ErrWouldWait()));
  const size_t used = src.Served() - br.Buffered();

  if (s.end != End::kError) {
    // The same head, or both fail. Which failure may differ: with every
    // byte at hand the fast path refuses a bad line at once, while from
    // pieces Beast waits for the head's end first (and may meet the end of
    // input instead); only "nothing came" is the same either way.
    QV_CHECK(!err == !werr);
    if (!err) {
      QV_CHECK(DescribeHead(h) == DescribeHead(wh));
      QV_CHECK(used == wused);
    } else {
      QV_CHECK(base::Is(err, base::ErrEOF()) == base::Is(werr, base::ErrEOF()));
    }
    return;
  }
  QV_CHECK(!base::Is(err, base::ErrEOF()) && !base::Is(err, base::ErrUnexpectedEOF()));
  if (!err) {
    QV_CHECK(!werr);
    QV_CHECK(DescribeHead(h) == DescribeHead(wh));
    QV_CHECK(used == wused);
  } else {
    // A head whose bytes all came before the error is read.
    QV_CHECK(werr || wused > std::min(s.cut, wire.size()));
  }
  if (base::Is(err, ErrReset())) {
    // Read again after the error: the source's error again.
    base::Error again;
    for (int tries = 0; tries < 40; ++tries) {
      again = p->ReadHead(br, &h);
      if (!base::Is(again, base::http::ErrWouldWait())) break;
    }
    QV_CHECK(base::Is(again, ErrReset()));
  }
}

}  // namespace fuzz
