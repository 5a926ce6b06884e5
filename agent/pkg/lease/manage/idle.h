// The answers runtime actors give without an engine: the idle handler of a
// cloud lease actor without a worker (a small, empty, idle engine for the
// agent's own calls), and the fixed refusals. Each is made once and never
// changes.
//
//   ctx.Respond(manage::HandlerReply{manage::idleStateHandler()});
//   ctx.Respond(manage::HandlerReply{manage::localRuntimeUnavailableHandler(name)});
//
// Error answers are plain text (status, "text/plain; charset=utf-8",
// "nosniff", no stale Content-Length, the message and a line break); the
// engine's imitations are JSON ending in a line break. Thread-safety: the
// handlers hold no state; any number of requests may run them at once.
#pragma once

#include <string>
#include <string_view>

#include "agent/pkg/lease/manage/cached_lease.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/json/codec.h"

namespace agent::lease::manage {

// The idle engine: "/info", "/_ping" (API "1.51"), "/events", "/version",
// "/volumes", "/networks", "/system/df", "/images/json", "/containers/json"
// answered empty; other "/containers/..." and "/images/..." 404; anything
// else 503 "Worker is not obtained yet". A leading "/v1.43" is ignored.
const base::http::HandlerPtr& idleHandler();
// What the cloud lease actor answers internal calls with while it has no
// worker: the idle handler.
const base::http::HandlerPtr& idleStateHandler();
// The cloud lease actor's answer to the internal call whose context is
// call while it has no worker: idleStateHandler, but that "/version" gets
// the versions of the slot's last worker and "/_ping" their API version
// (and an engine's "OK"), once the cache knows them. Null for a client's version call
// (velkor::IsVersionCall) while none are known: it waits for a worker.
base::http::HandlerPtr idleAnswer(const base::Context& call, const cachedLease& cache);
// 502 "Worker is stopping" to every request.
const base::http::HandlerPtr& workerStoppingHandler();
// "/_ping" exactly gets the ping answer with API "1.42"; everything else
// 503 "Embedded runtime VM is not started".
base::http::HandlerPtr embeddedNotStartedHandler();
// 503 "Local runtime <name> is not available" to every request.
base::http::HandlerPtr localRuntimeUnavailableHandler(const std::string& name);

// "/v1.43/info" -> "/info", "/v1.43/" -> "/"; "/v1.43" and "/v1/info" as
// they are.
std::string stripAPIVersion(std::string_view path);

// 200, no body, "Api-Version" v, "Content-Type" "text/plain", "Ostype"
// "linux", "Drove" "inactive", "Velkor-Experimental" "false".
void respondToPing(std::string_view version, base::http::ResponseWriter& w);
// 200 "application/json", empty body, ended at once.
void respondWithEmptyEventsStream(base::http::ResponseWriter& w);
// 200 JSON: the disk-usage record with its four lists empty but present.
void respondWithEmptySystemUsage(base::http::ResponseWriter& w);
// The plain-text error answer.
void writePlainError(base::http::ResponseWriter& w, int status, std::string_view message);
// The JSON answer of an already encoded body (a line break is added).
void writeJSONBody(base::http::ResponseWriter& w, int status, std::string_view json);

// The JSON answer of v.
template <typename T>
void writeJSONResponse(base::http::ResponseWriter& w, int status, const T& v) {
  auto json = base::json::Marshal(v);
  if (!json) {
    writePlainError(w, 500, json.error().Message());
    return;
  }
  writeJSONBody(w, status, *json);
}

}  // namespace agent::lease::manage
