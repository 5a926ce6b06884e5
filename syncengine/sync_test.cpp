// End-to-end: a session manager with its beta side served by the real agent
// program over a pipe pair (its standard input and output).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "base/task.h"
#include "syncengine/handler.h"
#include "syncengine/manager.h"
#include "syncengine/process.h"
#include "syncengine/remote.h"
#include "testing/support/tempdir.h"

namespace syncengine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as "", which an expectation of real content then reports.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders and replaces old content. The chmod gives exactly the mode asked
// for, whatever the umask, and also when the file already existed.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Looks at a link itself, not its target, and gives 0 for a missing path. The mask keeps the
// set-id and sticky bits, so a stray one fails an exact comparison.
mode_t Mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The two sides get different default modes so that a test can tell whose default a new file or
// folder received.
Configuration WorkerSessionConfiguration() {
  Configuration c;
  c.synchronization_mode = kModeTwoWayResolved;
  c.watch_mode = kWatchPortable;
  c.permissions_mode = kPermissionsPortable;
  c.alpha = {.poll_interval = 1000ms, .default_file_mode = 0644, .default_directory_mode = 0755};
  c.beta = {.poll_interval = 1000ms, .default_file_mode = 0666, .default_directory_mode = 0777};
  return c;
}

// The agent's endpoint, with a hook run when the first file is staged on it
// (in the middle of a transfer to it).
class HookedHandler : public ProtocolHandler {
 public:
  HookedHandler()
      : inner_(std::make_shared<CommandHandler>(
            [](const URL&) { return std::vector<std::string>{QVSYNC_AGENT_BINARY, "synchronizer"}; })) {}

  // Runs hook (once) at the next staging.
  void Arm(std::function<void()> hook) {
    // Arming again replaces a hook that has not run yet.
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  base::Result<std::unique_ptr<Endpoint>> Connect(const base::Context& ctx, const Logger& logger, const URL& url,
                                                  const std::string& prompter, const std::string& session,
                                                  uint32_t version, const Configuration& configuration,
                                                  bool alpha) override {
    // Each endpoint connected through this handler is wrapped, and all of them share the one hook.
    // A failed connection passes through unchanged.
    auto ep = inner_->Connect(ctx, logger, url, prompter, session, version, configuration, alpha);
    if (!ep) return ep.error();
    return std::unique_ptr<Endpoint>(std::make_unique<Hooked>(std::move(*ep), this));
  }

 private:
  // Passes each call on to the real endpoint; only Stage does more. It keeps a plain pointer to
  // the handler, which must therefore outlive it.
  class Hooked : public Endpoint {
   public:
    Hooked(std::unique_ptr<Endpoint> inner, HookedHandler* h) : inner_(std::move(inner)), h_(h) {}
    base::Result<ScanOutcome> Scan(const base::Context& ctx) override { return inner_->Scan(ctx); }
    base::Error Supply(const base::Context& ctx, const std::vector<std::string>& paths, ContentSink& sink) override {
      return inner_->Supply(ctx, paths, sink);
    }
    base::Result<std::unique_ptr<StageWriter>> Stage(const base::Context& ctx, const std::string& path,
                                                     const std::string& digest) override {
      std::function<void()> hook;
      {
        std::lock_guard lock(h_->mu_);
        // Taking the hook and clearing it under one lock makes it run once, even if two stagings
        // race.
        hook = std::exchange(h_->hook_, nullptr);
      }
      // Runs after the lock is released, so a hook may call Arm without deadlock, and before the
      // staging is passed on, so its edits are on disk by then.
      if (hook) hook();
      return inner_->Stage(ctx, path, digest);
    }
    base::Result<TransitionResult> Transition(const base::Context& ctx, const std::vector<Change>& changes) override {
      return inner_->Transition(ctx, changes);
    }

   private:
    std::unique_ptr<Endpoint> inner_;
    HookedHandler* h_;
  };

  std::shared_ptr<ProtocolHandler> inner_;
  std::mutex mu_;  // guards hook_
  std::function<void()> hook_;
};

// Alpha is a plain local path, while beta is given as an ssh URL and so goes through the
// registered handler. Both lie in one temporary folder, which lets a test change and inspect
// either side directly.
class AgentSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(alpha);
    // Tests that need another agent register their own handler over this one before they make
    // their manager.
    RegisterProtocolHandler(Protocol::SSH, std::make_shared<CommandHandler>([](const URL&) {
                              return std::vector<std::string>{QVSYNC_AGENT_BINARY, "synchronizer"};
                            }));
  }
  // The registration is shared by the whole process, so it is cleared to keep one test's handler
  // out of the next. The managers local to a test body are gone by now.
  void TearDown() override { RegisterProtocolHandler(Protocol::SSH, nullptr); }

  // The data folder is the same on each call, so a second manager made after the first is gone
  // acts as a restart.
  std::unique_ptr<Manager> NewManager() {
    auto m = Manager::New(Logger(), data);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return std::move(*m);
  }

  std::string Create(Manager& m, Labels labels = {{"remote", "lease-1"}}) {
    // The host is only a label here: the handler ignores the URL and starts a local program, so
    // nothing connects to lease-1.
    auto b = ParseURL("root@lease-1:22:" + beta);
    EXPECT_TRUE(b.ok());
    auto id = m.Create(ctx, {.alpha = *ParseURL(alpha), .beta = *b, .configuration = WorkerSessionConfiguration(),
                             .labels = std::move(labels)});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    // An empty identifier stands for failure, which the expectation above has already reported.
    return id.ok() ? *id : "";
  }

  // Fails the test if the flush returns an error; the 60 s limit turns a stuck cycle into a
  // failure instead of a hang.
  void Flush(Manager& m, const std::string& id) {
    auto [c, cancel] = base::WithTimeout(ctx, 60s);
    base::Error e = m.Flush(c, Selection::ByIDs({id}));
    EXPECT_FALSE(e) << e.Message();
    cancel();
  }

  base::Context ctx = base::Background();
  // Must stay above the paths below: members are initialized in order of declaration, and those
  // three are built from dir.
  testing::support::TempDir dir{"syncengine_test"};
  std::string alpha = dir.Path("alpha");
  // SetUp creates alpha but not this folder, so the first synchronization has to make it.
  std::string beta = dir.Path("remote/beta");
  std::string data = dir.Path("data");
};

