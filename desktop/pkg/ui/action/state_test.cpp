// The UI state machine on a real UI keeper, with real agent runs against
// the stand-in cloud, lease service and engine: the road to Running, the
// failures of a start and where each leads, superseded and cancelled
// starts, exit from every state, the sign-in chains, and the failure texts.
#include "desktop/pkg/ui/action/state.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "agent/pkg/config/properties.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/velkor_local.h"
#include "agent/pkg/keeper/logged.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/token/cloud_token.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/task.h"
#include "desktop/pkg/ui/agent/peers_test.h"
#include "testing/cloud/browser.h"
#include "testing/cloud/desktop_backend.h"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace desktop::ui::action {
namespace {

using namespace agent::testsupport;
using core::keeper::Action;

// One handled action as the keeper's subscriber saw it. It shares ownership of the state, so a
// test can still examine a state the keeper has already left.
struct Step {
  std::string action;  // the action's type name ("keeper::Init" for the first call)
  UIStatePtr next;
  // Kept so that a test can open the action behind a step, such as the error inside a FailAction.
  Action raw;
};

template <typename T>
const T* As(const UIStatePtr& s) {
  return dynamic_cast<const T*>(s.get());
}

// Fixture with a real keeper whose handled actions flow through the steps channel. Tests submit an
// action, then read steps with WaitFor until the wanted state turns up. Reading consumes the
// steps, so a state that has been passed can't be waited for again. Run is optional: tests that
// never call it leave running false, and TearDown then skips the exit.
class UITest : public ::testing::Test, public Peers {
 protected:
  void SetUp() override {
    // The peers come first because the services below are built from their cloud's settings.
    Start();
    auto s = std::make_shared<Services>();
    s->logger = logger;
    s->tokenSettings = cloud->settings;
    s->startOptions = Opts();
    // Stands in for the user's browser: the address goes to the test, which decides whether anyone
    // visits it. An empty error tells the sign-in that the page was opened.
    s->openURL = [this](const std::string& url) {
      (void)opened.TrySend(url);
      return base::Error();
    };
    services = s;
    // This context plays the shell's life. It goes into the initial state, and cancelling it is a
    // separate step from ExitAction.
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    cancelShell = cancel;
    keeper = NewUIKeeper(logger);
    // Runs inside the keeper, so it must not block: TrySend gives up on a step when the 256 places
    // are full. It captures the channel and not the fixture.
    keeper->Subscribe([steps = steps](const Action& a, const UIStatePtr&, const UIStatePtr& next) {
      if (a) (void)steps.TrySend(Step{a.TypeName(), next, a});
    });
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << Dump(*rec);
    // Exit comes before the cancel so that a running agent is stopped through the state machine.
    // The wait after it, 60 s at most, keeps the keeper's task from working on while the fixture's
    // peers are being destroyed.
    if (running) keeper->Submit(ExitAction{});
    cancelShell();
    if (running) {
      base::Select(base::OnRecv(runDone), base::OnDone(base::WithTimeout(base::Background(), 60s).first));
    }
  }

  void Run(UIStatePtr initial) {
    running = true;
    // The task holds its own references to the keeper and the channel. Closing the channel, rather
    // than sending on it, marks the end for whoever waits, now or later.
    base::Go([k = keeper, initial, done = runDone] {
      k->Run(initial);
      done.Close().Ignore();
    });
  }
  void RunDisabled() { Run(std::make_shared<DisabledState>(ctx)); }

  // The next update whose state is a T, within 60 s; every step on the way
  // is kept in `seen`.
  template <typename T>
  std::shared_ptr<const T> WaitFor(std::vector<Step>* seen = nullptr) {
    // One deadline covers the whole call, so a stream of steps with other states can't stretch the
    // wait past 60 s.
    auto [wctx, cancel] = base::WithTimeout(base::Background(), 60s);
    for (;;) {
      std::optional<Step> got;
      base::Select(base::OnRecv(steps, [&](std::optional<Step> s) { got = std::move(s); }), base::OnDone(wctx));
      // Nothing received means the deadline passed or the channel was closed. The failure recorded
      // here doesn't stop the test, so callers assert on the returned pointer before they use it.
      if (!got) {
        ADD_FAILURE() << "no " << typeid(T).name() << " in time";
        return nullptr;
      }
      // Stored before the type check, so after a successful wait seen.back() is the very step that
      // led to the wanted state.
      if (seen) seen->push_back(*got);
      // An action that changes nothing still makes a step with the old state, so this also matches
      // when the state merely stayed a T. Tests use that to show that an action had no effect.
      if (auto t = std::dynamic_pointer_cast<const T>(got->next)) return t;
    }
  }

