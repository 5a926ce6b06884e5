/*
 * Keeps the ongoing engine calls and port connections in maps and turns the step from none to
 * some, and back, into BlockIdle and AllowIdle for the parent. Activity arrives by two paths,
 * messages through handle and direct calls to httpStarted and httpFinished, and both end in the
 * same helpers under mu_. Each end stamps idleSince_, which untilIdle later reads to decide
 * between waiting on and releasing. Finished activities collect in a bounded list that the
 * extension loop drains through report.
 */
#include "agent/pkg/lease/manage/extender.h"

#include <fmt/format.h>

#include "base/task.h"

namespace agent::lease::manage {

extenderState::extenderState(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease,
                             int index, logs::Slog logger, uint64_t period)
    : client_(std::move(client)), lease_(std::move(lease)), index_(index), logger_(std::move(logger)),
      period_(period) {
  // A child of the slot's context, so cancel_ ends the extension loop without ending anything else
  // in the slot.
  auto [ctx, cancel] = base::WithCancel(slotCtx);
  ctx_ = ctx;
  cancel_ = cancel;
  finished_.reserve(2 * kReportedFinishedActivities);
}

extenderState::~extenderState() { cancel_(); }

bool extenderState::extending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return started_;
}

// Lock held.
void extenderState::startExtension() {
  // started_ is never reset, so one state starts at most one loop. It is set even when there is no
  // client, and extending() then still says true.
  if (started_) return;
  started_ = true;
  logger_.Debug("Starting the worker lease extension", "index", index_, "worker_id", lease_.ID);
  if (!client_) return;
  // The loop's task must not own the state: a strong pointer would keep the destructor, which
  // cancels the loop, from running while the loop runs. Everything else it needs is copied into
  // the lambda.
  std::weak_ptr<extenderState> weak = weak_from_this();
  base::Go(
      [client = client_, ctx = ctx_, lease = lease_, index = index_, weak] {
        client->ExtendLease(ctx, lease, index, [weak]() -> lease::Activities {
          auto self = weak.lock();
          return self ? self->report() : lease::Activities{};
        });
      },
      "lease-extension");
}

void extenderState::handle(const actor::Message& m, const std::function<void(actor::Message)>& tell) {
  if (m.Is<actor::Stopping>()) {
    cancel_();
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (auto* s = m.As<HttpActivityStarted>()) {
    onHttpStarted(*s, tell);
    return;
  }
  if (auto* f = m.As<HttpActivityFinished>()) {
    onHttpFinished(f->id, tell);
    return;
  }
  if (auto* s = m.As<PortActivityStarted>()) {
    // Tested before the insert below, since idle() would be false afterwards. With armed_ set
    // nothing is told, because the parent's timer will ask untilIdle and find the port there.
    if (idle() && !armed_) tell(BlockIdle{fmt::format("(port:{})", s->port), period_});
    ports_[s->id] = *s;
    return;
  }
  if (auto* f = m.As<PortActivityFinished>()) {
    auto it = ports_.find(f->id);
    // An end whose start is not known is still recorded, with port 0.
    int port = it == ports_.end() ? 0 : it->second.port;
    addFinished(lease::Activity{.Kind = "port",
                                .Details = lease::PortActivityDetails{f->id, port},
                                .When = base::RealClock().Now(),
                                .State = "finished"});
    if (it != ports_.end()) ports_.erase(it);
    becameIdle(tell);
    return;
  }
  if (auto* f = m.As<PortActivityFailed>()) {
    // Unlike a finish, a failure leaves no entry for the report, but it can still make the worker
    // idle.
    ports_.erase(f->id);
    becameIdle(tell);
    return;
  }
}

bool extenderState::httpStarted(const HttpActivityStarted& s, const std::function<void(actor::Message)>& tell) {
  std::lock_guard<std::mutex> lk(mu_);
  // Checked under the mutex untilIdle releases under: an ordinary call is either registered before
  // the timer looks, and keeps the worker, or is refused here.
  if (released_) return false;
  if (s.internal) internal_.insert(s.id);
  else onHttpStarted(s, tell);
  return true;
}

void extenderState::httpFinished(const std::string& id, const std::function<void(actor::Message)>& tell) {
  std::lock_guard<std::mutex> lk(mu_);
  // erase gives 0 for an id that is not an internal call, which is then ended as an ordinary one.
  if (internal_.erase(id) == 0) onHttpFinished(id, tell);
  if (!http_.empty() || !internal_.empty()) return;
  for (auto& c : ended_) c.Close().Ignore();
  ended_.clear();
}

base::Chan<base::Unit> extenderState::callsEnded() {
  auto c = base::MakeChan<base::Unit>();
  std::lock_guard<std::mutex> lk(mu_);
  // Check and registration share one lock, so the last call cannot end between them and leave the
  // channel open.
  if (http_.empty() && internal_.empty()) c.Close().Ignore();
  else ended_.push_back(c);
  return c;
}

void extenderState::extend() {
  std::lock_guard<std::mutex> lk(mu_);
  startExtension();
}

base::Time extenderState::lastEnd() const {
  std::lock_guard<std::mutex> lk(mu_);
  // A zero idleSince_ means that no end has been recorded yet.
  if (!idle() || idleSince_ == base::Time{}) return base::RealClock().Now();
  return idleSince_;
}

void extenderState::armedSince(base::Time since) {
  std::lock_guard<std::mutex> lk(mu_);
  idleSince_ = since;
  armed_ = true;
}

void extenderState::onHttpStarted(const HttpActivityStarted& s, const std::function<void(actor::Message)>& tell) {
  if (s.internal) return;
  if (!s.diagnosis) startExtension();
  // A diagnosis call gets here too: it starts no extension loop but does keep the worker busy. As
  // with ports, the test must precede the insert.
  if (idle() && !armed_) tell(BlockIdle{fmt::format("(http:{} {})", s.method, s.path), period_});
  http_[s.id] = s;
  logger_.Trace("HTTP activity started", "method", s.method, "path", s.path, "query", s.query, "ua", s.ua,
                "diagnosis", s.diagnosis);
}

void extenderState::onHttpFinished(const std::string& id, const std::function<void(actor::Message)>& tell) {
  auto it = http_.find(id);
  if (it == http_.end()) return;
  // A reference into the map, so the entry may be erased only once the activity has been built
  // from it.
  const HttpActivityStarted& s = it->second;
  addFinished(lease::Activity{.Kind = "http",
                              .Details = lease::HttpActivityDetails{s.method, s.path, s.query, s.ua},
                              .When = base::RealClock().Now(),
                              .State = "finished"});
  http_.erase(it);
  becameIdle(tell);
}

// Lock held.
void extenderState::becameIdle(const std::function<void(actor::Message)>& tell) {
  if (!idle()) return;
  // Stamped even when armed_ is set: the running timer is not told of this end and learns of it
  // only through untilIdle.
  idleSince_ = base::RealClock().Now();
  if (armed_) return;
  armed_ = true;
  tell(AllowIdle{period_});
}

base::Duration extenderState::untilIdle(base::Duration timeout) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!idle()) return timeout;
  // With a timeout of 60 s, a timer set at 0 s and a last end at 45 s, the firing at 60 s gives 45
  // + 60 - 60 = 45 s more.
  base::Duration left = idleSince_ + timeout - base::RealClock().Now();
  if (left > base::Duration::zero()) return left;
  armed_ = false;
  // Never cleared: from here on httpStarted refuses every call, internal ones included.
  released_ = true;
  return base::Duration::zero();
}

