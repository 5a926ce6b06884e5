// JSON request bodies: the objects that post and put send, encoded as the
// engine reads them. Include this header in the files that call post, put
// or encode a body themselves (it pulls in the JSON codec).
//
//   auto r = cli->post(ctx, "/containers/create", q, body, {});
//   auto data = client::encodeData(options);      // for postHijacked
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json/codec.h"
#include "engine/client/client.h"

namespace engine::client {

namespace detail {

template <typename T>
struct IsNullable : std::false_type {};
template <typename T>
struct IsNullable<T*> : std::true_type {};
template <typename T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsNullable<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsNullable<std::optional<T>> : std::true_type {};

}  // namespace detail

// The JSON text of obj followed by a line end, with <, > and & in texts
// written as \u003c, \u003e and \u0026; none for nullptr, a null pointer or
// an empty optional. Fails with the encoder's error.
template <typename T>
[[nodiscard]] base::Result<std::optional<std::string>> encodeData(const T& obj) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return std::optional<std::string>();
  } else if constexpr (detail::IsNullable<T>::value) {
    if (!obj) return std::optional<std::string>();
    return encodeData(*obj);
  } else {
    auto text = base::json::Marshal(obj);
    if (!text) return text.error();
    return std::optional<std::string>(*text + "\n");
  }
}

// A request body and its headers.
struct EncodedBody {
  base::http::BodyPtr body;  // null: no body
  base::http::Header headers;
};

// obj as a JSON body: with one, "Content-Type" becomes exactly
// "application/json" whatever headers said; without, headers stay as they
// are. Fails as encodeData.
template <typename T>
[[nodiscard]] base::Result<EncodedBody> encodeBody(const T& obj, base::http::Header headers) {
  auto data = encodeData(obj);
  if (!data) return data.error();
  if (!*data) return EncodedBody{nullptr, std::move(headers)};
  headers.Set("Content-Type", "application/json");
  return EncodedBody{base::http::StringBody(std::move(**data)), std::move(headers)};
}

template <typename T>
ServerResponse Client::post(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                            const T& obj, const base::http::Header& headers) {
  auto b = encodeBody(obj, headers);
  if (!b) return {nullptr, b.error()};
  return sendRequest(ctx, "POST", path, query, std::move(b->body), b->headers);
}

template <typename T>
ServerResponse Client::put(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                           const T& obj, const base::http::Header& headers) {
  auto b = encodeBody(obj, headers);
  if (!b) return {nullptr, b.error()};
  return putRaw(ctx, path, query, std::move(b->body), b->headers);
}

}  // namespace engine::client