  // Takes the services as they are at the call, so a test that swaps in its own must do so before
  // it builds the action.
  StartAction Start_() const { return StartAction{.keeper = keeper, .conf = cfg, .store = store, .services = services}; }
  SignInAction SignIn_(bool velkor) const {
    return SignInAction{.keeper = keeper, .store = store, .usingVelkor = velkor, .services = services};
  }

  std::shared_ptr<const Services> services;
  base::Context ctx;
  base::CancelFunc cancelShell;
  std::shared_ptr<UIKeeper> keeper;
  base::Chan<Step> steps = base::MakeChan<Step>(256);
  base::Chan<std::string> opened = base::MakeChan<std::string>(8);
  base::Chan<base::Unit> runDone = base::MakeChan<base::Unit>();
  bool running = false;
};

bool Closed(const base::Chan<base::Unit>& c) {
  std::optional<base::Unit> v;
  // A receive that succeeds without a value means closed. An open channel with nothing in it fails
  // the receive, and one with a value waiting leaves v set; both give false.
  return c.TryRecv(&v) && !v;
}

// A file that can't be opened gives an empty string, so a search in the result fails as an
// ordinary expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST_F(UITest, AStartReachesRunningAndThePropertiesFileHoldsTheAddress) {
  SignIn();
  RunDisabled();
  keeper->Submit(Start_());
  auto starting = WaitFor<StartingState>();
  ASSERT_TRUE(starting);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(starting->startID.rfind("start_", 0), 0u);
  auto run = WaitFor<RunningState>();
  ASSERT_TRUE(run);
  // The id made when the start began travels with the agent. It is how a result is matched to the
  // start that is still current.
  EXPECT_EQ(run->Agent->StartID(), starting->startID);
  EXPECT_NE(ReadFile(PropertiesPath()).find("qx.host = " + run->Agent->Addr), std::string::npos);
  // Quit waits for the agent's end.
  keeper->Submit(ExitAction{});
  ASSERT_TRUE(WaitFor<CleanupState>());
  // A check and not a wait: by the time Cleanup is published the agent must already have ended, so
  // a transition that only asked it to stop would fail here.
  EXPECT_TRUE(Closed(run->Agent->Done()));
  // Every action logs twice, also when nothing changes.
  EXPECT_FALSE(Lines(*rec, "Dispatching an action").empty());
  bool logged = false;
  // The message names the old state, the action and the new state, so this one line proves the
  // logged path from Disabled to Starting.
  for (auto& r : rec->Records())
    logged |= r.message == "State change [action::DisabledState]--(action::StartAction)->[action::StartingState]";
  EXPECT_TRUE(logged);
}

TEST_F(UITest, ALockHeldByAnotherProcessSendsTheStartToCleanup) {
  SignIn();
  pid_t child = 0;
  const char* argv[] = {"sleep", "120", nullptr};
  // The lock file needs the pid of a process that is alive and isn't this one. A sleeping child
  // provides it, and 120 s outlasts the 60 s that WaitFor allows.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // An ofstream doesn't create missing folders, and the lock file has to exist before the start
  // looks for it.
  std::filesystem::create_directories(dir.Path("cache"));
  std::ofstream(LockPath()) << child << "\n";
  RunDisabled();
  keeper->Submit(Start_());
  std::vector<Step> seen;
  auto end = WaitFor<CleanupState>(&seen);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asserted only after the child has been killed and reaped, so a failed wait doesn't leave the
  // sleep process behind.
  ASSERT_TRUE(end);
  const auto* fail = seen.back().raw.As<FailAction>();
  ASSERT_TRUE(fail);
  EXPECT_TRUE(IsLockError(fail->err)) << fail->Error();
}

// Root can write to a file whatever its mode, which would let the save in the test below succeed.
// This fixture gives up that override before the keeper and the peers come up.
class ReadOnlyUITest : public UITest {
 protected:
  void SetUp() override {
    // Before any task exists, so every task lacks the override too.
    ASSERT_TRUE(DropFileOverride());
    UITest::SetUp();
  }
};