TEST_F(AgentSyncTest, FoldersConvergeBothWaysWithTheDefaultModesOfEachSide) {
  Write(alpha + "/docs/a.txt", "alpha text");
  Write(alpha + "/run.sh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink("docs/a.txt", (alpha + "/link").c_str()), 0);
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);

  EXPECT_EQ(Read(beta + "/docs/a.txt"), "alpha text");
  // The root of beta was made by the session too, so it carries the default folder mode like the
  // folders inside it.
  EXPECT_EQ(Mode(beta), 0777u);
  EXPECT_EQ(Mode(beta + "/docs"), 0777u);
  EXPECT_EQ(Mode(beta + "/docs/a.txt"), 0666u);
  EXPECT_EQ(Mode(beta + "/run.sh"), 0777u);  // executable: each read bit brings its execute bit
  EXPECT_EQ(fs::read_symlink(beta + "/link"), "docs/a.txt");
  // The staging folder must be gone once a flush has returned.
  EXPECT_FALSE(fs::exists(beta + "/.qvsync-staging"));

  // Mode 0600 must not travel: the file arrives on alpha with alpha's default of 0644.
  Write(beta + "/from-beta/b.txt", "beta text", 0600);
  Flush(*m, id);
  EXPECT_EQ(Read(alpha + "/from-beta/b.txt"), "beta text");
  EXPECT_EQ(Mode(alpha + "/from-beta"), 0755u);
  EXPECT_EQ(Mode(alpha + "/from-beta/b.txt"), 0644u);

  // Updates keep the mode a file has.
  Write(alpha + "/docs/a.txt", "changed on alpha", 0640);
  ::chmod((beta + "/docs/a.txt").c_str(), 0600);
  // Alpha's copy now has 0640 and beta's 0600. Only the content may cross, so beta's file is
  // expected to stay 0600 and not fall back to its default of 0666.
  Flush(*m, id);
  EXPECT_EQ(Read(beta + "/docs/a.txt"), "changed on alpha");
  EXPECT_EQ(Mode(beta + "/docs/a.txt"), 0600u);
}

