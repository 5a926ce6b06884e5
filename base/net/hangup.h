// Internal to base/net: one watcher task for the whole process that notices
// peers hanging up on sockets nobody is reading (a server's connection while
// its handler runs), and bytes arriving on idle ones (a kept connection
// between requests), so no connection needs a task of its own for that.
//
//   HangupWatch w;                   // one per socket stream
//   w.Arm(fd, [=] { cancel(); });    // gone runs on the watcher's task
//   w.Arm(fd, [=] { resume(); }, HangupWatch::kReadable);
//   w.Disarm();                      // before the next read
//   w.Release(fd);                   // before the descriptor is closed
//
// The caller orders Arm and Release (the stream's watch lock); Disarm may
// come from any task at the same time as either (a pool taking a
// connection whose hand-back is still arming it). Arm and Disarm take one
// lock each, so arming around every request costs little.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bound_call.h"

namespace base::net::detail {

struct HangupEntry;

// What a watch runs: a function, or a call on a shared object.
struct HangupHook {
  std::function<void()> fn;
  BoundCall bound;

  explicit operator bool() const { return fn || bound; }
  void operator()() const {
    if (fn) fn();
    else if (bound) bound();
  }
  void swap(HangupHook& o) noexcept {
    fn.swap(o.fn);
    bound.swap(o.bound);
  }
};

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // kHangup: the peer's end of sending counts as its hang-up (a kept
  // client connection, whose server closed it). kBroken: only the socket
  // failing (a reset) or closing both ways counts, so a peer that shut its
  // sending half still gets its answer (a server's request). kReadable:
  // bytes arriving count too (an idle connection's next request).
  enum Mode { kHangup, kReadable, kBroken };
  // Watches fd once: gone runs on the watcher's task when the peer hangs
  // up or the socket fails, as the mode says, unless Disarm comes first.
  // Outside kReadable mode bytes that arrive unread end the watch without
  // calling gone. False when the watcher cannot run (no epoll); the caller
  // then watches another way.
  bool Arm(int fd, std::function<void()> gone, Mode mode = kHangup);
  // As Arm with gone being call(obj.get()): a watch armed around every
  // request then makes no function object.
  bool ArmCall(int fd, std::shared_ptr<void> obj, void (*call)(void*), Mode mode = kHangup);
  // Drops gone. One already started may still be running: it must be safe
  // to call late (a cancel function is).
  void Disarm();
  // Removes fd from the watcher; call before fd's number is released.
  void Release(int fd);
  bool registered() const;

 private:
  // Made with the watch and kept until it goes (Release only marks it), so
  // a Disarm racing an Arm or a Release reads a pointer nobody writes.
  bool ArmHook(int fd, HangupHook& gone, Mode mode);

  const std::shared_ptr<HangupEntry> entry_;
};

}  // namespace base::net::detail
