// Describing a record's JSON form once, next to the record, with nothing but
// this light header. Encoding and decoding (base/json/codec.h) follow the
// description both ways.
//
//   struct Port { std::string IP; uint16_t PrivatePort = 0; std::optional<uint16_t> PublicPort; };
//   QV_JSON_RECORD(Port, QV_FIELD(IP, OmitEmpty), QV_FIELD(PrivatePort), QV_FIELD(PublicPort, "PublicPort", OmitEmpty))
//
// Write QV_JSON_RECORD in the record's own namespace (it is found by
// argument-dependent lookup), in the header that declares the record or in
// the one .cpp file that encodes it. It expands to a function template that
// only files including base/json/codec.h instantiate. See README.md.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace base {
class Error;
}

namespace base::json {

// For declaring a type's own codec functions next to it (see codec.h).
class Output;
class Input;

// Field options, combined with |.
struct Opt {
  uint8_t bits = 0;
  friend constexpr Opt operator|(Opt a, Opt b) { return Opt{static_cast<uint8_t>(a.bits | b.bits)}; }
  constexpr bool has(Opt o) const { return (bits & o.bits) == o.bits; }
};
inline namespace options {
// The key is always written (the default).
inline constexpr Opt Always{0};
// The key is left out when the value is false, 0, "", an empty list or map,
// nullopt or a null pointer. A record is never empty.
inline constexpr Opt OmitEmpty{1};
// An empty list or map is written as [] or {} rather than null (a nil slice
// and an empty one look the same in C++; null is the default). Applies to
// the lists and maps nested inside the field's value too.
inline constexpr Opt EmptyNotNull{2};
}  // namespace options

// Names the type in overloads found by argument-dependent lookup.
template <typename T>
struct Tag {
  using type = T;
};

namespace detail {
struct RecordInfo;
using EncodeFn = void (*)(Output&, const void*, Opt);
using DecodeFn = Error (*)(Input&, void*);
using EmptyFn = bool (*)(const void*);

// One step from a record to a member (or to an inline group within it).
struct Step {
  const void* (*get)(const void*);  // nullptr when an inline holder is empty
  void* (*mut)(void*);              // creates an empty inline holder
};

// One entry of a description: a field, or an inline group of fields.
struct FieldSpec {
  const char* key = nullptr;  // nullptr for a group
  Opt opt;
  Step step{};
  EncodeFn encode = nullptr;
  DecodeFn decode = nullptr;
  EmptyFn empty = nullptr;
  const RecordInfo& (*group)() = nullptr;
};
}  // namespace detail

// The entries of QV_JSON_RECORD. They are defined in codec.h: a description
// is a template that only the files encoding or decoding it instantiate.

// A field named name in C++; the optional arguments are a JSON key (text,
// default: name) and options (OmitEmpty, EmptyNotNull).
template <typename R, auto Member, typename... Args>
detail::FieldSpec Field(const char* name, Args... args);
// A member whose record's fields are written at the level of the outer record
// (Go's struct embedding). The member may be a record or an optional /
// shared_ptr / unique_ptr holding one; a null holder writes none of its fields
// and is created when one of its keys is read.
template <typename R, auto Member>
detail::FieldSpec Inline();
// A base class whose fields are written at the level of the derived record.
template <typename R, typename Base>
detail::FieldSpec Embed();

}  // namespace base::json

// Describes record Type: its fields in the order they are written. The
// options may be written unqualified inside the field list.
#define QV_JSON_RECORD(Type, ...)                                                              \
  template <typename QvBuilder>                                                                \
  [[maybe_unused]] const char* QvJsonRecord(::base::json::Tag<Type>, QvBuilder& qv_builder) {  \
    using QvSelf [[maybe_unused]] = Type; /* unused by records without fields */               \
    using namespace ::base::json::options;                                                     \
    qv_builder.Add({__VA_ARGS__});                                                             \
    return #Type;                                                                              \
  }                                                                                            \
  static_assert(true, "")

// A field: QV_FIELD(member), QV_FIELD(member, "Key"), QV_FIELD(member, OmitEmpty),
// QV_FIELD(member, "Key", OmitEmpty | EmptyNotNull).
#define QV_FIELD(member, ...) \
  ::base::json::Field<QvSelf, &QvSelf::member>(#member __VA_OPT__(, ) __VA_ARGS__)
// A member whose fields stand at this record's level.
#define QV_INLINE(member) ::base::json::Inline<QvSelf, &QvSelf::member>()
// A base class whose fields stand at this record's level.
#define QV_EMBED(Base) ::base::json::Embed<QvSelf, Base>()
