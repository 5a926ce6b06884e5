// A call on a shared object, call(obj.get()), held with no function object:
// hooks armed for every request (a context's end, a socket's hang-up) then
// allocate nothing of their own.
//
//   BoundCall c{ctx.impl(), detail::CancelContextImpl};
//   if (c) c();
#pragma once

#include <memory>
#include <utility>

namespace base {

struct BoundCall {
  std::shared_ptr<void> obj;
  void (*call)(void*) = nullptr;

  explicit operator bool() const { return call != nullptr; }
  void operator()() const { call(obj.get()); }
  void swap(BoundCall& o) noexcept {
    obj.swap(o.obj);
    std::swap(call, o.call);
  }
  // Drops both; the object's release is the caller's to place.
  void reset() {
    obj.reset();
    call = nullptr;
  }
};

}  // namespace base
