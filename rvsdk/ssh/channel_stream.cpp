/*
 * Carries bytes between the tasks that use a stream and the client's I/O task through buffers
 * guarded by one mutex. Readers drain what has come in, and writers queue only what the session
 * does not take directly. Readers and openers sleep on one condition variable, writers short of
 * room on another, so an end of the channel has to signal both. Methods that leave work for the
 * I/O task change the state under the mutex, release it, then wake the owner.
 */
#include "rvsdk/ssh/channel_stream.h"

#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "base/net/neterror.h"

namespace rvsdk::ssh {
namespace {

const base::Error& ErrWriteAfterEOF() {
  static const base::Error& e = *new base::Error(base::Sentinel("ssh: write after close of the sending side"));
  return e;
}
const base::Error& ErrPeerClosed() {
  static const base::Error& e = *new base::Error(base::Sentinel("ssh: channel closed by peer"));
  return e;
}

}  // namespace

void ChanShared::Tell() {
  cv.notify_all();
  // A reader polling the session's socket does not sleep on cv, so it needs the descriptor written
  // as well; -1 means there is none.
  if (int fd = poll_wake.load(); fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

void ChanShared::Opened(base::Error e) {
  Answered();
  std::lock_guard<std::mutex> lk(mu);
  open_done = true;
  open_err = std::move(e);
  cv.notify_all();
}

base::Error ChanShared::WaitOpened(const base::Context& ctx) {
  // Locking mu before notifying keeps the context's end from falling between the waiter's check
  // and its sleep, where the wake-up would be lost.
  auto stop = base::AfterFunc(ctx, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lk(self->mu);
    self->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return open_done || err || ctx.Err(); });
  // The answer to the opening wins over a context that ended at the same moment.
  base::Error out = open_done ? open_err : err ? err : ctx.Err();
  lk.unlock();
  stop();
  return out;
}

void ChanShared::Fail(const base::Error& e) {
  Answered();
  std::lock_guard<std::mutex> lk(mu);
  if (!err) err = e;
  // A failure before the answer completes the opening too; a later one leaves open_err alone.
  if (!open_done) {
    open_done = true;
    open_err = e;
  }
  Tell();
  room_cv.notify_all();
}

void ChanShared::CloseFromUser() {
  Answered();
  std::lock_guard<std::mutex> lk(mu);
  closed = true;
  Tell();
  room_cv.notify_all();
}

ChannelStream::~ChannelStream() { (void)Close(); }

base::Result<size_t> ChannelStream::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock<std::mutex> lk(sh_->mu);
  while (!sh_->ReadReady()) {
    if (sh_->bulk) {
      // A stream under way: the session task reads the socket while this
      // reader passes on what it has, and wakes it for the next batch.
      sh_->cv.wait(lk, [&] { return sh_->ReadReady(); });
      break;
    }
    // AwaitOnSocket takes the session lock and then mu, so entering it with mu held could
    // deadlock.
    lk.unlock();
    const bool waited = owner_->AwaitOnSocket(*sh_);
    lk.lock();
    if (!waited) {
      sh_->cv.wait(lk, [&] { return sh_->ReadReady(); });
      break;
    }
  }
  // A local close discards unread data, whereas EOF and errors are reported only after the buffer
  // is drained.
  if (sh_->closed) return base::net::ErrClosed();
  size_t held = sh_->in.size() - sh_->in_off;
  if (held > 0) {
    // The gap between thresholds stops flapping: 20000 bytes held turn bulk on, 10000 leave it as
    // it is, 4000 turn it off.
    size_t k = std::min(n, held);
    // Until a short message (an answer) ends it.
    if (held >= kBulkHeld) sh_->bulk = true;
    else if (held < kBulkHeld / 4) sh_->bulk = false;
    std::memcpy(p, sh_->in.data() + sh_->in_off, k);
    sh_->in_off += k;
    if (sh_->in_off == sh_->in.size()) {
      sh_->in.clear();
      sh_->in_off = 0;
    } else if (sh_->in_off > (1 << 20)) {
      sh_->in.erase(0, sh_->in_off);
      sh_->in_off = 0;
    }
    // Reading paused at 2 MiB resumes below 1 MiB, with one wake per pause.
    bool wake = sh_->io_paused && sh_->in.size() - sh_->in_off < kInHigh / 2;
    if (wake) sh_->io_paused = false;
    lk.unlock();
    if (wake) owner_->Wake();
    return k;
  }
  if (sh_->in_eof) return base::ErrEOF();
  return sh_->err;
}

base::Result<size_t> ChannelStream::Write(const char* p, size_t n) {
  if (n > 0) sh_->Awaits();
  size_t done = 0;
  while (done < n) {
    // Straight into the session while nothing queued waits: no hand-over
    // to the I/O task.
    if (size_t k = owner_->WriteDirect(*sh_, p + done, n - done); k > 0) {
      done += k;
      continue;
    }
    std::unique_lock<std::mutex> lk(sh_->mu);
    ++sh_->writers_waiting;
    sh_->room_cv.wait(lk, [&] {
      return sh_->closed || sh_->err || sh_->want_eof || sh_->remote_closed || sh_->out.size() < kOutHigh;
    });
    --sh_->writers_waiting;
    if (sh_->closed) return base::net::ErrClosed();
    if (sh_->err) return sh_->err;
    if (sh_->want_eof) return ErrWriteAfterEOF();
    if (sh_->remote_closed) return ErrPeerClosed();
    // The wait and checks above guarantee out.size() < kOutHigh, so this cannot underflow; with
    // 1000000 bytes queued, 48576 more fit.
    size_t k = std::min(n - done, kOutHigh - sh_->out.size());
    bool was_empty = sh_->out.empty();
    sh_->out.append(p + done, k);
    done += k;
    lk.unlock();
    if (was_empty) owner_->Wake();
  }
  return n;
}

// Bytes already queued still go out before the EOF, and reading stays possible.
base::Error ChannelStream::CloseWrite() {
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (sh_->closed) return base::net::ErrClosed();
    if (sh_->want_eof) return base::Error();
    sh_->want_eof = true;
    sh_->room_cv.notify_all();
  }
  owner_->Wake();
  return base::Error();
}

