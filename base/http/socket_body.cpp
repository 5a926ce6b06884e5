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
    br.Consume(k);
    *moved = static_cast<int64_t>(k);
    if (!w) {
      *dst_failed = true;
      return w.error();
    }
  }
  const int64_t left = n - *moved;
  if (left == 0) return Error();
  Error err;
  int64_t spliced = 0;
  if (net::detail::WithSocketFds(src, dst, [&](int in, int out) {
        auto r = net::CopySocketsN(in, out, left, dst_failed);
        if (r) spliced = *r;
        else err = r.error();
      })) {
    *moved += spliced;
    if (!err && spliced < left) err = ErrUnexpectedEOF();
    return err;
  }
  // Not two sockets after all: through a buffer then, read straight from
  // the source (br holds nothing more of the body).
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