TEST_F(AgentSyncTest, ConflictsGoToAlphaAndDeletionsTravelBothWays) {
  Write(alpha + "/both.txt", "original");
  Write(alpha + "/gone-on-alpha.txt", "x");
  Write(alpha + "/gone-on-beta.txt", "y");
  Write(alpha + "/tree/deep/f.txt", "z");
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);
  // Both sides have to agree first; otherwise a file missing on one side would look new on the
  // other instead of deleted.
  ASSERT_EQ(Read(beta + "/tree/deep/f.txt"), "z");

  // Pause, so that both sides change before the next cycle sees either.
  ASSERT_FALSE(m->Pause(ctx, Selection::ByIDs({id})));
  Write(alpha + "/both.txt", "alpha's version");
  // The versions also differ in length from "original", 15 and 22 bytes against 8, so a scan
  // cannot take either file for its cached record.
  Write(beta + "/both.txt", "beta's version, longer");
  fs::remove(alpha + "/gone-on-alpha.txt");
  fs::remove(beta + "/gone-on-beta.txt");
  // The deletion has to carry over for the file and for both folders above it.
  fs::remove_all(alpha + "/tree");
  ASSERT_FALSE(m->Resume(ctx, Selection::ByIDs({id})));
  Flush(*m, id);

  EXPECT_EQ(Read(alpha + "/both.txt"), "alpha's version");
  EXPECT_EQ(Read(beta + "/both.txt"), "alpha's version");
  EXPECT_FALSE(fs::exists(beta + "/gone-on-alpha.txt"));
  EXPECT_FALSE(fs::exists(alpha + "/gone-on-beta.txt"));
  EXPECT_FALSE(fs::exists(beta + "/tree"));
  auto listing = m->List(ctx, Selection::ByIDs({id}));
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->sessions.size(), 1u);
  // A conflict that was resolved counts as a normal cycle and leaves no error on the session.
  EXPECT_TRUE(listing->sessions[0].last_error.empty()) << listing->sessions[0].last_error;
}

// One side deletes a folder while the other adds a file to it. The folder survives for the sake of
// new.txt, but the deletion still applies to old.txt, which beta had not touched.
TEST_F(AgentSyncTest, NewContentKeepsAFolderThatTheOtherSideRemoved) {
  Write(alpha + "/keep/old.txt", "old");
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);
  // The pause keeps a cycle from running between the two edits, which would turn the clash into
  // two separate changes.
  ASSERT_FALSE(m->Pause(ctx, Selection::ByIDs({id})));
  fs::remove_all(alpha + "/keep");
  Write(beta + "/keep/new.txt", "new");
  ASSERT_FALSE(m->Resume(ctx, Selection::ByIDs({id})));
  Flush(*m, id);
  EXPECT_EQ(Read(alpha + "/keep/new.txt"), "new");
  EXPECT_EQ(Read(beta + "/keep/new.txt"), "new");
  EXPECT_FALSE(fs::exists(beta + "/keep/old.txt"));
}

TEST_F(AgentSyncTest, AVanishedRootHaltsTheSessionInsteadOfDeletingTheOtherSide) {
  Write(alpha + "/precious.txt", "keep me");
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);
  // This removes the root itself. ScanTree gives an empty snapshot for an absent root, which
  // without a special check would read as the deletion of each file in it.
  fs::remove_all(alpha);
  auto [c, cancel] = base::WithTimeout(ctx, 60s);
  base::Error e = m->Flush(c, Selection::ByIDs({id}));
  cancel();
  ASSERT_TRUE(e);
  // The text shows that the flush failed because of the halt and did not just run into its time
  // limit.
  EXPECT_NE(e.Message().find("alpha root is missing"), std::string::npos) << e.Message();
  EXPECT_EQ(Read(beta + "/precious.txt"), "keep me");
  auto listing = m->List(ctx, Selection::ByIDs({id}));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->sessions[0].status, Status::HaltedOnRootDeletion);
  // The root coming back resumes synchronization.
  Write(alpha + "/precious.txt", "keep me");
  // Write has made the root again along with the file, as it creates parent folders. The helper
  // fails on an error, so this call is itself the check.
  Flush(*m, id);
}

