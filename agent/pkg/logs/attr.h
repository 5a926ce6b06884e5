// Attributes of a log record: a key and a typed value. Loggers take them as
// alternating keys and values, or as ready Attr objects:
//
//   logger.Info("Server picked", "id", zone, "responded", latency);
//   logger.Info("Finished", logs::Attr{"check", id});
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/errors.h"

namespace agent::logs {

// Thread-safety: an immutable value; any task may read it.
class Value {
 public:
  enum class Kind { kEmpty, kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError, kStrings };

  Value() = default;
  // Texts, integers, floating-point numbers, bools, std::chrono durations,
  // base::Time, base::Error and lists of texts keep their kind; any other
  // type that {fmt} can print becomes its text.
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value>>>
  Value(T&& v) {  // NOLINT: implicit on purpose, so call sites stay short
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      v_ = static_cast<bool>(v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      v_ = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      v_ = static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      v_ = static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      v_ = std::string(std::string_view(v));
    } else if constexpr (IsDuration<D>::value) {
      v_ = std::chrono::duration_cast<base::Duration>(v);
    } else if constexpr (std::is_same_v<D, base::Time>) {
      v_ = v;
    } else if constexpr (std::is_same_v<D, base::Error>) {
      v_ = v;
    } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
      v_ = std::forward<T>(v);
    } else {
      v_ = fmt::format("{}", v);
    }
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  base::Duration duration() const { return std::get<base::Duration>(v_); }
  base::Time time() const { return std::get<base::Time>(v_); }
  const base::Error& error() const { return std::get<base::Error>(v_); }
  const std::vector<std::string>& strings() const { return std::get<std::vector<std::string>>(v_); }

  // The value as plain text: durations as "1.5s", times in RFC 3339 with
  // nanoseconds, errors as their message, lists as [a b].
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <typename T>
  struct IsDuration : std::false_type {};
  template <typename R, typename P>
  struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, base::Duration,
               base::Time, base::Error, std::vector<std::string>>
      v_;
};

// Thread-safety: a plain value; any task may read it.
struct Attr {
  std::string key;
  Value value;
  friend bool operator==(const Attr& a, const Attr& b) {
    return a.key == b.key && a.value == b.value;
  }
};

namespace detail {

inline void Collect(std::vector<Attr>&) {}

template <typename First, typename... Rest>
void Collect(std::vector<Attr>& out, First&& first, Rest&&... rest);

template <typename K, typename V, typename... Rest>
void CollectPair(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<V>(value))});
  Collect(out, std::forward<Rest>(rest)...);
}

// Turns call arguments into attributes: an Attr or a list of them is taken as
// it is, anything else is a key followed by its value.
template <typename First, typename... Rest>
void Collect(std::vector<Attr>& out, First&& first, Rest&&... rest) {
  using D = std::decay_t<First>;
  if constexpr (std::is_same_v<D, Attr>) {
    out.push_back(std::forward<First>(first));
    Collect(out, std::forward<Rest>(rest)...);
  } else if constexpr (std::is_same_v<D, std::vector<Attr>>) {
    out.insert(out.end(), first.begin(), first.end());
    Collect(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) >= 1, "a log attribute key needs a value after it");
    static_assert(std::is_convertible_v<First, std::string_view>, "a log attribute key must be a text");
    CollectPair(out, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
}

}  // namespace detail
}  // namespace agent::logs
