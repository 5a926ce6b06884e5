/*
 * Tests the crash guard by letting a second process die. The test starts its own binary again with
 * an environment variable that names the way to fail, captures the child's standard error through
 * a pipe, and checks the exit status and the logged line. The text extraction and the plain
 * success path of Recover need no child and are tested in place.
 */
#include "agent/pkg/reporting/recover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/pkg/logs/fd_writer.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/text_handler.h"
#include "base/errors.h"
#include "base/task.h"

extern char** environ;

namespace agent::reporting {
namespace {

// Its presence marks a child run; its value is the way to fail, "task" for a guarded task and
// anything else for a direct Recover.
constexpr const char* kChildEnv = "QV_CRASH_GUARD_CHILD";

// The child's side: fail in the way the environment names, under the guard.
void RunChild(const std::string& how) {
  logs::SetLogger(logs::Slog(std::make_shared<logs::TextHandler>(logs::Stderr())));
  if (how == "task") {
    InstallCrashGuard();
    base::Go([] { throw std::runtime_error("boom"); }, "worker").Wait();
  } else {
    Recover([] { throw std::runtime_error("boom"); });
  }
  std::_Exit(0);  // reached only if the guard let the process go on
}

struct ChildResult {
  int status = 0;
  std::string err;
};

// Runs this test binary again as the child, with its standard error captured.
ChildResult RunSelf(const std::string& how) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashGuard.ChildLogsOneErrorLineAndTheProcessFails";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=" + how);
  // These pointers lead into the strings of env_text, so env_text must not change until the spawn
  // is done. The list has to end with a null pointer.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; were it open, the read loop would never see the end
  // of the output. Reading comes before waitpid, so a child that writes more than the pipe holds
  // cannot block while the parent waits for it.
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

// A line counts once however often needle occurs in it, and a last line without a newline counts
// too.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(CrashGuard, ChildLogsOneErrorLineAndTheProcessFails) {
  // Does not return in the child: either the guard ends the process, or RunChild exits with 0,
  // which the parent reports as a failed test.
  if (const char* how = std::getenv(kChildEnv)) RunChild(how);
  for (const std::string how : {"task", "call"}) {
    ChildResult r = RunSelf(how);
    // Accepts both ways of dying, by a signal or with a non-zero exit code.
    bool failed = WIFSIGNALED(r.status) || (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0);
    EXPECT_TRUE(failed) << how << ": status " << r.status;
    EXPECT_EQ(CountLines(r.err, "ERROR Encountered a critical error err=boom"), 1) << how << ":\n" << r.err;
  }
}

TEST(FailureText, NamesWhatFailed) {
  struct Case {
    std::exception_ptr failure;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {std::make_exception_ptr(base::New("typed")), "typed"},
      {std::make_exception_ptr(std::string("text")), "text"},
      {std::make_exception_ptr(42), "unknown failure"},
      {nullptr, "unknown failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureText(c.failure), c.want);
}

TEST(Recover, PassesResultsThroughWithoutAFailure) {
  EXPECT_EQ(Recover([] { return 7; }), 7);
  int calls = 0;
  Recover([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace agent::reporting
