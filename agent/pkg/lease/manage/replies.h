// What the manager and its runtime children use of the messages: the
// handler a reply carries, and the handler a runtime publishes.
// Thread-safety: plain values, never changed once sent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "actor/actor.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/messages.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

// From a runtime child to the manager actor: the handler it gives every
// request from now on until it stops (the local runtime's proxy), so that
// requests may skip the round trip through the actors.
struct PublishedHandler {
  static constexpr std::string_view kMessageName = "manage::PublishedHandler";
  base::http::HandlerPtr handler;
  std::string Fields() const { return "{handler}"; }
};

// A runtime slot's way for requests to skip the actors while the slot is
// plainly serving (a cloud lease actor's active state): serve gives true
// once it has served the request, or false without touching the writer
// when the slot has left that state, and the request then asks the actors.
struct DirectRoute {
  std::function<bool(base::http::ResponseWriter& w, base::http::Request& r, bool diagnosis, bool internal)> serve;
};

// From a cloud lease actor through its router to the manager actor: slot's
// direct route from now on, until the runtime is replaced.
struct PublishedRoute {
  static constexpr std::string_view kMessageName = "manage::PublishedRoute";
  int slot = 0;
  std::shared_ptr<const DirectRoute> route;
  std::string Fields() const { return fmt::format("{{slot:{}}}", slot); }
};

// The handler of a HandlerReply; null for any other message.
inline base::http::HandlerPtr handlerOf(const actor::Message& m) {
  auto* r = m.As<HandlerReply>();
  return r ? r->handler : nullptr;
}

}  // namespace agent::lease::manage
