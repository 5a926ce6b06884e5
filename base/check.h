// The one way to say "cannot continue". A failure a caller can handle is an
// error value (base::Error, Result<T>); a broken invariant, or a failure
// nothing can recover from (a corrupt built-in table, the C library unable
// to allocate), ends the program with a message, in every build:
//
//   QV_CHECK(n <= buf.size());                       // "check failed: n <= buf.size() (file:line)"
//   if (err) base::Fatal("registry: {}", err.Message());
//   QV_DCHECK(IsSorted(v));                          // debug builds only: checks too costly for release
//
// The message goes to stderr, then the process aborts (a core dump where
// the system keeps one); no destructor or exit handler runs.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace base {

// Writes "fatal: <message>" to stderr and aborts.
[[noreturn]] void FatalMessage(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);
}  // namespace detail

}  // namespace base

#define QV_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::base::detail::CheckFailed(#condition, __FILE__, __LINE__))

#ifdef NDEBUG
#define QV_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define QV_DCHECK(condition) QV_CHECK(condition)
#endif
