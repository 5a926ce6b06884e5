// When cells are freed: never while a turn of theirs is scheduled or running,
// however that turn was started, and exactly once.
#include "actor/actor.h"
#include "actor/internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace actor {
namespace {

using namespace std::chrono_literals;

// Records each cell's life and every break of its rules: a turn begun that
// no delivery scheduled, two turns at once, a turn scheduled after the actor
// ended, a cell freed with a turn scheduled or running, or freed twice, or a
// turn on a freed cell.
class Lives final : public detail::LifetimeProbe {
 public:
  struct Report {
    size_t made = 0;
    size_t freed = 0;
    size_t live = 0;
    std::vector<std::string> faults;
  };

  // Never destroyed: a cell of an earlier test may still call it late.
  static Lives& Start() {
    static Lives* lives = new Lives();
    std::lock_guard<std::mutex> lk(lives->mu_);
    lives->live_.clear();
    lives->freed_.clear();
    lives->report_ = Report{};
    detail::SetLifetimeProbe(lives);
    return *lives;
  }

  Report Stop() {
    detail::SetLifetimeProbe(nullptr);
    std::lock_guard<std::mutex> lk(mu_);
    Report r = report_;
    r.live = live_.size();
    return r;
  }

  // Whether every cell made since Start has been freed within d.
  bool WaitAllFreed(base::Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return live_.empty(); });
  }

  void Made(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = live_.find(c); it != live_.end()) Fault(it->second, "made where a live cell is");
    live_[c] = Life{.id = c->id()};
    freed_.erase(c);
    ++report_.made;
  }
  void TurnClaimed(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    Life* l = Find(c, "scheduled");
    if (!l) return;
    if (l->ended) Fault(*l, "a turn scheduled after the actor ended");
    if (l->claimed != l->finished) Fault(*l, "a second turn scheduled");
    ++l->claimed;
  }
  void TurnBegan(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    Life* l = Find(c, "begun");
    if (!l) return;
    if (l->running) Fault(*l, "two turns at once");
    if (l->began == l->claimed) Fault(*l, "a turn begun that no delivery scheduled");
    l->running = true;
    ++l->began;
  }
  void TurnEnded(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    Life* l = Find(c, "ended");
    if (!l) return;
    l->running = false;
    ++l->finished;
  }
  void Ended(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (Life* l = Find(c, "of an end")) l->ended = true;
  }
  void Freed(const detail::Cell* c) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = live_.find(c);
    if (it == live_.end()) {
      if (auto f = freed_.find(c); f != freed_.end()) Fault(f->second, "freed twice");
      return;  // made before Start
    }
    const Life& l = it->second;
    if (l.running || l.began != l.claimed || l.finished != l.claimed) {
      Fault(l, "freed with a turn scheduled or running");
    }
    if (!l.ended) Fault(l, "freed before its actor ended");
    freed_[c] = l.id;
    live_.erase(it);
    ++report_.freed;
    if (live_.empty()) cv_.notify_all();
  }

 private:
  struct Life {
    std::string id;  // kept, as a freed cell must not be read
    size_t claimed = 0, began = 0, finished = 0;
    bool running = false;
    bool ended = false;
  };

  Life* Find(const detail::Cell* c, const char* what) {
    auto it = live_.find(c);
    if (it != live_.end()) return &it->second;
    if (auto f = freed_.find(c); f != freed_.end()) Fault(f->second, std::string("a turn ") + what + " on a freed cell");
    return nullptr;
  }
  void Fault(const Life& l, std::string_view what) { Fault(l.id, what); }
  void Fault(const std::string& id, std::string_view what) {
    if (report_.faults.size() < 20) report_.faults.push_back(std::string(what) + " (" + id + ")");
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<const detail::Cell*, Life> live_;
  std::map<const detail::Cell*, std::string> freed_;  // the ids of cells freed since Start
  Report report_;
};

struct Peers {
  static constexpr std::string_view kMessageName = "test::Peers";
  std::shared_ptr<const std::vector<Ref>> all;
};
struct Kick {
  static constexpr std::string_view kMessageName = "test::Kick";
  int hops = 0;
};