TEST_F(AgentSyncTest, AnAgentThatNeverAnswersGivesUpWhenTheCallerDoes) {
  // It reads and never answers, and leaves once its input ends.
  std::string silent = dir.Write("silent-agent", "#!/bin/sh\nexec cat >/dev/null\n", true);
  RegisterProtocolHandler(Protocol::SSH, std::make_shared<CommandHandler>([silent](const URL&) {
                            return std::vector<std::string>{silent};
                          }));
  auto m = NewManager();
  // Short on purpose: the agent stays silent, so this deadline is what ends the attempt.
  auto [c, cancel] = base::WithTimeout(ctx, 500ms);
  auto id = m->Create(c, {.alpha = *ParseURL(alpha), .beta = *ParseURL("root@lease-1:22:" + beta)});
  cancel();
  ASSERT_FALSE(id.ok());
  // The caller's deadline has to remain recognizable in the error, not be hidden behind a general
  // connection failure.
  EXPECT_TRUE(base::Is(id.error(), base::ErrDeadlineExceeded())) << id.error().Message();
}

TEST_F(AgentSyncTest, ARestartedManagerResumesItsSessionsFromTheirRecords) {
  // Declared outside the block because the identifiers must outlive the first manager. The end of
  // the block destroys it before the second one opens the same data folder.
  std::string id, paused;
  {
    auto m = NewManager();
    id = Create(*m);
    paused = Create(*m, {{"remote", "lease-2"}});
    Flush(*m, id);
    ASSERT_FALSE(m->Pause(ctx, Selection::ForLabels("remote=lease-2")));
  }
  Write(alpha + "/while-down.txt", "written while the manager was down");
  auto m = NewManager();
  auto all = m->List(ctx, Selection::All());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->sessions.size(), 2u);
  // The listing is expected in order of creation, also after a restart.
  EXPECT_EQ(all->sessions[0].identifier, id);
  EXPECT_EQ(all->sessions[0].labels.at("remote"), "lease-1");
  EXPECT_EQ(all->sessions[0].beta.host, "lease-1");
  EXPECT_EQ(all->sessions[0].beta.path, beta);
  EXPECT_EQ(all->sessions[0].configuration.beta.default_file_mode, 0666u);
  EXPECT_FALSE(all->sessions[0].paused);
  // Records read back from disk have to pass the same check as a listing received by a client.
  for (const auto& s : all->sessions) EXPECT_FALSE(Validate(s)) << Validate(s).Message();
  EXPECT_EQ(all->sessions[1].identifier, paused);
  EXPECT_TRUE(all->sessions[1].paused);
  // Flushed by identifier, since a flush over all sessions fails while one of them is paused.
  Flush(*m, id);
  EXPECT_EQ(Read(beta + "/while-down.txt"), "written while the manager was down");
  // The ancestor came back too: nothing was taken for a new conflict.
  EXPECT_EQ(Read(alpha + "/while-down.txt"), "written while the manager was down");
}

TEST_F(AgentSyncTest, AnAgentOfAnotherVersionIsRefused) {
  // The script sends a greeting and then keeps reading, so the refusal must come from the version
  // in that greeting and not from a closed pipe.
  std::string fake = dir.Write("fake-agent",
                               "#!/bin/sh\nprintf 'QVSYNC-AGENT\\n\\000\\000\\000\\011\\000\\000\\000\\000\\000\\000\\000\\001'\n"
                               "cat >/dev/null\n",
                               true);
  RegisterProtocolHandler(Protocol::SSH, std::make_shared<CommandHandler>([fake](const URL&) {
                            return std::vector<std::string>{fake, "synchronizer"};
                          }));
  auto m = NewManager();
  auto id = m->Create(ctx, {.alpha = *ParseURL(alpha), .beta = *ParseURL("root@lease-1:22:" + beta),
                            .configuration = WorkerSessionConfiguration()});
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(base::IsKind(id.error(), kHandshakeError));
  EXPECT_NE(id.error().Message().find("agent version 9.0.1 does not match engine version 0.1.0"), std::string::npos)
      << id.error().Message();
  // A session refused while being created must leave no record, or a later manager would load it.
  EXPECT_TRUE(fs::is_empty(data + "/sessions"));
}

