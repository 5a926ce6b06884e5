// Messages: immutable values that actors exchange. Any type with an explicit
// log name can be sent; the name is what log lines show as the message's type.
//
//   struct Ping {
//     static constexpr std::string_view kMessageName = "example::Ping";
//     int n = 0;
//     std::string String() const;   // optional: the text form for logs
//     std::string Fields() const;   // optional: a field-by-field text
//   };
//   actor::Message m = Ping{.n = 1};
//   if (auto* p = m.As<Ping>()) use(p->n);
//
// A small copyable value is held inside the message itself (no allocation
// per send, the common case); anything else is held once on the heap and
// shared by the copies. A pointer from As stays valid while the message it
// came from lives and is not moved from.
//
// A type derived from base::ErrorNode is also an error: AsError() gives a
// base::Error sharing the message's node, so base::As / base::IsKind see the
// message and what it wraps. A plain base::Error travels with FromError.
// Markers: `static constexpr bool kSystemMessage = true;` puts a type in the
// runtime's system class, `static constexpr bool kNotInfluenceReceiveTimeout
// = true;` marks it as no activity for a receive time-out.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors.h"

namespace actor {

template <typename T>
concept NamedMessage = requires {
  { T::kMessageName } -> std::convertible_to<std::string_view>;
};

namespace detail {
template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasFields = requires(const T& t) {
  { t.Fields() } -> std::convertible_to<std::string>;
};
template <typename T>
constexpr bool IsSystem() {
  if constexpr (requires { T::kSystemMessage; }) return T::kSystemMessage;
  else return false;
}
template <typename T>
constexpr bool NotInfluence() {
  if constexpr (requires { T::kNotInfluenceReceiveTimeout; }) return T::kNotInfluenceReceiveTimeout;
  else return false;
}
}  // namespace detail

// Thread-safety: an immutable value; any task may copy and read it.
class Message {
 public:
  // Values up to this size (copyable, moved without throwing, no error
  // node) live inside the message.
  static constexpr size_t kInlineSize = 40;
  static constexpr size_t kBufAlign = 8;

  // No message.
  Message() = default;
  // Implicit, so that sends read `ctx.Send(to, Ping{})`.
  template <NamedMessage T>
  Message(T value)  // NOLINT(google-explicit-constructor)
  {
    if constexpr (Inline<T>()) {
      ::new (static_cast<void*>(buf_)) T(std::move(value));
    } else {
      ::new (static_cast<void*>(buf_)) Shared(std::make_shared<const T>(std::move(value)));
    }
    ops_ = &kOps<T>;
  }

  Message(const Message& o) : ops_(o.ops_) {
    if (!ops_) return;
    if (ops_->trivial) std::memcpy(buf_, o.buf_, kInlineSize);
    else ops_->copy(buf_, o.buf_);
  }
  Message(Message&& o) noexcept : ops_(o.ops_) {
    if (!ops_) return;
    TakeFrom(o);
  }
  Message& operator=(const Message& o) {
    if (this != &o) *this = Message(o);
    return *this;
  }
  Message& operator=(Message&& o) noexcept {
    if (this == &o) return *this;
    Reset();
    ops_ = o.ops_;
    if (ops_) TakeFrom(o);
    return *this;
  }
  ~Message() { Reset(); }

  // A plain error as a message, under the given log name
  // ("lease::PermanentLeaseObtainError").
  static Message FromError(base::Error err, std::string name);

  explicit operator bool() const { return ops_ != nullptr; }

