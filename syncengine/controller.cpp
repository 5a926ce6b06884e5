/*
 * Runs one synchronization session on a single background task. Run connects both endpoints, hands
 * them to Synchronize, and on an error drops them and waits before connecting again; Synchronize
 * repeats Cycle at each poll, flush or kick. A cycle scans both trees, reconciles them with the
 * ancestor, stages file contents through Transfer, applies the changes and saves the new ancestor.
 * Public methods reach the task by cancelling its context or through the flush and kick channels,
 * and share state_ with it under the mutex.
 */
#include "syncengine/controller.h"

#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "syncengine/convert.h"
#include "syncengine/files.h"
#include "syncengine/handler.h"
#include "syncengine/reconcile.h"

namespace syncengine {

const char* StatusText(Status s) {
  switch (s) {
    case Status::Disconnected: return "Disconnected";
    case Status::HaltedOnRootDeletion: return "Halted due to root deletion";
    case Status::ConnectingAlpha: return "Connecting to alpha";
    case Status::ConnectingBeta: return "Connecting to beta";
    case Status::Watching: return "Watching for changes";
    case Status::Scanning: return "Scanning files";
    case Status::Reconciling: return "Reconciling changes";
    case Status::Staging: return "Staging files";
    case Status::Transitioning: return "Applying changes";
    case Status::Saving: return "Saving archive";
  }
  return "Unknown";
}

namespace {

constexpr base::Duration kFirstRetry = std::chrono::seconds(1);
constexpr base::Duration kLastRetry = std::chrono::seconds(30);
// Rounds of one cycle: changes applied are confirmed by a new scan; a tree
// that keeps changing under us is left for the next poll.
constexpr int kRoundsPerCycle = 8;

std::string RecordPath(const DataPaths& p, const std::string& id) { return base::fs::JoinPath(p.sessions, id); }
std::string ArchivePath(const DataPaths& p, const std::string& id) { return base::fs::JoinPath(p.archives, id); }
std::string CachePath(const DataPaths& p, const std::string& id, bool alpha) {
  return base::fs::JoinPath(p.caches, id + (alpha ? "_alpha" : "_beta"));
}

// Moves the contents that one side supplies into the other's staging
// folder; files that fail are problems of this cycle, not of the session.
class Bridge : public ContentSink {
 public:
  // Keeps references only: Transfer holds both lists on its stack, so the bridge must not outlive
  // that call. An index in Data and End is a position in both lists, which therefore need the same
  // length and order.
  Bridge(const base::Context& ctx, Endpoint& to, const std::vector<std::string>& paths,
         const std::vector<std::string>& digests, std::vector<Problem>& problems)
      : ctx_(ctx), to_(to), paths_(paths), digests_(digests), problems_(problems) {}

  // Returns success in either case: Fail records the problem, so one file that cannot be staged is
  // not reported to Supply as a failure of the whole transfer.
  base::Error Data(size_t index, std::string_view data) override {
    if (!Open(index)) return base::Error();
    if (auto e = writer_->Write(data)) Fail(e);
    return base::Error();
  }

  // If a file brings End without any Data, Open creates its writer here and Finish still stages it
  // as empty. After a failure Open returns false, so the same file is not recorded as a problem
  // twice.
  base::Error End(size_t index, base::Error failure) override {
    if (!Open(index)) return base::Error();
    if (failure) {
      Fail(failure);
      return base::Error();
    }
    if (auto e = writer_->Finish()) Fail(e);
    writer_.reset();
    return base::Error();
  }

 private:
  // Whether a writer is open for index (opened at the first data).
  bool Open(size_t index) {
    // A new index starts a new file. A writer still open for the one before never got its End, so
    // it is aborted rather than finished.
    if (index != current_) {
      if (writer_) writer_->Abort();
      writer_.reset();
      current_ = index;
      failed_ = false;
      auto w = to_.Stage(ctx_, paths_[index], digests_[index]);
      if (!w) {
        Fail(w.error());
        return false;
      }
      writer_ = std::move(*w);
    }
    return !failed_ && writer_ != nullptr;
  }

