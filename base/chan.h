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
// A Chan handle may be copied and used by any number of tasks at once.
// Each channel has its own lock; Select takes its channels' locks in one
// global order, so it neither deadlocks nor serialises unrelated channels.
//
// Misuse is reported, never undefined: Send on a closed channel returns an
// error, Close of a closed or nil channel returns an error.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/chan_internal.h"
#include "base/errors.h"

namespace base {

struct Unit {};

const Error& ErrSendOnClosed();
const Error& ErrCloseClosed();
const Error& ErrCloseNil();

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
    auto impl = impl_;  // a woken task may drop the last other handle
    if (!impl) return ErrCloseNil();
    std::lock_guard<std::mutex> lk(impl->mu);
    if (impl->closed) return ErrCloseClosed();
    impl->CloseLocked();
    return Error();
  }
  size_t Len() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->buf.size();
  }
  size_t Cap() const { return impl_ ? impl_->cap : 0; }
  bool Closed() const {
    if (!impl_) return false;
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->closed;
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.impl_ == b.impl_; }

  const std::shared_ptr<detail::ChanImpl<T>>& impl() const { return impl_; }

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

// A receive case. The handler may take (std::optional<T>), (T, bool ok),
// (T) (not called at the channel's end) or nothing.
template <typename T, typename F = detail::Noop>
detail::RecvCase<T, F> OnRecv(const Chan<T>& ch, F f = F{}) {
  return detail::RecvCase<T, F>(ch.impl(), std::move(f));
}

// A send case. A handler taking base::Error learns whether the channel was
// closed; with any other handler a closed channel is a precondition violation.
template <typename T, typename V, typename F = detail::Noop>
detail::SendCase<T, F> OnSend(const Chan<T>& ch, V&& v, F f = F{}) {
  return detail::SendCase<T, F>(ch.impl(), T(std::forward<V>(v)), std::move(f));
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
  // A ready channel needs no waiter: one lock and done. The channel is held
  // by a handle of its own, as a select holds it: the receiver woken here
  // may drop the last other handle before the lock is let go.
  if (auto impl = impl_) {
    std::lock_guard<std::mutex> lk(impl->mu);
    bool failed = false;
    if (impl->TrySend(&v, &failed)) return failed ? ErrSendOnClosed() : Error();
  }
  Error err;
  Select(OnSend(*this, std::move(v), [&](Error e) { err = std::move(e); }));
  return err;
}

template <typename T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  if (auto impl = impl_) {
    std::lock_guard<std::mutex> lk(impl->mu);
    if (impl->TryRecv(&out)) return out;
  }
  Select(OnRecv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

template <typename T>
bool Chan<T>::TrySend(T v) const {
  auto impl = impl_;  // as in Send
  if (!impl) return false;
  std::lock_guard<std::mutex> lk(impl->mu);
  bool failed = false;
  return impl->TrySend(&v, &failed) && !failed;
}

template <typename T>
bool Chan<T>::TryRecv(std::optional<T>* out) const {
  auto impl = impl_;  // as in Send
  if (!impl) return false;
  std::lock_guard<std::mutex> lk(impl->mu);
  return impl->TryRecv(out);
}

}  // namespace base
