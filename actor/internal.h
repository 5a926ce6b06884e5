// The runtime's machinery behind actor.h: cells (an actor with its
// mailbox), system messages, reply slots. Included by the runtime's own
// files only.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actor/actor.h"

namespace actor::detail {

struct SystemState {
  explicit SystemState(Settings s) : settings(std::move(s)) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    cancel_ctx = cancel;
  }
  Settings settings;
  std::atomic<uint64_t> seq{0};

  std::mutex mu;  // guards top (top-level actors; touched at their spawn and end only)
  std::vector<Ref> top;

  // Ends when the system closes: what a turn waits for ends with it.
  base::Context ctx;
  base::CancelFunc cancel_ctx;

  // Turns claimed and not yet ended. Once closed, no turn starts (a
  // delivery is dropped as at an ended actor) and the running ones end
  // after the message in hand, so that ~System can wait for none to run.
  std::atomic<int64_t> turns{0};
  std::atomic<bool> closed{false};
  std::mutex idle_mu;  // with idle_cv: the wake-up of ~System's wait for the turns
  std::condition_variable idle_cv;

  // False, with nothing counted, once the system has closed.
  bool BeginTurn() {
    turns.fetch_add(1);
    if (!closed.load()) return true;
    EndTurn();
    return false;
  }
  // The caller keeps this state alive (its cell is held) until it returns.
  void EndTurn() {
    turns.fetch_sub(1);
    if (closed.load()) {
      std::lock_guard<std::mutex> lk(idle_mu);
      idle_cv.notify_all();
    }
  }

  void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) const {
    if (settings.log) settings.log(level, msg, fields);
  }
  std::string NextId(std::string_view parent, std::string_view prefix) {
    std::string id;
    if (!parent.empty()) {
      id.append(parent);
      id.push_back('/');
    }
    id.append(prefix);
    id.push_back('$');
    id.append(std::to_string(++seq));
    return id;
  }
};

struct SystemMessage {
  enum Kind {
    kStart,
    kStop,
    kRestart,
    kResume,
    kFailure,     // a child failed: who, reason
    kTerminated,  // a watched actor ended: who, why
    kWatch,       // who watches this actor
    kUnwatch,
    kContinuation,  // fn, unless cancelled
  };
  Kind kind = kStart;
  Ref who;
  base::Error reason;
  TerminatedReason why = TerminatedReason::kStopped;
  std::function<void(Context&)> fn;
  std::shared_ptr<std::atomic<bool>> cancelled;
  uint64_t incarnation = 0;  // of the instance that scheduled the continuation
};

// A mailbox's envelopes live in fixed-size segments, so that a long queue
// neither moves what it holds as it grows nor asks for memory per message;
// spent segments are kept for reuse. None of these is synchronised: the
// cell's lock guards the senders' side, the turn owns its batch.
struct Segment {
  static constexpr uint32_t kSlots = 32;
  Envelope slot[kSlots];
  uint32_t head = 0;  // the next to take
  uint32_t tail = 0;  // the next to fill
  Segment* next = nullptr;
};

class SegmentPool {
 public:
  SegmentPool() = default;
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;
  ~SegmentPool() { Trim(0, nullptr); }

  Segment* Get() {
    if (!free_) return new Segment();
    Segment* s = free_;
    free_ = s->next;
    s->next = nullptr;
    --count_;
    return s;
  }
  // s holds nothing: its envelopes were taken (moved from).
  void Put(Segment* s) {
    s->head = s->tail = 0;
    s->next = free_;
    free_ = s;
    ++count_;
  }
  // Keeps at most keep segments; the others go to into, or are freed.
  void Trim(size_t keep, SegmentPool* into) {
    while (count_ > keep) {
      Segment* s = Get();
      if (into) into->Put(s);
      else delete s;
    }
  }
  size_t count() const { return count_; }

 private:
  Segment* free_ = nullptr;
  size_t count_ = 0;
};

// Envelopes in arrival order. Senders only push and the turn only takes,
// each on a queue of its own; the turn takes the senders' queue as a whole.
class EnvelopeQueue {
 public:
  EnvelopeQueue() = default;
  EnvelopeQueue(const EnvelopeQueue&) = delete;
  EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;
  ~EnvelopeQueue() { Clear(); }

