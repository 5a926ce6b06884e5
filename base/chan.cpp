#include "base/chan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace base {

const Error& ErrSendOnClosed() {
  static const Error& e = *new Error(Sentinel("send on closed channel"));
  return e;
}
const Error& ErrCloseClosed() {
  static const Error& e = *new Error(Sentinel("close of closed channel"));
  return e;
}
const Error& ErrCloseNil() {
  static const Error& e = *new Error(Sentinel("close of nil channel"));
  return e;
}

namespace detail {

namespace {

unsigned SelectStart(int n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % static_cast<unsigned>(n));
}

// The distinct mutexes of a set of cases, locked in address order: the one
// global order that keeps selects over shared channels from deadlocking.
class LockSet {
 public:
  // skip: a case left out (-1 for none).
  LockSet(CaseBase** cases, int n, int skip) {
    if (n > kInline) heap_.resize(static_cast<size_t>(n));
    std::mutex** m = heap_.empty() ? inline_ : heap_.data();
    for (int i = 0; i < n; ++i) {
      if (i == skip) continue;
      if (std::mutex* mu = cases[i]->Mutex()) m[n_++] = mu;
    }
    std::sort(m, m + n_, std::less<std::mutex*>());
    n_ = static_cast<int>(std::unique(m, m + n_) - m);
    m_ = m;
  }
  void Lock() {
    for (int i = 0; i < n_; ++i) m_[i]->lock();
  }
  void Unlock() {
    for (int i = n_; i-- > 0;) m_[i]->unlock();
  }
  bool empty() const { return n_ == 0; }

 private:
  static constexpr int kInline = 8;
  std::mutex* inline_[kInline];
  std::vector<std::mutex*> heap_;
  std::mutex** m_ = nullptr;
  int n_ = 0;
};

}  // namespace

void SendOnClosedInSelect() {
  std::fprintf(stderr, "base::Select: send on closed channel with a handler that takes no base::Error\n");
  std::abort();
}

int SelectCases(CaseBase** cases, int n) {
  LockSet locks(cases, n, -1);
  locks.Lock();
  int def = -1;
  unsigned start = SelectStart(n);
  for (int k = 0; k < n; ++k) {
    int i = static_cast<int>((start + static_cast<unsigned>(k)) % static_cast<unsigned>(n));
    if (cases[i]->IsDefault()) {
      def = i;
      continue;
    }
    if (cases[i]->TryLocked()) {
      locks.Unlock();
      cases[i]->Finish(false);
      return i;
    }
  }
  if (def >= 0) {
    locks.Unlock();
    cases[def]->Finish(false);
    return def;
  }
  Waiter w;
  for (int i = 0; i < n; ++i) cases[i]->EnqueueLocked(&w, i);
  locks.Unlock();
  w.Wait();
  int fired = w.fired.load(std::memory_order_acquire);
  // The claimer took the fired case's node off its queue; the others are
  // still queued (or were dropped by a task that lost the claim) and must go
  // before this frame's nodes do.
  LockSet rest(cases, n, fired);
  if (!rest.empty()) {
    rest.Lock();
    for (int i = 0; i < n; ++i)
      if (i != fired) cases[i]->DequeueLocked();
    rest.Unlock();
  }
  cases[fired]->Finish(w.closed);
  return fired;
}

}  // namespace detail
}  // namespace base