  void Fail(const base::Error& e) {
    if (writer_) writer_->Abort();
    writer_.reset();
    failed_ = true;
    problems_.push_back({paths_[current_], e.Message()});
  }

  const base::Context& ctx_;
  Endpoint& to_;
  const std::vector<std::string>& paths_;
  const std::vector<std::string>& digests_;
  std::vector<Problem>& problems_;
  std::unique_ptr<StageWriter> writer_;
  size_t current_ = static_cast<size_t>(-1);
  bool failed_ = false;
};

}  // namespace

Controller::Controller(Logger logger, DataPaths paths, SessionState record, Snapshot ancestor)
    : logger_(std::move(logger)), paths_(std::move(paths)), state_(std::move(record)), ancestor_(std::move(ancestor)) {}

// The task holds a raw pointer to the controller, so destruction must wait for it to end. A shared
// pointer there would keep the controller alive, and this destructor would not run while the task
// did.
Controller::~Controller() { Halt(); }

base::Result<std::shared_ptr<Controller>> Controller::Create(const base::Context& ctx, Logger logger, DataPaths paths,
                                                             SessionState record) {
  auto c = std::make_shared<Controller>(std::move(logger), std::move(paths), std::move(record), Snapshot{});
  if (c->state_.paused) {
    if (auto e = c->SaveRecord()) return e;
    return c;
  }
  auto [run_ctx, cancel] = base::WithCancel(base::Background());
  // The caller's context bounds the connection, the session's own the rest.
  auto stop = base::AfterFunc(ctx, cancel);
  std::unique_ptr<Endpoint> alpha, beta;
  base::Error err = c->Connect(run_ctx, alpha, beta);
  // When the caller gave up, its reason is the answer, not the closed
  // stream it caused.
  if (!stop()) err = ctx.Err() ? ctx.Err() : base::New("connection cancelled");
  if (err) {
    cancel();
    return err;
  }
  if (auto e = c->SaveRecord()) {
    cancel();
    return e;
  }
  {
    std::lock_guard lock(c->mu_);
    c->cancel_ = cancel;
  }
  // Boxed in a shared_ptr because a lambda holding a unique_ptr cannot be copied; Run moves the
  // endpoints out and owns them from then on.
  auto a = std::make_shared<std::unique_ptr<Endpoint>>(std::move(alpha));
  auto b = std::make_shared<std::unique_ptr<Endpoint>>(std::move(beta));
  std::lock_guard lock(c->mu_);
  // run_ctx copied by name: clang 14 captures no structured binding.
  c->task_ = base::Go([c = c.get(), run_ctx = run_ctx, a, b] { c->Run(run_ctx, std::move(*a), std::move(*b)); },
                      "sync session");
  return c;
}

base::Result<std::shared_ptr<Controller>> Controller::Load(Logger logger, DataPaths paths,
                                                           const std::string& identifier) {
  auto data = base::fs::ReadFile(RecordPath(paths, identifier));
  if (!data) return data.error();
  proto::SessionRecord rec;
  if (!rec.ParseFromString(*data)) return base::Errorf("unable to decode session record {}", identifier);
  if (rec.identifier() != identifier) return base::Errorf("session record {} names another session", identifier);
  SessionState st;
  st.identifier = rec.identifier();
  st.version = rec.version();
  st.creation_time = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(rec.creation_time_unix_nano())));
  st.alpha = FromProto(rec.alpha());
  st.beta = FromProto(rec.beta());
  st.configuration = FromProto(rec.configuration());
  st.labels = Labels(rec.labels().begin(), rec.labels().end());
  st.paused = rec.paused();
  st.name = rec.name();
  Snapshot ancestor;
  // Unlike the record, the archive may be missing or undecodable: the session then loads with an
  // empty ancestor. A session created paused has no archive yet.
  if (auto a = base::fs::ReadFile(ArchivePath(paths, identifier))) {
    proto::Archive archive;
    if (archive.ParseFromString(*a)) ancestor = FromProto(archive.ancestor());
  }
  auto c = std::make_shared<Controller>(std::move(logger), std::move(paths), std::move(st), std::move(ancestor));
  if (!c->state_.paused) c->Start(nullptr, nullptr);
  return c;
}

