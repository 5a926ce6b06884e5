#include "agent/pkg/lease/manage/extender.h"

#include <fmt/format.h>

#include "base/task.h"

namespace agent::lease::manage {

extenderState::extenderState(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease,
                             int index, logs::Slog logger)
    : client_(std::move(client)), lease_(std::move(lease)), index_(index), logger_(std::move(logger)) {
  auto [ctx, cancel] = base::WithCancel(slotCtx);
  ctx_ = ctx;
  cancel_ = cancel;
  finished_.reserve(kReportedFinishedActivities);
}

extenderState::~extenderState() { cancel_(); }

bool extenderState::extending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return started_;
}

// Lock held.
void extenderState::startExtension() {
  if (started_) return;
  started_ = true;
  logger_.Debug("Starting the worker lease extension", "index", index_, "worker_id", lease_.ID);
  if (!client_) return;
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
    if (s->internal) return;
    if (!s->diagnosis) startExtension();
    if (idle()) tell(BlockIdle{fmt::format("(http:{} {})", s->method, s->path)});
    http_[s->id] = *s;
    logger_.Trace("HTTP activity started", "method", s->method, "path", s->path, "query", s->query, "ua", s->ua,
                  "diagnosis", s->diagnosis);
    return;
  }
  if (auto* f = m.As<HttpActivityFinished>()) {
    auto it = http_.find(f->id);
    if (it == http_.end()) return;
    const HttpActivityStarted& s = it->second;
    finished_.push_back(lease::Activity{.Kind = "http",
                                        .Details = lease::HttpActivityDetails{s.method, s.path, s.query, s.ua},
                                        .When = base::RealClock().Now(),
                                        .State = "finished"});
    http_.erase(it);
    if (idle()) tell(AllowIdle{});
    return;
  }
  if (auto* s = m.As<PortActivityStarted>()) {
    if (idle()) tell(BlockIdle{fmt::format("(port:{})", s->port)});
    ports_[s->id] = *s;
    return;
  }
  if (auto* f = m.As<PortActivityFinished>()) {
    auto it = ports_.find(f->id);
    int port = it == ports_.end() ? 0 : it->second.port;
    finished_.push_back(lease::Activity{.Kind = "port",
                                        .Details = lease::PortActivityDetails{f->id, port},
                                        .When = base::RealClock().Now(),
                                        .State = "finished"});
    if (it != ports_.end()) ports_.erase(it);
    if (idle()) tell(AllowIdle{});
    return;
  }
  if (auto* f = m.As<PortActivityFailed>()) {
    ports_.erase(f->id);
    if (idle()) tell(AllowIdle{});
    return;
  }
}

lease::Activities extenderState::report() {
  std::lock_guard<std::mutex> lk(mu_);
  lease::Activities out;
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
  finished_.shrink_to_fit();
  finished_.reserve(kReportedFinishedActivities);
  return out;
}

void extenderActor::Receive(actor::Context& ctx) {
  const actor::Ref parent = ctx.Parent();
  state->handle(ctx.Message(), [&](actor::Message m) {
    if (parent) ctx.Send(parent, std::move(m));
  });
}

actor::Producer extender(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease,
                         int index, logs::Slog logger) {
  return [slotCtx, client, lease, index, logger] {
    return std::make_unique<extenderActor>(std::make_shared<extenderState>(slotCtx, client, lease, index, logger));
  };
}

}  // namespace agent::lease::manage
