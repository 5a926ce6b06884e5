#include "base/context.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/bound_call.h"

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
  // One thing to do at the end: a function, or a child to end with this
  // context. A child is held weakly, so its registration costs no function
  // object of its own.
  struct Hook {
    uint64_t id = 0;
    std::function<void()> fn;
    std::weak_ptr<ContextImpl> child;
    // Or a call on a shared object, which needs no function object.
    BoundCall bound;

    void Run(const Error& err, const Error& cause) {
      if (fn) fn();
      else if (bound) bound();
      else if (auto c = child.lock()) c->End(err, cause);
    }
  };

  std::shared_ptr<ContextImpl> parent;  // for value lookup
  bool cancellable = false;
  bool ends = false;  // false for the marker WithoutCancel makes
  std::optional<MonoTime> deadline;
  const void* key = nullptr;
  std::any value;

  std::mutex mu;  // guards everything below
  Chan<Unit> done;  // made by the first Done(); nil until then
  Error err;
  Error cause;
  uint64_t next_hook = 1;
  // In the order registered (ids rise); a vector keeps its room when
  // hooks come and go, so a long-lived parent of one short child after
  // another allocates nothing for them.
  std::vector<Hook> hooks;
  // Where this context is hooked into its parent, undone at its end.
  std::weak_ptr<ContextImpl> hooked_in;
  uint64_t hook_id = 0;
  uint64_t timer_id = 0;

  // The nearest ancestor (or self) that can end.
  ContextImpl* Cancellable() {
    for (ContextImpl* c = this; c; c = c->parent.get())
      if (c->cancellable) return c;
    return nullptr;
  }

  // Lock held. Registers a hook; its id.
  uint64_t AddLocked(Hook h) {
    uint64_t id = h.id = next_hook++;
    hooks.push_back(std::move(h));
    return id;
  }

  // True when the hook was still registered (it has not run).
  bool Remove(uint64_t id) {
    Hook drop;  // released after the lock
    std::lock_guard<std::mutex> lk(mu);
    auto it = std::lower_bound(hooks.begin(), hooks.end(), id,
                               [](const Hook& h, uint64_t v) { return h.id < v; });
    if (it == hooks.end() || it->id != id) return false;
    drop = std::move(*it);
    hooks.erase(it);
    return true;
  }

  void End(const Error& e, const Error& c) {
    std::vector<Hook> run;
    Chan<Unit> d;
    std::weak_ptr<ContextImpl> in;
    uint64_t in_id = 0;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      err = e;
      cause = c ? c : err;
      run.swap(hooks);
      d = done;
      in.swap(hooked_in);
      in_id = hook_id;
      timer = timer_id;
      timer_id = 0;
    }
    if (d.impl()) d.Close().Ignore();
    if (auto p = in.lock()) p->Remove(in_id);
    if (timer) CancelScheduled(timer);
    for (auto& h : run) h.Run(err, cause);
  }
};

}  // namespace detail

using detail::ContextImpl;

Context::Context() = default;

Context Background() { return Context(); }

Chan<Unit> Context::Done() const {
  if (!impl_) return {};
  ContextImpl* c = impl_->Cancellable();
  if (!c || !c->ends) return Chan<Unit>();
  // Made when first asked for: most contexts are only ever checked with
  // Err() or hooked with AfterFunc.
  std::lock_guard<std::mutex> lk(c->mu);
  if (!c->done.impl()) {
    c->done = MakeChan<Unit>();
    if (c->err) c->done.Close().Ignore();
  }
  return c->done;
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

namespace detail {

bool AfterFuncStop::operator()() const {
  if (!id_) return !ran_;
  auto c = ctx_.lock();
  return c && c->Remove(id_);
}

namespace {
AfterFuncStop AddHook(const Context& ctx, ContextImpl::Hook h) {
  ContextImpl* c = ctx.impl() ? ctx.impl()->Cancellable() : nullptr;
  if (!c || !c->ends) return AfterFuncStop();  // never ends: fn never runs
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->err) {
    lk.unlock();
    h.Run(Error(), Error());
    return AfterFuncStop(true);
  }
  uint64_t id = c->AddLocked(std::move(h));
  return AfterFuncStop(c->weak_from_this(), id);
}
}  // namespace

AfterFuncStop AfterFuncHook(const Context& ctx, std::function<void()> fn) {
  ContextImpl::Hook h;
  h.fn = std::move(fn);
  return AddHook(ctx, std::move(h));
}

AfterFuncStop AfterFuncCall(const Context& ctx, std::shared_ptr<void> obj, void (*call)(void*)) {
  ContextImpl::Hook h;
  h.bound = BoundCall{std::move(obj), call};
  return AddHook(ctx, std::move(h));
}

}  // namespace detail

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  return detail::AfterFuncHook(ctx, std::move(fn));
}

namespace {

std::shared_ptr<ContextImpl> NewCancellable(const Context& parent) {
  auto impl = std::make_shared<ContextImpl>();
  impl->parent = parent.impl();
  impl->cancellable = true;
  impl->ends = true;
  ContextImpl* p = parent.impl() ? parent.impl()->Cancellable() : nullptr;
  if (!p || !p->ends) return impl;
  impl->deadline = p->deadline;
  Error e, cause;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    if (!p->err) {
      // Nobody else sees impl yet: its own fields need no lock here.
      ContextImpl::Hook h;
      h.child = impl;
      impl->hook_id = p->AddLocked(std::move(h));
      impl->hooked_in = p->weak_from_this();
      return impl;
    }
    e = p->err;
    cause = p->cause;
  }
  impl->End(e, cause);
  return impl;
}

}  // namespace

namespace detail {

Context NewCancelContext(const Context& parent) { return Context(NewCancellable(parent)); }

void CancelContext(const Context& ctx) {
  if (ctx.impl()) CancelContextImpl(ctx.impl().get());
}

void CancelContextImpl(void* impl) { static_cast<ContextImpl*>(impl)->End(ErrCanceled(), Error()); }

}  // namespace detail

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
  // A cancellable marker that never ends hides the parent's end.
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
