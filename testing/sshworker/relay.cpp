#include "testing/sshworker/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/net/dial.h"
#include "base/net/socket.h"

namespace testing::sshworker {

namespace {

constexpr size_t kChunk = 4096;

// Copies from -> to, at most rate bytes a second when rate > 0, reading
// nothing while stalled (until ctx ends); half-closes to at the end of from.
void Copy(base::net::Stream& from, base::net::Stream& to, int64_t rate, const std::atomic<bool>& stalled,
          const base::Context& ctx) {
  std::vector<char> buf(kChunk);
  const auto start = std::chrono::steady_clock::now();
  int64_t sent = 0;
  for (;;) {
    while (stalled.load() && !ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ctx.Err()) break;
    auto n = from.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!to.Write(buf.data(), *n)) break;
    sent += static_cast<int64_t>(*n);
    if (rate > 0) {
      // The pace of a slow link: the bytes so far may not leave earlier.
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
  }
  (void)to.CloseWrite();
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(std::string target, RelayOptions opts) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_ = std::move(target);
  r->opts_ = opts;
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return l.error();
  r->listener_ = *l;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  r->ctx_ = ctx;
  r->cancel_ = cancel;
  Relay* self = r.get();
  r->tasks_.Go(
      [self] {
        while (auto in = self->listener_->Accept(self->ctx_)) {
          ++self->accepted_;
          self->tasks_.Go([self, c = *in] { self->Serve(c); }, "relay-conn");
        }
      },
      "relay-accept");
  return r;
}

void Relay::Serve(base::net::StreamPtr in) {
  if (opts_.up_rate > 0) {
    // A slow link's backlog stays with the sender, as behind a real
    // bottleneck: the relay takes little more than it passes on.
    if (int fd = base::net::detail::DupSocketFd(*in); fd >= 0) {
      int small = 64 << 10;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ::close(fd);
    }
  }
  auto out = base::net::DialTCP(ctx_, target_);
  if (!out) {
    (void)in->Close();
    return;
  }
  base::net::StreamPtr o = *out;
  auto [cctx, end] = base::WithCancel(ctx_);
  if (opts_.cut_after > base::Duration::zero()) {
    auto [limited, release] = base::WithTimeout(cctx, opts_.cut_after);
    cctx = limited;
    end = [end, release = release] {
      release();
      end();
    };
  }
  // Either the cut, the relay's end or both copies done close both sides.
  auto closing = base::AfterFunc(cctx, [in, o] {
    (void)in->Close();
    (void)o->Close();
  });
  base::WaitGroup copies;
  const int64_t rate = opts_.up_rate;
  copies.Go([in, o, rate, stalled = stalled_, cctx] { Copy(*in, *o, rate, *stalled, cctx); }, "relay-up");
  copies.Go([in, o, stalled = stalled_, cctx] { Copy(*o, *in, 0, *stalled, cctx); }, "relay-down");
  copies.Wait();
  end();
  (void)closing;
  (void)in->Close();
  (void)o->Close();
}

Relay::~Relay() {
  cancel_();
  (void)listener_->Close();
  tasks_.Wait();
}

}  // namespace testing::sshworker