void Controller::Start(std::unique_ptr<Endpoint> alpha, std::unique_ptr<Endpoint> beta) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = std::make_shared<std::unique_ptr<Endpoint>>(std::move(alpha));
  auto b = std::make_shared<std::unique_ptr<Endpoint>>(std::move(beta));
  std::lock_guard lock(mu_);
  cancel_ = cancel;
  task_ = base::Go([this, ctx = ctx, a, b] { Run(ctx, std::move(*a), std::move(*b)); }, "sync session");
}

// Takes cancel_ and task_ out under the lock but waits without it, because the ending task locks
// mu_ itself and would otherwise never finish. Neither this nor Pause or Terminate may be called
// from the observer: Notify runs it on the session's task, which would then wait for itself.
void Controller::Halt() {
  base::CancelFunc cancel;
  base::Task task;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    task = task_;
    task_ = base::Task();
  }
  if (cancel) cancel();
  task.Wait();
}

SessionState Controller::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Controller::SetObserver(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Works on a copy so that the lock is free during the call and the observer can use State(). A
// copy taken just before SetObserver may still be called after it returns.
void Controller::Notify() {
  std::function<void()> o;
  {
    std::lock_guard lock(mu_);
    o = observer_;
  }
  if (o) o();
}

void Controller::SetStatus(Status s) {
  // Not a notification by itself: a watched session passes through the
  // scanning status every poll, and listeners want changes, not polls.
  // A session halted on a vanished root still scans every poll to see it
  // come back; it shows as halted until then.
  if (root_halted_ && s == Status::Scanning) return;
  std::lock_guard lock(mu_);
  state_.status = s;
}

// Copies the lasting part of state_ under the lock and writes the file after releasing it, so
// State() does not wait for the disk. Status, problems, conflicts and the last error are not
// saved.
base::Error Controller::SaveRecord() {
  proto::SessionRecord rec;
  {
    std::lock_guard lock(mu_);
    rec.set_identifier(state_.identifier);
    rec.set_version(state_.version);
    rec.set_creation_time_unix_nano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(state_.creation_time.time_since_epoch()).count());
    ToProto(state_.alpha, rec.mutable_alpha());
    ToProto(state_.beta, rec.mutable_beta());
    ToProto(state_.configuration, rec.mutable_configuration());
    for (const auto& [k, v] : state_.labels) (*rec.mutable_labels())[k] = v;
    rec.set_paused(state_.paused);
    rec.set_name(state_.name);
  }
  return WriteFileAtomic(RecordPath(paths_, rec.identifier()), rec.SerializeAsString());
}

void Controller::SaveArchive() {
  proto::Archive archive;
  ToProto(ancestor_, archive.mutable_ancestor());
  if (auto e = WriteFileAtomic(ArchivePath(paths_, state_.identifier), archive.SerializeAsString()))
    logger_.Warnf("Unable to save archive: {}", e);
}

