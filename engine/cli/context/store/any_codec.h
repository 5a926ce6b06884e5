// The definition of Any::Of<T>, for the .cpp files that put types of their
// own into an Any. It brings in the JSON codec: keep it out of headers.
#pragma once

#include "base/json/codec.h"
#include "engine/cli/context/store/any.h"

namespace engine::cli::context::store {

namespace detail {
template <typename T>
inline const Any::Ops kAnyOps{
    [](base::json::Output& out, const std::any& v) {
      base::json::Codec<T>::Encode(out, *std::any_cast<T>(&v), base::json::EmptyNotNull);
    },
    [](std::string_view json, std::any& v) -> base::Error { return base::json::Unmarshal(json, std::any_cast<T>(&v)); },
};
}  // namespace detail

template <typename T>
Any Any::Of(T value) {
  return Any(std::any(std::move(value)), &detail::kAnyOps<T>);
}

}  // namespace engine::cli::context::store
