// The HTTP client's reader of answers (every engine, cloud and registry
// answer goes through it): status lines, heads, bodies framed by length,
// chunks or the connection's end, and the body-less answer to a HEAD, one
// after another on a kept connection with the bytes in pieces. The fast
// path and Beast alone read the same bytes the same way, and a head read
// across would-block answers or cut by the source's error comes out as if
// read at once.
#include "fuzz/http_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool no_body = mode & 1;
  const fuzz::Schedule s = fuzz::Schedule::From(in);
  const size_t chunk = in.Byte() % 64 + 1;
  const std::string wire(in.Rest());

  fuzz::ReadKept(false, no_body, wire, s.step, chunk, mode & 2);
  fuzz::CheckAgainstBeast(false, no_body, wire);
  fuzz::CheckResumedHead(false, no_body, wire, s);
  return 0;
}
