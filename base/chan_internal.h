// The machinery under base/chan.h: waiters, wait queues and the lock-held
// steps of a select case. Included by chan.h only; nothing else uses it.
//
// Each channel has its own mutex. A select takes the mutexes of its channels
// in address order, so two selects over the same channels can never wait on
// each other, and unrelated channels never share a lock. A blocked select
// parks on its own Waiter; the task that completes one of its cases claims
// the waiter with one atomic step, so a select completes exactly one case
// even when several channels become ready at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/errors.h"

namespace base {

const Error& ErrSendOnClosed();

namespace detail {

// One blocked select (or Send/Recv). Lives on the blocked task's stack.
struct Waiter {
  std::atomic<int> fired{-1};  // the case that completed, -1 while waiting
  bool closed = false;         // completed by a close; written by the claimer
  std::mutex mu;               // guards woken
  std::condition_variable cv;
  bool woken = false;

  // Takes the waiter for case idx; false when another case got it first.
  bool Claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  // Called by the claimer once the case's value has moved.
  void Wake(bool by_close) {
    std::lock_guard<std::mutex> lk(mu);
    closed = by_close;
    woken = true;
    // Notified under the lock: the waiter may be gone as soon as it is free.
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return woken; });
  }
};

// An entry of a channel's receive or send queue, owned by a select case.
struct WaitNode {
  Waiter* w = nullptr;
  int idx = 0;
  void* data = nullptr;  // std::optional<T>* for receives, T* for sends
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;
};

// An intrusive FIFO of nodes; no allocation per wait. Guarded by the
// channel's mutex.
class WaitQueue {
 public:
  void PushBack(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_) tail_->next = n;
    else head_ = n;
    tail_ = n;
    n->queued = true;
  }
  void Remove(WaitNode* n) {
    if (!n->queued) return;
    if (n->prev) n->prev->next = n->next;
    else head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->queued = false;
  }
  WaitNode* PopFront() {
    WaitNode* n = head_;
    if (n) Remove(n);
    return n;
  }
  // The first node whose waiter this call claims; nodes of waiters already
  // completed elsewhere are dropped on the way.
  WaitNode* PopClaimed() {
    while (WaitNode* n = PopFront())
      if (n->w->Claim(n->idx)) return n;
    return nullptr;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

template <typename T>
struct ChanImpl {
  explicit ChanImpl(size_t c) : cap(c) {}
  const size_t cap;
  std::mutex mu;  // guards buf, closed, recvq and sendq
  std::deque<T> buf;
  bool closed = false;
  WaitQueue recvq;
  WaitQueue sendq;

  // mu held. Sets *slot (nullopt when closed and empty).
  bool TryRecv(std::optional<T>* slot) {
    if (!buf.empty()) {
      *slot = std::move(buf.front());
      buf.pop_front();
      if (WaitNode* s = sendq.PopClaimed()) {
        buf.push_back(std::move(*static_cast<T*>(s->data)));
        s->w->Wake(false);
      }
      return true;
    }
    if (WaitNode* s = sendq.PopClaimed()) {
      *slot = std::move(*static_cast<T*>(s->data));
      s->w->Wake(false);
      return true;
    }
    if (closed) {
      slot->reset();
      return true;
    }
    return false;
  }

  // mu held. Returns true when done; *failed set when the channel is closed.
  bool TrySend(T* value, bool* failed) {
    if (closed) {
      *failed = true;
      return true;
    }
    if (WaitNode* r = recvq.PopClaimed()) {
      *static_cast<std::optional<T>*>(r->data) = std::move(*value);
      r->w->Wake(false);
      return true;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(*value));
      return true;
    }
    return false;
  }

  // mu held.
  void CloseLocked() {
    closed = true;
    while (WaitNode* r = recvq.PopClaimed()) {
      static_cast<std::optional<T>*>(r->data)->reset();
      r->w->Wake(true);
    }
    while (WaitNode* s = sendq.PopClaimed()) s->w->Wake(true);
  }
};

// The lock-held steps of one select case.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // The channel's mutex, or null for a nil channel or the default case.
  virtual std::mutex* Mutex() const = 0;
  // Completes the case if it can go now. Mutex held.
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(Waiter* w, int idx) = 0;
  virtual void DequeueLocked() = 0;
  // Runs the handler, without the lock. closed: completed by a close.
  virtual void Finish(bool closed) = 0;
  virtual bool IsDefault() const { return false; }
};

int SelectCases(CaseBase** cases, int n);

struct Noop {
  template <typename... A>
  void operator()(A&&...) const {}
};

[[noreturn]] void SendOnClosedInSelect();

template <typename T, typename F>
class RecvCase : public CaseBase {
 public:
  RecvCase(std::shared_ptr<ChanImpl<T>> ch, F f) : ch_(std::move(ch)), f_(std::move(f)) {}
  std::mutex* Mutex() const override { return ch_ ? &ch_->mu : nullptr; }
  bool TryLocked() override { return ch_ && ch_->TryRecv(&slot_); }
  void EnqueueLocked(Waiter* w, int idx) override {
    if (!ch_) return;
    node_.w = w;
    node_.idx = idx;
    node_.data = &slot_;
    ch_->recvq.PushBack(&node_);
  }
  void DequeueLocked() override {
    if (ch_) ch_->recvq.Remove(&node_);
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

 private:
  std::shared_ptr<ChanImpl<T>> ch_;
  F f_;
  std::optional<T> slot_;
  WaitNode node_;
};

template <typename T, typename F>
class SendCase : public CaseBase {
 public:
  SendCase(std::shared_ptr<ChanImpl<T>> ch, T v, F f) : ch_(std::move(ch)), v_(std::move(v)), f_(std::move(f)) {}
  std::mutex* Mutex() const override { return ch_ ? &ch_->mu : nullptr; }
  bool TryLocked() override {
    if (!ch_) return false;
    bool failed = false;
    bool done = ch_->TrySend(&v_, &failed);
    closed_ = failed;
    return done;
  }
  void EnqueueLocked(Waiter* w, int idx) override {
    if (!ch_) return;
    node_.w = w;
    node_.idx = idx;
    node_.data = &v_;
    ch_->sendq.PushBack(&node_);
  }
  void DequeueLocked() override {
    if (ch_) ch_->sendq.Remove(&node_);
  }
  void Finish(bool closed) override {
    closed = closed || closed_;
    if constexpr (std::is_invocable_v<F&, Error>) {
      f_(closed ? ErrSendOnClosed() : Error());
    } else {
      // A send case whose handler takes no Error has no way to report the
      // failure; sending on a closed channel there is a precondition violation.
      if (closed) SendOnClosedInSelect();
      f_();
    }
  }

 private:
  std::shared_ptr<ChanImpl<T>> ch_;
  T v_;
  F f_;
  bool closed_ = false;
  WaitNode node_;
};

template <typename F>
class DefaultCase : public CaseBase {
 public:
  explicit DefaultCase(F f) : f_(std::move(f)) {}
  std::mutex* Mutex() const override { return nullptr; }
  bool TryLocked() override { return false; }
  void EnqueueLocked(Waiter*, int) override {}
  void DequeueLocked() override {}
  void Finish(bool) override { f_(); }
  bool IsDefault() const override { return true; }

 private:
  F f_;
};

}  // namespace detail
}  // namespace base
