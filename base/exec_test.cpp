/*
 * Runs real shell scripts through LookPath and Cmd::Output and checks the output, the error text
 * and the ExitError that come back. The fixture puts a temporary folder in front of PATH, so a
 * script is found by its bare name while tools such as cat and sleep still come from the folders
 * behind it. PATH, other variables and the current folder belong to the whole process, so tests
 * that change them put them back and must not run beside others in the same process.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/task.h"
#include "testing/support/tempdir.h"

namespace base::exec {
namespace {

// Puts a temporary folder first on PATH for the test's duration.
class HelperExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    // An unset PATH is remembered as empty, so TearDown then leaves it set but empty.
    old_path_ = p ? p : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string Script(const std::string& name, const std::string& body) {
    return dir_.Write(name, "#!/bin/sh\n" + body, true);
  }

  testing::support::TempDir dir_{"exec_test"};
  std::string old_path_;
};

TEST_F(HelperExecTest, LookPathFindsExecutablesOnPathOnly) {
  std::string tool = Script("qv-tool", "exit 0\n");
  // Written without the executable flag that Script passes, so the PATH search passes over it and
  // reports the name as not found, not as a permission error.
  dir_.Write("qv-plain", "not executable\n");
  auto found = LookPath("qv-tool");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, tool);

  auto plain = LookPath("qv-plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), R"(exec: "qv-plain": executable file not found in $PATH)");

  auto direct = LookPath(tool);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, tool);
  // The "/" in this name bypasses the PATH search, so the error carries the reason stat gave.
  auto missing = LookPath(dir_.Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

TEST_F(HelperExecTest, LookPathSkipsRelativePathEntries) {
  Script("qv-rel", "exit 0\n");
  // Replaces the PATH from SetUp, so the script's folder can now be reached only through the "."
  // entry.
  setenv("PATH", ("relative:.:" + old_path_).c_str(), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From inside the script's folder a lookup that honoured "." would succeed, which is what makes
  // the failure below meaningful.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_FALSE(LookPath("qv-rel").ok());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(HelperExecTest, PassesArgumentsUnchangedAndStdinThrough) {
  // The shell's printf repeats its format for each argument, so the empty last one shows up as the
  // second bar of "||". cat ends only at end of file, so the run also depends on Output closing
  // the input pipe after the last byte.
  Script("qv-echo", R"(printf '%s|' "$@"; cat)");
  Cmd cmd{.Path = "qv-echo", .Args = {"a b", "$HOME", "'quoted'", ";", ""}, .Stdin = "from stdin"};
  auto [out, err] = cmd.Output(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "a b|$HOME|'quoted'|;||from stdin");
}

TEST_F(HelperExecTest, ReportsExitStatusWithTheOutput) {
  Script("qv-fail", "echo partial; exit 3\n");
  auto [out, err] = Cmd{.Path = "qv-fail"}.Output(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(base::As<ExitError>(err)->exit_code, 3);
  EXPECT_EQ(out, "partial\n");
}

TEST_F(HelperExecTest, ReportsDeathBySignal) {
  // $$ is the shell's own pid, so the very process Output waits for dies by the signal.
  Script("qv-kill", "kill -TERM $$\n");
  auto [out, err] = Cmd{.Path = "qv-kill"}.Output(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "signal: terminated");
}

TEST_F(HelperExecTest, MissingProgramFailsToStart) {
  auto [out, err] = Cmd{.Path = "qv-not-installed"}.Output(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(exec: "qv-not-installed": executable file not found in $PATH)");
}

TEST_F(HelperExecTest, ExtraEnvironmentIsAddedToTheInheritedOne) {
  Script("qv-env", R"(printf '%s,%s' "$QV_EXTRA" "$QV_INHERITED")");
  setenv("QV_INHERITED", "kept", 1);
  auto [out, err] = Cmd{.Path = "qv-env", .ExtraEnv = {"QV_EXTRA=added"}}.Output(base::Background());
  // Comes before the assertion, because a failing ASSERT leaves the test at once and the variable
  // would stay set.
  unsetenv("QV_INHERITED");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "added,kept");
}

TEST_F(HelperExecTest, ProgramThatIgnoresLargeInputDoesNotKillUs) {
  Script("qv-noread", "echo done\n");
  // 4 MiB is far more than a pipe normally holds, so input is left over when the script exits.
  // Writing on then fails with EPIPE, and the SIGPIPE that comes with it would end the test
  // process if it were not held back.
  Cmd cmd{.Path = "qv-noread", .Stdin = std::string(4 << 20, 'x')};
  auto [out, err] = cmd.Output(base::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "done\n");
}

TEST_F(HelperExecTest, LargeOutputWhileInputIsStillBeingWritten) {
  // Reads nothing until it has written a lot: both pipes must be served at once.
  Script("qv-big", "head -c 1000000 /dev/zero; cat > /dev/null\n");
  // Both directions exceed a pipe's usual capacity: a caller that wrote all its input before
  // reading would block on one full pipe while head blocks on the other.
  Cmd cmd{.Path = "qv-big", .Stdin = std::string(1 << 20, 'y')};
  auto [out, err] = cmd.Output(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.size(), 1000000u);
}

TEST_F(HelperExecTest, StuckProgramIsKilledAtTheTimeLimit) {
  // exec lets sleep take over the shell's pid, so the kill hits sleep itself and leaves no orphan
  // behind.
  Script("qv-stuck", "exec sleep 60\n");
  Cmd cmd{.Path = "qv-stuck", .TimeLimit = std::chrono::milliseconds(200)};
  auto [out, err] = cmd.Output(base::Background());
  ASSERT_TRUE(err);
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(base::As<ExitError>(err)->signal, SIGKILL);
}

// A program that never exits is ended by the caller's context: killed,
// reaped before Output returns, and the context's error reported.
TEST_F(HelperExecTest, TheContextsEndEndsTheProgram) {
  std::string fifo = dir_.Path("started");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The open of the fifo waits for our reader: the program runs when we cancel.
  Script("qv-forever", "echo partial; echo $$ > " + fifo + "; exec sleep 600\n");
  // With no time limit, only the context can end this program.
  Cmd cmd{.Path = "qv-forever", .TimeLimit = base::Duration::zero()};

  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before the call, so Output returns the context's error without starting the
    // script, and the fifo is still unused for the second run.
    cancel();
    auto [out, err] = cmd.Output(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  }

  // The deadline is only a guard against a program that never starts.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  pid_t child = 0;
  auto reader = base::Go(
      [&, cancel = cancel] {
        // Blocks until the script opens the fifo for writing. The pid read is the shell's, which
        // sleep keeps after the exec, so it is the process Output must kill and reap.
        std::ifstream in(fifo);
        in >> child;
        cancel();
      },
      "exec-test-reader");
  auto [out, err] = cmd.Output(ctx);
  // Lets a reader whose program never came go.
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) close(w);
  // The reader task writes child, so it must have finished before child is checked below.
  reader.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  EXPECT_EQ(err.Message(), "signal: killed (context canceled)");
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(base::As<ExitError>(err)->signal, SIGKILL);
  // The script wrote this before touching the fifo, so it was in the pipe before the cancel and is
  // still collected after the kill.
  EXPECT_EQ(out, "partial\n");
  ASSERT_GT(child, 0);
  // Reaped: the pid is no longer ours to signal (a zombie would still be).
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(HelperExecTest, GrandchildHoldingTheOutputOpenDoesNotHoldUs) {
  std::string pidfile = dir_.Path("sleeper.pid");
  // The sleeper's stdin and stderr are redirected but its stdout is not, so it holds the output
  // pipe open after the shell has exited. Waiting for the pipe to end would take 30 seconds, pass
  // the 20-second limit and give an error.
  Script("qv-daemon", "echo answer; sleep 30 </dev/null 2>/dev/null & echo $! > " + pidfile + "\n");
  Cmd cmd{.Path = "qv-daemon", .TimeLimit = std::chrono::seconds(20)};
  auto [out, err] = cmd.Output(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "answer\n");
  std::ifstream pf(pidfile);
  pid_t sleeper = 0;
  // Output kills only the process it started, so the sleeper has to be ended here.
  if (pf >> sleeper && sleeper > 0) kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace base::exec

namespace base::exec {
namespace {
TEST_F(HelperExecTest, CombineStderrCapturesBothStreams) {
  std::string tool = Script("qv-both", "echo out; echo err >&2\n");
  // Both streams share one pipe and the shell writes them in turn, so their order is fixed.
  auto [out, err] = Cmd{.Path = tool, .CombineStderr = true}.Output(base::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "out\nerr\n");
  auto [only, err2] = Cmd{.Path = tool}.Output(base::Background());
  EXPECT_FALSE(err2);
  EXPECT_EQ(only, "out\n");
}
}  // namespace
}  // namespace base::exec
