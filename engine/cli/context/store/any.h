// Any: the value of a context's metadata or of one of its endpoints, which
// the store's Config types per store (a VelkorContext, an EndpointMetaBase,
// or a generic map for what no type is registered for).
//
//   Any a = Any::Of(VelkorContext{.Description = "agent"});
//   if (const auto* c = a.As<VelkorContext>()) use(c->Description);
//
// Any::Of<T> is defined in any_codec.h (it needs the JSON codec); the
// store's own types are instantiated in the library, so their callers need
// only this header.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace engine::cli::context::store {

// An object whose type nobody registered: keys to any JSON values.
using GenericMap = std::map<std::string, base::json::Value>;

class Any {
 public:
  // How a held type is written and read; one per type (see any_codec.h).
  struct Ops {
    void (*encode)(base::json::Output& out, const std::any& v);
    base::Error (*decode)(std::string_view json, std::any& v);
  };

  // No value (written as null).
  Any() = default;
  // Holds value. T needs a JSON codec.
  template <typename T>
  static Any Of(T value);

  bool has_value() const { return ops_ != nullptr; }
  const std::type_info& type() const { return v_.type(); }
  // The held value when it is a T, else nullptr.
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <typename T>
  T* As() {
    return std::any_cast<T>(&v_);
  }

  // Writes the value's JSON, or null when there is none.
  void Encode(base::json::Output& out) const;
  // Reads JSON text into the held value (a record is merged into). Fails
  // with the decoder's error, or when there is no value to read into.
  [[nodiscard]] base::Error Decode(std::string_view json);

  Any(std::any v, const Ops* ops) : v_(std::move(v)), ops_(ops) {}

 private:
  std::any v_;
  const Ops* ops_ = nullptr;
};

}  // namespace engine::cli::context::store