TEST_F(ReadOnlyUITest, AReadOnlyPropertiesFileGivesDisabled) {
  SignIn();
  std::filesystem::create_directories(dir.Path("home"));
  // The content is written while the file is still writable; mode 0444 then leaves read permission
  // for everyone and write permission for no one.
  std::ofstream(PropertiesPath()) << "cloud.concurrency=1\n";
  ASSERT_EQ(::chmod(PropertiesPath().c_str(), 0444), 0);
  RunDisabled();
  keeper->Submit(Start_());
  // Seeing Starting first makes the Disabled found below the outcome of this start and not the
  // state the keeper began in.
  ASSERT_TRUE(WaitFor<StartingState>());
  std::vector<Step> seen;
  ASSERT_TRUE(WaitFor<DisabledState>(&seen));
  const auto* fail = seen.back().raw.As<FailAction>();
  ASSERT_TRUE(fail);
  EXPECT_TRUE(ConfigFailedToWrite(fail->err));
  EXPECT_NE(fail->Error().find("failed to save the config"), std::string::npos) << fail->Error();
  EXPECT_EQ(StatusText(fail->err), "Issue with home directory - check permissions");
}

// Starts that go through the real StartAgent once let through, and keep
// every Process they made.
struct GatedStarts {
  // Closed by the test to let starts through. A close releases every start that waits on it, where
  // a sent value would release one.
  base::Chan<base::Unit> gate = base::MakeChan<base::Unit>();
  // false: a cancelled start gives up at once; true: it waits for the gate
  // (within 60 s) and then starts an agent all the same.
  bool gateOnly = false;
  // Whether StartAgent gets a context of its own (with the start id) in
  // place of the start's, so that it finishes after a cancel.
  bool freshContext = true;
  // Shared pointers because Install copies the whole struct into the callback: the copy and the
  // test's own object must see the same list under the same lock.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ProcessPtr>> made = std::make_shared<std::vector<ProcessPtr>>();

  // The copy fixes gateOnly and freshContext as they are now, so they have to be set before this
  // call. The gate, the lock and the list stay shared with the caller.
  void Install(Services& s) {
    s.startAgent = [g = *this](const base::Context& c, core::logs::Slog l, std::shared_ptr<core::config::Config> conf,
                               std::shared_ptr<core::state::Store> store,
                               agent::Options o) -> base::Result<ProcessPtr> {
      if (g.gateOnly) {
        base::Select(base::OnRecv(g.gate), base::OnDone(base::WithTimeout(base::Background(), 60s).first));
      } else {
        // With the gate closed and the start cancelled, either case may be picked. Looking at the
        // context afterwards makes the cancel win both ways.
        base::Select(base::OnRecv(g.gate), base::OnDone(c));
        if (c.Err()) return c.Err();
      }
      // A fresh context cuts the link to the cancel but keeps the start id, so the agent that
      // results can still be told apart as belonging to the abandoned start. The id is
      // dereferenced, so the start's context must carry one.
      auto p = agent::StartAgent(g.freshContext ? agent::WithStartID(base::Background(), *agent::StartIDOf(c)) : c, l,
                                 conf, store, o);
      // Only successful starts are listed. They are added from start tasks while the test may be
      // reading, hence the lock.
      if (p) {
        std::lock_guard lk(*g.mu);
        g.made->push_back(*p);
      }
      return p;
    };
  }
  // Returns a copy, so the caller can wait on the agents in a loop without holding the lock that a
  // start task needs.
  std::vector<ProcessPtr> Made() const {
    std::lock_guard lk(*mu);
    return *made;
  }
};

TEST_F(UITest, OfTwoStartsInQuickSuccessionOnlyTheSecondRuns) {
  SignIn();
  GatedStarts g;
  // With gateOnly the first start stays at the gate although the second one cancels it. Without a
  // fresh context it then calls StartAgent with a cancelled context, so it reaches the late stage
  // but must not produce an agent.
  g.gateOnly = true;
  g.freshContext = false;
  // The shared services are const, so the test changes a copy and puts it in the fixture, where
  // Start_ finds it.
  auto s = std::make_shared<Services>(*services);
  g.Install(*s);
  services = s;
  RunDisabled();
  keeper->Submit(Start_());
  // Waiting between the two submits gives the test both ids; a single wait after them would return
  // the first start and leave the second unread.
  auto first = WaitFor<StartingState>();
  keeper->Submit(Start_());
  auto second = WaitFor<StartingState>();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->startID, second->startID);
  // Both starts go on; the first one's must not become the running one.
  g.gate.Close().Ignore();
  auto run = WaitFor<RunningState>();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Agent->StartID(), second->startID);
  // The winner can be running before the loser has finished. Waiting for the log record with the
  // first id makes sure that start is over before the list of agents is checked.
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : Lines(*rec, "Agent start was interrupted")) {
      auto id = core::logs::Find(r, "start_id");
      if (id && id->Text() == first->startID) return true;
    }
    return false;
  }));
  for (auto& p : g.Made()) EXPECT_EQ(p->StartID(), second->startID);
  // Nothing moves the state after the second start has won.
  keeper->Submit(BrowserFlowStartedAction{"x"});
  auto next = WaitFor<RunningState>();
  // Compares pointers: the keeper must hand on the same state object, not a new RunningState for
  // the same agent.
  EXPECT_EQ(next, run);
}

