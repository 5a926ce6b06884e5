// A clean-up step that runs when the scope ends, on every path out of it,
// unless it was cancelled: the way to close or remove what a function opened
// without repeating the step before each early return.
//
//   int fd = ::open(...);
//   base::Cleanup close_fd([&] { ::close(fd); });
//   if (auto err = WriteAll(fd, data)) return err;   // fd closed
//   close_fd.Cancel();                               // kept for the caller
//
// One Cleanup belongs to one task.
#pragma once

#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(Cleanup&& other) noexcept : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) fn_();
  }

  // The step will not run.
  void Cancel() { armed_ = false; }
  // Runs the step now (once), instead of at the end of the scope.
  void Run() {
    if (std::exchange(armed_, false)) fn_();
  }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace base
