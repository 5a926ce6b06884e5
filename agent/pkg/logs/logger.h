// The structured logger: a message plus key/value attributes at a level,
// handed to a Handler that decides where it goes. Sub-loggers carry fixed
// attributes such as the component. A disabled level costs one check: the
// attributes are not even built.
//
//   logs::Slog log = logs::Logger().With("component", "discovery");
//   log.Info("Server picked", "id", zone, "responded", latency);
//   if (log.Enabled(logs::Level::Debug)) log.Debug(fmt::format(...));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/logs/attr.h"
#include "agent/pkg/logs/level.h"
#include "base/clock.h"

namespace agent::logs {

struct Record {
  base::Time time;
  Level level = Level::Info;
  std::string message;
  // The logger's own attributes first, then those of the call.
  std::vector<Attr> attrs;
};

// Where records go. Handle is called only for levels that Enabled accepted,
// and may be called from many tasks at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// A logger value: cheap to copy, safe to share between tasks. A
// default-constructed Slog drops everything.
class Slog {
 public:
  Slog() = default;
  explicit Slog(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // A sub-logger that adds the given attributes (pairs or Attr) to every record.
  template <typename... A>
  Slog With(A&&... args) const {
    std::vector<Attr> extra;
    detail::Collect(extra, std::forward<A>(args)...);
    return WithAttrs(std::move(extra));
  }
  Slog WithAttrs(std::vector<Attr> extra) const;

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  template <typename... A>
  void Log(Level level, std::string_view msg, A&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    detail::Collect(attrs, std::forward<A>(args)...);
    Emit(level, msg, std::move(attrs));
  }
  template <typename... A>
  void Trace(std::string_view msg, A&&... args) const { Log(Level::Trace, msg, std::forward<A>(args)...); }
  template <typename... A>
  void Debug(std::string_view msg, A&&... args) const { Log(Level::Debug, msg, std::forward<A>(args)...); }
  template <typename... A>
  void Info(std::string_view msg, A&&... args) const { Log(Level::Info, msg, std::forward<A>(args)...); }
  template <typename... A>
  void Warn(std::string_view msg, A&&... args) const { Log(Level::Warn, msg, std::forward<A>(args)...); }
  template <typename... A>
  void Error(std::string_view msg, A&&... args) const { Log(Level::Error, msg, std::forward<A>(args)...); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  // The attributes this logger adds to every record.
  const std::vector<Attr>& attrs() const;

 private:
  void Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

}  // namespace agent::logs