base::Error Controller::Connect(const base::Context& ctx, std::unique_ptr<Endpoint>& alpha,
                                std::unique_ptr<Endpoint>& beta) {
  SessionState st = State();
  SetStatus(Status::ConnectingAlpha);
  auto a = ConnectEndpoint(ctx, logger_, st.alpha, st.identifier, st.configuration, true,
                           CachePath(paths_, st.identifier, true));
  if (!a) return base::Wrap(a.error(), "unable to connect to alpha");
  SetStatus(Status::ConnectingBeta);
  // A remote connection takes a while (an SSH login): the local side is
  // scanned meanwhile, so the first cycle finds its digests cached.
  base::Task prescan;
  if (st.alpha.protocol == Protocol::Local && st.beta.protocol != Protocol::Local) {
    Endpoint* ep = a->get();
    prescan = base::Go([ep, ctx] { ep->Scan(ctx).error().Ignore(); }, "sync prescan");
  }
  auto b = ConnectEndpoint(ctx, logger_, st.beta, st.identifier, st.configuration, false,
                           CachePath(paths_, st.identifier, false));
  // Must come before the check of b: the prescan uses a raw pointer to the endpoint in a, which
  // the early return destroys.
  prescan.Wait();
  if (!b) return base::Wrap(b.error(), "unable to connect to beta");
  alpha = std::move(*a);
  beta = std::move(*b);
  return base::Error();
}

// Answers what is queued at this moment and returns without waiting. Requests already moved to
// waiting_ are not reached; Run answers those itself.
void Controller::FailFlushes(const base::Error& err) {
  std::optional<FlushRequest> r;
  while (flushes_.TryRecv(&r) && r) r->reply.TrySend(err);
}

void Controller::Run(base::Context ctx, std::unique_ptr<Endpoint> alpha, std::unique_ptr<Endpoint> beta) {
  base::Duration wait = kFirstRetry;
  const std::string id = State().identifier;
  while (!ctx.Err()) {
    base::Error err;
    if (!alpha || !beta) err = Connect(ctx, alpha, beta);
    if (!err) {
      wait = kFirstRetry;
      {
        std::lock_guard lock(mu_);
        state_.alpha_connected = state_.beta_connected = true;
        state_.last_error.clear();
      }
      Notify();
      logger_.Debugf("Session {} connected", id);
      err = Synchronize(ctx, *alpha, *beta);
    }
    for (auto& w : waiting_) w.reply.TrySend(err ? err : base::New("session halted"));
    waiting_.clear();
    alpha.reset();
    beta.reset();
    {
      std::lock_guard lock(mu_);
      state_.alpha_connected = state_.beta_connected = false;
      state_.status = Status::Disconnected;
      if (!ctx.Err()) state_.last_error = err.Message();
    }
    Notify();
    if (ctx.Err()) break;
    logger_.Warnf("Session {} is not connected: {}", id, err);
    base::Error flush_err = base::Wrap(err, "session is not connected");
    FailFlushes(flush_err);
    auto timer = base::RealClock().NewTimer(wait);
    bool go = false;
    // A flush is answered with the connection error but leaves go false, so its caller fails at
    // once and the wait continues. The timer, a kick from Resume or cancellation ends it.
    while (!go) {
      base::Select(base::OnRecv(timer->C(), [&](std::optional<base::Time>) { go = true; }),
                   base::OnRecv(kick_, [&](std::optional<base::Unit>) { go = true; }),
                   base::OnRecv(flushes_, [&](FlushRequest r) { r.reply.TrySend(flush_err); }),
                   base::OnDone(ctx, [&] { go = true; }));
    }
    timer->Stop();
    // Successive failures to connect wait 1, 2, 4, 8, 16 and then 30 s, as min(32, 30) is 30. A
    // successful Connect starts again at 1 s.
    wait = std::min(wait * 2, kLastRetry);
  }
  FailFlushes(base::New("session halted"));
}

// A request stores the number of the last scan started. With scan 5 running, a new request has
// after 5, and 5 >= 5 says that scan may have missed its changes; a request with after 4 is
// covered. With scan 0 each waiting request matches, and such calls serve just to drain the queue.
bool Controller::FlushWaitsPast(uint64_t scan) {
  std::optional<FlushRequest> r;
  while (flushes_.TryRecv(&r) && r) waiting_.push_back(std::move(*r));
  for (const auto& w : waiting_)
    if (w.after >= scan) return true;
  return false;
}

