#include "base/chan.h"

#include <random>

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

std::mutex& ChanMutex() {
  static std::mutex m;
  return m;
}

unsigned SelectStart(int n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % static_cast<unsigned>(n));
}

int SelectCases(CaseBase** cases, int n) {
  std::unique_lock<std::mutex> lk(ChanMutex());
  int def = -1;
  unsigned start = SelectStart(n);
  for (int k = 0; k < n; ++k) {
    int i = static_cast<int>((start + static_cast<unsigned>(k)) % static_cast<unsigned>(n));
    if (cases[i]->IsDefault()) {
      def = i;
      continue;
    }
    if (cases[i]->TryLocked()) {
      lk.unlock();
      cases[i]->Finish(false);
      return i;
    }
  }
  if (def >= 0) {
    lk.unlock();
    cases[def]->Finish(false);
    return def;
  }
  Waiter w;
  for (int i = 0; i < n; ++i) cases[i]->EnqueueLocked(&w, i);
  w.cv.wait(lk, [&] { return w.fired >= 0; });
  for (int i = 0; i < n; ++i)
    if (i != w.fired) cases[i]->DequeueLocked(&w);
  int fired = w.fired;
  bool closed = w.closed;
  lk.unlock();
  cases[fired]->Finish(closed);
  return fired;
}

}  // namespace detail
}  // namespace base