uint32_t Next(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

Props Kid(int depth);

// Each child draws its own sequence: with one shared seed every first draw
// is the same, and only one of the branches below would ever run.
uint32_t KidSeed() {
  static std::atomic<uint32_t> n{0};
  return (n.fetch_add(1, std::memory_order_relaxed) * 2654435761u) | 1u;
}

// A child that, when kicked, stops itself or its children, fails (and is
// restarted), kicks its children or spawns one more.
struct KidActor : Actor {
  explicit KidActor(int depth) : depth(depth), rng(KidSeed()) {}
  void Receive(Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<Started>()) {
      if (depth > 0) ctx.SpawnPrefix(Kid(depth - 1), "kid");
      return;
    }
    auto* k = m.As<Kick>();
    if (!k) return;
    switch (Next(rng) % 5) {
      case 0:
        ctx.Stop(ctx.Self());
        break;
      case 1:
        for (const Ref& c : ctx.Children()) ctx.Stop(c);
        break;
      case 2:
        ctx.Fail(base::New("kicked"));
        break;
      case 3:
        for (const Ref& c : ctx.Children()) ctx.Send(c, Kick{k->hops});
        break;
      default:
        if (depth > 0) ctx.SpawnPrefix(Kid(depth - 1), "kid");
    }
  }
  int depth;
  uint32_t rng;
};

Props Kid(int depth) {
  return Props::FromProducer([depth] { return std::make_unique<KidActor>(depth); });
}

// A top-level actor that, from inside Receive, stops, poisons, watches and
// kicks its peers (ended ones too), stops and kicks its children, fails, and
// comes back to itself later.
struct PeerActor : Actor {
  explicit PeerActor(uint32_t seed) : rng(seed | 1) {}
  void Receive(Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<Started>()) {
      for (int i = 0; i < 3; ++i) ctx.SpawnPrefix(Kid(2), "kid");
      return;
    }
    if (m.Is<Stopping>() || m.Is<Restarting>()) ending = true;
    if (auto* p = m.As<Peers>()) {
      peers = p->all;
      return;
    }
    if (m.Is<Terminated>()) {
      // Replaces a lost child, unless ending (which would then never end).
      if (!ending && ctx.Children().size() < 2) ctx.SpawnPrefix(Kid(1), "kid");
      return;
    }
    auto* k = m.As<Kick>();
    if (!k || !peers || peers->empty()) return;
    const Ref& other = (*peers)[Next(rng) % peers->size()];
    const auto& kids = ctx.Children();
    switch (Next(rng) % 9) {
      case 0:
        ctx.Stop(other);
        break;
      case 1:
        ctx.Poison(other);
        break;
      case 2:
        if (!kids.empty()) ctx.Stop(kids[Next(rng) % kids.size()]);
        break;
      case 3:
        for (const Ref& c : kids) ctx.Send(c, Kick{k->hops});
        break;
      case 4:
        ctx.Fail(base::New("kicked"));
        break;
      case 5:
        ctx.Watch(other);
        break;
      case 6:
        ctx.ReenterAfter(1ms, [](Context& c) {
          for (const Ref& kid : c.Children()) c.Stop(kid);
        });
        break;
      default:
        break;
    }
    if (k->hops > 0) {
      ctx.Send(other, Kick{k->hops - 1});
      ctx.Send((*peers)[Next(rng) % peers->size()], Kick{k->hops - 1});
    }
  }
  std::shared_ptr<const std::vector<Ref>> peers;
  uint32_t rng;
  bool ending = false;
};

TEST(ActorLifetime, CellsThatStopEachOtherFromReceiveAreFreedOnceAfterTheirLastTurn) {
  Lives& lives = Lives::Start();
  struct Uninstall {
    Lives& l;
    ~Uninstall() { l.Stop(); }
  } uninstall{lives};
  for (int round = 0; round < 20; ++round) {
    System sys;
    auto all = std::make_shared<std::vector<Ref>>();
    for (int i = 0; i < 8; ++i) {
      uint32_t seed = static_cast<uint32_t>(round * 131 + i * 7919 + 1);
      all->push_back(
          sys.SpawnPrefix(Props::FromProducer([seed] { return std::make_unique<PeerActor>(seed); }), "peer"));
    }
    std::shared_ptr<const std::vector<Ref>> shared = all;
    for (const Ref& p : *all) sys.Send(p, Peers{shared});
    for (const Ref& p : *all) sys.Send(p, Kick{4});
    // The system's end stops whoever is left, from outside.
  }
  bool all_freed = lives.WaitAllFreed(20s);
  Lives::Report r = lives.Stop();
  EXPECT_TRUE(all_freed) << r.live << " of " << r.made << " cells never freed";
  EXPECT_EQ(r.freed, r.made);
  EXPECT_GT(r.made, 20u * 8u * 4u) << "peers and their children";
  EXPECT_TRUE(r.faults.empty()) << ::testing::PrintToString(r.faults);
}

}  // namespace
}  // namespace actor
