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
// A type derived from base::ErrorNode is also an error: AsError() gives a
// base::Error sharing the message's node, so base::As / base::IsKind see the
// message and what it wraps. A plain base::Error travels with FromError.
// Markers: `static constexpr bool kSystemMessage = true;` puts a type in the
// runtime's system class, `static constexpr bool kNotInfluenceReceiveTimeout
// = true;` marks it as no activity for a receive time-out.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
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
  // No message.
  Message() = default;
  // Implicit, so that sends read `ctx.Send(to, Ping{})`.
  template <NamedMessage T>
  Message(T value)  // NOLINT(google-explicit-constructor)
      : holder_(std::make_shared<const Holder<T>>(std::move(value))) {}

  // A plain error as a message, under the given log name
  // ("lease::PermanentLeaseObtainError").
  static Message FromError(base::Error err, std::string name);

  explicit operator bool() const { return holder_ != nullptr; }

  // The held value when it is exactly of type T, else nullptr.
  template <typename T>
  const T* As() const {
    if (!holder_ || holder_->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(holder_->get());
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  // The log name of the held type; "" for no message.
  std::string_view Name() const { return holder_ ? holder_->name() : std::string_view(); }
  // The value's own text form (its String()), if its type has one.
  std::optional<std::string> Text() const { return holder_ ? holder_->text() : std::nullopt; }
  // The value's field-by-field text (its Fields()), if its type has one.
  std::optional<std::string> FieldText() const { return holder_ ? holder_->fields() : std::nullopt; }
  // The message as an error (success when it is none).
  base::Error AsError() const { return holder_ ? holder_->error(holder_) : base::Error(); }
  // One of the runtime's life-cycle or system messages.
  bool IsSystem() const { return holder_ && holder_->system(); }
  bool NotInfluenceReceiveTimeout() const { return holder_ && holder_->not_influence(); }

  // Same held value (identity, not equality).
  friend bool operator==(const Message& a, const Message& b) { return a.holder_ == b.holder_; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
    virtual std::string_view name() const = 0;
    virtual std::optional<std::string> text() const = 0;
    virtual std::optional<std::string> fields() const = 0;
    virtual base::Error error(const std::shared_ptr<const HolderBase>& self) const = 0;
    virtual bool system() const = 0;
    virtual bool not_influence() const = 0;
  };
  template <typename T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    std::string_view name() const override { return T::kMessageName; }
    std::optional<std::string> text() const override {
      if constexpr (detail::HasString<T>) return std::string(value.String());
      else return std::nullopt;
    }
    std::optional<std::string> fields() const override {
      if constexpr (detail::HasFields<T>) return std::string(value.Fields());
      else return std::nullopt;
    }
    base::Error error(const std::shared_ptr<const HolderBase>& self) const override {
      if constexpr (std::is_base_of_v<base::ErrorNode, T>) {
        // Shares ownership of the holder, so identity survives copies.
        return base::Error(std::shared_ptr<const base::ErrorNode>(self, &value));
      } else {
        return base::Error();
      }
    }
    bool system() const override { return detail::IsSystem<T>(); }
    bool not_influence() const override { return detail::NotInfluence<T>(); }
    T value;
  };
  struct ErrorHolder;

  std::shared_ptr<const HolderBase> holder_;
};

}  // namespace actor