base::Error Controller::Synchronize(const base::Context& ctx, Endpoint& alpha, Endpoint& beta) {
  SessionState st = State();
  auto interval = std::min(Effective(st.configuration.alpha).poll_interval, Effective(st.configuration.beta).poll_interval);
  auto ticker = base::RealClock().NewTicker(interval);
  // last_alpha_ and last_beta_ survive a reconnect. Without forcing, equal snapshots would make
  // the first cycle stop early and leave changes that a broken connection had interrupted.
  force_ = true;
  for (;;) {
    FlushWaitsPast(0);
    base::Error err = Cycle(ctx, alpha, beta);
    uint64_t last_scan = scans_.load();
    // Answer the flushes that this cycle's last scan covers; a later one
    // gets another cycle at once.
    bool again = false;
    std::vector<FlushRequest> still;
    FlushWaitsPast(0);
    base::Error reply = err;
    // A halted cycle returns no error, so without this line its flushes would be answered as
    // successful.
    if (!err && root_halted_) reply = base::New("synchronization is halted: " + State().last_error);
    for (auto& w : waiting_) {
      // With a last scan of 7, a request with after 6 is answered, while one with after 7 stays in
      // still and starts the next cycle without waiting for the ticker. An error answers them all,
      // since the connection is given up.
      if (err || w.after < last_scan) w.reply.TrySend(reply);
      else still.push_back(std::move(w));
    }
    waiting_ = std::move(still);
    again = !waiting_.empty();
    if (err) return err;
    {
      std::lock_guard lock(mu_);
      ++state_.successful_cycles;
      if (state_.status != Status::HaltedOnRootDeletion) state_.status = Status::Watching;
    }
    if (cycle_changed_) Notify();
    bool go = again;
    while (!go) {
      base::Select(base::OnRecv(ticker->C(), [&](std::optional<base::Time>) { go = true; }),
                   base::OnRecv(flushes_, [&](FlushRequest f) {
                     waiting_.push_back(std::move(f));
                     go = true;
                   }),
                   base::OnRecv(kick_, [&](std::optional<base::Unit>) { go = true; }),
                   base::OnDone(ctx, [&] { go = true; }));
    }
    if (ctx.Err()) return ctx.Err();
  }
}

base::Error Controller::Transfer(const base::Context& ctx, Endpoint& from, Endpoint& to,
                                 const std::vector<Change>& changes, std::vector<Problem>& problems) {
  std::vector<std::string> paths, digests;
  for (const auto& c : changes) {
    // Only files have contents to move; other changes go straight to Transition. A file with an
    // unchanged digest is skipped as well, for example when just its executable bit differs.
    if (c.new_entry.kind != EntryKind::File) continue;
    if (c.old_entry.kind == EntryKind::File && c.old_entry.digest == c.new_entry.digest) continue;
    paths.push_back(c.path);
    digests.push_back(c.new_entry.digest);
  }
  if (paths.empty()) return base::Error();
  Bridge bridge(ctx, to, paths, digests, problems);
  return from.Supply(ctx, paths, bridge);
}

