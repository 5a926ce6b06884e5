// The HTTP server's reader of requests: heads, then bodies by their framing
// (length, chunks with extensions and trailers), one message after another
// on a kept connection, with the bytes arriving in pieces of any size. The
// common heads take our own fast path and the rest Beast's parser; given
// the same bytes at once, what the fast path accepts Beast must read the
// same way, or a proxy in front and this server would frame a request
// differently. A parked connection's head is read across would-block
// answers; it must come out as if read at once.
#include "fuzz/http_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t step_byte = in.Byte();
  const uint8_t chunk_byte = in.Byte();
  const size_t step = step_byte % 64 + 1;
  const size_t chunk = chunk_byte % 64 + 1;
  const std::string wire(in.Rest());

  fuzz::ReadKept(true, false, wire, step, chunk, false);
  fuzz::CheckAgainstBeast(true, false, wire);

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