TEST_F(UITest, ACancelDuringStartingGivesDisabledAndItsAgentIsStopped) {
  SignIn();
  GatedStarts g;
  // freshContext stays true here, so the cancelled start still brings up an agent after the gate
  // opens, and somebody has to stop it.
  g.gateOnly = true;
  auto s = std::make_shared<Services>(*services);
  g.Install(*s);
  services = s;
  RunDisabled();
  keeper->Submit(Start_());
  ASSERT_TRUE(WaitFor<StartingState>());
  keeper->Submit(DisableAction{});
  ASSERT_TRUE(WaitFor<DisabledState>());
  // Opened only once Disabled has been seen, so the agent is certain to arrive after the cancel.
  g.gate.Close().Ignore();
  ASSERT_TRUE(Eventually([&] { return !Lines(*rec, "Agent start was interrupted").empty(); }));
  for (auto& p : g.Made()) {
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
    // The two checks belong together: Wait must return no error, and the context must still be
    // live, which rules out that the 30 s simply ran out.
    EXPECT_FALSE(p->Wait(wctx));
    EXPECT_FALSE(wctx.Err());
  }
}

TEST_F(UITest, AStartedActionOfAnotherStartStopsItsAgent) {
  SignIn();
  // Started without the keeper, so the run's id belongs to no start the state machine knows.
  auto p = agent::StartAgent(agent::WithStartID(base::Background(), agent::NewStartID()), logger, cfg, store, Opts());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  RunDisabled();
  // In Disabled no start is current. The transition takes over an agent nobody asked for and has
  // to stop it, or it would run on unseen.
  keeper->Submit(StartedAction{*p});
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_FALSE((*p)->Wait(wctx));
  EXPECT_FALSE(wctx.Err());
}

TEST_F(UITest, ARunEndingWithAnErrorLeavesRunning) {
  SignIn();
  RunDisabled();
  keeper->Submit(Start_());
  auto run = WaitFor<RunningState>();
  ASSERT_TRUE(run);
  // The watcher waits for this run's end and submits its error as a FailAction with the run's
  // start id, the step examined at the end of the test.
  WatchProcessExit(keeper, run->Agent);
  // A failure of another run changes nothing.
  keeper->Submit(FailAction{.err = base::New("old run"), .startID = "start_other"});
  // The id "start_other" doesn't match the current run, so the step arrives with the state still
  // Running.
  ASSERT_TRUE(WaitFor<RunningState>());
  // An access-denied stop ends the run with its cause, and the state leaves Running.
  run->Agent->StopWithError(base::New("access denied: Service quota exceeded"));
  std::vector<Step> seen;
  ASSERT_TRUE(WaitFor<DisabledState>(&seen));
  const auto* fail = seen.back().raw.As<FailAction>();
  ASSERT_TRUE(fail);
  // The prefix comes from ProcessFailed, and the rest is the error given to StopWithError, so the
  // cause survives the way through the watcher.
  EXPECT_EQ(fail->Error(), "agent process: access denied: Service quota exceeded");
  EXPECT_EQ(fail->startID, run->Agent->StartID());
}

// Exit from each of the six states: Cleanup, and once the shell's context
// has ended, no task of the run is left.
class ExitTest : public UITest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // The process's timer task starts on first use; it exists before the
    // count is taken, which is before any peer runs.
    (void)base::RealClock().After(1ms).Recv();
    // Taken before the fixture's SetUp, so the keeper and peers of this test aren't part of the
    // number the test must return to.
    baseline = base::RunningTasks();
    UITest::SetUp();
  }
  size_t baseline = 0;
};