  bool empty() const { return head_ == nullptr; }

  void Push(Envelope&& env, SegmentPool& pool) {
    if (!tail_ || tail_->tail == Segment::kSlots) {
      Segment* s = pool.Get();
      if (tail_) tail_->next = s;
      else head_ = s;
      tail_ = s;
    }
    tail_->slot[tail_->tail++] = std::move(env);
  }
  // Moves the first envelope to out; a segment emptied by it goes to spent.
  bool Take(Envelope* out, SegmentPool& spent) {
    if (!head_) return false;
    Segment* s = head_;
    *out = std::move(s->slot[s->head++]);
    if (s->head == s->tail) {
      head_ = s->next;
      if (!head_) tail_ = nullptr;
      spent.Put(s);
    }
    return true;
  }
  // Appends everything from other, which ends empty.
  void TakeAll(EnvelopeQueue& other) {
    if (!other.head_) return;
    if (tail_) tail_->next = other.head_;
    else head_ = other.head_;
    tail_ = other.tail_;
    other.head_ = other.tail_ = nullptr;
  }
  template <typename F>
  void ForEach(F f) const {
    for (const Segment* s = head_; s; s = s->next) {
      for (uint32_t i = s->head; i < s->tail; ++i) f(s->slot[i]);
    }
  }
  void Clear() {
    while (head_) {
      Segment* s = head_;
      head_ = s->next;
      delete s;
    }
    tail_ = nullptr;
  }

 private:
  Segment* head_ = nullptr;
  Segment* tail_ = nullptr;
};

class Cell;

// Sees each cell's life and turns, for the runtime's own tests of when cells
// are freed; none is installed otherwise. Called on the task where the event
// happens, some calls under the cell's lock: an observer only records.
class LifetimeProbe {
 public:
  virtual void Made(const Cell* c) = 0;
  // A delivery found no turn scheduled: it starts one, and the cell holds
  // itself until that turn ends.
  virtual void TurnClaimed(const Cell* c) = 0;
  // Before the turn touches the cell.
  virtual void TurnBegan(const Cell* c) = 0;
  // The last the turn does before it lets the cell go.
  virtual void TurnEnded(const Cell* c) = 0;
  // The actor has ended: no turn may start after this.
  virtual void Ended(const Cell* c) = 0;
  virtual void Freed(const Cell* c) = 0;

 protected:
  ~LifetimeProbe() = default;
};
// Installs p (nullptr: none). p must outlive every cell that may still run.
void SetLifetimeProbe(LifetimeProbe* p);

// Whether the calling thread runs a turn of sys.
bool CurrentTurnIsOf(const SystemState* sys);

// An actor with its mailbox. The queues are guarded by mu_; everything else
// is touched only by the turn that drains the mailbox (one at a time). A
// turn takes all queued user messages under one lock and works through
// them; a system message that arrives meanwhile still goes first.
class Cell final : public Process, public std::enable_shared_from_this<Cell> {
 public:
  Cell(std::shared_ptr<SystemState> sys, std::string id, Props props, Ref parent);
  ~Cell() override;

  void DeliverUser(Envelope&& env) override;
  void DeliverSystem(SystemMessage m) override;

  Ref self() { return Ref(shared_from_this()); }
  const Ref& parent() const { return parent_; }
  const std::vector<Ref>& children() const { return children_; }
  Actor* instance() const { return actor_.get(); }
  const std::shared_ptr<SystemState>& sys() const { return sys_; }
  base::Chan<base::Unit> ended() const { return ended_; }

  // Called by ~System once no turn runs and none can start: the actor will
  // never run again. Lets go of its instance and of its children's, and
  // ends the requests left in its mailbox with ErrStopped.
  void Abandon();

  // Used by Context during a turn.
  Ref SpawnChild(const Props& props, std::string_view prefix);
  void MarkFailed(base::Error reason);
  uint64_t incarnation() const { return incarnation_; }

 private:
  enum class State { kAlive, kRestarting, kStopping, kStopped };

