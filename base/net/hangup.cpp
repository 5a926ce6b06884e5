#include "base/net/hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace base::net::detail {

struct HangupEntry {
  std::mutex mu;  // guards gone and fd
  HangupHook gone;
  int fd = -1;
  HangupWatch::Mode mode = HangupWatch::kHangup;
  // Armed in the epoll set in this mode and not fired yet (or fired with
  // the event still to be handled, which then calls the gone in place): a
  // watch in the same mode needs no epoll_ctl.
  bool live = false;
  bool released = false;  // Release came: no Arm adds it again
  bool added = false;  // fd is in the epoll set; guarded by the caller's order of Arm and Release
};

namespace {

// A half-close with bytes still unread is a pipelined request, not a
// client that went away.
bool OnlyUnreadBytes(int fd, uint32_t events) {
  if (events & (EPOLLHUP | EPOLLERR)) return false;
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// The epoll set and its task. Entries are freed only by the watcher's task,
// after the batch of events in which a removed entry may still appear.
class Watcher {
 public:
  static Watcher* Get() {
    // Leaked on purpose: streams may be released during exit.
    static Watcher* w = Start();
    return w;
  }

  int epfd() const { return ep_; }

  // fd was removed from the set: entry is freed after the current batch.
  void Retire(std::shared_ptr<HangupEntry> e) {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      wake = retired_.empty();
      retired_.push_back(std::move(e));
    }
    if (wake) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

 private:
  static Watcher* Start() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return nullptr;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(ep);
      return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    auto* w = new Watcher(ep, wake);
    try {
      std::thread([w] { w->Loop(); }).detach();
    } catch (...) {
      return nullptr;
    }
    return w;
  }

  Watcher(int ep, int wake) : ep_(ep), wake_(wake) {}

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<HangupEntry*>(evs[i].data.ptr);
        if (!e) {
          uint64_t v;
          (void)!::read(wake_, &v, sizeof v);
          continue;
        }
        Fire(e, evs[i].events);
      }
      std::vector<std::shared_ptr<HangupEntry>> done;
      {
        std::lock_guard<std::mutex> lk(mu_);
        done.swap(retired_);
      }
    }
  }

  static void Fire(HangupEntry* e, uint32_t events) {
    HangupHook gone;
    int fd;
    HangupWatch::Mode mode;
    {
      std::lock_guard<std::mutex> lk(e->mu);
      e->live = false;
      // Bytes (or a half-close) reported to a watch that does not wait for
      // them come from an earlier one in another mode.
      uint32_t ends = e->mode == HangupWatch::kBroken ? EPOLLHUP | EPOLLERR : EPOLLRDHUP | EPOLLHUP | EPOLLERR;
      if (e->mode != HangupWatch::kReadable && !(events & ends)) return;
      gone.swap(e->gone);
      fd = e->fd;
      mode = e->mode;
    }
    if (!gone) return;
    if (mode == HangupWatch::kHangup && OnlyUnreadBytes(fd, events)) return;  // the next read sees them
    gone();
  }

  const int ep_;
  const int wake_;
  std::mutex mu_;  // guards retired_
  std::vector<std::shared_ptr<HangupEntry>> retired_;
};

}  // namespace

HangupWatch::HangupWatch() : entry_(std::make_shared<HangupEntry>()) {}

HangupWatch::~HangupWatch() {
  // The owner releases before closing: an entry still here was retired to
  // the watcher or never added.
}

bool HangupWatch::Arm(int fd, std::function<void()> gone, Mode mode) {
  HangupHook h;
  h.fn = std::move(gone);
  return ArmHook(fd, h, mode);
}

bool HangupWatch::ArmCall(int fd, std::shared_ptr<void> obj, void (*call)(void*), Mode mode) {
  HangupHook h;
  h.bound = BoundCall{std::move(obj), call};
  return ArmHook(fd, h, mode);
}

// Takes gone; what it leaves there is released by the caller, after the lock.
bool HangupWatch::ArmHook(int fd, HangupHook& gone, Mode mode) {
  Watcher* w = Watcher::Get();
  if (!w) return false;
  HangupEntry& e = *entry_;
  {
    std::lock_guard<std::mutex> elk(e.mu);
    if (e.released) return false;
    // The old hook goes back to the caller's side of the swap.
    gone.swap(e.gone);
    // Still armed as wanted: a kept connection's next request costs no
    // epoll_ctl (and no turn on the epoll set's lock in the kernel).
    if (e.live && e.mode == mode && e.fd == fd) return true;
    e.fd = fd;
    e.mode = mode;
    e.live = true;
  }
  epoll_event ev{};
  // Only kReadable wakes the watcher for bytes, and kBroken not for the
  // peer's half-close: a reset or a close of both ways always reports
  // EPOLLERR or EPOLLHUP. One shot, so a watch left behind fires at most
  // once.
  ev.events = EPOLLONESHOT | (mode == kBroken ? 0u : EPOLLRDHUP) | (mode == kReadable ? EPOLLIN : 0u);
  ev.data.ptr = &e;
  int op = e.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(w->epfd(), op, fd, &ev) < 0) {
    HangupHook dropped;
    {
      std::lock_guard<std::mutex> elk(e.mu);
      dropped.swap(e.gone);
      e.live = false;
    }
    return false;
  }
  e.added = true;
  return true;
}

void HangupWatch::Disarm() {
  // The hook is destroyed outside the lock, which the watcher's task takes
  // too.
  HangupHook old;
  std::lock_guard<std::mutex> elk(entry_->mu);
  old.swap(entry_->gone);
}

void HangupWatch::Release(int fd) {
  HangupHook old;
  {
    std::lock_guard<std::mutex> elk(entry_->mu);
    if (entry_->released) return;
    entry_->released = true;
    old.swap(entry_->gone);
  }
  if (entry_->added) {
    Watcher* w = Watcher::Get();
    ::epoll_ctl(w->epfd(), EPOLL_CTL_DEL, fd, nullptr);
    entry_->added = false;
    w->Retire(entry_);
  }
}

bool HangupWatch::registered() const { return entry_->added; }

}  // namespace base::net::detail