void extenderState::touched() {
  std::lock_guard<std::mutex> lk(mu_);
  // During an activity there is nothing to do, as its own end will set the time.
  if (idle()) idleSince_ = base::RealClock().Now();
}

void extenderState::timerDropped() {
  std::lock_guard<std::mutex> lk(mu_);
  armed_ = false;
}

// A report carries only the latest finished activities: older ones are
// dropped at once, so that a long stretch between two extensions (or none
// at all) cannot grow the list without bound.
void extenderState::addFinished(lease::Activity a) {
  // At 20 entries the oldest 11 go and 9 stay, so the push makes 10. Trimming in batches avoids
  // shifting the list at each end, and the size stays within the 20 reserved.
  if (finished_.size() >= 2 * kReportedFinishedActivities)
    finished_.erase(finished_.begin(), finished_.end() - static_cast<std::ptrdiff_t>(kReportedFinishedActivities - 1));
  finished_.push_back(std::move(a));
}

lease::Activities extenderState::report() {
  std::lock_guard<std::mutex> lk(mu_);
  lease::Activities out;
  // The list may hold more than a report carries: with 14 entries the copy starts at index 4 and
  // takes the last 10.
  size_t from = finished_.size() > kReportedFinishedActivities ? finished_.size() - kReportedFinishedActivities : 0;
  out.items.assign(finished_.begin() + static_cast<std::ptrdiff_t>(from), finished_.end());
  for (const auto& [id, s] : http_) {
    out.items.push_back(lease::Activity{.Kind = "http",
                                        .Details = lease::HttpActivityDetails{s.method, s.path, s.query, s.ua},
                                        .When = s.started,
                                        .State = "active"});
  }
  for (const auto& [id, s] : ports_) {
    out.items.push_back(lease::Activity{
        .Kind = "port", .Details = lease::PortActivityDetails{s.id, s.port}, .When = s.started, .State = "active"});
  }
  finished_.clear();
  return out;
}

void extenderActor::Receive(actor::Context& ctx) {
  const actor::Ref parent = ctx.Parent();
  // handle calls this function while holding the state's mutex, so it must not call back into the
  // state. Without a parent the message is dropped.
  state->handle(ctx.Message(), [&](actor::Message m) {
    if (parent) ctx.Send(parent, std::move(m));
  });
}

actor::Producer extender(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease,
                         int index, logs::Slog logger) {
  return [slotCtx, client, lease, index, logger] {
    // Built inside the lambda, so a restarted actor begins with no activities and a loop not yet
    // started; period stays at its default of 0.
    return std::make_unique<extenderActor>(std::make_shared<extenderState>(slotCtx, client, lease, index, logger));
  };
}

}  // namespace agent::lease::manage

namespace agent::lease::manage {

actor::Producer extender(std::shared_ptr<extenderState> state) {
  return [state] { return std::make_unique<extenderActor>(state); };
}

}  // namespace agent::lease::manage
