/*
 * Supplies the defaults and helpers that work on any Reader or Writer. The loops share one
 * convention: the end of the data arrives as an ErrEOF error, not as a count of zero, and Copy and
 * ReadAllLimited turn it into success while passing other errors on.
 */
#include "base/io.h"

#include <cstring>

namespace base {

// Fills just the first non-empty part with a single Read, so callers must expect a short count.
Result<size_t> Reader::ReadV(const std::span<char>* parts, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!parts[i].empty()) return Read(parts[i].data(), parts[i].size());
  return size_t{0};
}

// One Write per non-empty part; a chunk from ChunkedWriter thus becomes three writes unless the
// stream overrides this.
Result<size_t> Writer::WriteV(const std::string_view* parts, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (parts[i].empty()) continue;
    auto w = Write(parts[i].data(), parts[i].size());
    if (!w) return w.error();
    total += *w;
  }
  return total;
}

const Error& ErrEOF() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Sentinel("EOF"));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Sentinel("unexpected EOF"));
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Sentinel("io: read/write on closed pipe"));
  return e;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) {
      if (Is(n.error(), ErrEOF())) return total;
      return n.error();
    }
    auto w = dst.Write(buf, *n);
    if (!w) return w.error();
    total += static_cast<int64_t>(*n);
  }
}

Result<std::string> ReadAllLimited(Reader& src, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) {
      if (Is(n.error(), ErrEOF())) return out;
      return n.error();
    }
    // Checked before appending, so out never exceeds limit: with a limit of 10, 8 bytes held and 2
    // more pass, 3 more fail.
    if (out.size() + *n > limit) return Errorf("data larger than {} bytes", limit);
    out.append(buf, *n);
  }
}

Result<std::string> ReadAll(Reader& src) { return ReadAllLimited(src, SIZE_MAX); }

Error ReadFull(Reader& src, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(p + got, n - got);
    if (!r) {
      // Nothing read is a clean end; an end after some bytes means the data was cut.
      if (Is(r.error(), ErrEOF())) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return Error();
}

Result<size_t> StringReader::Read(char* p, size_t n) {
  // Comes before the end check, so an empty read succeeds even at the end.
  if (n == 0) return size_t{0};
  if (pos_ >= s_.size()) return ErrEOF();
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(p, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace base