// Does not flush: bytes still queued are dropped when the I/O task frees the channel.
base::Error ChannelStream::Close() {
  sh_->Answered();
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (sh_->closed) return base::Error();
    sh_->closed = true;
    sh_->Tell();
    sh_->room_cv.notify_all();
  }
  owner_->Wake();
  return base::Error();
}

base::Result<int> ChannelStream::Wait(const base::Context& ctx) {
  auto stop = base::AfterFunc(ctx, [sh = sh_] {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(sh_->mu);
  sh_->cv.wait(lk, [&] { return sh_->remote_closed || sh_->err || sh_->closed || ctx.Err(); });
  // A known exit status wins over any error; this default remains when the channel closed without
  // one.
  base::Result<int> out = base::New("ssh: command ended without an exit status");
  if (sh_->exit_status >= 0) out = sh_->exit_status;
  else if (sh_->err) out = sh_->err;
  else if (!sh_->remote_closed && ctx.Err()) out = ctx.Err();
  lk.unlock();
  stop();
  return out;
}

base::Error ChannelStream::WindowChange(int rows, int columns) {
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (!sh_->shell) return base::New("ssh: no pseudo-terminal");
    if (sh_->err) return sh_->err;
    if (sh_->closed || sh_->remote_closed) return base::New("ssh: channel closed");
  }
  // Success means the resize was handed over, not that the peer applied it.
  owner_->Resize(sh_, rows, columns);
  return base::Error();
}

std::string ChannelStream::Stderr() const {
  std::lock_guard<std::mutex> lk(sh_->mu);
  return sh_->err_text;
}

}  // namespace rvsdk::ssh