TEST_P(ExitTest, EndsCleanly) {
  SignIn();
  const std::string from = GetParam();
  GatedStarts g;
  auto s = std::make_shared<Services>(*services);
  // Only this case needs the gate, which is never opened: the start stays in Starting until the
  // exit cancels it. gateOnly is false, so the cancel ends the wait at once.
  if (from == "Starting") g.Install(*s);
  services = s;
  // Unauthenticated and Disabled are reached by starting there, and no branch below applies to
  // them. The other cases are driven on from one of these two by actions.
  if (from == "Unauthenticated" || from == "Authenticating") Run(std::make_shared<UnauthenticatedState>(ctx));
  else RunDisabled();
  if (from == "Authenticating") {
    keeper->Submit(SignIn_(false));
    ASSERT_TRUE(WaitFor<AuthenticatingState>());
  } else if (from == "Starting") {
    keeper->Submit(Start_());
    ASSERT_TRUE(WaitFor<StartingState>());
  } else if (from == "Running") {
    keeper->Submit(Start_());
    ASSERT_TRUE(WaitFor<RunningState>());
  } else if (from == "Cleanup") {
    // This case exits three times in all, here and twice below, since the common part also runs
    // from Cleanup.
    keeper->Submit(ExitAction{});
    ASSERT_TRUE(WaitFor<CleanupState>());
  }
  keeper->Submit(ExitAction{});
  ASSERT_TRUE(WaitFor<CleanupState>());
  // A second quit changes nothing.
  keeper->Submit(ExitAction{});
  ASSERT_TRUE(WaitFor<CleanupState>());
  // Run has to be seen to return before tasks are counted, so the context ends first and both the
  // run task and the keeper's own end are waited for.
  cancelShell();
  base::Select(base::OnRecv(runDone), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  base::Select(base::OnRecv(keeper->Done()), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  // Tells TearDown that the keeper has ended, so it neither submits another exit nor waits again.
  running = false;
  // The peers go too, and with them every task serving a connection that a
  // client of the process keeps open.
  std::optional<Step> drop;
  // Unread steps hold actions and states, and through them the keeper and the agent. Emptying the
  // channel, then the last value taken from it, releases those references before the count.
  while (steps.TryRecv(&drop)) {
  }
  drop.reset();
  cloud.reset();
  engineSrv.reset();
  // Tasks end in their own time, so the count is polled for up to 40 s. It may also fall below the
  // baseline when a task from before this test ends meanwhile.
  EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= baseline; }, 40s))
      << base::RunningTasks() << " tasks run, " << baseline << " before";
}

// These strings are the ones EndsCleanly compares with. A misspelt name would match no branch and
// pass as a second Disabled case.
INSTANTIATE_TEST_SUITE_P(States, ExitTest,
                         ::testing::Values("Unauthenticated", "Authenticating", "Disabled", "Starting", "Running",
                                           "Cleanup"));

