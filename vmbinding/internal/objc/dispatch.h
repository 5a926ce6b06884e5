// Serial dispatch queues: each queue runs the blocks given to it one after
// another on a thread of its own, in the order they were given.
//
//   void* q = objc::makeDispatchQueue("label");
//   objc::dispatch_sync(q, [&] { ... });     // returns once the block ran
//   objc::dispatch_async(q, [=] { ... });
//   objc::releaseDispatch(q);                // the thread ends after the blocks left
//
// A queue may be used from any thread. dispatch_sync from a block running on
// the same queue would wait on itself: it ends the program with a message.
#pragma once

#include <functional>
#include <string>

namespace vz::objc {

void* makeDispatchQueue(const std::string& label);
void dispatch_sync(void* queue, const std::function<void()>& block);
void dispatch_async(void* queue, std::function<void()> block);
// Gives back the maker's reference; blocks already given still run.
void releaseDispatch(void* queue);
void retainDispatch(void* queue);
// True when the calling thread is the queue's own.
bool onQueue(void* queue);

}  // namespace vz::objc
