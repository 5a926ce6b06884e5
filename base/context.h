// Context: the cancellation signal, deadline and request-scoped values that
// every blocking call takes first. A context ends once, by cancellation or by
// its deadline; children end with their parent.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 30s);
//   base::Select(base::OnRecv(results), base::OnDone(ctx, [&] { ... }));
//   if (base::Is(ctx.Err(), base::ErrDeadlineExceeded())) ...
//
// Blocking code wakes at once on the end through AfterFunc (shut a socket,
// signal a wait), never by polling.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/errors.h"

namespace base {

// "context canceled" and "context deadline exceeded", told apart by Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace detail {
struct ContextImpl;
}

// A private key for context values: each ContextKey object is its own key.
template <typename T>
class ContextKey {
 public:
  explicit ContextKey(const char* name = "") : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // Background: never ends, has no values and no deadline.
  Context();

  // A channel closed when the context ends (a nil channel for contexts that
  // never end, so selecting on it simply never fires).
  Chan<Unit> Done() const;
  // Success while the context is alive, then ErrCanceled() or
  // ErrDeadlineExceeded().
  Error Err() const;
  // The error given to the cancel function of WithCancelCause, else Err().
  Error Cause() const;
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline (negative once passed), if there is one.
  std::optional<Duration> Remaining() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = Lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  explicit Context(std::shared_ptr<detail::ContextImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::ContextImpl>& impl() const { return impl_; }

 private:
  const std::any* Lookup(const void* key) const;
  std::shared_ptr<detail::ContextImpl> impl_;
};

Context Background();

// Ends the context (and its children) with ErrCanceled(). Safe to call more
// than once and from any task.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the function's error becomes the context's Cause().
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends at the earlier of the parent's deadline and `when`. A time already
// passed ends the context at once with ErrDeadlineExceeded().
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime when);
// WithDeadline(now + d). A zero or negative d gives a context that has
// already ended with ErrDeadlineExceeded(), as a deadline in the past does.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// A context with the parent's values that never ends and has no deadline.
Context WithoutCancel(const Context& parent);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// Runs fn once when ctx ends, on the task that ends it (at once, on this
// task, when ctx has ended already). fn must be quick: it wakes blocked work.
// The returned function unregisters fn; it returns true when fn had not run.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

namespace detail {
// What AfterFunc's function does, as a plain value: code that hooks every
// request keeps it without a function object of its own. A value used by
// one task at a time.
class AfterFuncStop {
 public:
  AfterFuncStop() = default;  // fn never runs: stopping succeeds
  // Made by the context's own code.
  explicit AfterFuncStop(bool ran) : ran_(ran) {}
  AfterFuncStop(std::weak_ptr<ContextImpl> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  // Unregisters fn; true when it had not run.
  bool operator()() const;

 private:
  std::weak_ptr<ContextImpl> ctx_;
  uint64_t id_ = 0;
  bool ran_ = false;  // fn ran at once: the context had ended
};
// AfterFunc with its stop as that value.
AfterFuncStop AfterFuncHook(const Context& ctx, std::function<void()> fn);
// As AfterFuncHook running call(obj.get()), held with no function object.
AfterFuncStop AfterFuncCall(const Context& ctx, std::shared_ptr<void> obj, void (*call)(void*));

// WithCancel without the CancelFunc: code that makes a context for every
// request ends it with CancelContext and keeps no function object for it.
Context NewCancelContext(const Context& parent);
// Ends a context made by NewCancelContext (or WithCancel) with
// ErrCanceled(), as its CancelFunc would; safe more than once, from any task.
void CancelContext(const Context& ctx);
// The same for a hook held as (ctx.impl(), CancelContextImpl).
void CancelContextImpl(void* impl);
}  // namespace detail

// A select case that fires when ctx ends.
template <typename F = detail::Noop>
auto OnDone(const Context& ctx, F f = F{}) {
  return OnRecv(ctx.Done(), [f = std::move(f)](std::optional<Unit>) mutable { f(); });
}

// Waits d on clock, or less if ctx ends first; returns ctx.Err() then.
Error Sleep(const Context& ctx, Duration d, Clock& clock = RealClock());

namespace detail {
Context WithAny(const Context& parent, const void* key, std::any value);
}

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithAny(parent, &key, std::any(std::move(value)));
}

}  // namespace base
