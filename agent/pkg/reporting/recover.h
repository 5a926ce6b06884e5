// The crash guard: a failure (an exception) that escapes a long-lived task
// is logged at error as "Encountered a critical error" with `err` set to the
// failure, and then goes on to end the process, as it would without the
// guard. Install it once at start so every base::Go task runs under it, or
// wrap a call of your own:
//
//   reporting::InstallCrashGuard();
//   reporting::Recover([&] { transition(state, action); });
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace agent::reporting {

// Logs the failure, then ends the process with it through base::Fatal, so
// its text reaches stderr even when the log goes elsewhere.
[[noreturn]] void CriticalFailure(std::exception_ptr failure, std::string_view task = "");

// Makes CriticalFailure the guard of every base::Go task.
void InstallCrashGuard();

// Runs fn; a failure escaping it is handed to CriticalFailure.
template <typename F>
decltype(auto) Recover(F&& fn, std::string_view task = "") {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    CriticalFailure(std::current_exception(), task);
  }
}

// The text of a failure: what() of a std::exception, the message of a
// thrown base::Error, a thrown text, else "unknown failure".
std::string FailureText(std::exception_ptr failure);

}  // namespace agent::reporting
