// The codec of each JSON-able type and what the codecs share. Internal to
// base/json: include base/json/codec.h.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/json/input.h"
#include "base/json/output.h"
#include "base/json/record.h"

namespace base::json {

// The codec of type T: Encode, Decode, IsEmpty (for OmitEmpty) and Name (the
// type as named in errors). Specialize it for types of other libraries; for
// your own types prefer the JsonEncode / JsonDecode functions.
template <typename T, typename Enable = void>
struct Codec {
  static_assert(sizeof(T*) == 0,
                "no JSON codec for this type: describe it with QV_JSON_RECORD or give it JsonEncode/JsonDecode");
};

namespace detail {

struct RecordBuilder;

template <typename T>
concept Described = requires(RecordBuilder& b) {
  { QvJsonRecord(Tag<T>{}, b) } -> std::convertible_to<const char*>;
};
template <typename T>
concept Hooked = requires(Output& o, Input& i, const T& c, T* p) {
  JsonEncode(o, c);
  { JsonDecode(i, p) } -> std::convertible_to<Error>;
};
template <typename T>
concept HasEmptyHook = requires(const T& c) {
  { JsonIsEmpty(c) } -> std::convertible_to<bool>;
};
template <typename T>
concept HasNameHook = requires {
  { JsonTypeName(Tag<T>{}) } -> std::convertible_to<std::string>;
};

template <typename T>
void EncodeThunk(Output& o, const void* p, Opt opt) {
  Codec<T>::Encode(o, *static_cast<const T*>(p), opt);
}
template <typename T>
Error DecodeThunk(Input& in, void* p) {
  return Codec<T>::Decode(in, static_cast<T*>(p));
}
template <typename T>
bool EmptyThunk(const void* p) {
  return Codec<T>::IsEmpty(*static_cast<const T*>(p));
}

template <typename M>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using type = M;
};

// What an inline member holds: the record itself, or a pointer-like to one.
template <typename M>
struct Holder {
  using Inner = M;
  static const Inner* Get(const M& m) { return &m; }
  static Inner* Mut(M& m) { return &m; }
};
template <typename X>
struct Holder<std::optional<X>> {
  using Inner = X;
  static const X* Get(const std::optional<X>& m) { return m ? &*m : nullptr; }
  static X* Mut(std::optional<X>& m) {
    if (!m) m.emplace();
    return &*m;
  }
};
template <typename X>
struct Holder<std::shared_ptr<X>> {
  using Inner = X;
  static const X* Get(const std::shared_ptr<X>& m) { return m.get(); }
  static X* Mut(std::shared_ptr<X>& m) {
    if (!m) m = std::make_shared<X>();
    return m.get();
  }
};
template <typename X>
struct Holder<std::unique_ptr<X>> {
  using Inner = X;
  static const X* Get(const std::unique_ptr<X>& m) { return m.get(); }
  static X* Mut(std::unique_ptr<X>& m) {
    if (!m) m = std::make_unique<X>();
    return m.get();
  }
};

}  // namespace detail
}  // namespace base::json
