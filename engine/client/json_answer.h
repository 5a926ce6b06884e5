// Reading an engine's JSON answer into a record, for the operations that
// return a decoded answer: one JSON value from the body, and the answer
// drained and closed on every path.
//
//   return decodeJSONAnswer<volume::Volume>(post(ctx, "/volumes/create", {}, options));
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "base/io.h"
#include "base/json/stream.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

// The request's error with an empty T, or what was decoded with the
// decoder's error ("EOF" for an empty body).
template <typename T>
std::pair<T, base::Error> decodeJSONAnswer(ServerResponse r) {
  T v{};
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {std::move(v), std::move(r.err)};
  }
  base::json::Decoder dec(*r.resp->body);
  base::Error err = dec.Decode(&v);
  ensureReaderClosed(r.resp);
  return {std::move(v), std::move(err)};
}

// As decodeJSONAnswer, but a decoding failure gives an empty T and the
// error onDecodeError(decoder's error) makes of it.
template <typename T, typename F>
std::pair<T, base::Error> decodeJSONAnswer(ServerResponse r, F onDecodeError) {
  const bool sent = !r.err;
  auto [v, err] = decodeJSONAnswer<T>(std::move(r));
  if (sent && err) return {T{}, onDecodeError(err)};
  return {std::move(v), std::move(err)};
}

// As decodeJSONAnswer, keeping the body's bytes: a failed read gives an
// empty T and no bytes; otherwise the bytes come back even when they do not
// decode.
template <typename T>
std::tuple<T, std::string, base::Error> decodeRawJSONAnswer(ServerResponse r) {
  T v{};
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {std::move(v), std::string(), std::move(r.err)};
  }
  auto body = base::ReadAll(*r.resp->body);
  ensureReaderClosed(r.resp);
  if (!body) return {std::move(v), std::string(), body.error()};
  base::StringReader reader(*body);
  base::json::Decoder dec(reader);
  base::Error err = dec.Decode(&v);
  return {std::move(v), std::move(*body), std::move(err)};
}

}  // namespace engine::client