TEST_F(AgentSyncTest, AMissingAgentIsReportedAsSuch) {
  // Plays a shell that cannot find the program: a message on standard error and status 127, with
  // nothing on standard output.
  std::string shell_error = dir.Write("no-agent", "#!/bin/sh\necho 'sh: agent: not found' >&2\nexit 127\n", true);
  RegisterProtocolHandler(Protocol::SSH, std::make_shared<CommandHandler>([shell_error](const URL&) {
                            return std::vector<std::string>{shell_error};
                          }));
  auto m = NewManager();
  auto id = m->Create(ctx, {.alpha = *ParseURL(alpha), .beta = *ParseURL("root@lease-1:22:" + beta)});
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().Message().find("agent exited before its greeting"), std::string::npos) << id.error().Message();
}

TEST_F(AgentSyncTest, SelectionsPickSessionsByIdentifierLabelOrAll) {
  auto m = NewManager();
  std::string a = Create(*m, {{"remote", "A"}});
  std::string b = Create(*m, {{"remote", "B"}});

  auto byLabel = m->List(ctx, Selection::ForLabels("remote=B"));
  ASSERT_TRUE(byLabel.ok());
  ASSERT_EQ(byLabel->sessions.size(), 1u);
  EXPECT_EQ(byLabel->sessions[0].identifier, b);

  ASSERT_FALSE(m->Pause(ctx, Selection::ForLabels("remote=A")));
  // One paused session among those selected is enough to fail the flush; after the resume below,
  // the same call succeeds.
  base::Error flush = m->Flush(ctx, Selection::All());
  ASSERT_TRUE(flush);
  EXPECT_NE(flush.Message().find("is paused"), std::string::npos) << flush.Message();
  ASSERT_FALSE(m->Resume(ctx, Selection::ByIDs({a})));
  EXPECT_FALSE(m->Flush(ctx, Selection::All()));

  ASSERT_FALSE(m->Terminate(ctx, Selection::ByIDs({a})));
  // Terminating removes the files kept for the session, not just its place in the listing.
  EXPECT_FALSE(fs::exists(data + "/sessions/" + a));
  EXPECT_FALSE(fs::exists(data + "/archives/" + a));
  auto rest = m->List(ctx, Selection::All());
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->sessions.size(), 1u);
  EXPECT_EQ(rest->sessions[0].identifier, b);

  // A single identifier that is unknown is an error, whereas a label selector that matches nothing
  // is not.
  EXPECT_TRUE(m->List(ctx, Selection::ByIDs({a})).error());
  // An empty selection gives none of the three forms and is rejected by Validate.
  EXPECT_TRUE(m->List(ctx, Selection{}).error());
  // This parses as "equals the empty value". The remaining session has the value B, so the listing
  // is empty but succeeds.
  EXPECT_TRUE(m->List(ctx, Selection::ForLabels("remote=")).ok());
  // Only spaces around a key are trimmed; the one inside makes the key invalid.
  EXPECT_TRUE(m->List(ctx, Selection::ForLabels("re mote=x")).error());
}

TEST_F(AgentSyncTest, AListingWithAStateIndexWaitsForAChange) {
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);
  auto first = m->List(ctx, Selection::All());
  ASSERT_TRUE(first.ok());
  // The order of the two calls does not matter: if the pause comes first, the index has already
  // moved on and the listing returns at once. The task refers to local variables, so it must be
  // waited for before they go.
  base::Task pauser = base::Go([&] { m->Pause(ctx, Selection::ByIDs({id})).Ignore(); });
  auto [c, cancel] = base::WithTimeout(ctx, 60s);
  auto next = m->List(c, Selection::All(), first->state_index);
  cancel();
  pauser.Wait();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(next->state_index, first->state_index);
  // An index that is current waits until the caller gives up.
  auto current = m->List(ctx, Selection::All());
  // A short limit is enough, as this wait is meant to run out.
  auto [short_ctx, stop] = base::WithTimeout(ctx, 200ms);
  auto waited = m->List(short_ctx, Selection::All(), current->state_index);
  stop();
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded()));
}

