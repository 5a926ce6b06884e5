// What the manager and its runtime children use of the messages: the
// handler a reply carries.
#pragma once

#include "actor/actor.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/messages.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

// The handler of a HandlerReply; null for any other message.
inline base::http::HandlerPtr handlerOf(const actor::Message& m) {
  auto* r = m.As<HandlerReply>();
  return r ? r->handler : nullptr;
}

}  // namespace agent::lease::manage
