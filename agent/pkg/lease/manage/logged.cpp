/*
 * Turns actor traffic into structured log lines, and implements the state title and request
 * holding that actors inherit. The middleware sorts a message into one of four classes, takes the
 * level from the class, builds attributes only when that level is enabled, and then passes the
 * envelope on. It finds the state through the actor instance, so the title set by Transition shows
 * up on the lines of later messages. Held requests go back through the actor's own mailbox, not
 * straight into its handler.
 */
#include "agent/pkg/lease/manage/logged.h"

#include "agent/pkg/lease/manage/messages.h"

namespace agent::lease::manage {

namespace {

bool IsActivity(const actor::Message& m) {
  return m.Is<AllowIdle>() || m.Is<BlockIdle>() || m.Is<PortActivityStarted>() || m.Is<PortActivityFinished>() ||
         m.Is<PortActivityFailed>();
}

}  // namespace

// The first form that exists wins. A message with none, such as the test's Plain, yields just its
// type name, so its field values stay out of the log.
std::string MessageText(const actor::Message& m) {
  if (auto t = m.Text()) return *t;
  if (base::Error err = m.AsError()) return err.Message();
  if (auto f = m.FieldText()) return *f;
  return std::string(m.Name());
}

actor::ReceiverMiddleware Logged(logs::Slog logger) {
  return [logger](actor::ReceiverFunc next) -> actor::ReceiverFunc {
    return [logger, next = std::move(next)](actor::Context& ctx, const actor::Envelope& env) {
      const actor::Message& m = env.message;
      bool activity = IsActivity(m);
      const HandlerRequest* request = activity ? nullptr : m.As<HandlerRequest>();
      // Each test excludes the ones before it, so a message has exactly one class and writes at
      // most one line.
      bool system = !activity && !request && m.IsSystem();
      logs::Level level = (activity || request || system) ? logs::Level::Trace : logs::Level::Debug;
      if (logger.Enabled(level)) {
        std::vector<logs::Attr> attrs;
        std::string actor_id = ctx.Self().Id();
        std::optional<std::string> state;
        // Null for an actor that is not a loggedBehavior; its lines then carry no state. Read
        // before next runs, so the line shows the state in which the message arrived.
        if (auto* b = dynamic_cast<const loggedBehavior*>(ctx.Instance())) state = b->String();
        std::string type(m.Name());
        auto add_state = [&] {
          if (state) attrs.push_back({"state", *state});
        };
        std::string_view text;
        if (activity) {
          text = "Received activity message";
          attrs.push_back({"actor", actor_id});
          attrs.push_back({"type", type});
          add_state();
          attrs.push_back({"msg", MessageText(m)});
        } else if (request) {
          text = "Handler requested";
          attrs.push_back({"actor", actor_id});
          attrs.push_back({"internal", request->internalCall});
          attrs.push_back({"diagnosis", request->diagnosis});
          add_state();
        } else if (system) {
          text = "Received system message";
          attrs.push_back({"type", type});
          attrs.push_back({"actor", actor_id});
          add_state();
          if (auto* t = m.As<actor::Terminated>()) {
            attrs.push_back({"who", t->who.Id()});
            attrs.push_back({"why", std::string(actor::ReasonName(t->why))});
          }
        } else {
          text = "Received message";
          attrs.push_back({"actor", actor_id});
          attrs.push_back({"type", type});
          add_state();
          attrs.push_back({"msg", MessageText(m)});
        }
        logger.Log(level, text, std::move(attrs));
      }
      // Outside the level check: delivery must not depend on whether the line was written.
      next(ctx, env);
    };
  };
}

actor::LogFunc RuntimeLog(logs::Slog logger) {
  return [logger](actor::LogLevel level, std::string_view message, const std::vector<actor::LogField>& fields) {
    logs::Level l = level == actor::LogLevel::kTrace   ? logs::Level::Trace
                    : level == actor::LogLevel::kDebug ? logs::Level::Debug
                    : level == actor::LogLevel::kInfo  ? logs::Level::Info
                    : level == actor::LogLevel::kWarn  ? logs::Level::Warn
                                                       : logs::Level::Error;
    if (!logger.Enabled(l)) return;
    std::vector<logs::Attr> attrs;
    attrs.reserve(fields.size());
    for (const auto& f : fields) attrs.push_back({f.key, f.value});
    logger.Log(l, message, std::move(attrs));
  };
}

std::string receiveName(std::string_view qualified) {
  auto slash = qualified.rfind('/');
  // "example.org/agent/pkg/lease/manage.LeaseActor.idle" becomes "manage.LeaseActor.idle"; a name
  // without a slash is kept whole.
  if (slash != std::string_view::npos) qualified.remove_prefix(slash + 1);
  return std::string(qualified);
}

loggedBehavior::loggedBehavior(logs::Slog logger) : logger_(logger.With("component", "transitions")) {}

loggedBehavior newLoggedBehavior(logs::Slog logger) { return loggedBehavior(std::move(logger)); }

void loggedBehavior::Transition(actor::ReceiveFunc fn, std::string name) {
  behavior_.Become(std::move(fn));
  // Must come before the assignment below, which overwrites the old title and moves name away.
  logger_.Debug("State transition", "from", title_, "to", name);
  title_ = std::move(name);
}

void loggedBehavior::Become(namedReceive r) { Transition(std::move(r.fn), receiveName(r.name)); }

void canStash::stash(const actor::Ref& replyTo, actor::Message msg) {
  queue.push_back(stashed{.replyTo = replyTo, .msg = std::move(msg)});
}

void canStash::unstash(actor::Context& ctx) {
  std::deque<stashed> held;
  // The queue is emptied before anything is sent, so a request stashed again later joins a fresh
  // queue and is not replayed by this loop.
  held.swap(queue);
  actor::Ref self = ctx.Self();
  for (auto& s : held) ctx.RequestWithCustomSender(self, std::move(s.msg), s.replyTo);
}

}  // namespace agent::lease::manage
