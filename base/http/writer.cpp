/*
 * Turns headers and bodies into HTTP/1.1 bytes. Header fields are measured first, then written
 * straight into a string grown once to fit. WriteBody picks the framing from the length: a
 * negative one goes through ChunkedWriter and ends with the trailers, another is copied up to
 * exactly that many bytes, by way of the kernel where both ends allow it.
 */
#include "base/http/writer.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "base/http/socket_body.h"

namespace base::http {

namespace {

// The 4 counts the colon, the space and the CRLF: "Upgrade: tcp" takes 7 + 3 + 4 = 14 bytes. It
// must agree with PutField byte for byte, since PutField checks no bounds. A field without values
// takes nothing and writes no line.
size_t FieldSize(const Header::Field& f) {
  size_t n = 0;
  for (const auto& v : f.values) n += f.key.size() + v.size() + 4;
  return n;
}

// Writes the field's lines at p (FieldSize bytes); returns their end.
char* PutField(char* p, const Header::Field& f) {
  for (const auto& v : f.values) {
    std::memcpy(p, f.key.data(), f.key.size());
    p += f.key.size();
    *p++ = ':';
    *p++ = ' ';
    // Replacing one byte by one keeps the length that FieldSize promised.
    for (char c : v) *p++ = c == '\r' || c == '\n' ? ' ' : c;
    *p++ = '\r';
    *p++ = '\n';
  }
  return p;
}

}  // namespace

void AppendHeaderField(std::string* out, const Header::Field& f) {
  size_t at = out->size();
  out->resize(at + FieldSize(f));
  PutField(out->data() + at, f);
}

Error AppendHeaderFields(std::string* out, const Header& h) {
  // A header whose keys were all checked as they came in needs no look.
  if (!h.KeysValid()) {
    // All names are checked before out grows, so a failure leaves out as it was.
    for (const auto& f : h.fields()) {
      if (!ValidHeaderFieldName(f.key)) return Errorf("invalid header field name {}", Quote(f.key));
    }
  }
  size_t n = 0;
  for (const auto& f : h.fields()) n += FieldSize(f);
  size_t at = out->size();
  out->resize(at + n);
  // Taken after the resize, which may move the string's storage.
  char* p = out->data() + at;
  for (const auto& f : h.fields()) p = PutField(p, f);
  return Error();
}

Result<size_t> ChunkedWriter::Write(const char* p, size_t n) {
  // A chunk of size zero marks the end of the body, so an empty write must send nothing.
  if (n == 0) return size_t{0};
  // Head, data and end of the chunk in one call, without copying the data.
  char head[24];
  // The size is in hex: 255 bytes give "ff". A 64-bit size needs at most 16 digits and the CRLF,
  // 18 bytes, so head always has room.
  auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", n);
  std::string_view parts[3] = {std::string_view(head, end.size), std::string_view(p, n), "\r\n"};
  auto w = dst_->WriteV(parts, 3);
  if (!w) return w.error();
  return n;
}

Error ChunkedWriter::Finish(const Header* trailer) {
  std::string tail = "0\r\n";
  if (trailer) {
    // The tail is built in full before anything is sent, so a bad trailer name fails with no last
    // chunk written.
    if (auto err = AppendHeaderFields(&tail, *trailer)) return err;
  }
  tail.append("\r\n");
  auto w = dst_->Write(tail);
  return w ? Error() : w.error();
}

std::string TrailerNames(const Header& trailer) {
  std::string out;
  for (const auto& f : trailer.fields()) {
    if (!out.empty()) out += ", ";
    out += f.key;
  }
  return out;
}

Error WriteBody(Writer& dst, Reader& body, int64_t length, const Header* trailer, bool* write_failed) {
  bool dummy = false;
  bool& wfail = write_failed ? *write_failed : dummy;
  wfail = false;
  std::vector<char> buf(32 * 1024);
  if (length < 0) {
    ChunkedWriter cw(&dst);
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n) {
        // Any error but EOF returns without Finish, so the receiver gets no last chunk and can
        // tell that the body was cut short.
        if (!Is(n.error(), ErrEOF())) return n.error();
        break;
      }
      if (auto w = cw.Write(buf.data(), *n); !w) {
        wfail = true;
        return w.error();
      }
    }
    if (auto err = cw.Finish(trailer)) {
      wfail = true;
      return err;
    }
    return Error();
  }
  // A body from a server's socket to a socket moves in the kernel.
  if (auto* from = dynamic_cast<SocketBody*>(&body); from && length > 0)
    if (auto* to = dynamic_cast<net::Stream*>(&dst))
      if (auto moved = from->MoveTo(*to, length, &wfail)) return *moved;
  // Counting starts at zero, so a MoveTo that returns no result must have taken nothing from the
  // body.
  int64_t done = 0;
  while (done < length) {
    // Never asks for more than is left: a length of 40000 is read as at most 32768, then the
    // remaining 7232. Bytes beyond length stay unread in body.
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    auto n = body.Read(buf.data(), want);
    if (!n) {
      if (Is(n.error(), ErrEOF())) return Errorf("http: ContentLength={} with Body length {}", length, done);
      return n.error();
    }
    if (auto w = dst.Write(buf.data(), *n); !w) {
      wfail = true;
      return w.error();
    }
    done += static_cast<int64_t>(*n);
  }
  return Error();
}

}  // namespace base::http
