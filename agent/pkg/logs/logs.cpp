#include "agent/pkg/logs/logs.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/pkg/logs/fd_writer.h"
#include "agent/pkg/logs/line_logger.h"
#include "agent/pkg/logs/slog_writer.h"
#include "agent/pkg/logs/text_handler.h"
#include "base/liblog.h"

namespace agent::logs {

namespace {

struct Holder {
  std::mutex set_mu;  // serialises SetLogger; followers run without the read-write lock
  std::shared_mutex mu;
  Slog logger = DefaultLogger();
  std::vector<std::function<void(const Slog&)>> followers;
};

// Never destroyed: tasks may still log while the process exits.
Holder& Held() {
  static Holder* h = new Holder();
  return *h;
}

}  // namespace

Slog DefaultLogger() {
  static const Slog def(std::make_shared<TextHandler>(Stderr(), Level::Info));
  return def;
}

Slog Logger() {
  Holder& h = Held();
  std::shared_lock<std::shared_mutex> lk(h.mu);
  return h.logger;
}

void SetLogger(Slog logger) {
  Holder& h = Held();
  std::lock_guard<std::mutex> serial(h.set_mu);
  // A follower may log, so it must not run under the read-write lock.
  for (const auto& follow : h.followers) follow(logger);
  StdLog().SetFlags(0);
  StdLog().SetOutput(std::make_shared<SlogWriter>(logger, "stdlog", Level::Trace));
  detail::RedirectLineLoggers(logger);
  // The libraries below the agent (the VM binding, the resolver reader)
  // speak through base's seam.
  base::SetLibraryLogger([logger](base::LogLevel l, std::string_view msg, const std::vector<base::LogField>& fields) {
    Level level = l == base::LogLevel::Debug  ? Level::Debug
                  : l == base::LogLevel::Info ? Level::Info
                  : l == base::LogLevel::Warn ? Level::Warn
                                              : Level::Error;
    if (!logger.Enabled(level)) return;
    std::vector<Attr> attrs;
    for (const auto& f : fields) attrs.push_back(Attr{f.key, Value(f.value)});
    logger.WithAttrs(std::move(attrs)).Log(level, msg);
  });
  std::unique_lock<std::shared_mutex> lk(h.mu);
  h.logger = std::move(logger);
}

void AddLoggerFollower(std::function<void(const Slog&)> follower) {
  Holder& h = Held();
  std::lock_guard<std::mutex> serial(h.set_mu);
  h.followers.push_back(std::move(follower));
}

}  // namespace agent::logs
