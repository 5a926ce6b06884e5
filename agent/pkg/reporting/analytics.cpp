/*
 * Turns a report into a closure holding its client and values, puts it on a bounded queue, and
 * lets a single task run the closures in order. Track builds the JSON, posts it through the sender
 * and reads the service's verdict; the errors end up as debug lines. Client and queue are both
 * process-wide: new settings replace the client under a mutex, while the queue's task starts with
 * the first enabled report. A flush sends a marker through the same queue, and a stop flushes
 * first, then cancels the context the task runs under.
 */
#include "agent/pkg/reporting/analytics.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/version/version.h"
#include "base/http/client.h"
#include "base/json/codec.h"
#include "base/task.h"

#ifndef QV_ANALYTICS_TOKEN
#define QV_ANALYTICS_TOKEN ""
#endif
#ifndef QV_ANALYTICS_HOST
#define QV_ANALYTICS_HOST ""
#endif

namespace agent::reporting {

namespace {

constexpr const char* kLibName = "qv-cpp";
constexpr const char* kLibVersion = "1.0.0";
// The service's answers are a few bytes; anything longer is not one of them.
constexpr size_t kMaxAnswer = 64 * 1024;

class HTTPSender : public AnalyticsSender {
 public:
  // An outer bound besides the queue's own, shorter one per exchange.
  HTTPSender() { client_.timeout = std::chrono::seconds(30); }

  base::Result<SenderAnswer> Post(const base::Context& ctx, const std::string& url, const std::string& content_type,
                                  std::string body) override {
    auto resp = client_.Post(ctx, url, content_type, base::http::StringBody(std::move(body)));
    if (!resp) return resp.error();
    SenderAnswer answer;
    answer.status = (*resp)->status;
    auto text = base::ReadAllLimited(*(*resp)->body, kMaxAnswer);
    (*resp)->body->Close().Ignore();
    // Looked at only after the body is closed, so a failed read closes it too.
    if (!text) return base::Wrap(text.error(), "read answer");
    answer.body = std::move(*text);
    return answer;
  }

