#include "base/context.h"

#include <map>
#include <mutex>

namespace base {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Sentinel("context canceled"));
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Sentinel("context deadline exceeded"));
  return e;
}

namespace detail {

struct ContextImpl : std::enable_shared_from_this<ContextImpl> {
  std::shared_ptr<ContextImpl> parent;  // for value lookup
  bool cancellable = false;
  std::optional<MonoTime> deadline;
  const void* key = nullptr;
  std::any value;

  std::mutex mu;
  Chan<Unit> done;  // nil for contexts that never end
  Error err;
  Error cause;
  uint64_t next_hook = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  // Undoes the registration with the parent and the deadline timer.
  std::function<bool()> stop_parent;
  uint64_t timer_id = 0;

  // The nearest ancestor (or self) that can end.
  ContextImpl* Cancellable() {
    for (ContextImpl* c = this; c; c = c->parent.get())
      if (c->cancellable) return c;
    return nullptr;
  }

  void End(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> run;
    std::function<bool()> stop;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      run.swap(hooks);
      stop = std::move(stop_parent);
      timer = timer_id;
      timer_id = 0;
    }
    done.Close().Ignore();
    if (stop) stop();
    if (timer) CancelScheduled(timer);
    for (auto& [id, fn] : run) fn();
  }
};

}  // namespace detail

using detail::ContextImpl;

Context::Context() = default;

Context Background() { return Context(); }

Chan<Unit> Context::Done() const {
  if (!impl_) return {};
  ContextImpl* c = impl_->Cancellable();
  return c ? c->done : Chan<Unit>();
}

Error Context::Err() const {
  if (!impl_) return Error();
  ContextImpl* c = impl_->Cancellable();
  if (!c) return Error();
  std::lock_guard<std::mutex> lk(c->mu);
  return c->err;
}

Error Context::Cause() const {
  if (!impl_) return Error();
  ContextImpl* c = impl_->Cancellable();
  if (!c) return Error();
  std::lock_guard<std::mutex> lk(c->mu);
  return c->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!impl_) return std::nullopt;
  ContextImpl* c = impl_->Cancellable();
  return c ? c->deadline : std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

const std::any* Context::Lookup(const void* key) const {
  for (ContextImpl* c = impl_.get(); c; c = c->parent.get())
    if (c->key == key) return &c->value;
  return nullptr;
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  ContextImpl* c = ctx.impl() ? ctx.impl()->Cancellable() : nullptr;
  if (!c) return [] { return true; };  // never ends: fn never runs
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->err) {
    lk.unlock();
    fn();
    return [] { return false; };
  }
  uint64_t id = c->next_hook++;
  c->hooks.emplace(id, std::move(fn));
  std::weak_ptr<ContextImpl> weak = c->shared_from_this();
  return [weak, id] {
    auto c = weak.lock();
    if (!c) return false;
    std::lock_guard<std::mutex> lk(c->mu);
    return c->hooks.erase(id) > 0;
  };
}

namespace {

std::shared_ptr<ContextImpl> NewCancellable(const Context& parent) {
  auto impl = std::make_shared<ContextImpl>();
  impl->parent = parent.impl();
  impl->cancellable = true;
  impl->done = MakeChan<Unit>();
  if (auto* p = parent.impl() ? parent.impl()->Cancellable() : nullptr) {
    impl->deadline = p->deadline;
    std::weak_ptr<ContextImpl> weak = impl;
    // The hook runs inside the parent's End, so the parent outlives it.
    auto stop = AfterFunc(parent, [weak, p] {
      if (auto c = weak.lock()) {
        Error e, cause;
        {
          std::lock_guard<std::mutex> lk(p->mu);
          e = p->err;
          cause = p->cause;
        }
        c->End(e, cause);
      }
    });
    std::lock_guard<std::mutex> lk(impl->mu);
    if (!impl->err) impl->stop_parent = std::move(stop);
  }
  return impl;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = NewCancellable(parent);
  std::weak_ptr<ContextImpl> weak = impl;
  return {Context(impl), [weak] {
            if (auto c = weak.lock()) c->End(ErrCanceled(), Error());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto impl = NewCancellable(parent);
  std::weak_ptr<ContextImpl> weak = impl;
  return {Context(impl), [weak](Error cause) {
            if (auto c = weak.lock()) c->End(ErrCanceled(), std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime when) {
  auto [ctx, cancel] = WithCancel(parent);
  auto impl = ctx.impl();
  if (impl->deadline && *impl->deadline <= when) return {ctx, cancel};  // parent's comes first
  impl->deadline = when;
  if (when <= std::chrono::steady_clock::now()) {
    impl->End(ErrDeadlineExceeded(), Error());
    return {ctx, cancel};
  }
  std::weak_ptr<ContextImpl> weak = impl;
  uint64_t id = detail::ScheduleAt(when, [weak] {
    if (auto c = weak.lock()) c->End(ErrDeadlineExceeded(), Error());
  });
  {
    std::lock_guard<std::mutex> lk(impl->mu);
    if (!impl->err) {
      impl->timer_id = id;
      id = 0;
    }
  }
  if (id) detail::CancelScheduled(id);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context WithoutCancel(const Context& parent) {
  auto impl = std::make_shared<ContextImpl>();
  impl->parent = parent.impl();
  // A cancellable marker without a done channel hides the parent's end.
  impl->cancellable = true;
  return Context(impl);
}

namespace detail {
Context WithAny(const Context& parent, const void* key, std::any value) {
  auto impl = std::make_shared<ContextImpl>();
  impl->parent = parent.impl();
  impl->key = key;
  impl->value = std::move(value);
  return Context(impl);
}
}  // namespace detail

Error Sleep(const Context& ctx, Duration d, Clock& clock) {
  if (auto err = ctx.Err()) return err;
  if (d <= Duration(0)) return Error();
  auto timer = clock.NewTimer(d);
  Error out;
  Select(OnRecv(timer->C()), OnDone(ctx, [&] { out = ctx.Err(); }));
  timer->Stop();
  return out;
}

}  // namespace base
