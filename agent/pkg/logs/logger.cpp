/*
 * Builds sub-loggers and turns accepted calls into records. An attribute list is not changed once
 * a logger holds it: WithAttrs copies it and appends, so copies of a logger can share one list
 * without a lock.
 */
#include "agent/pkg/logs/logger.h"

namespace agent::logs {

Slog Slog::WithAttrs(std::vector<Attr> extra) const {
  if (extra.empty()) return *this;
  auto all = std::make_shared<std::vector<Attr>>();
  if (attrs_) *all = *attrs_;
  all->insert(all->end(), std::make_move_iterator(extra.begin()),
              std::make_move_iterator(extra.end()));
  Slog out(handler_);
  out.attrs_ = std::move(all);
  return out;
}

const std::vector<Attr>& Slog::attrs() const {
  static const std::vector<Attr> none;
  return attrs_ ? *attrs_ : none;
}

// Relies on Log having checked Enabled, which is false without a handler; handler_ is dereferenced
// here unchecked.
void Slog::Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  if (attrs_ && !attrs_->empty()) {
    r.attrs.reserve(attrs_->size() + attrs.size());
    r.attrs = *attrs_;
    r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()),
                   std::make_move_iterator(attrs.end()));
  } else {
    r.attrs = std::move(attrs);
  }
  handler_->Handle(r);
}

}  // namespace agent::logs
