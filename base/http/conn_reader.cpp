#include "base/http/conn_reader.h"

#include <cstring>

#include "base/task.h"

namespace base::http {

const Error& ErrWouldWait() {
  static const Error& e = *new Error(Sentinel("http: read would wait"));
  return e;
}

namespace {
// The peer's end of sending, which is no hang-up.
bool PeerShut(const Error& err) { return Is(err, ErrEOF()); }
}  // namespace

Result<size_t> ConnReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !inflight_; });
    if (held_pos_ < held_.size()) {
      size_t k = std::min(n, held_.size() - held_pos_);
      std::memcpy(p, held_.data() + held_pos_, k);
      held_pos_ += k;
      if (held_pos_ == held_.size()) {
        held_.clear();
        held_pos_ = 0;
      }
      return k;
    }
    if (held_err_) return held_err_;
  }
  if (reads_left_ == 0) return ErrWouldWait();
  if (reads_left_ > 0) --reads_left_;
  return s_->Read(p, n);
}

Result<size_t> ConnReader::ReadV(const std::span<char>* parts, size_t n) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !inflight_; });
    if (held_pos_ < held_.size() || held_err_) {
      lk.unlock();
      return Reader::ReadV(parts, n);
    }
  }
  return s_->ReadV(parts, n);
}

void ConnReader::StartBackgroundRead(BoundCall on_gone) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    close_counts_ = false;
    request_watch_ = true;
    // The answer streamed before the body was in: the client's close
    // counts from the start of the watch.
    BoundCall streamed;
    if (streams_) streamed = on_gone;
    // True when nothing is left for this task to do.
    const bool armed = [&] {
      if (inflight_) {
        gone_ = std::move(on_gone);
        return true;
      }
      if (held_pos_ < held_.size()) return true;
      // Sockets are watched by the shared watcher: no task, no byte taken.
      // Once the stream is known to take a watch, the hook moves there
      // rather than being copied for a failure that does not come.
      if (!held_err_ && watchable_) {
        if (s_->WatchHangupCall(std::move(on_gone.obj), on_gone.call)) {
          watching_ = true;
          return true;
        }
        // The watch failed after all (and took the hook): the background
        // read below stands in, and the handler's context still ends when
        // it returns.
        watchable_ = false;
        on_gone.reset();
      } else if (!held_err_ && s_->WatchHangupCall(on_gone.obj, on_gone.call)) {
        watching_ = true;
        watchable_ = true;
        return true;
      }
      if (!held_err_) {
        inflight_ = true;
        gone_ = std::move(on_gone);
        on_gone.reset();
      } else if (PeerShut(held_err_)) {
        on_gone.reset();
      }
      return false;
    }();
    if (streamed) ArmPeerCloseLocked(streamed);
    if (armed) return;
  }
  if (on_gone) {
    on_gone();
    return;
  }
  auto self = shared_from_this();
  // A read task that cannot start leaves the handler without the watch;
  // its context still ends with the handler.
  auto started = TryGo(
      [self] {
        std::string buf(4096, '\0');
        auto n = self->s_->Read(buf.data(), buf.size());
        BoundCall gone;
        {
          std::lock_guard<std::mutex> lk(self->mu_);
          if (n) {
            buf.resize(*n);
            self->held_ = std::move(buf);
            self->held_pos_ = 0;
          } else {
            self->held_err_ = n.error();
            if (!PeerShut(n.error()) || self->close_counts_) gone.swap(self->gone_);
          }
          self->gone_.reset();
        }
        if (gone) gone();
        {
          std::lock_guard<std::mutex> lk(self->mu_);
          self->inflight_ = false;
        }
        self->cv_.notify_all();
      },
      "http-conn-watch");
  if (!started) {
    std::lock_guard<std::mutex> lk(mu_);
    inflight_ = false;
    gone_.reset();
  }
}

void ConnReader::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !inflight_; });
}

bool ConnReader::Empty() {
  std::lock_guard<std::mutex> lk(mu_);
  return EmptyLocked();
}

bool ConnReader::EmptyLocked() const { return !inflight_ && held_pos_ >= held_.size() && !held_err_; }

void ConnReader::WatchPeerClose(const BoundCall& on_gone) {
  std::lock_guard<std::mutex> lk(mu_);
  streams_ = true;
  // While the body is still being read, the watch its end starts takes
  // this on (StartBackgroundRead).
  if (request_watch_) ArmPeerCloseLocked(on_gone);
}

void ConnReader::ArmPeerCloseLocked(const BoundCall& on_gone) {
  if (inflight_) {
    close_counts_ = true;
    return;
  }
  if (!watching_ || held_err_ || held_pos_ < held_.size()) return;
  // Readable now: the client shut its half before the answer began (or
  // sent more), so it is no close.
  if (s_->WaitReadable(Duration{0})) return;
  s_->WatchHangup([obj = on_gone.obj, call = on_gone.call] { call(obj.get()); });
}

void ConnReader::Disarm() {
  BoundCall dropped;  // released after the lock
  std::lock_guard<std::mutex> lk(mu_);
  dropped.swap(gone_);
  request_watch_ = false;
  streams_ = false;
  if (watching_) {
    s_->UnwatchHangup();
    watching_ = false;
  }
}

bool ConnReader::EndRequest() {
  BoundCall dropped;  // released after the lock
  std::lock_guard<std::mutex> lk(mu_);
  dropped.swap(gone_);
  request_watch_ = false;
  streams_ = false;
  return EmptyLocked();
}

}  // namespace base::http
