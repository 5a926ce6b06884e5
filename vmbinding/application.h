// VZApplication: an application object with an event loop of its own, for
// a program that would show a machine in a window. Nothing in the binding
// makes one (there is no window to show on this platform); it is here for
// such a program.
//
//   vz::VZApplication app;
//   base::Go([&] { app.postEvent([&] { ...; app.terminate(); }); });
//   app.run();                 // returns after terminate
//
// postEvent and terminate may be called from any task; run from one.
#pragma once

#include <atomic>
#include <functional>
#include <limits>

#include "base/chan.h"

namespace vz {

class VZApplication {
 public:
  using Event = std::function<void()>;
  VZApplication() : events_(base::MakeChan<Event>(std::numeric_limits<size_t>::max())) {}

  // Takes events one at a time and sends each (runs it) until terminate.
  void run();
  // Clears shouldKeepRunning and posts an event, so the loop wakes, finishes
  // its pass and ends.
  void terminate();
  // Queues an event; never waits.
  void postEvent(Event e);
  bool shouldKeepRunning() const { return shouldKeepRunning_; }

 private:
  base::Chan<Event> events_;
  std::atomic<bool> shouldKeepRunning_{false};
};

}  // namespace vz