  // The held value when it is exactly of type T, else nullptr.
  template <typename Q>
  const Q* As() const {
    using T = std::remove_cv_t<Q>;
    if constexpr (NamedMessage<T>) {
      if (ops_ != &kOps<T>) return nullptr;
      if constexpr (Inline<T>()) return std::launder(reinterpret_cast<const T*>(buf_));
      else return static_cast<const T*>(shared().get());
    } else if constexpr (std::is_same_v<T, base::Error>) {
      // A plain error (FromError) is the one unnamed type a message holds.
      return ops_ && ops_->get_error ? ops_->get_error(buf_) : nullptr;
    } else {
      return nullptr;
    }
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  // The log name of the held type; "" for no message.
  std::string_view Name() const { return ops_ ? ops_->name(buf_) : std::string_view(); }
  // The value's own text form (its String()), if its type has one.
  std::optional<std::string> Text() const { return ops_ ? ops_->text(buf_) : std::nullopt; }
  // The value's field-by-field text (its Fields()), if its type has one.
  std::optional<std::string> FieldText() const { return ops_ ? ops_->fields(buf_) : std::nullopt; }
  // The message as an error (success when it is none).
  base::Error AsError() const { return ops_ ? ops_->error(buf_) : base::Error(); }
  // One of the runtime's life-cycle or system messages.
  bool IsSystem() const { return ops_ && ops_->system; }
  bool NotInfluenceReceiveTimeout() const { return ops_ && ops_->not_influence; }

  // Same held value (identity, not equality): copies of a value held on
  // the heap share it; a value held inside a message is that message's own.
  friend bool operator==(const Message& a, const Message& b) {
    if (a.ops_ != b.ops_) return false;
    if (!a.ops_) return true;
    if (a.ops_->shared) return a.shared() == b.shared();
    return &a == &b;
  }

 private:
  using Shared = std::shared_ptr<const void>;

  // What the message does with its buffer, one table per held type.
  struct Ops {
    bool trivial;  // memcpy copies and moves, nothing to destroy
    bool shared;   // the buffer holds a Shared
    bool system;
    bool not_influence;
    void (*copy)(void* dst, const void* src);
    void (*relocate)(void* dst, void* src) noexcept;  // moves src to dst and ends src
    void (*destroy)(void* p) noexcept;
    std::string_view (*name)(const void* p);
    std::optional<std::string> (*text)(const void* p);
    std::optional<std::string> (*fields)(const void* p);
    base::Error (*error)(const void* p);
    const base::Error* (*get_error)(const void* p);  // FromError only
  };

  template <typename T>
  static constexpr bool Inline() {
    return sizeof(T) <= kInlineSize && alignof(T) <= kBufAlign && std::is_nothrow_move_constructible_v<T> &&
           std::is_copy_constructible_v<T> && !std::is_base_of_v<base::ErrorNode, T>;
  }

  template <typename T>
  static const T& Value(const void* p) {
    if constexpr (Inline<T>()) return *std::launder(static_cast<const T*>(p));
    else return *static_cast<const T*>(static_cast<const Shared*>(p)->get());
  }

  // Held is what the buffer holds: T itself or a Shared.
  template <typename T, typename Held = std::conditional_t<Inline<T>(), T, Shared>>
  static constexpr Ops MakeOps() {
    return Ops{
        .trivial = std::is_trivially_copyable_v<Held>,
        .shared = std::is_same_v<Held, Shared>,
        .system = detail::IsSystem<T>(),
        .not_influence = detail::NotInfluence<T>(),
        .copy = [](void* dst, const void* src) { ::new (dst) Held(*std::launder(static_cast<const Held*>(src))); },
        .relocate =
            [](void* dst, void* src) noexcept {
              Held* s = std::launder(static_cast<Held*>(src));
              ::new (dst) Held(std::move(*s));
              s->~Held();
            },
        .destroy = [](void* p) noexcept { std::launder(static_cast<Held*>(p))->~Held(); },
        .name = [](const void*) { return std::string_view(T::kMessageName); },
        .text = [](const void* p) -> std::optional<std::string> {
          if constexpr (detail::HasString<T>) return std::string(Value<T>(p).String());
          else return std::nullopt;
        },
        .fields = [](const void* p) -> std::optional<std::string> {
          if constexpr (detail::HasFields<T>) return std::string(Value<T>(p).Fields());
          else return std::nullopt;
        },
        .error = [](const void* p) -> base::Error {
          if constexpr (std::is_base_of_v<base::ErrorNode, T>) {
            // Shares ownership of the held value, so identity survives copies.
            const Shared& s = *static_cast<const Shared*>(p);
            return base::Error(std::shared_ptr<const base::ErrorNode>(s, static_cast<const T*>(s.get())));
          } else {
            return base::Error();
          }
        },
        .get_error = nullptr,
    };
  }
  template <typename T>
  static constexpr Ops kOps = MakeOps<T>();
  static const Ops kErrorOps;

  const Shared& shared() const { return *std::launder(reinterpret_cast<const Shared*>(buf_)); }
  // Takes o's value (ops_ already copied) and leaves o empty.
  void TakeFrom(Message& o) noexcept {
    if (ops_->trivial) std::memcpy(buf_, o.buf_, kInlineSize);
    else ops_->relocate(buf_, o.buf_);
    o.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (ops_ && !ops_->trivial) ops_->destroy(buf_);
    ops_ = nullptr;
  }

  const Ops* ops_ = nullptr;
  alignas(kBufAlign) unsigned char buf_[kInlineSize];
};

}  // namespace actor
