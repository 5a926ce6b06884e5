// Channel scaling: independent producer/consumer pairs, each over its own
// buffered channel, from 1 to 16 pairs, against a queue per pair with its
// own lock.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "bench/foundation/figures.h"
#include "bench/support/bench.h"

namespace bench {

namespace {

// A pair's rate depends on whether the scheduler runs its two threads at
// once, which on a loaded machine changes from one moment to the next: a
// figure needs runs of a good fraction of a second (a million messages per
// pair) and several rounds to take the median of.
constexpr int kPerPair = 1000000;
constexpr size_t kCap = 128;

class LockedQueue {
 public:
  void Push(int v) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < kCap; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;  // guards q_
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
};

// Messages per second over `pairs` independent pairs.
template <typename MakePair>
double Rate(int pairs, MakePair make) {
  std::vector<std::thread> ts;
  double s = Seconds([&] {
    for (int p = 0; p < pairs; ++p) make(ts);
    for (auto& t : ts) t.join();
  });
  return pairs * static_cast<double>(kPerPair) / s;
}

double ChanRate(int pairs) {
  return Rate(pairs, [](std::vector<std::thread>& ts) {
    auto ch = base::MakeChan<int>(kCap);
    ts.emplace_back([ch] {
      for (int i = 0; i < kPerPair; ++i) ch.Send(i).Ignore();
    });
    ts.emplace_back([ch] {
      for (int i = 0; i < kPerPair; ++i) (void)ch.Recv();
    });
  });
}

double QueueRate(int pairs) {
  return Rate(pairs, [](std::vector<std::thread>& ts) {
    auto q = std::make_shared<LockedQueue>();
    ts.emplace_back([q] {
      for (int i = 0; i < kPerPair; ++i) q->Push(i);
    });
    ts.emplace_back([q] {
      for (int i = 0; i < kPerPair; ++i) q->Pop();
    });
  });
}

}  // namespace

void ChanFigures(int rounds) {
  rounds = std::max(rounds, kMinRounds);
  Compare("chan_pairs_scaling_1_to_16", "x", rounds, [] { return ChanRate(16) / ChanRate(1); },
          [] { return QueueRate(16) / QueueRate(1); });
  Compare("chan_1_pair", "msg/s", rounds, [] { return ChanRate(1); }, [] { return QueueRate(1); });
}

}  // namespace bench
