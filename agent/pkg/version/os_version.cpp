#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/pkg/version/version.h"

extern char** environ;

namespace agent::version::detail {

namespace {

// Runs `tool -productVersion` and collects its standard output and error
// together; false when it cannot start, fails, or outlasts the limit.
bool RunTool(const std::string& tool, int limit_ms, std::string* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string arg = "-productVersion";
  char* argv[] = {const_cast<char*>(tool.c_str()), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool timed_out = false;
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    ssize_t got = ::read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The answer is a few characters; anything long is wrong anyway.
    if (out->size() < 4096) out->append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DetectOS(const std::string& tool, int limit_ms) {
  std::string out;
  if (!RunTool(tool, limit_ms, &out)) return "darwin";
  std::string v = Trim(out);
  if (v.empty() || v.size() > 10) return "darwin";
  return "macOS/" + v;
}

}  // namespace agent::version::detail
