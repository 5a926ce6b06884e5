/*
 * Checks the run lock against real lock files, real processes and a scripted PidLock. The file
 * tests plant a lock file with chosen content or age, acquire, and then read back whose process id
 * it holds. Forked children stand for other agents, with pipes or exit codes carrying their
 * outcome to the parent. The scripted lock supplies errors that are hard to cause on disk, while
 * recorded waits and logs show which branch of the acquire was taken.
 */
#include "agent/pkg/state/agent_lock.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/pkg/state/files.h"
#include "agent/pkg/state/test_support.h"

namespace agent::state {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

// A pid that surely runs and is not this process.
pid_t OtherRunningPid() { return ::getppid(); }

// A pid that surely does not run: a child that has been reaped.
pid_t DeadPid() {
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void SetMtime(const std::string& path, time_t secs) {
  // utimes takes the access time first and the modification time second; the lock compares the
  // second with the boot time.
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Stands in for the sleep, so retries take no real time. The returned function keeps a pointer to
// this object, which therefore has to outlive the lock that calls it.
struct Recorded {
  std::vector<base::Duration> waits;
  AgentLock::SleepFunc Func() {
    return [this](base::Duration d) { waits.push_back(d); };
  }
};

TEST(AgentLock, TakesAFreeLockAndReleasesIt) {
  TempDir dir;
  RecordedLogs logs;
  auto lock = NewLockAtLocation(dir / "app", "agent.lock");
  EXPECT_EQ(lock.lockpath(), dir / "app/agent.lock");
  ASSERT_TRUE(lock.TryToAcquire());
  EXPECT_TRUE(logs.Has("Exclusive run lock acquired successfully"));
  EXPECT_EQ(ReadText(dir / "app/agent.lock"), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app").c_str(), &st), 0);
  lock.Release();
  EXPECT_FALSE(Exists(dir / "app/agent.lock"));
  // Only the lock file itself is left behind, and not even that.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "app"));
}

// Runs each content through a fresh folder. A file naming a live foreign process refuses the start
// and stays as it was; a dead, own, malformed or missing id is replaced by this process's id.
TEST(AgentLock, LockFileContents) {
  struct Case {
    const char* name;
    std::string content;
    bool acquired;
  } cases[] = {
      {"another running instance", std::to_string(OtherRunningPid()) + "\n", false},
      {"a process that ended", std::to_string(DeadPid()) + "\n", true},
      {"this process", std::to_string(::getpid()) + "\n", true},
      {"no process id", "garbage\n", true},
      {"a negative id", "-5\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir / "agent.lock", c.content);
    Recorded rec;
    // Used for its lockpath; the lock under test is the next one, built by hand because
    // NewLockAtLocation takes no sleep function.
    auto lock = NewLockAtLocation(dir.path(), "agent.lock");
    AgentLock timed(lock.lockpath(), std::make_shared<Lockfile>(*Lockfile::New(lock.lockpath())), rec.Func());
    RecordedLogs logs;
    EXPECT_EQ(timed.TryToAcquire(), c.acquired) << c.name;
    // No wait means that the outcome came from the first attempt, not from the retry branch.
    EXPECT_TRUE(rec.waits.empty()) << c.name;
    if (c.acquired) {
      EXPECT_EQ(ReadText(dir / "agent.lock"), std::to_string(::getpid()) + "\n") << c.name;
    } else {
      EXPECT_EQ(ReadText(dir / "agent.lock"), c.content) << c.name;
      auto refused = logs.Find("Cannot run another instance");
      ASSERT_TRUE(refused) << c.name;
      // The logged reason has to be ErrBusy, since other errors end in the same refusal message.
      EXPECT_TRUE(base::Is(logs::Find(*refused, "reason")->error(), ErrBusy()));
    }
  }
}

TEST(AgentLock, LockFromBeforeTheBootIsStale) {
  TempDir dir;
  WriteText(dir / "agent.lock", std::to_string(OtherRunningPid()) + "\n");
  auto boot = BootTime();
  ASSERT_TRUE(boot.ok()) << boot.error().Message();
  // The id in the file belongs to a running process, so the age, 60 seconds before the boot, is
  // the one thing that can make this lock stale.
  SetMtime(dir / "agent.lock", static_cast<time_t>(*boot - 60));
  auto lock = NewLockAtLocation(dir.path(), "agent.lock");
  EXPECT_TRUE(lock.TryToAcquire());
  EXPECT_EQ(ReadText(dir / "agent.lock"), std::to_string(::getpid()) + "\n");
}

// The child holds the lock between two pipe messages, so the parent's first attempt surely falls
// while it is held and its second after it is released.
TEST(AgentLock, SecondHolderIsRefusedUntilRelease) {
  TempDir dir;
  // Another process takes the lock and waits for a byte on a pipe.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  std::string path = dir / "agent.lock";
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = Lockfile::New(path);
    // TryLock returns an error, which is true on failure, hence 'n' in the true branch.
    char ok = lock->TryLock() ? 'n' : 'y';
    (void)!::write(from_child[1], &ok, 1);
    char c;
    (void)!::read(to_child[0], &c, 1);
    (void)lock->Unlock();
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has made its attempt; without this the parent could take the lock
  // first.
  ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto lock = NewLockAtLocation(dir.path(), "agent.lock");
  EXPECT_FALSE(lock.TryToAcquire());

  // This byte lets the child unlock and exit. The waitpid that follows makes sure the unlock is
  // done before the parent tries again.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(lock.TryToAcquire());
  lock.Release();
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// Two agents start over a stale lock: the other one removes it (to take it)
// just after this one linked onto it. This one must take the lock for real
// on a later round, never run without it, so that a third start is refused.
TEST(AgentLock, LockRemovedBeforeItsOwnerIsReadIsTakenAgain) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  WriteText(path, std::to_string(DeadPid()) + "\n");
  auto file = std::make_shared<Lockfile>(*Lockfile::New(path));
  int removals = 0;
  file->SetBeforeOwnerReadForTest([&] {
    // Removes the file on the first call alone; on later rounds the lock has to survive its owner
    // being read.
    if (removals++ == 0) ::unlink(path.c_str());
  });
  RecordedLogs logs;
  AgentLock lock(path, file);
  ASSERT_TRUE(lock.TryToAcquire());
  // Running with this message would mean the agent started without holding the lock, which the
  // return value alone cannot show.
  EXPECT_FALSE(logs.Has("Cannot obtain run lock file, ignoring"));
  EXPECT_EQ(ReadText(path), std::to_string(::getpid()) + "\n");

  // Another process trying now is refused.
  pid_t child = ::fork();
  if (child == 0) {
    // The child turns its result into an exit code: 0 for ErrBusy, 1 for anything else, including
    // a lock wrongly taken.
    auto other = Lockfile::New(path);
    ::_exit(base::Is(other->TryLock(), ErrBusy()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  lock.Release();
}

// A lock file facility that fails as told.
class ScriptedLock : public PidLock {
 public:
  // Each TryLock hands out the next error in order, and once the list is used up it succeeds. An
  // empty list thus means success at once.
  explicit ScriptedLock(std::vector<base::Error> results) : results_(std::move(results)) {}
  base::Error TryLock() override {
    ++attempts;
    if (results_.empty()) return base::Error();
    base::Error e = results_.front();
    results_.erase(results_.begin());
    return e;
  }
  base::Error Unlock() override {
    ++unlocks;
    return base::New("not mine");
  }
  int attempts = 0;
  int unlocks = 0;

 private:
  std::vector<base::Error> results_;
};

TEST(AgentLock, TemporaryFailuresAreRetriedThreeTimes) {
  TempDir dir;
  // A fourth attempt would find the list empty and succeed, so the false result below also proves
  // that the lock stops after three.
  auto facility = std::make_shared<ScriptedLock>(std::vector<base::Error>{ErrNotExist(), ErrNotExist(), ErrNotExist()});
  Recorded rec;
  AgentLock lock(dir / "agent.lock", facility, rec.Func());
  RecordedLogs logs;
  EXPECT_FALSE(lock.TryToAcquire());
  EXPECT_EQ(facility->attempts, 3);
  // There are three waits, not two, because the wait also follows the last failed attempt, before
  // the refusal.
  EXPECT_EQ(rec.waits, std::vector<base::Duration>(3, std::chrono::milliseconds(100)));
  EXPECT_TRUE(logs.Has("Cannot acquire lock"));
  auto retry = logs.Find("Cannot obtain run lock file, retrying...");
  ASSERT_TRUE(retry);
  // The first attempt runs with retries at 2 and logs 2 - 1 = 1.
  EXPECT_EQ(logs::Find(*retry, "retries_left")->int64(), 1);
}

TEST(AgentLock, RecoversAfterOneTemporaryFailure) {
  TempDir dir;
  auto facility = std::make_shared<ScriptedLock>(std::vector<base::Error>{ErrNotExist()});
  Recorded rec;
  AgentLock lock(dir / "agent.lock", facility, rec.Func());
  EXPECT_TRUE(lock.TryToAcquire());
  EXPECT_EQ(facility->attempts, 2);
}

// Pins how an error's kind decides the outcome: a path error lets the agent run unlocked, while a
// busy lock and a failed hard link both refuse it.
TEST(AgentLock, FailureKinds) {
  struct Case {
    const char* name;
    base::Error err;
    bool runs;
    const char* logged;
  } cases[] = {
      {"path error", MakePathError("open", "/x", EACCES), true, "Cannot obtain run lock file, ignoring"},
      {"busy", ErrBusy(), false, "Cannot run another instance"},
      {"hard link failed", base::Make<LinkError>("/a", "/b", EPERM), false, "Cannot run another instance"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AgentLock lock(dir / "agent.lock", std::make_shared<ScriptedLock>(std::vector<base::Error>{c.err}),
                   [](base::Duration) {});
    RecordedLogs logs;
    EXPECT_EQ(lock.TryToAcquire(), c.runs) << c.name;
    EXPECT_TRUE(logs.Has(c.logged)) << c.name;
  }
}

TEST(AgentLock, WithoutACacheFolderRunsUnlocked) {
  RecordedLogs logs;
  auto lock = NewLockFrom([] { return base::Result<std::string>(base::New("no home")); });
  EXPECT_FALSE(lock.has_lock());
  EXPECT_TRUE(logs.Has("Failed to get user cache dir to load state cache"));
  EXPECT_TRUE(lock.TryToAcquire());
  lock.Release();
}

// "file" is a regular file, so no folder can be made below it. The lock itself is built without
// trouble, and the failure shows up when it is acquired.
TEST(AgentLock, ParentThatCannotBeMadeRunsUnlocked) {
  TempDir dir;
  WriteText(dir / "file", "x");
  auto lock = NewLockAtLocation(dir / "file/sub", "agent.lock");
  RecordedLogs logs;
  EXPECT_TRUE(lock.TryToAcquire());
  EXPECT_TRUE(logs.Has("Failed to create parent directory for cache, ignoring"));
}

// Joining an empty folder with the name gives the relative path "agent.lock". The refusal leaves
// no lock file facility, so acquiring still succeeds.
TEST(AgentLock, RelativePathIsRefused) {
  RecordedLogs logs;
  auto lock = NewLockAtLocation("", "agent.lock");
  auto refused = logs.Find("Cannot create the lock");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(base::Is(logs::Find(*refused, "reason")->error(), ErrNeedAbsPath()));
  EXPECT_TRUE(lock.TryToAcquire());
}

TEST(AgentLock, NewLockUsesTheApplicationFolder) {
  TempDir dir;
  auto lock = NewLockFrom([&] { return base::Result<std::string>(dir.path()); });
  EXPECT_EQ(lock.lockpath(), dir / "Fenwright/quorvane.cloud.desktop/agent.lock");
  EXPECT_TRUE(lock.TryToAcquire());
  EXPECT_TRUE(Exists(lock.lockpath()));
  lock.Release();
}

// Covers both ways of not owning the file: it names another process, or it is gone. Each gives
// ErrRogueDeletion, and the foreign file stays in place.
TEST(Lockfile, UnlockLeavesAnotherOwnersFile) {
  TempDir dir;
  std::string path = dir / "agent.lock";
  WriteText(path, std::to_string(OtherRunningPid()) + "\n");
  auto lock = Lockfile::New(path);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(base::Is(lock->Unlock(), ErrRogueDeletion()));
  EXPECT_TRUE(Exists(path));
  std::filesystem::remove(path);
  EXPECT_TRUE(base::Is(lock->Unlock(), ErrRogueDeletion()));
}

}  // namespace
}  // namespace agent::state
