// The codecs of scalars, texts, lists, maps, pointers, enums, RawMessage,
// Value and types with their own codec functions. Internal: include
// base/json/codec.h.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/json/codec_fwd.h"
#include "base/json/raw_message.h"
#include "base/json/value.h"

namespace base::json {

namespace detail {
// The name follows from width and sign alone, so different C++ types of one size share it: long
// long and int64_t are both "int64".
template <typename T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

}  // namespace detail

// The codecs here share one pattern: Decode returns an empty Error even when a read fails, and
// leaves the failure with the Input. A non-empty Error comes from a type's own JsonDecode and is
// passed up through the containers.
template <>
struct Codec<bool> {
  static void Encode(Output& o, const bool& v, Opt) { o.Bool(v); }
  static Error Decode(Input& in, bool* v) {
    in.ReadBool(v);
    return Error();
  }
  static bool IsEmpty(const bool& v) { return !v; }
  static std::string_view Name() { return "bool"; }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static void Encode(Output& o, const T& v, Opt) {
    if constexpr (std::is_signed_v<T>) o.Int(v);
    else o.Uint(v);
  }
  // x has no value until the read returns true, so *v may be set only then and otherwise keeps
  // what it had. The cast relies on the read keeping to the limits of T passed to it.
  static Error Decode(Input& in, T* v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (in.ReadInt(&x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name()))
        *v = static_cast<T>(x);
    } else {
      uint64_t x;
      if (in.ReadUint(&x, std::numeric_limits<T>::max(), Name())) *v = static_cast<T>(x);
    }
    return Error();
  }
  static bool IsEmpty(const T& v) { return v == 0; }
  static std::string_view Name() { return detail::IntName<T>(); }
};

template <>
struct Codec<double> {
  static void Encode(Output& o, const double& v, Opt) { o.Double(v); }
  static Error Decode(Input& in, double* v) {
    in.ReadDouble(v, 64, Name());
    return Error();
  }
  // -0.0 compares equal to 0 and so counts as empty; NaN does not.
  static bool IsEmpty(const double& v) { return v == 0; }
  static std::string_view Name() { return "float64"; }
};

template <>
struct Codec<float> {
  static void Encode(Output& o, const float& v, Opt) { o.Float(v); }
  static Error Decode(Input& in, float* v) {
    double x;
    // Read into a double first, with 32 as the size, and narrowed only after success.
    if (in.ReadDouble(&x, 32, Name())) *v = static_cast<float>(x);
    return Error();
  }
  static bool IsEmpty(const float& v) { return v == 0; }
  static std::string_view Name() { return "float32"; }
};

