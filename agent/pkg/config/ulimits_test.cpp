/*
 * Checks the raising of the open files limit in two ways. The first tests hand AdjustUlimitsWith
 * made-up limits and record what it tries to set and what it logs. The last one lowers the real
 * limit of the test process, calls AdjustUlimits and reads the outcome back from the system.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/test_support.h"

namespace agent::config {
namespace {

using testing::RecordedLogs;

TEST(AdjustUlimits, RaisesTheSoftLimitBelowTheHardOne) {
  struct Case {
    OpenFilesLimit current;
    std::optional<OpenFilesLimit> set;
    const char* logged;
  } cases[] = {
      {{256, 10240}, OpenFilesLimit{10239, 10240}, "Default ulimits, updating own limits"},
      {{10239, 10240}, std::nullopt, "Default ulimit"},
      {{10240, 10240}, std::nullopt, "Default ulimit"},
      {{0, 0}, std::nullopt, "Default ulimit"},
  };
  for (const auto& c : cases) {
    RecordedLogs logs;
    std::optional<OpenFilesLimit> set;
    AdjustUlimitsWith([&] { return base::Result<OpenFilesLimit>(c.current); },
                      [&](const OpenFilesLimit& l) {
                        set = l;
                        return base::Error();
                      });
    // First whether the setter was called at all, then its values; without this a missing call
    // would pass unnoticed.
    EXPECT_EQ(set.has_value(), c.set.has_value()) << c.current.soft;
    if (set && c.set) {
      EXPECT_EQ(set->soft, c.set->soft);
      EXPECT_EQ(set->hard, c.set->hard);
    }
    EXPECT_TRUE(logs.Has(c.logged)) << c.current.soft;
  }
}

TEST(AdjustUlimits, FailuresAreLogged) {
  RecordedLogs logs;
  AdjustUlimitsWith([] { return base::Result<OpenFilesLimit>(base::New("no limits")); },
                    [](const OpenFilesLimit&) { return base::Error(); });
  EXPECT_TRUE(logs.Has("Failed to get system ulimits"));

  // A soft limit of 1 under a hard one of 100 makes the setter run, so its refusal is what gets
  // logged.
  AdjustUlimitsWith([] { return base::Result<OpenFilesLimit>(OpenFilesLimit{1, 100}); },
                    [](const OpenFilesLimit&) { return base::New("refused"); });
  auto r = logs.Find("Failed to increase ulimits, ignoring...");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, logs::Level::Info);
}

TEST(AdjustUlimits, OnThisProcess) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of at least 64, the soft limit of 32 set below is sure to lie under the
  // target and has to be raised.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit";
  struct rlimit low = before;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  AdjustUlimits();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max - 1);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Limits belong to the whole process, so later tests would otherwise run with the changed one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace agent::config
