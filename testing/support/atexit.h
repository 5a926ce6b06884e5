// For tests of what a process's end does to work still under way: busy
// runs on a thread of a forked child that exits 20 ms later.
//
//   int status = testing::support::ExitStatusWhileBusy([] { for (;;) Work(); });
//   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace testing::support {

// The child's wait status; -1 when it could not be forked or waited for.
inline int ExitStatusWhileBusy(std::function<void()> busy) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::thread(std::move(busy)).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace testing::support