base::Error Controller::Cycle(const base::Context& ctx, Endpoint& alpha, Endpoint& beta) {
  for (int round = 0; round < kRoundsPerCycle; ++round) {
    SetStatus(Status::Scanning);
    // Counted before the scan begins, so a flush arriving while it runs gets this number and is
    // not taken as covered by it.
    uint64_t scan = ++scans_;
    auto started = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    auto sa = alpha.Scan(ctx);
    if (!sa) return base::Wrap(sa.error(), "alpha scan failed");
    auto sb = beta.Scan(ctx);
    if (!sb) return base::Wrap(sb.error(), "beta scan failed");
    logger_.Tracef("Scanned {} and {} entries in {} ms", sa->snapshot->size(), sb->snapshot->size(), since());
    // A poll that finds both trees as before stops ahead of Reconcile. force_ overrides this after
    // problems or a halted root, which need another attempt even when nothing changed on disk.
    bool unchanged = !force_ && last_alpha_ && last_beta_ && SameSnapshot(*last_alpha_, *sa->snapshot) &&
                     SameSnapshot(*last_beta_, *sb->snapshot);
    last_alpha_ = sa->snapshot;
    last_beta_ = sb->snapshot;
    {
      std::lock_guard lock(mu_);
      state_.alpha_problems = sa->problems;
      state_.beta_problems = sb->problems;
    }
    // Reset in the first round only: a later round that finds nothing new must not hide from
    // Synchronize that an earlier one had work.
    if (round == 0) cycle_changed_ = false;
    if (unchanged) return base::Error();
    cycle_changed_ = true;
    const Snapshot& a = *sa->snapshot;
    const Snapshot& b = *sb->snapshot;

    // A root that vanished is not taken for a deletion of everything.
    if (ancestor_.count("") && (a.count("") == 0) != (b.count("") == 0)) {
      std::lock_guard lock(mu_);
      state_.status = Status::HaltedOnRootDeletion;
      state_.last_error = a.count("") ? "beta root is missing" : "alpha root is missing";
      root_halted_ = true;
      force_ = true;
      return base::Error();
    }

    SetStatus(Status::Reconciling);
    Plan plan = Reconcile(ancestor_, a, b);
    Snapshot next = plan.agreed;
    // next becomes the new ancestor, so a path with a planned change gets its old entry back until
    // the change is reported applied. For a file going from digest A to B, next keeps A; if
    // applying fails, the following Reconcile still compares against A.
    for (const auto* list : {&plan.alpha_changes, &plan.beta_changes})
      for (const auto& c : *list)
        if (auto it = ancestor_.find(c.path); it != ancestor_.end()) next[c.path] = it->second;
    {
      std::lock_guard lock(mu_);
      if (root_halted_) state_.last_error.clear();
      root_halted_ = false;
      state_.conflicts = plan.conflicts;
    }
    if (plan.alpha_changes.empty() && plan.beta_changes.empty()) {
      bool changed = !SameSnapshot(next, ancestor_);
      ancestor_ = std::move(next);
      if (changed) SaveArchive();
      force_ = false;
      return base::Error();
    }
    for (const auto& p : plan.conflicts) logger_.Debugf("Conflict at {}: alpha's content wins", base::Quote(p));

    SetStatus(Status::Staging);
    std::vector<Problem> pa, pb;
    // Both directions are staged before the first Transition, so a transfer error returns with
    // nothing applied and ancestor_ as it was.
    if (auto e = Transfer(ctx, alpha, beta, plan.beta_changes, pb)) return base::Wrap(e, "transfer to beta failed");
    if (auto e = Transfer(ctx, beta, alpha, plan.alpha_changes, pa)) return base::Wrap(e, "transfer to alpha failed");

    logger_.Tracef("Staged {} changes for beta and {} for alpha at {} ms", plan.beta_changes.size(),
                   plan.alpha_changes.size(), since());
    SetStatus(Status::Transitioning);
    bool any_applied = false;
    auto apply = [&](Endpoint& ep, const std::vector<Change>& changes, std::vector<Problem>& problems) -> base::Error {
      if (changes.empty()) return base::Error();
      auto r = ep.Transition(ctx, changes);
      if (!r) return r.error();
      // applied runs parallel to changes. If it is shorter, the changes past its end count as not
      // applied and keep their old entries.
      for (size_t i = 0; i < changes.size() && i < r->applied.size(); ++i) {
        if (!r->applied[i]) continue;
        any_applied = true;
        const Change& c = changes[i];
        if (c.new_entry.absent()) next.erase(c.path);
        else next[c.path] = c.new_entry;
      }
      for (auto& p : r->problems) problems.push_back(std::move(p));
      return base::Error();
    };
    base::Error eb = apply(beta, plan.beta_changes, pb);
    base::Error ea = eb ? base::Error() : apply(alpha, plan.alpha_changes, pa);
    logger_.Tracef("Applied changes at {} ms", since());
    SetStatus(Status::Saving);
    // Saved before the errors are returned: if beta's changes went in and alpha then failed, the
    // ancestor must already hold beta's, or the next cycle would compare against outdated entries.
    ancestor_ = std::move(next);
    SaveArchive();
    logger_.Tracef("Saved archive at {} ms", since());
    if (eb) return base::Wrap(eb, "beta transition failed");
    if (ea) return base::Wrap(ea, "alpha transition failed");
    for (const auto& p : pa) logger_.Debugf("Problem on alpha at {}: {}", base::Quote(p.path), p.error);
    for (const auto& p : pb) logger_.Debugf("Problem on beta at {}: {}", base::Quote(p.path), p.error);
    {
      std::lock_guard lock(mu_);
      state_.alpha_problems.insert(state_.alpha_problems.end(), pa.begin(), pa.end());
      state_.beta_problems.insert(state_.beta_problems.end(), pb.begin(), pb.end());
    }
    force_ = !pa.empty() || !pb.empty();
    if (!any_applied) return base::Error();
    // Everything applied: a new scan is needed only for a flush that came
    // after this round's scan began (the next poll sees later changes).
    if (!force_ && !FlushWaitsPast(scan)) return base::Error();
  }
  return base::Error();
}