TEST_F(AgentSyncTest, AFlushFailsAtOnceWhenTheRemoteCannotBeReached) {
  std::string id;
  {
    // The session has to be created while the handler still works; the next manager then finds its
    // record but no way to connect.
    auto m = NewManager();
    id = Create(*m);
  }
  RegisterProtocolHandler(Protocol::SSH, nullptr);
  auto m = NewManager();
  auto [c, cancel] = base::WithTimeout(ctx, 60s);
  base::Error e = m->Flush(c, Selection::ByIDs({id}));
  cancel();
  ASSERT_TRUE(e);
  // With 60 s allowed, a deadline error would mean that the flush kept waiting instead of passing
  // on the connection failure.
  EXPECT_FALSE(base::Is(e, base::ErrDeadlineExceeded()));
  EXPECT_NE(e.Message().find("no handler for protocol ssh"), std::string::npos) << e.Message();
}

TEST_F(AgentSyncTest, TheDataFolderIsPrivate) {
  auto m = NewManager();
  // Makes sure that the loop over session records below has a file to examine.
  Create(*m);
  for (const char* sub : {"", "/sessions", "/archives", "/caches"}) EXPECT_EQ(Mode(data + sub), 0700u) << sub;
  for (const auto& e : fs::directory_iterator(data + "/sessions")) EXPECT_EQ(Mode(e.path()), 0600u);
}

TEST_F(AgentSyncTest, FilesEditedOnAlphaDuringTheTransferArriveInTheirEditedForm) {
  // Declared before the manager, so it is destroyed after it; the wrapped endpoints point back to
  // this handler.
  auto handler = std::make_shared<HookedHandler>();
  RegisterProtocolHandler(Protocol::SSH, handler);
  Write(alpha + "/a.txt", "a as scanned");
  // Edited once it was read whole (its staging is what runs the hook): it
  // lands as read, and a flush after the edit still finds it changed.
  handler->Arm([&] { Write(alpha + "/a.txt", "a edited while the transfer ran"); });
  auto m = NewManager();
  std::string id = Create(*m);
  Flush(*m, id);
  // The first flush may deliver the text as scanned. The second has to notice that alpha has
  // changed since then and bring the edit.
  Flush(*m, id);
  EXPECT_EQ(Read(beta + "/a.txt"), "a edited while the transfer ran");

  // Edited before it was read: its content fails the digest announced for
  // it, and the same cycle scans again and brings the edit, so a single
  // flush is enough.
  Write(alpha + "/y.txt", "y");
  Write(alpha + "/z.txt", "z as scanned");
  // The hook runs at the first staging, which has to be that of y.txt for z.txt to change between
  // its scan and its read.
  handler->Arm([&] { Write(alpha + "/z.txt", "z edited while the transfer ran"); });
  Flush(*m, id);
  EXPECT_EQ(Read(beta + "/y.txt"), "y");
  EXPECT_EQ(Read(beta + "/z.txt"), "z edited while the transfer ran");
  // The content that failed its digest must not leave a staging folder behind either.
  EXPECT_FALSE(fs::exists(beta + "/.qvsync-staging"));

  // Edits on beta after a transition are seen by the scan that follows
  // it, not hidden behind what the transition put there.
  Write(beta + "/a.txt", "a edited on beta");
  // Together with the edit above, this covers both cases: a file that a transition wrote and then
  // changed, and one the session has never seen.
  Write(beta + "/new-on-beta.txt", "made on beta");
  Flush(*m, id);
  EXPECT_EQ(Read(alpha + "/a.txt"), "a edited on beta");
  EXPECT_EQ(Read(alpha + "/new-on-beta.txt"), "made on beta");
}

}  // namespace
}  // namespace syncengine
