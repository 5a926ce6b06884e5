#include "vmbinding/internal/objc/dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "vmbinding/internal/objc/objc.h"

namespace vz::objc {

namespace {

// The queue's thread holds a reference of its own while blocks are pending,
// so the queue outlives its last block even after the maker released it.
class DispatchQueue : public Object {
 public:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  const char* ClassName() const override { return "OS_dispatch_queue"; }

  void Async(std::function<void()> block) {
    std::lock_guard<std::mutex> lk(mu_);
    blocks_.push_back(std::move(block));
    if (!running_) {
      running_ = true;
      retainNSObject(this);
      // A thread per busy spell: a queue with nothing to do holds none.
      std::thread([this] { Drain(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  bool OnThisQueue() const {
    std::lock_guard<std::mutex> lk(mu_);
    return running_ && worker_ == std::this_thread::get_id();
  }

 private:
  void Drain() {
    std::unique_lock<std::mutex> lk(mu_);
    worker_ = std::this_thread::get_id();
    for (;;) {
      if (blocks_.empty()) {
        // Linger briefly: a machine's operations come in bursts.
        if (!cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return !blocks_.empty(); })) break;
      }
      auto block = std::move(blocks_.front());
      blocks_.pop_front();
      lk.unlock();
      block();
      lk.lock();
    }
    running_ = false;
    worker_ = std::thread::id();
    lk.unlock();
    releaseNSObject(this);
  }

  std::string label_;
  mutable std::mutex mu_;  // guards blocks_, running_, worker_
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  bool running_ = false;
  std::thread::id worker_;
};

}  // namespace

void* makeDispatchQueue(const std::string& label) { return new DispatchQueue(label); }

void dispatch_async(void* queue, std::function<void()> block) {
  static_cast<DispatchQueue*>(queue)->Async(std::move(block));
}

void dispatch_sync(void* queue, const std::function<void()>& block) {
  auto* q = static_cast<DispatchQueue*>(queue);
  if (q->OnThisQueue()) {
    std::fprintf(stderr, "dispatch_sync called on the queue it targets: it would wait for ever\n");
    std::abort();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  q->Async([&] {
    block();
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
}

void releaseDispatch(void* queue) { releaseNSObject(queue); }
void retainDispatch(void* queue) { retainNSObject(queue); }
bool onQueue(void* queue) { return static_cast<DispatchQueue*>(queue)->OnThisQueue(); }

}  // namespace vz::objc