base::Result<base::Chan<base::Error>> Controller::StartFlush() {
  {
    std::lock_guard lock(mu_);
    if (state_.paused) return base::Errorf("session {} is paused", state_.identifier);
  }
  // The reply channel holds one value, so the task can answer even after the caller has left.
  // Reading the scan number before queueing is enough: a scan that starts in between gets a higher
  // number and covers the request.
  FlushRequest req{base::MakeChan<base::Error>(1), scans_.load()};
  if (!flushes_.TrySend(req)) return base::New("too many flush requests pending");
  return req.reply;
}

base::Error Controller::Flush(const base::Context& ctx) {
  auto reply = StartFlush();
  if (!reply) return reply.error();
  base::Error out;
  base::Select(base::OnRecv(*reply, [&](base::Error e) { out = std::move(e); }),
               base::OnDone(ctx, [&] { out = ctx.Err(); }));
  return out;
}

// paused is set before Halt so that StartFlush refuses new requests while the task ends. Run
// answers the queue as it ends; the FailFlushes here is for a request that had passed the paused
// check but was queued after that.
base::Error Controller::Pause() {
  {
    std::lock_guard lock(mu_);
    if (state_.paused) return base::Error();
    state_.paused = true;
  }
  Halt();
  FailFlushes(base::New("session paused"));
  return SaveRecord();
}

base::Error Controller::Resume() {
  {
    std::lock_guard lock(mu_);
    // In a connected session the same kick starts a cycle before the next poll. The channel holds
    // one unit, so repeated calls merge into one.
    if (!state_.paused) {
      // A session waiting to reconnect tries again at once.
      kick_.TrySend(base::Unit{});
      return base::Error();
    }
    state_.paused = false;
  }
  if (auto e = SaveRecord()) return e;
  Start(nullptr, nullptr);
  return base::Error();
}

base::Error Controller::Terminate() {
  // Comes before the removal because a running task could write the archive again afterwards.
  Halt();
  FailFlushes(base::New("session terminated"));
  std::string id = State().identifier;
  std::vector<base::Error> errs;
  for (const auto& p : {RecordPath(paths_, id), ArchivePath(paths_, id), CachePath(paths_, id, true),
                        CachePath(paths_, id, false)}) {
    // A missing file is no error, since a session may not have written its archive or caches.
    // Other failures are collected, so one of them does not keep the remaining files from being
    // removed.
    if (auto e = base::fs::Remove(p); e && !base::fs::IsNotExist(e)) errs.push_back(e);
  }
  return base::Join(std::move(errs));
}

}  // namespace syncengine