  // Under mu_: true when no turn is scheduled yet and the system is open.
  // The caller then starts one (Schedule, after the lock), and the cell
  // holds itself until that turn ends. The one way a turn starts, so that
  // none runs unheld or uncounted.
  bool ClaimTurn();
  // Under mu_, at the end of a turn: no turn is scheduled any more. Gives
  // the cell's hold on itself, for the turn to let go of last.
  std::shared_ptr<Cell> Unclaim();
  // The turn's last step, after mu_: the system counts it ended, then the
  // hold goes (maybe the cell's last reference).
  void EndTurn(std::shared_ptr<Cell> hold);
  void Schedule();
  void Run();
  // The next system message, if any.
  std::optional<SystemMessage> TakeSystem();
  void HandleSystem(SystemMessage& m);
  void HandleUser(Envelope& env);
  // Runs the receive chain for env; a failure is marked for the supervisor.
  void Invoke(const Envelope& env);
  // The innermost step of the chain: the actor itself.
  void ReceiveInner(Context& ctx, const Envelope& env);
  void InvokeLifeCycle(actor::Message m);
  // Actor::Ending on the instance about to go.
  void ReleaseInstance(bool restart);
  void AfterInvoke();
  void Supervise(const Ref& child, const base::Error& reason);
  void BeginStop();
  void BeginRestart();
  void ChildrenGone();
  void Finalize();
  void Escalate(const base::Error& reason);
  // Makes the instance; false (and the failure escalated) when it cannot.
  bool Produce();
  // A user message the ended actor will never take: logged, and a
  // request's reply slot ends with ErrStopped().
  void Drop(const Envelope& env) const;
  // Drops, past their end, the messages the batch still held and then
  // queued (all but poison pills), and lets the batch's blocks go.
  void DropLeft(EnvelopeQueue& queued);
  // Hands spent segments to the senders at once (a lock per segment).
  void GiveBackSpent();

  std::shared_ptr<SystemState> sys_;
  Props props_;
  Ref parent_;
  ReceiverFunc chain_;  // empty without middlewares: ReceiveInner directly

  std::mutex mu_;  // guards user_, spare_, system_, scheduled_, turn_hold_, dead_
  EnvelopeQueue user_;
  SegmentPool spare_;  // segments for user_
  std::deque<SystemMessage> system_;
  bool scheduled_ = false;
  std::shared_ptr<Cell> turn_hold_;  // the cell itself while a turn is scheduled
  bool dead_ = false;
  // Set while system_ holds messages, so the turn looks without the lock.
  std::atomic<bool> system_pending_{false};

  // Touched by the running turn only.
  EnvelopeQueue batch_;  // taken from user_ as a whole
  SegmentPool spent_;    // emptied by the turn, on their way back to spare_
  bool suspended_ = false;  // user messages wait (after a failure, while stopping or restarting)
  std::unique_ptr<Actor> actor_;
  State state_ = State::kAlive;
  std::vector<Ref> children_;
  std::vector<Ref> watchers_;
  bool failed_ = false;
  base::Error failure_;
  uint64_t incarnation_ = 0;  // counts restarts
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // within the restart window
  base::Chan<base::Unit> ended_ = base::MakeChan<base::Unit>();
};

// The reply slot of one request: takes the first reply, drops the rest.
class ReplySlot final : public Process, public std::enable_shared_from_this<ReplySlot> {
 public:
  ReplySlot(std::shared_ptr<SystemState> sys, std::string id) : Process(std::move(id)), sys_(std::move(sys)) {}
  ~ReplySlot() override;

  void DeliverUser(Envelope&& env) override;
  void DeliverSystem(SystemMessage m) override {}
  void Arm(base::Duration timeout);
  // Ends the wait with err unless a reply or the time-out came first.
  void Complete(base::Error err);

  base::Result<actor::Message> Result();
  base::Chan<base::Unit> done() const { return done_; }

 private:
  std::shared_ptr<SystemState> sys_;
  std::mutex mu_;  // guards completed_, reply_, err_, timer_
  bool completed_ = false;
  actor::Message reply_;
  base::Error err_;
  uint64_t timer_ = 0;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();
};

}  // namespace actor::detail
