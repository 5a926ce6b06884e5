/*
 * Runs queued functions one at a time inside run until terminate clears the flag.
 */
#include "vmbinding/application.h"

namespace vz {

void VZApplication::run() {
  shouldKeepRunning_ = true;
  do {
    auto e = events_.Recv();
    if (!e) break;
    if (*e) (*e)();
  } while (shouldKeepRunning_);
}

void VZApplication::terminate() {
  shouldKeepRunning_ = false;
  // The empty event wakes a loop blocked in Recv; run does not call it.
  postEvent(nullptr);
}

void VZApplication::postEvent(Event e) { events_.TrySend(std::move(e)); }

}  // namespace vz
