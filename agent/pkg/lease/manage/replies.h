// What the manager and its runtime children use of the messages: the
// handler a reply carries, and the handler a runtime publishes.
// Thread-safety: plain values, never changed once sent.
#pragma once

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

// The handler of a HandlerReply; null for any other message.
inline base::http::HandlerPtr handlerOf(const actor::Message& m) {
  auto* r = m.As<HandlerReply>();
  return r ? r->handler : nullptr;
}

}  // namespace agent::lease::manage
