// Result<T>: the value of a call that can fail, or its error.
//
//   base::Result<int> ParsePort(std::string_view s);
//   auto port = ParsePort(text);
//   if (!port) return base::Wrap(port.error(), "parse port");
//   use(*port);
#pragma once

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/errors.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit from a value or from a (non-success) error, so `return v;` and
  // `return err;` both read naturally.
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) {
    // A Result built from a success Error would hold nothing.
    if (!err_) err_ = New("base::Result built from a success error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  // The value. On an error the program ends with the error's message, in
  // every build: a Result never hands out a value it does not hold.
  T& value() & { CheckOK(); return *value_; }
  const T& value() const& { CheckOK(); return *value_; }
  T&& value() && { CheckOK(); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  void CheckOK() const {
    if (!ok()) Fatal("base::Result::value() called on an error: {}", err_.Message());
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace base
