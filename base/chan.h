// Channels in the style the whole agent is written in: unbuffered (a send
// waits until a receiver has taken the value) or buffered, closable, and
// selectable together with other channels, a context's end and timers.
//
//   base::Chan<int> ch;            // nil: never ready, like an absent channel
//   auto ch = base::MakeChan<int>();     // unbuffered
//   auto q  = base::MakeChan<int>(16);   // buffered
//   go([=] { ch.Send(1).Ignore(); });
//   auto v = ch.Recv();            // std::nullopt once closed and drained
//
//   base::Select(base::OnRecv(ch, [&](int v, bool ok) { ... }),
//                base::OnDone(ctx, [&] { ... }),   // see context.h
//                base::Default([&] { ... }));
//
// Misuse is reported, never undefined: Send on a closed channel returns an
// error, Close of a closed or nil channel returns an error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/errors.h"

namespace base {

struct Unit {};

const Error& ErrSendOnClosed();
const Error& ErrCloseClosed();
const Error& ErrCloseNil();

namespace detail {

// One lock for every channel: select then never has to order locks, and the
// agent's channels carry control messages, not bulk data.
std::mutex& ChanMutex();

struct Waiter {
  std::condition_variable cv;
  int fired = -1;       // the case that completed this waiter
  bool closed = false;  // completed because its channel was closed
};

// The lock-held steps of one select case.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // Completes the case if it can go now. Lock held.
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(Waiter* w, int idx) = 0;
  virtual void DequeueLocked(Waiter* w) = 0;
  // Runs the handler, without the lock. closed: completed by a close.
  virtual void Finish(bool closed) = 0;
  virtual bool IsDefault() const { return false; }
};

int SelectCases(CaseBase** cases, int n);
unsigned SelectStart(int n);

template <typename T>
struct ChanImpl {
  struct RecvW {
    Waiter* w;
    int idx;
    std::optional<T>* slot;
  };
  struct SendW {
    Waiter* w;
    int idx;
    T* value;
  };

  explicit ChanImpl(size_t c) : cap(c) {}
  size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::list<RecvW> recvq;
  std::list<SendW> sendq;

  template <typename Q>
  static auto PopLive(Q& q) -> std::optional<typename Q::value_type> {
    while (!q.empty()) {
      auto e = q.front();
      q.pop_front();
      if (e.w->fired < 0) return e;
    }
    return std::nullopt;
  }

  // Lock held. Sets *slot (nullopt when closed and empty).
  bool TryRecv(std::optional<T>* slot) {
    if (!buf.empty()) {
      *slot = std::move(buf.front());
      buf.pop_front();
      if (auto s = PopLive(sendq)) {
        buf.push_back(std::move(*s->value));
        s->w->fired = s->idx;
        s->w->cv.notify_one();
      }
      return true;
    }
    if (auto s = PopLive(sendq)) {
      *slot = std::move(*s->value);
      s->w->fired = s->idx;
      s->w->cv.notify_one();
      return true;
    }
    if (closed) {
      slot->reset();
      return true;
    }
    return false;
  }

  // Lock held. Returns true when done; *failed set when the channel is closed.
  bool TrySend(T* value, bool* failed) {
    if (closed) {
      *failed = true;
      return true;
    }
    if (auto r = PopLive(recvq)) {
      *r->slot = std::move(*value);
      r->w->fired = r->idx;
      r->w->cv.notify_one();
      return true;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(*value));
      return true;
    }
    return false;
  }

  template <typename Q>
  static void Remove(Q& q, Waiter* w) {
    q.remove_if([w](const auto& e) { return e.w == w; });
  }

  // Lock held.
  void CloseLocked() {
    closed = true;
    for (auto& r : recvq) {
      if (r.w->fired >= 0) continue;
      r.slot->reset();
      r.w->fired = r.idx;
      r.w->closed = true;
      r.w->cv.notify_one();
    }
    recvq.clear();
    for (auto& s : sendq) {
      if (s.w->fired >= 0) continue;
      s.w->fired = s.idx;
      s.w->closed = true;
      s.w->cv.notify_one();
    }
    sendq.clear();
  }
};

}  // namespace detail

template <typename T>
class Chan {
 public:
  // A nil channel: sends and receives on it never complete; select skips it.
  Chan() = default;

  bool is_nil() const { return impl_ == nullptr; }

  // Sends v, waiting until a receiver takes it (unbuffered) or there is room.
  // Returns ErrSendOnClosed() when the channel is or becomes closed.
  Error Send(T v) const;
  // Receives the next value; std::nullopt once the channel is closed and empty.
  std::optional<T> Recv() const;
  // Go's two-value receive: the value (default-constructed when closed) and ok.
  std::pair<T, bool> RecvOk() const {
    auto v = Recv();
    if (!v) return {T{}, false};
    return {std::move(*v), true};
  }
  // Non-blocking forms: false when the operation would block.
  bool TrySend(T v) const;
  bool TryRecv(std::optional<T>* out) const;

  // Closes the channel: waiting receivers get the end, waiting senders fail.
  Error Close() const {
    if (!impl_) return ErrCloseNil();
    std::lock_guard<std::mutex> lk(detail::ChanMutex());
    if (impl_->closed) return ErrCloseClosed();
    impl_->CloseLocked();
    return Error();
  }
  size_t Len() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lk(detail::ChanMutex());
    return impl_->buf.size();
  }
  size_t Cap() const { return impl_ ? impl_->cap : 0; }
  bool Closed() const {
    if (!impl_) return false;
    std::lock_guard<std::mutex> lk(detail::ChanMutex());
    return impl_->closed;
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.impl_ == b.impl_; }

  detail::ChanImpl<T>* impl() const { return impl_.get(); }

  template <typename U>
  friend Chan<U> MakeChan(size_t cap);

 private:
  explicit Chan(std::shared_ptr<detail::ChanImpl<T>> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ChanImpl<T>> impl_;
};

