// The codec of records described with QV_JSON_RECORD: each description is
// turned once into a table of fields (inline groups flattened, shadowed keys
// dropped) that non-template code walks. Internal: include base/json/codec.h.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/json/codec_fwd.h"

namespace base::json {
namespace detail {

struct FieldInfo {
  std::string key;
  std::string quoted;        // the key as a JSON string, HTML-escaped
  std::string quoted_plain;  // ... and without HTML escapes
  Opt opt;
  int depth = 0;  // levels of inline groups above the field
  std::vector<Step> path;
  EncodeFn encode = nullptr;
  DecodeFn decode = nullptr;
  EmptyFn empty = nullptr;
};

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;  // in writing order, shadowed keys removed
};

// Collects the entries of a description.
struct RecordBuilder {
  RecordInfo* r;
  void Add(std::initializer_list<FieldSpec> specs);
};

void FinishRecord(RecordInfo* r, const char* name);
void EncodeRecord(Output& out, const RecordInfo& info, const void* obj);
[[nodiscard]] Error DecodeRecord(Input& in, const RecordInfo& info, void* obj);

// Never destroyed, as the names in std_codecs.h: tasks may still encode and
// decode while the process exits and runs its static destructors.
template <typename T>
const RecordInfo& InfoOf() {
  static const RecordInfo& info = *[] {
    auto* r = new RecordInfo;
    RecordBuilder b{r};
    const char* name = QvJsonRecord(Tag<T>{}, b);
    FinishRecord(r, name);
    return r;
  }();
  return info;
}

template <typename R, auto Member>
const void* GetMember(const void* o) {
  return &(static_cast<const R*>(o)->*Member);
}
template <typename R, auto Member>
void* MutMember(void* o) {
  return &(static_cast<R*>(o)->*Member);
}
template <typename R, auto Member>
const void* GetHeld(const void* o) {
  using H = Holder<typename MemberOf<decltype(Member)>::type>;
  return H::Get(static_cast<const R*>(o)->*Member);
}
template <typename R, auto Member>
void* MutHeld(void* o) {
  using H = Holder<typename MemberOf<decltype(Member)>::type>;
  return H::Mut(static_cast<R*>(o)->*Member);
}
template <typename R, typename B>
const void* GetBase(const void* o) {
  return static_cast<const B*>(static_cast<const R*>(o));
}
template <typename R, typename B>
void* MutBase(void* o) {
  return static_cast<B*>(static_cast<R*>(o));
}

inline void ApplyFieldArg(FieldSpec* f, const char* key) { f->key = key; }
inline void ApplyFieldArg(FieldSpec* f, Opt o) { f->opt = f->opt | o; }

}  // namespace detail

template <typename R, auto Member, typename... Args>
detail::FieldSpec Field(const char* name, Args... args) {
  using M = typename detail::MemberOf<decltype(Member)>::type;
  detail::FieldSpec f;
  f.key = name;
  (detail::ApplyFieldArg(&f, args), ...);
  f.step = {&detail::GetMember<R, Member>, &detail::MutMember<R, Member>};
  f.encode = &detail::EncodeThunk<M>;
  f.decode = &detail::DecodeThunk<M>;
  f.empty = &detail::EmptyThunk<M>;
  return f;
}

template <typename R, auto Member>
detail::FieldSpec Inline() {
  using Inner = typename detail::Holder<typename detail::MemberOf<decltype(Member)>::type>::Inner;
  static_assert(detail::Described<Inner>, "QV_INLINE needs a member holding a described record");
  detail::FieldSpec f;
  f.step = {&detail::GetHeld<R, Member>, &detail::MutHeld<R, Member>};
  f.group = &detail::InfoOf<Inner>;
  return f;
}

template <typename R, typename B>
detail::FieldSpec Embed() {
  static_assert(std::is_base_of_v<B, R>, "QV_EMBED needs a base class");
  static_assert(detail::Described<B>, "QV_EMBED needs a described base class");
  detail::FieldSpec f;
  f.step = {&detail::GetBase<R, B>, &detail::MutBase<R, B>};
  f.group = &detail::InfoOf<B>;
  return f;
}

template <typename T>
  requires(detail::Described<T> && !detail::Hooked<T>)
struct Codec<T> {
  static void Encode(Output& o, const T& v, Opt) { detail::EncodeRecord(o, detail::InfoOf<T>(), &v); }
  static Error Decode(Input& in, T* v) { return detail::DecodeRecord(in, detail::InfoOf<T>(), v); }
  // Go never treats a struct as empty.
  static bool IsEmpty(const T&) { return false; }
  static std::string_view Name() { return detail::InfoOf<T>().name; }
};

}  // namespace base::json
