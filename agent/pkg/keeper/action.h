// Actions: what a keeper's writers submit. An Action holds any value (a
// plain struct), shared without copying and never changed; subscriptions and
// transitions recognise it by its concrete type:
//
//   keeper->Submit(broker::PickedServerAction{.Idx = 0, .ID = "eu-1"});
//   if (auto* p = action.As<broker::PickedServerAction>()) use(p->ID);
//
// An empty Action stands for "no action" (a keeper's last call).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace agent::keeper {

// The name of a type as logs show it: qualified by its innermost namespace
// only ("broker::PickedServerAction", "keeper::Init").
std::string TypeName(const std::type_info& type);

// The fully qualified name of a callable's type with its parameter and
// template lists cut short, for logs:
// "agent::desktop::ui::PointProxy(...)::{lambda(...)#1}".
std::string CallableName(const std::type_info& type);

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Thread-safety: an immutable value; any task may copy and read it.
class Action {
 public:
  // No action.
  Action() = default;
  // Any value; a value with a String() operation also has a text form.
  // Explicit, so that no wrapper type (an optional, a channel's slot) ever
  // becomes an action by accident.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Action>>>
  explicit Action(T&& value)
      : holder_(std::make_shared<const Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

  explicit operator bool() const { return holder_ != nullptr; }

  // The held value when it is of type T, else nullptr.
  template <typename T>
  const T* As() const {
    if (!holder_ || holder_->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(holder_->get());
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  // The held type's name ("<nil>" for no action).
  std::string TypeName() const;
  const std::type_info& type() const { return holder_ ? holder_->type() : typeid(void); }
  // The value's own text form, when its type has a String() operation.
  std::optional<std::string> Text() const { return holder_ ? holder_->text() : std::nullopt; }

  // Same held value (not equal values: identity).
  friend bool operator==(const Action& a, const Action& b) { return a.holder_ == b.holder_; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
    virtual std::optional<std::string> text() const = 0;
  };
  template <typename T>
  struct Holder final : HolderBase {
    template <typename U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    std::optional<std::string> text() const override {
      if constexpr (HasString<T>) return std::string(value.String());
      else return std::nullopt;
    }
    T value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

// The marker action: published with a keeper's initial state and given to
// every new subscription.
struct Init {};

// The one shared Init action.
const Action& InitAction();

}  // namespace agent::keeper
