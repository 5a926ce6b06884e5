/*
 * Drives the check runner with small passing and failing checks, a fake clock and a recording log
 * handler. The tests compare which checks ran, in which order, what was logged and how the results
 * are stamped, then cover making a reduced run from a finished one.
 */
#include "agent/pkg/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"

namespace agent::diagnosis {
namespace {

using namespace std::chrono_literals;

// The id is built into each text, so an expected value can be read off it: "a" gives "a works", "a
// is fine" and "a is broken". The default level 1 matters only for a check that fails.
Check Passing(std::string id, Level level = 1, Mode mode = 0) {
  return NewCheck(id, id + " works", id + " is fine", id + " is broken", level, mode,
                  [](const base::Context&) { return base::Error(); });
}
Check Failing(std::string id, Level level = 1, Mode mode = 0) {
  // The function captures its own copy of id, since it runs long after this call has returned.
  return NewCheck(id, id + " works", id + " is fine", id + " is broken", level, mode,
                  [id](const base::Context&) { return base::New(id + " failed"); });
}

std::vector<std::string> Ids(const Run& run) {
  std::vector<std::string> ids;
  for (const auto& c : run.Checks) ids.push_back(c.id());
  return ids;
}

// Each case lists the ids that ran beside the messages logged, so a check that ran without a log
// line, or the reverse, fails the test.
TEST(Diagnosis, RunsChecksByModeAndStopsAtASevereFailure) {
  struct Case {
    std::string name;
    std::vector<Check> checks;
    std::vector<Mode> modes;
    std::vector<std::string> ran;
    std::vector<std::string> logged;
  };
  std::vector<Case> cases = {
      {"no modes: every check, in order", {Passing("a", 1, 1), Passing("b", 1, 2)}, {}, {"a", "b"},
       {"[OK] Finished", "[OK] Finished"}},
      {"modes no check has: none", {Passing("a", 1, 1), Passing("b", 1, 2)}, {3}, {}, {}},
      {"a mode picks its checks", {Passing("a", 1, 1), Passing("b", 1, 2), Passing("c", 1, 1)}, {1},
       {"a", "c"}, {"[OK] Finished", "[OK] Finished"}},
      {"first fails with level 1: only it", {Failing("a"), Passing("b"), Passing("c")}, {}, {"a"},
       {"[FAIL] Finished"}},
      {"level 2 failure goes on", {Failing("a", 2), Passing("b")}, {}, {"a", "b"},
       {"[FAIL] Finished", "[OK] Finished"}},
  };
  for (auto& c : cases) {
    base::FakeClock clock;
    auto rec = std::make_shared<logs::RecordingHandler>();
    Diagnosis d(c.checks, clock);
    d.Run(base::Background(), logs::Slog(rec), c.modes);
    EXPECT_EQ(Ids(d.Executed()), c.ran) << c.name;
    EXPECT_EQ(rec->Messages(), c.logged) << c.name;
    // The fake clock is not advanced during the run, so the start time must equal the present
    // reading exactly.
    EXPECT_EQ(d.Executed().StartedAt, clock.Now()) << c.name;
  }
}

TEST(Diagnosis, RecordsResultsAndLogsTheirDescriptions) {
  base::FakeClock clock;
  auto rec = std::make_shared<logs::RecordingHandler>();
  // Level 2 lets the run go on past the failure, so one run yields both a failed and a passed
  // result.
  Diagnosis d({Failing("discovery", 2), Passing("container-create")}, clock);
  d.Run(base::Background(), logs::Slog(rec));
  const diagnosis::Run& run = d.Executed();
  ASSERT_EQ(run.Checks.size(), 2u);
  EXPECT_FALSE(run.Checks[0].Ok());
  EXPECT_EQ(run.Checks[0].Error(), "discovery failed");
  EXPECT_TRUE(run.Checks[1].Ok());
  EXPECT_EQ(run.Checks[1].ExecutedAt, clock.Now());
  // Compares addresses: FirstFailed points into the run's own vector, and run refers to the one
  // held by d, so both stay valid until d runs again or is destroyed.
  EXPECT_EQ(run.FirstFailed(), &run.Checks[0]);

  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logs::Level::Warn);
  // The order of the attributes is part of the comparison. A failure carries the negative
  // description and the error itself; a pass has no err attribute.
  EXPECT_EQ(records[0].attrs,
            (std::vector<logs::Attr>{{"err", run.Checks[0].Err()},
                                     {"check", "discovery"},
                                     {"name", "discovery works"},
                                     {"description", "discovery is broken"}}));
  EXPECT_EQ(records[1].level, logs::Level::Info);
  EXPECT_EQ(records[1].attrs, (std::vector<logs::Attr>{{"check", "container-create"},
                                                       {"name", "container-create works"},
                                                       {"description", "container-create is fine"}}));
}

TEST(Diagnosis, ChecksGetTheCallersContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the run: the runner does not look at the context itself, so the check is
  // still called and reports the cancellation as its own error.
  cancel();
  Diagnosis d({NewCheck("c", "n", "d", "nd", 1, 0, [](const base::Context& c) { return c.Err(); })});
  d.Run(ctx, logs::Slog());
  ASSERT_EQ(d.Executed().Checks.size(), 1u);
  EXPECT_TRUE(base::Is(d.Executed().Checks[0].Err(), base::ErrCanceled()));
}

TEST(DiagnosisRun, ExcludingDropsTheIdAndRestamps) {
  base::FakeClock clock;
  Diagnosis d({Failing("discovery", 2), Failing("container-create", 2)}, clock);
  d.Run(base::Background(), logs::Slog());
  // A copy, so that the last expectation can show that Excluding leaves its source alone.
  const diagnosis::Run original = d.Executed();
  // Moves the clock so that a start time merely copied from the original run would be noticed.
  clock.Advance(5s);
  struct Case {
    std::string id;
    std::vector<std::string> kept;
  };
  // The second case uses an id that no check has, which must keep both checks.
  for (const auto& c : std::vector<Case>{{"discovery", {"container-create"}},
                                         {"other", {"discovery", "container-create"}}}) {
    diagnosis::Run r = original.Excluding(c.id, clock);
    EXPECT_EQ(Ids(r), c.kept);
    EXPECT_EQ(r.StartedAt, clock.Now());
  }
  EXPECT_EQ(Ids(original), (std::vector<std::string>{"discovery", "container-create"}));
}

TEST(Check, OkAndComplains) {
  Check c = Passing("a", 1, 2);
  // A check that has not run has no error and so counts as Ok; ExecutedAt is what tells it from
  // one that passed.
  EXPECT_TRUE(c.Ok());
  EXPECT_FALSE(c.ExecutedAt.has_value());
  EXPECT_TRUE(c.Complains({}));
  EXPECT_TRUE(c.Complains({1, 2}));
  EXPECT_FALSE(c.Complains({1}));
}

}  // namespace
}  // namespace agent::diagnosis