// A new channel; cap 0 makes it unbuffered.
template <typename T>
Chan<T> MakeChan(size_t cap = 0) {
  return Chan<T>(std::make_shared<detail::ChanImpl<T>>(cap));
}

namespace detail {

template <typename T, typename F>
class RecvCase : public CaseBase {
 public:
  RecvCase(const Chan<T>& ch, F f) : ch_(ch), f_(std::move(f)) {}
  bool TryLocked() override { return ch_.impl() && ch_.impl()->TryRecv(&slot_); }
  void EnqueueLocked(Waiter* w, int idx) override {
    if (ch_.impl()) ch_.impl()->recvq.push_back({w, idx, &slot_});
  }
  void DequeueLocked(Waiter* w) override {
    if (ch_.impl()) ChanImpl<T>::Remove(ch_.impl()->recvq, w);
  }
  void Finish(bool) override {
    if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      f_(std::move(slot_));
    } else if constexpr (std::is_invocable_v<F&, T, bool>) {
      if (slot_) f_(std::move(*slot_), true);
      else f_(T{}, false);
    } else if constexpr (std::is_invocable_v<F&, T>) {
      // A value-only handler is not called for the end of the channel.
      if (slot_) f_(std::move(*slot_));
    } else {
      f_();
    }
  }
  std::optional<T>& slot() { return slot_; }

 private:
  Chan<T> ch_;
  F f_;
  std::optional<T> slot_;
};

template <typename T, typename F>
class SendCase : public CaseBase {
 public:
  SendCase(const Chan<T>& ch, T v, F f) : ch_(ch), v_(std::move(v)), f_(std::move(f)) {}
  bool TryLocked() override {
    if (!ch_.impl()) return false;
    bool failed = false;
    bool done = ch_.impl()->TrySend(&v_, &failed);
    closed_ = failed;
    return done;
  }
  void EnqueueLocked(Waiter* w, int idx) override {
    if (ch_.impl()) ch_.impl()->sendq.push_back({w, idx, &v_});
  }
  void DequeueLocked(Waiter* w) override {
    if (ch_.impl()) ChanImpl<T>::Remove(ch_.impl()->sendq, w);
  }
  void Finish(bool closed) override {
    closed = closed || closed_;
    if constexpr (std::is_invocable_v<F&, Error>) {
      f_(closed ? ErrSendOnClosed() : Error());
    } else {
      if (closed) SendOnClosedInSelect();
      f_();
    }
  }

 private:
  [[noreturn]] static void SendOnClosedInSelect();
  Chan<T> ch_;
  T v_;
  F f_;
  bool closed_ = false;
};

template <typename T, typename F>
void SendCase<T, F>::SendOnClosedInSelect() {
  // A send case whose handler takes no Error has no way to report the
  // failure; sending on a closed channel there is a precondition violation.
  fprintf(stderr, "base::Select: send on closed channel with a handler that takes no base::Error\n");
  std::abort();
}

template <typename F>
class DefaultCase : public CaseBase {
 public:
  explicit DefaultCase(F f) : f_(std::move(f)) {}
  bool TryLocked() override { return false; }
  void EnqueueLocked(Waiter*, int) override {}
  void DequeueLocked(Waiter*) override {}
  void Finish(bool) override { f_(); }
  bool IsDefault() const override { return true; }

 private:
  F f_;
};

struct Noop {
  template <typename... A>
  void operator()(A&&...) const {}
};

}  // namespace detail

// A receive case. The handler may take (std::optional<T>), (T, bool ok),
// (T) (not called at the channel's end) or nothing.
template <typename T, typename F = detail::Noop>
detail::RecvCase<T, F> OnRecv(const Chan<T>& ch, F f = F{}) {
  return detail::RecvCase<T, F>(ch, std::move(f));
}

// A send case. A handler taking base::Error learns whether the channel was
// closed; with any other handler a closed channel is a precondition violation.
template <typename T, typename V, typename F = detail::Noop>
detail::SendCase<T, F> OnSend(const Chan<T>& ch, V&& v, F f = F{}) {
  return detail::SendCase<T, F>(ch, T(std::forward<V>(v)), std::move(f));
}

// Chosen when no other case can go at once.
template <typename F = detail::Noop>
detail::DefaultCase<F> Default(F f = F{}) {
  return detail::DefaultCase<F>(std::move(f));
}

// Waits until one case can go, completes it, runs its handler and returns
// its position. Among several ready cases one is picked at random. Without
// a default case and with only nil channels it waits for ever.
template <typename... Cases>
int Select(Cases&&... cases) {
  detail::CaseBase* arr[] = {&cases...};
  return detail::SelectCases(arr, static_cast<int>(sizeof...(Cases)));
}

template <typename T>
Error Chan<T>::Send(T v) const {
  Error err;
  Select(OnSend(*this, std::move(v), [&](Error e) { err = std::move(e); }));
  return err;
}

template <typename T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select(OnRecv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

template <typename T>
bool Chan<T>::TrySend(T v) const {
  if (!impl_) return false;
  std::lock_guard<std::mutex> lk(detail::ChanMutex());
  bool failed = false;
  return impl_->TrySend(&v, &failed) && !failed;
}

template <typename T>
bool Chan<T>::TryRecv(std::optional<T>* out) const {
  if (!impl_) return false;
  std::lock_guard<std::mutex> lk(detail::ChanMutex());
  return impl_->TryRecv(out);
}

}  // namespace base
