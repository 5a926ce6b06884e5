// For tests of who may call a server: a client run as another local user.
// The test runs as root; the child drops to uid (and the group of the same
// number) before it runs the program.
//
//   auto r = testing::support::RunAsUser(65534, {"/usr/bin/curl", "-si", url}, {"PATH=/usr/bin"});
//   EXPECT_EQ(r.text.rfind("HTTP/1.1 403", 0), 0u);
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing::support {

// What the run gave: standard output and error together, and its exit
// status (128 + the signal for one killed; 126 when it could not become
// uid, 127 when the program could not start).
struct UserRun {
  std::string text;
  int code = -1;
};

// Runs argv (an absolute path first) as uid with exactly env, in "/", with
// no input; killed once it has run for limit.
inline UserRun RunAsUser(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  UserRun r;
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent has other threads.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace testing::support
