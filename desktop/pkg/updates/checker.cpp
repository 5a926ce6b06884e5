/*
 * Fetches the latest version on a task of its own and decides whether it outranks this build.
 * NewChecker passes the feed URL on and starts the task; run then loops between waiting for the
 * timer, a trigger or the context's end, fetching, storing the result under the mutex and calling
 * the listeners. A failed fetch becomes an empty version, so errors reach the log but not the
 * listeners. Readers work out availability afresh from the stored version.
 */
#include "desktop/pkg/updates/checker.h"

#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/version/version.h"
#include "base/io.h"
#include "base/task.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/url/url.h"

#ifndef QXD_BUILD_MODE
#define QXD_BUILD_MODE "desktop"
#endif

namespace desktop::updates {

const std::string_view kMode = QXD_BUILD_MODE;

namespace {

struct Versions {
  std::string latest;
};
QV_JSON_RECORD(Versions, QV_FIELD(latest, "latest"));

// An answer bigger than this is not a versions document.
constexpr size_t kMaxBody = 1 << 20;

// An empty channel leaves the endpoint's query untouched; otherwise channel is set among the
// parameters the URL already has.
base::Result<std::string> fetchLatest(const base::Context& ctx, const std::string& endpoint, const std::string& channel) {
  auto u = base::url::Parse(endpoint);
  if (!u) return u.error();
  if (!channel.empty()) {
    auto q = u->Query();
    q.Set("channel", channel);
    u->raw_query = q.Encode();
  }
  base::http::Client client = agent::transport::New(agent::transport::WithTimeout(kFetchTimeout));
  auto resp = client.Get(ctx, u->String());
  if (!resp) return resp.error();
  // The read error is held back until the body is closed and the status checked, so an unexpected
  // status is reported in preference to a failed read.
  auto body = base::ReadAllLimited(*(*resp)->body, kMaxBody);
  (*resp)->body->Close().Ignore();
  if ((*resp)->status < 200 || (*resp)->status > 204) {
    return base::Errorf("unexpected status code {}", (*resp)->status);
  }
  if (!body) return body.error();
  Versions v;
  if (auto err = base::json::Unmarshal(*body, &v)) return err;
  return v.latest;
}

}  // namespace

ClientVersion fetchVersions(const base::Context& ctx, const std::string& endpoint, const std::string& channel, const agent::logs::Slog& log) {
  log.Debug("Checking for updates...", "url", endpoint, "channel", channel);
  auto latest = fetchLatest(ctx, endpoint, channel);
  if (!latest) {
    log.Debug("Cannot check new versions", "err", latest.error());
    return "";
  }
  if (!latest->empty() && !ParseStrictSemVer(*latest)) {
    // Outside text: bounded before it reaches the log.
    log.Warn("Ignoring latest version that is not a semantic version", "version", latest->substr(0, 64));
  }
  // A malformed version is returned as it came, so Latest() shows it; IsUpdate refuses it because
  // it doesn't parse.
  return *latest;
}

bool IsUpdate(std::string_view mode, const ClientVersion& current, const ClientVersion& latest) {
  // Only current is barred from being a pre-release: 1.24.0 may be offered 1.25.0-rc.1, but
  // 1.24.0-dev isn't even offered 9.0.0.
  if (mode == "devel" || latest.empty() || notOfficialRelease(current)) return false;
  auto cur = ParseStrictSemVer(current);
  auto lat = ParseStrictSemVer(latest);
  if (!cur || !lat) return false;
  return Compare(*lat, *cur) > 0;
}

Checker::Checker(std::string endpoint, std::string channel_, agent::logs::Slog log, CheckerOptions opts)
    : version_{.current = opts.current.empty() ? std::string(agent::version::kVersion) : opts.current},
      mode(opts.mode.empty() ? std::string(kMode) : opts.mode),
      versionEndpoint(std::move(endpoint)),
      channel(std::move(channel_)),
      log_(std::move(log)),
      clock_(opts.clock) {}

// The channel has no buffer, so the send succeeds only while run is waiting in its Select.
void Checker::Trigger() { trigger.TrySend(base::Unit{}); }

bool Checker::UpdateAvailable() const {
  std::lock_guard lock(mu_);
  return IsUpdate(mode, version_.current, version_.latest);
}

ClientVersion Checker::Latest() const {
  std::lock_guard lock(mu_);
  return version_.latest;
}

// A listener hears only of fetches whose result is stored after it was added; earlier results are
// not replayed.
void Checker::OnChange(std::function<void(bool)> fn) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(fn));
}

void Checker::run(const base::Context& ctx) {
  while (true) {
    // A new period at every wait: a trigger restarts the 24 hours too.
    auto timer = clock_->NewTimer(kCheckInterval);
    bool stop = false;
    // Timer and trigger need no callbacks, since both simply lead on to the fetch; only the
    // context's end sets stop.
    base::Select(base::OnRecv(timer->C()), base::OnRecv(trigger), base::OnDone(ctx, [&] { stop = true; }));
    timer->Stop();
    if (stop) return;
    // Fetched without the lock, so readers such as UpdateAvailable don't wait for the network.
    ClientVersion latest = fetchVersions(ctx, versionEndpoint, channel, log_);
    std::vector<std::function<void(bool)>> listeners;
    bool available;
    {
      std::lock_guard lock(mu_);
      version_.latest = std::move(latest);
      available = IsUpdate(mode, version_.current, version_.latest);
      // Copied so the calls below run unlocked: a listener may call UpdateAvailable or OnChange,
      // which take the same non-recursive mutex.
      listeners = listeners_;
    }
    for (auto& fn : listeners) fn(available);
  }
}

std::shared_ptr<Checker> NewChecker(const base::Context& ctx, agent::logs::Slog log, std::string versionEndpoint,
                                    std::string appcastURL, std::string channel, CheckerOptions opts) {
  auto binding = opts.binding ? opts.binding : CurrentBinding();
  if (!channel.empty()) log.Debug("Overriding update channel", "channel", channel);
  if (!appcastURL.empty()) {
    log.Debug("Overriding appcast endpoint", "url", appcastURL);
    binding->SetFeedURL(appcastURL);
  }
  auto checker = std::make_shared<Checker>(std::move(versionEndpoint), std::move(channel), log, opts);
  // The task's lambda shares ownership, so the checker outlives a caller that drops its pointer
  // and lasts until ctx ends the loop.
  checker->done_ =
      base::Go([checker, ctx] { agent::reporting::Recover([&] { checker->run(ctx); }, "update-checker"); },
               "update-checker")
          .Done();
  return checker;
}

void TriggerUpdates(Checker& checker, const std::shared_ptr<Binding>& binding) {
  checker.Trigger();
  binding->CheckForUpdates();
}

}  // namespace desktop::updates