 private:
  base::http::Client client_;
};

struct Holder {
  std::mutex mu;
  std::once_flag once;
  std::shared_ptr<const AnalyticsClient> client;
};

Holder& Held() {
  static Holder* h = new Holder();
  return *h;
}

// The process's client, made on first use (once, whatever the number of
// tasks asking at the same time).
std::shared_ptr<const AnalyticsClient> Client() {
  Holder& h = Held();
  std::call_once(h.once, [&] {
    std::lock_guard<std::mutex> lk(h.mu);
    if (!h.client) h.client = std::make_shared<const AnalyticsClient>(DefaultAnalyticsSettings());
  });
  std::lock_guard<std::mutex> lk(h.mu);
  return h.client;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::shared_ptr<AnalyticsSender> NewHTTPSender() { return std::make_shared<HTTPSender>(); }

AnalyticsSettings DefaultAnalyticsSettings() { return {QV_ANALYTICS_TOKEN, QV_ANALYTICS_HOST, nullptr}; }

void SetAnalyticsSettings(AnalyticsSettings settings) {
  Holder& h = Held();
  // Uses up the once flag with an empty call, so a later Client() skips building the default
  // client and returns the one stored here.
  std::call_once(h.once, [] {});
  std::lock_guard<std::mutex> lk(h.mu);
  h.client = std::make_shared<const AnalyticsClient>(std::move(settings));
}

AnalyticsClient::AnalyticsClient(AnalyticsSettings settings) : settings_(std::move(settings)) {
  if (!settings_.sender) settings_.sender = NewHTTPSender();
  settings_.host = TrimSlash(settings_.host);
}

// Succeeds only when the service confirms the event. A missing token or host, a failed post, a
// status other than 200, an answer that is not JSON and a refusal each return an error.
base::Error AnalyticsClient::Track(const base::Context& ctx, const std::string& event,
                                   const std::string& distinct_id, const std::vector<Property>& properties) const {
  if (!enabled()) return base::New("analytics: no project token");
  if (settings_.host.empty()) return base::New("analytics: no ingestion host");
  base::json::Value props;
  for (const Property& p : properties) {
    if (auto* s = std::get_if<std::string>(&p.value)) props[p.key] = *s;
    else props[p.key] = std::get<bool>(p.value);
  }
  // Set after the caller's properties, so a property that uses one of these four keys is
  // overwritten.
  props["token"] = settings_.token;
  props["distinct_id"] = distinct_id;
  props["mp_lib"] = kLibName;
  props["$lib_version"] = kLibVersion;
  base::json::Value ev;
  ev["event"] = event;
  ev["properties"] = std::move(props);
  auto body = base::json::Marshal(base::json::Value(base::json::Value::Array{std::move(ev)}));
  if (!body) return base::Wrap(body.error(), "analytics: encode event");

  auto answer = settings_.sender->Post(ctx, settings_.host + "/track?verbose=1", "application/json",
                                       std::move(*body));
  if (!answer) return base::Wrap(answer.error(), "analytics: track");
  if (answer->status != 200) return base::Errorf("analytics: track: status {}", answer->status);
  // With verbose=1 the service answers {"status": 1} or {"status": 0, "error": "..."}.
  base::json::Value result;
  if (auto err = base::json::Unmarshal(answer->body, &result)) return base::Wrap(err, "analytics: track answer");
  const base::json::Value* status = result.Find("status");
  // A 200 alone is not success: a missing status or a value other than 1 counts as a refusal.
  // {"status": 0, "error": "bad"} gives "analytics: track refused: bad"; when "error" holds no
  // text, the whole answer is quoted instead.
  if (!status || status->AsInt64() != std::optional<int64_t>(1)) {
    const base::json::Value* why = result.Find("error");
    return base::Errorf("analytics: track refused: {}", why && why->IsString() ? why->AsString() : answer->body);
  }
  return base::Error();
}

base::Error AnalyticsClient::Alias(const base::Context& ctx, const std::string& distinct_id,
                                   const std::string& alias) const {
  return Track(ctx, "$create_alias", distinct_id, {{"alias", alias}});
}

namespace {

// Each exchange: long enough for a slow network, short enough that a
// service that never answers holds up the events behind it only briefly.
constexpr auto kSendLimit = std::chrono::seconds(5);
// What StopAnalytics waits for the task once its context has ended.
constexpr auto kStopLimit = std::chrono::seconds(1);

using Work = std::function<void(const base::Context&)>;

// The one queue and its one task, started with the first event. Never
// destroyed: a report may come from any task until the process ends.
struct Queue {
  base::Chan<Work> ch = base::MakeChan<Work>(kAnalyticsQueue);
  std::once_flag once;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task task;
  std::atomic<bool> started{false};
  // Set when the task could not be started or when StopAnalytics ends it, and never cleared, so
  // the queue does not start a second time.
  std::atomic<bool> stopped{false};
};

Queue& TheQueue() {
  static Queue* q = new Queue();
  return *q;
}

void Serve(const base::Context& ctx, base::Chan<Work> ch) {
  for (;;) {
    std::optional<Work> work;
    bool ended = false;
    base::Select(base::OnRecv(ch, [&](std::optional<Work> w) { work = std::move(w); }),
                 base::OnDone(ctx, [&] { ended = true; }));
    // No work means the channel gave nothing more. The check of ctx covers a receive that wins
    // although the context has already ended: that piece is discarded instead of being sent after
    // a stop.
    if (ended || !work || ctx.Err()) return;
    // The limit covers the whole piece of work, so an event and its alias share the five seconds.
    // Being derived from ctx, it also ends as soon as the queue is cancelled.
    auto [sctx, scancel] = base::WithTimeout(ctx, kSendLimit);
    (*work)(sctx);
    scancel();
  }
}

Queue& Started() {
  Queue& q = TheQueue();
  std::call_once(q.once, [&] {
    std::tie(q.ctx, q.cancel) = base::WithCancel(base::Background());
    auto task = base::TryGo([ctx = q.ctx, ch = q.ch] { Serve(ctx, ch); }, "analytics");
    if (!task) {
      logs::Logger().Debug("Analytics are off: no task to send them", "err", task.error());
      // The once flag is used up after this return, so the start is not tried again and Enqueue
      // drops what comes later.
      q.stopped = true;
      return;
    }
    q.task = *task;
    // Set last, after ctx, cancel and task: FlushAnalytics and StopAnalytics read those without
    // going through call_once, and rely on started being true to know that they are filled in.
    q.started = true;
  });
  return q;
}

void Enqueue(const char* event, Work work) {
  Queue& q = Started();
  if (q.stopped) return;
  if (!q.ch.TrySend(std::move(work))) logs::Logger().Debug("Dropped mixpanel event: the queue is full", "event", event);
}

void Send(const std::shared_ptr<const AnalyticsClient>& client, const base::Context& ctx, const std::string& event,
          const std::string& installation_id, const std::vector<Property>& properties) {
  if (auto err = client->Track(ctx, event, installation_id, properties)) {
    logs::Logger().Debug("Failed to send mixpanel event", "event", event, "err", err);
  }
}

// The queued work keeps event as a bare pointer, so the text must outlive the send; the callers
// pass the kEvent constants. The client is taken now, so a later SetAnalyticsSettings does not
// redirect events already queued.
void Report(const char* event, const std::string& installation_id, std::vector<Property> properties) {
  auto client = Client();
  if (!client->enabled()) return;
  Enqueue(event, [client, event, installation_id, properties = std::move(properties)](const base::Context& ctx) {
    Send(client, ctx, event, installation_id, properties);
  });
}

}  // namespace

void ReportInstallationID(const std::string& installation_id) {
  Report(kEventStarted, installation_id, {{"installation_id", installation_id}, {"user_agent", version::UserAgent()}});
}

void ReportSuccessfulAuthentication(const std::string& installation_id, const std::string& user_id) {
  auto client = Client();
  if (!client->enabled()) return;
  std::vector<Property> props{
      {"installation_id", installation_id}, {"user_agent", version::UserAgent()}, {"user_id", user_id}};
  // One piece of work: the alias follows its event.
  Enqueue(kEventAuthenticated, [client, installation_id, user_id, props](const base::Context& ctx) {
    // Send logs a failure and returns, so the alias is tried even when the event did not get
    // through.
    Send(client, ctx, kEventAuthenticated, installation_id, props);
    if (auto err = client->Alias(ctx, installation_id, user_id)) {
      logs::Logger().Debug("Failed to alias mixpanel installation ID", "event", kEventAuthenticated, "err", err);
    }
  });
}

void ReportMenuItemClicked(const std::string& installation_id, const std::string& menu_item_id, bool checked,
                           bool disabled) {
  Report(kEventMenuItemClicked, installation_id,
         {{"menu_item_id", menu_item_id},
          {"installation_id", installation_id},
          {"user_agent", version::UserAgent()},
          {"checked", checked},
          {"disabled", disabled}});
}

void FlushAnalytics(const base::Context& ctx) {
  Queue& q = TheQueue();
  if (!q.started || q.stopped) return;
  auto flushed = base::MakeChan<base::Unit>();
  // The marker sends nothing. As one task takes the work in order, the closing of flushed shows
  // that the pieces queued ahead of it are finished, whether sent or failed.
  Work mark = [flushed](const base::Context&) { flushed.Close().Ignore(); };
  bool queued = false;
  // Unlike a report, a flush waits for room in a full queue. It watches q.ctx as well, since after
  // a stop no task is left to take the marker.
  base::Select(base::OnSend(q.ch, std::move(mark), [&](base::Error err) { queued = !err; }), base::OnDone(ctx),
               base::OnDone(q.ctx));
  if (!queued) return;
  base::Select(base::OnRecv(flushed), base::OnDone(ctx), base::OnDone(q.ctx));
}

void StopAnalytics(const base::Context& ctx) {
  FlushAnalytics(ctx);
  Queue& q = TheQueue();
  // The exchange lets one caller through when several stop at the same time; the others return
  // without waiting for the task.
  if (!q.started || q.stopped.exchange(true)) return;
  q.cancel();
  // Waits on a fresh context because the caller's may have ended already, for instance when the
  // flush above used up its time.
  base::Select(base::OnRecv(q.task.Done()), base::OnDone(base::WithTimeout(base::Background(), kStopLimit).first));
}

}  // namespace agent::reporting
