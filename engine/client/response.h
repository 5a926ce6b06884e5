// What the client does with an engine's answer: turns an error status into
// an error carrying the engine's message and the status's kind, and drains
// and closes an answer it is done with.
//
//   auto r = cli->get(ctx, "/containers/json", q);
//   if (r.err) { client::ensureReaderClosed(r.resp); return r.err; }  // IsNotFound(r.err) ...
#pragma once

#include <string>

#include "base/http/request.h"
#include "base/json/record.h"

namespace engine::client {

// The engine's JSON error body, {"message": "..."}.
struct ErrorResponse {
  std::string Message;
};
QV_JSON_RECORD(ErrorResponse, QV_FIELD(Message, "message"));

// The most of an error body read.
inline constexpr size_t kMaxErrorBody = 1 << 20;

// Success for no answer and for statuses 200 to 399. Otherwise "Error
// response from daemon: <message>" with the engine's message (the JSON
// "message" when the type is exactly application/json, else the body as
// text), or the texts for an empty, an oversized (1 MiB or more) or an
// unreadable body; every such error is of the kind the status stands for
// (httpErrorFromStatusCode). Reads the body; does not close it.
[[nodiscard]] base::Error checkResponseErr(const base::http::ResponsePtr& resp);

// Reads and drops at most 512 bytes of the answer's body, then closes it.
// Null is fine.
void ensureReaderClosed(const base::http::ResponsePtr& resp);

}  // namespace engine::client