template <>
struct Codec<std::string> {
  static void Encode(Output& o, const std::string& v, Opt) { o.String(v); }
  static Error Decode(Input& in, std::string* v) {
    in.ReadString(v);
    return Error();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string_view Name() { return "string"; }
};

template <>
struct Codec<RawMessage> {
  static void Encode(Output& o, const RawMessage& v, Opt) {
    // Without bytes there is nothing to copy out, and writing nothing would leave a key without
    // its value, so null is written.
    if (v.bytes.empty()) o.Null();
    else o.Raw(v.bytes);
  }
  static Error Decode(Input& in, RawMessage* v) {
    v->bytes.assign(in.ReadRaw());
    return Error();
  }
  static bool IsEmpty(const RawMessage& v) { return v.bytes.empty(); }
  static std::string_view Name() { return "json.RawMessage"; }
};

template <>
struct Codec<Value> {
  static void Encode(Output& o, const Value& v, Opt) { o.WriteValue(v); }
  static Error Decode(Input& in, Value* v) {
    in.ReadValue(v);
    return Error();
  }
  // Only null is empty here; a Value holding 0, false or an empty text is not.
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static std::string_view Name() { return "interface {}"; }
};

// Go's []byte: standard base64 text with padding.
template <>
struct Codec<std::vector<uint8_t>> {
  static void Encode(Output& o, const std::vector<uint8_t>& v, Opt opt) {
    // An empty list becomes null unless EmptyNotNull is set, in which case it is written as a
    // string.
    if (v.empty() && !opt.has(EmptyNotNull)) o.Null();
    else o.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
  static Error Decode(Input& in, std::vector<uint8_t>* v) {
    // A JSON array of numbers is accepted besides base64 text.
    if (in.Next() == Input::Kind::kArray) {
      v->clear();
      if (!in.BeginArray(Name())) return Error();
      while (in.NextElement()) {
        // Starts at 0 because the element is pushed even if its read fails, which keeps later
        // bytes at their positions. The result may be ignored since the integer codec returns no
        // error.
        uint8_t b = 0;
        (void)Codec<uint8_t>::Decode(in, &b);
        v->push_back(b);
      }
      return Error();
    }
    std::string s;
    if (!in.ReadString(&s, Name())) return Error();
    auto bytes = Base64Decode(s);
    // Bad base64 is handed to the Input, and *v keeps its old bytes.
    if (!bytes) {
      in.SaveError(bytes.error());
      return Error();
    }
    v->assign(bytes->begin(), bytes->end());
    return Error();
  }
  static bool IsEmpty(const std::vector<uint8_t>& v) { return v.empty(); }
  static std::string_view Name() { return "[]uint8"; }
};

template <typename T, typename A>
struct Codec<std::vector<T, A>> {
  static void Encode(Output& o, const std::vector<T, A>& v, Opt opt) {
    if (v.empty() && !opt.has(EmptyNotNull)) {
      o.Null();
      return;
    }
    o.BeginArray();
    // The options are passed down, so EmptyNotNull also holds for lists inside lists.
    for (const auto& e : v) Codec<T>::Encode(o, e, opt);
    o.EndArray();
  }
  static Error Decode(Input& in, std::vector<T, A>* v) {
    if (!in.BeginArray(Name())) return Error();
    // Cleared only once the array has begun; if BeginArray returns false the old elements stay.
    v->clear();
    while (in.NextElement()) {
      T e{};
      // Stops at the first error. Elements read before it stay in the list, and the failing one is
      // not added.
      if (auto err = Codec<T>::Decode(in, &e)) return err;
      v->push_back(std::move(e));
    }
    return Error();
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static std::string_view Name() {
    // Allocated once and never freed, so the returned view stays valid even while static objects
    // are destroyed at exit.
    static const std::string& name = *new std::string("[]" + std::string(Codec<T>::Name()));
    return name;
  }
};

template <typename K, typename V, typename C, typename A>
  requires(std::is_same_v<K, std::string> || (std::is_integral_v<K> && !std::is_same_v<K, bool>))
struct Codec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static void Encode(Output& o, const Map& m, Opt opt) {
    if (m.empty() && !opt.has(EmptyNotNull)) {
      o.Null();
      return;
    }
    o.BeginObject();
    if constexpr (std::is_same_v<K, std::string>) {
      // String keys come out in the map's own order, so a custom comparator C decides it.
      for (const auto& [k, v] : m) {
        o.Key(k);
        Codec<V>::Encode(o, v, opt);
      }
    } else {
      // Go sorts integer keys by their text.
      std::vector<std::pair<std::string, const V*>> items;
      items.reserve(m.size());
      // Pairs the text of each key with a pointer to its value, so values are not copied. Sorted
      // as text, 10 comes before 9.
      for (const auto& [k, v] : m) items.emplace_back(std::to_string(k), &v);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, v] : items) {
        o.Key(k);
        Codec<V>::Encode(o, *v, opt);
      }
    }
    o.EndObject();
  }
  // The map is not cleared: entries whose keys are absent from the input stay. A key that is
  // present gets a fresh value in place of the old one, not a merge, and of duplicate keys the
  // last wins.
  static Error Decode(Input& in, Map* m) {
    if (!in.BeginObject(Name())) return Error();
    std::string key;
    while (in.NextKey(&key)) {
      V e{};
      // The value is read before an integer key is checked, so that dropping the pair leaves the
      // input at the next key.
      if (auto err = Codec<V>::Decode(in, &e)) return err;
      if constexpr (std::is_same_v<K, std::string>) {
        m->insert_or_assign(key, std::move(e));
      } else {
        // A key that is no number of K's range is reported as Go does, and dropped.
        K parsed{};
        auto r = std::from_chars(key.data(), key.data() + key.size(), parsed);
        // The whole key must be used up: "12x" stops early at the x, and "300" is out of range for
        // an 8-bit K. Both are refused.
        if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size()) {
          in.Mismatch("number " + key, Codec<K>::Name());
          continue;
        }
        m->insert_or_assign(parsed, std::move(e));
      }
    }
    return Error();
  }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static std::string_view Name() {
    static const std::string& name =
        *new std::string("map[" + std::string(Codec<K>::Name()) + "]" + std::string(Codec<V>::Name()));
    return name;
  }
};

