/*
 * Moves an exact number of body bytes from one stream to another. MoveSocketBytes writes out what
 * the reader already holds, then leaves the remainder to MoveStreamBytes, which copies between
 * descriptors or, failing that, loops through a heap buffer. Both reset their out parameters on
 * entry.
 */
#include "base/http/socket_body.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/http/bufreader.h"
#include "base/net/relay.h"
#include "base/net/socket.h"

namespace base::http {

Error MoveSocketBytes(BufReader& br, net::Stream& src, net::Stream& dst, int64_t n, bool* dst_failed,
                      int64_t* moved) {
  *dst_failed = false;
  *moved = 0;
  std::string_view held = br.Peek();
  size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(held.size())));
  if (k > 0) {
    auto w = dst.Write(held.data(), k);
    // held is only a view of br's bytes, so they are consumed after the write, yet before w is
    // checked, as they left src either way.
    br.Consume(k);
    *moved = static_cast<int64_t>(k);
    if (!w) {
      *dst_failed = true;
      return w.error();
    }
  }
  int64_t rest = 0;
  // With n = 100 and 30 bytes held this asks for 70; with all 100 held it asks for 0 and touches
  // neither stream.
  Error err = MoveStreamBytes(src, dst, n - *moved, dst_failed, &rest);
  *moved += rest;
  return err;
}

Error MoveStreamBytes(net::Stream& src, net::Stream& dst, int64_t n, bool* dst_failed, int64_t* moved) {
  *dst_failed = false;
  *moved = 0;
  if (n == 0) return Error();
  Error err;
  if (net::detail::WithSocketFds(src, dst, [&](int in, int out) {
        auto r = net::CopySocketsN(in, out, n, dst_failed);
        if (r) *moved = *r;
        else err = r.error();
      })) {
    if (!err && *moved < n) err = ErrUnexpectedEOF();
    return err;
  }
  // Not two sockets after all: through a buffer then.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (*moved < n) {
    auto r = src.Read(buf.get(), static_cast<size_t>(std::min<int64_t>(n - *moved, kChunk)));
    if (!r) return Is(r.error(), ErrEOF()) ? ErrUnexpectedEOF() : r.error();
    if (auto w = dst.Write(buf.get(), *r); !w) {
      *dst_failed = true;
      return w.error();
    }
    *moved += static_cast<int64_t>(*r);
  }
  return Error();
}

}  // namespace base::http