TEST_F(UITest, TheBrowserSignInLeadsToDisabled) {
  base::json::Value claims;
  claims["sub"] = "user|7";
  claims["name"] = "Ada";
  // The organization's claim is named after the cloud's own web address, so its key has to be
  // built at run time.
  claims[cloud->cloud->WebURL() + "/org_id"] = "org-1";
  cloud->cloud->SetBrowserAccount("acme", ::testing::cloud::Account{cloud->settings.user_client_id, claims});
  Run(std::make_shared<UnauthenticatedState>(ctx));
  keeper->Submit(SignIn_(false));
  ASSERT_TRUE(WaitFor<AuthenticatingState>());
  std::optional<std::string> url;
  // The sign-in task hands over the address in its own time; after 30 s without one url stays
  // empty and the assert below ends the test.
  base::Select(base::OnRecv(opened, [&](std::optional<std::string> u) { url = u; }),
               base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  ASSERT_TRUE(url);
  ::testing::cloud::TestBrowser browser;
  // The test acts as the user here. Until this visit nobody has answered the sign-in page, so the
  // sign-in can't complete.
  auto hops = browser.Visit(*url);
  ASSERT_TRUE(hops.ok()) << hops.error().Message();
  std::vector<Step> seen;
  ASSERT_TRUE(WaitFor<DisabledState>(&seen));
  bool flow = false;
  // The flow action leaves the state at Authenticating, so it shows up only among the steps passed
  // on the way to Disabled.
  for (auto& s : seen) flow |= s.raw.Is<BrowserFlowStartedAction>();
  EXPECT_TRUE(flow);
  auto st = store->State();
  // The stored token must start with the user prefix, which shows what kind of sign-in was saved.
  EXPECT_EQ(st.CloudToken.rfind(core::token::kUserTokenPrefix, 0), 0u);
  EXPECT_EQ(st.AccountContext, "acme");
  EXPECT_TRUE(st.LastLogin.has_value());
}

TEST_F(UITest, TheEngineAccountIsTriedFirstAndTheBrowserFollows) {
  // No engine desktop and no CLI login in this home folder.
  ::setenv("HOME", dir.Path("emptyhome").c_str(), 1);
  Run(std::make_shared<UnauthenticatedState>(ctx));
  keeper->Submit(SignIn_(true));
  std::optional<std::string> url;
  base::Select(base::OnRecv(opened, [&](std::optional<std::string> u) { url = u; }),
               base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  // An opened page is proof enough that the second source was reached. Nobody visits it, so the
  // sign-in is still under way when TearDown exits.
  ASSERT_TRUE(url) << "the browser was not opened after the engine account failed";
  EXPECT_EQ(Lines(*rec, "Using Velkor authentication first").size(), 1u);
  auto warns = Lines(*rec, "Failed to obtain a valid token, trying another source...");
  ASSERT_EQ(warns.size(), 1u);
  auto sources = core::logs::Find(warns[0], "sources");
  ASSERT_TRUE(sources);
  // Reads as the first of two sources: the engine account failed and the browser was still to
  // come.
  EXPECT_EQ(sources->Text(), "1/2");
}

TEST_F(UITest, TheEngineAccountSignsInThroughTheEngineDesktop) {
  ::setenv("HOME", dir.Path("home").c_str(), 1);
  // The socket path is appended to the folder HOME was just set to, so the sign-in finds this
  // backend where it would look for the real one.
  auto backend = ::testing::cloud::FakeDesktopBackend::Start(dir.Path("home") + core::token::kBackendSocketPath);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  (*backend)->SetLoggedIn("True");
  (*backend)->SetToken("\"hub-token-1\"");
  // The cloud must know the token the backend gives out, or the exchange for a cloud sign-in would
  // fail and the browser would be tried next.
  cloud->cloud->AddHubToken("hub-token-1");
  Run(std::make_shared<UnauthenticatedState>(ctx));
  keeper->Submit(SignIn_(true));
  ASSERT_TRUE(WaitFor<DisabledState>());
  EXPECT_FALSE(cloud->cloud->ExchangedAccessTokens().empty());
  std::optional<std::string> none;
  // An address in the channel would make the receive succeed, even if the page was opened long
  // before this line.
  EXPECT_FALSE(opened.TryRecv(&none)) << "the browser was opened although the engine account signed in";
}

TEST_F(UITest, ASignInFailureReturnsToUnauthenticated) {
  cloud->cloud->SetAuthorizeError("access_denied", "no");
  Run(std::make_shared<UnauthenticatedState>(ctx));
  auto s = std::make_shared<Services>(*services);
  s->openURL = [](const std::string& url) {
    // The visit runs in a task of its own so that openURL returns at once, as it would with a real
    // browser. The address is copied because the reference may not outlive the call.
    base::Go([url] { (void)::testing::cloud::TestBrowser().Visit(url); });
    return base::Error();
  };
  services = s;
  keeper->Submit(SignIn_(false));
  std::vector<Step> seen;
  // The keeper begins in Unauthenticated, so Authenticating is waited for first; the next
  // Unauthenticated is then the return from the failed sign-in.
  ASSERT_TRUE(WaitFor<AuthenticatingState>(&seen));
  ASSERT_TRUE(WaitFor<UnauthenticatedState>(&seen));
  EXPECT_TRUE(seen.back().raw.Is<FailAction>());
}

// A runtime chosen in the menu is stored for the next start only while the
// agent is stopped; in every other state it changes nothing, stored or not.
TEST(Transitions, ARuntimeChosenWhileStoppedIsStoredForTheNextStart) {
  auto ctx = base::Background();
  auto store = core::state::NewStore({core::state::WithEphemeralStorage()});
  // Differs from the type the actions below carry, so a transition that stored the choice by
  // mistake would show.
  store->SaveRuntime("qxc", "");
  // Four of the five other states; RunningState, which holds an agent process, isn't tried here.
  const std::vector<UIStatePtr> others = {
      std::make_shared<UnauthenticatedState>(ctx), std::make_shared<AuthenticatingState>(ctx),
      std::make_shared<StartingState>(ctx, [] {}, "start_1"), std::make_shared<CleanupState>(ctx)};
  for (const auto& from : others) {
    SCOPED_TRACE(core::keeper::StateTypeName(from));
    EXPECT_EQ(allTransitions(from, Action(ChooseRuntimeAction{.store = store, .runtimeType = "local", .name = "podman"})),
              from);
    EXPECT_EQ(store->State().Runtime.Type, "qxc");
  }
  UIStatePtr disabled = std::make_shared<DisabledState>(ctx);
  // The state object stays the same even where the action works: the effect of the choice lies in
  // the store alone.
  EXPECT_EQ(allTransitions(disabled, Action(ChooseRuntimeAction{.store = store, .runtimeType = "local", .name = "podman"})),
            disabled);
  EXPECT_EQ(store->State().Runtime.Type, "local");
  EXPECT_EQ(store->State().Runtime.LocalName, "podman");
  EXPECT_EQ(allTransitions(disabled, Action(ChooseRuntimeAction{.store = store, .runtimeType = "embedded"})), disabled);
  EXPECT_EQ(store->State().Runtime.Type, "embedded");
}

// The transition table's rows that need no task: sign-out, sign-in results,
// the final state, a stray start result, text forms.
TEST(Transitions, TableRowsWithoutTasks) {
  auto ctx = base::Background();
  auto store = core::state::NewStore({core::state::WithEphemeralStorage()});
  // Puts a sign-in into the store so that the sign-out row has something to delete.
  auto parsed = core::token::ParseCloudToken("qv_qxc_svc_rt");
  store->SaveAuthInfo(parsed.prefix, parsed.token);
  UIStatePtr unauth = std::make_shared<UnauthenticatedState>(ctx);
  UIStatePtr authn = std::make_shared<AuthenticatingState>(ctx);
  UIStatePtr disabled = std::make_shared<DisabledState>(ctx);
  UIStatePtr cleanup = std::make_shared<CleanupState>(ctx);
  struct Row {
    UIStatePtr from;
    Action action;
    std::string want;  // the next state's type, or "same"
  };
  // The rows run in order on one store. Sign-out from Disabled comes last and must empty it; the
  // earlier sign-outs are checked only for their next state. StartedAction{} carries a null agent,
  // so its row also needs the transition to cope without a process.
  std::vector<Row> rows{
      {unauth, Action(SignOutAction{store}), "same"},
      {unauth, Action(FailAction{.err = base::New("x")}), "same"},
      {unauth, Action(AuthenticatedAction{}), "same"},
      {unauth, Action(ExitAction{}), "action::CleanupState"},
      {authn, Action(FailAction{.err = base::New("x")}), "action::UnauthenticatedState"},
      {authn, Action(AuthenticatedAction{}), "action::DisabledState"},
      {authn, Action(StartedAction{}), "same"},
      {authn, Action(DisableAction{}), "same"},
      {disabled, Action(FailAction{.err = base::New("x")}), "same"},
      {disabled, Action(DisableAction{}), "same"},
      {disabled, Action(OpenEmbeddedLogsAction{}), "same"},
      {disabled, Action(ResetEmbeddedRuntimeAction{}), "same"},
      {cleanup, Action(SignOutAction{store}), "same"},
      {cleanup, Action(ExitAction{}), "same"},
      {disabled, Action(SignOutAction{store}), "action::UnauthenticatedState"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(core::keeper::StateTypeName(r.from) + " + " + r.action.TypeName());
    UIStatePtr next = allTransitions(r.from, r.action);
    // "same" demands the identical object, which is stricter than a state of the same type.
    if (r.want == "same") EXPECT_EQ(next, r.from);
    else EXPECT_EQ(core::keeper::StateTypeName(next), r.want);
  }
  // Sign-out from Disabled deleted the stored sign-in.
  EXPECT_TRUE(store->State().CloudToken.empty());
  EXPECT_EQ(SignInAction{.usingVelkor = true}.String(), "using Velkor Desktop auth");
  EXPECT_EQ(SignInAction{}.String(), "standard flow");
  // The wrap puts its text in front of the cause, and the predicate must still find the cause
  // behind it.
  FailAction f{.err = base::Wrap(agent::ErrTokenReset(), "agent start")};
  EXPECT_EQ(Action(f).Text(), "agent start: removed invalid/outdated token, please restart");
  EXPECT_TRUE(TokenResetNeeded(f.Unwrap()));
}

TEST(Transitions, AStartWithoutItsKeeperIsFatal) {
  UIStatePtr disabled = std::make_shared<DisabledState>(base::Background());
  // The death test runs this in a child process and matches the text against its standard error.
  // Under the crash guard the exception ends the process, while the bare call below only throws.
  EXPECT_DEATH(core::reporting::Recover([&] { (void)allTransitions(disabled, Action(StartAction{})); }),
               "StartAction was used without a keeper reference");
  EXPECT_THROW(allTransitions(disabled, Action(StartAction{})), std::logic_error);
  try {
    (void)allTransitions(disabled, Action(StartAction{}));
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "StartAction was used without a keeper reference. Impossible to transition from the StartingState "
                 "further");
  }
}

// Each failure kind, seen through a wrap, with the state it leads to and
// the menu's status text.
TEST(Classification, EachFailureKindHasItsStateAndText) {
  struct Row {
    std::string name;
    base::Error err;
    std::string state;
    std::string text;
  };
  const std::string unexpected = "Unexpectedly stopped - please check logs";
  // The timeouts come in pairs: an error with the expected duration has its own text, while the
  // same type with 5 minutes or 9 seconds counts as unexpected. The lock keeps the general text
  // although it leads to Cleanup.
  std::vector<Row> rows{
      {"lock", agent::ErrLock(), "action::CleanupState", unexpected},
      {"token reset", agent::ErrTokenReset(), "action::UnauthenticatedState", "Cloud Token expired - please restart"},
      {"outdated client", base::Error(std::make_shared<core::lease::OutdatedClientVersionError>()),
       "action::DisabledState", "Version no longer supported - please upgrade"},
      {"too many leases", base::Error(std::make_shared<core::lease::TooManyConcurrentLeasesError>()),
       "action::DisabledState", "Too many concurrent leases"},
      // The cloud's failure says so and gives its cause, not a network
      // failure that may not have been; a long cause is cut.
      {"zone pick", base::Error(std::make_shared<core::discovery::ZonePickFailedError>(
                        base::Error(std::make_shared<core::discovery::NoZonesError>(0)))),
       "action::DisabledState", "Quorvane Cloud could not be used: no zones available"},
      {"zone pick, long cause",
       base::Error(std::make_shared<core::discovery::ZonePickFailedError>(base::New(std::string(150, 'x')))),
       "action::DisabledState", "Quorvane Cloud could not be used: " + std::string(97, 'x') + "..."},
      {"zone pick without a cause", base::Error(std::make_shared<core::discovery::ZonePickFailedError>(base::Error())),
       "action::DisabledState", "Quorvane Cloud could not be used"},
      {"config write", base::Wrap(core::config::ErrFailedToSave(), "agent: failed to save the address"),
       "action::DisabledState", "Issue with home directory - check permissions"},
      {"no organization", core::token::ErrNoOrganizationDefined(), "action::UnauthenticatedState",
       "No organization - please visit web application"},
      {"browser timeout", core::token::NewBrowserAuthorizationTimeoutError(std::chrono::minutes(20)),
       "action::UnauthenticatedState", "Browser flow authorization timeout - please sign in again"},
      {"other browser timeout", core::token::NewBrowserAuthorizationTimeoutError(std::chrono::minutes(5)),
       "action::DisabledState", unexpected},
      {"connect timeout", base::Error(std::make_shared<agent::ConnectTimeoutError>(agent::kConnectTimeout)),
       "action::DisabledState", "Failed to start authorized and listen to port - please try restarting"},
      {"other connect timeout", base::Error(std::make_shared<agent::ConnectTimeoutError>(std::chrono::seconds(9))),
       "action::DisabledState", unexpected},
      {"access denied", base::Make<core::lease::LeaseDeniedError>("Service quota exceeded", "Used up"),
       "action::DisabledState", "Service quota exceeded"},
      {"access denied without a reason", base::Make<core::lease::LeaseDeniedError>("", "Used up"),
       "action::DisabledState", unexpected},
      {"anything else", base::New("boom"), "action::DisabledState", unexpected},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Two layers of context, as a failure can gather on its way to the menu. A predicate that
    // looked only at the outermost error would fail the rows with a text or state of their own.
    base::Error wrapped = base::Wrap(base::Wrap(r.err, "agent start"), "agent process");
    EXPECT_EQ(StatusText(wrapped), r.text);
    EXPECT_EQ(core::keeper::StateTypeName(classify(base::Background(), wrapped)), r.state);
  }
}

}  // namespace
}  // namespace desktop::ui::action