// Written with sorted keys, as every Go map.
template <typename V, typename H, typename E, typename A>
struct Codec<std::unordered_map<std::string, V, H, E, A>> {
  using Map = std::unordered_map<std::string, V, H, E, A>;
  static void Encode(Output& o, const Map& m, Opt opt) {
    if (m.empty() && !opt.has(EmptyNotNull)) {
      o.Null();
      return;
    }
    // The map has no order of its own, so pointers to its entries are sorted and the values are
    // not copied.
    std::vector<const typename Map::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    o.BeginObject();
    for (const auto* kv : items) {
      o.Key(kv->first);
      Codec<V>::Encode(o, kv->second, opt);
    }
    o.EndObject();
  }
  // As with std::map, entries already present stay unless the input names their key.
  static Error Decode(Input& in, Map* m) {
    if (!in.BeginObject(Name())) return Error();
    std::string key;
    while (in.NextKey(&key)) {
      V e{};
      if (auto err = Codec<V>::Decode(in, &e)) return err;
      m->insert_or_assign(key, std::move(e));
    }
    return Error();
  }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static std::string_view Name() {
    static const std::string& name = *new std::string("map[string]" + std::string(Codec<V>::Name()));
    return name;
  }
};

// Go's time.Duration: a count of nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  // A plain number, not a text with a unit: 1.5 seconds is written as 1500000000.
  static void Encode(Output& o, const std::chrono::nanoseconds& v, Opt) { o.Int(v.count()); }
  static Error Decode(Input& in, std::chrono::nanoseconds* v) {
    int64_t n;
    if (in.ReadInt(&n, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), Name())) *v = std::chrono::nanoseconds(n);
    return Error();
  }
  static bool IsEmpty(const std::chrono::nanoseconds& v) { return v.count() == 0; }
  static std::string_view Name() { return "time.Duration"; }
};

namespace detail {
// optional, shared_ptr and unique_ptr: null <-> empty.
template <typename P, typename T>
struct PointerCodec {
  // An optional that holds an empty list also writes null, unless EmptyNotNull is set, and so
  // reads back as an empty optional.
  static void Encode(Output& o, const P& v, Opt opt) {
    if (!v) o.Null();
    else Codec<T>::Encode(o, *v, opt);
  }
  static Error Decode(Input& in, P* v) {
    // Null must be taken here, before the codec of T sees it, because only this level can reset
    // the pointer.
    if (in.ConsumeNull()) {
      v->reset();
      return Error();
    }
    return Codec<T>::Decode(in, Holder<P>::Mut(*v));
  }
  // Looks at the pointer alone: one that points to 0 or to an empty text is not empty.
  static bool IsEmpty(const P& v) { return !v; }
  static std::string_view Name() { return Codec<T>::Name(); }
};
}  // namespace detail

template <typename T>
struct Codec<std::optional<T>> : detail::PointerCodec<std::optional<T>, T> {};
template <typename T>
struct Codec<std::shared_ptr<T>> : detail::PointerCodec<std::shared_ptr<T>, T> {};
template <typename T>
struct Codec<std::unique_ptr<T>> : detail::PointerCodec<std::unique_ptr<T>, T> {};

// Types with their own functions, found next to the type:
//   void JsonEncode(base::json::Output&, const T&);
//   base::Error JsonDecode(base::json::Input&, T*);   // never sees null
//   bool JsonIsEmpty(const T&);                        // optional, for OmitEmpty
//   std::string JsonTypeName(base::json::Tag<T>);      // optional, for errors
template <typename T>
  requires(detail::Hooked<T> && !std::is_arithmetic_v<T>)
struct Codec<T> {
  // The options stop here, as JsonEncode has no parameter for them.
  static void Encode(Output& o, const T& v, Opt) { JsonEncode(o, v); }
  static Error Decode(Input& in, T* v) {
    // Null leaves *v as it was; it does not reset it to a default.
    if (in.ConsumeNull()) return Error();
    return JsonDecode(in, v);
  }
  static bool IsEmpty(const T& v) {
    // Without the hook a value is never taken as empty.
    if constexpr (detail::HasEmptyHook<T>) return JsonIsEmpty(v);
    else return false;
  }
  static std::string_view Name() {
    if constexpr (detail::HasNameHook<T>) {
      static const std::string& name = *new std::string(JsonTypeName(Tag<T>{}));
      return name;
    } else {
      return "value";
    }
  }
};

// Enums with their own functions are excluded, or both this codec and the one above would match
// and the choice would be ambiguous.
template <typename T>
  requires(std::is_enum_v<T> && !detail::Hooked<T>)
struct Codec<T> {
  using U = std::underlying_type_t<T>;
  static void Encode(Output& o, const T& v, Opt opt) { Codec<U>::Encode(o, static_cast<U>(v), opt); }
  static Error Decode(Input& in, T* v) {
    // Starts from the current value, so a failed read writes the same value back. The number is
    // not checked against the named enumerators, so *v can end up as one that has no name.
    U u = static_cast<U>(*v);
    auto err = Codec<U>::Decode(in, &u);
    *v = static_cast<T>(u);
    return err;
  }
  static bool IsEmpty(const T& v) { return static_cast<U>(v) == 0; }
  static std::string_view Name() { return Codec<U>::Name(); }
};

}  // namespace base::json
