/*
 * Checks the version gate by swapping in fake readers for the running version and the build
 * maximum, then asking macOSAvailable about chosen features. An error that tests false means the
 * feature is allowed; refusals are checked by base::Is, and in places by exact text. The readers
 * are process-wide, so each test sets what it needs before asking, and the fixture puts working
 * readers back afterwards.
 */
#include "vmbinding/osversion.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

class GateTest : public ::testing::Test {
 protected:
  void Running(std::string v) {
    // The reader holds its own copy of v because it is called after this function has returned.
    SetOSProductVersionReader([v] { return base::Result<std::string>(v); });
  }
  void BuildMax(int64_t m) {
    SetBuildMaxReader([m] { return m; });
  }
  void TearDown() override {
    SetOSProductVersionReader([] { return base::Result<std::string>(std::string("15.5")); });
    SetBuildMaxReader([] { return mac_os_x_version_max_allowed(); });
  }
};

TEST_F(GateTest, RunningVersionDecidesEachFeature) {
  struct Case {
    std::string running;
    OSVersion feature;
    // Minor versions compare as numbers: 12.10 allows 12.3 since 10 > 3, though as text it would
    // sort lower. "15" counts as 15.0, so 15.1 is refused.
    bool allowed;
  } cases[] = {
      {"11.7", {11, 0}, true},   {"11.7", {12, 0}, false}, {"11.7", {12, 3}, false}, {"11.7", {13, 0}, false},
      {"12.2", {11, 0}, true},   {"12.2", {12, 0}, true},  {"12.2", {12, 3}, false}, {"12.2", {13, 0}, false},
      {"12.3", {12, 3}, true},   {"12.3", {13, 0}, false}, {"15", {13, 0}, true},    {"15", {12, 3}, true},
      {"12.10", {12, 3}, true},  {"13.10", {13, 0}, true}, {"14.6.1", {13, 0}, true}, {"15", {15, 1}, false},
  };
  for (const auto& c : cases) {
    Running(c.running);
    base::Error err = macOSAvailable(c.feature);
    EXPECT_EQ(!err, c.allowed) << c.running << " feature " << c.feature.String();
    if (err) {
      EXPECT_EQ(err.Message(), "unsupported macOS version");
      EXPECT_TRUE(base::Is(err, ErrUnsupportedVersion()));
    }
  }
}

TEST_F(GateTest, BuildMaximumBelowTargetAsksForRecompilation) {
  Running("15");
  // 12.0 needs 120000 and just passes; 12.3 needs 12*10000 + 3*100 = 120300 and is refused,
  // although the running version would allow it.
  BuildMax(120000);
  EXPECT_FALSE(macOSAvailable({12, 0}));
  base::Error err = macOSAvailable({12, 3});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unsupported macOS version for 12.3 (the binary was built with __MAC_OS_X_VERSION_MAX_ALLOWED=120000; "
            "needs recompilation)");
  EXPECT_TRUE(base::Is(err, ErrUnsupportedVersion()));
  // A feature without a build target passes the build check.
  EXPECT_FALSE(macOSAvailable({14, 0}));
}

TEST_F(GateTest, UndefinedBuildMaximumRefusesEverything) {
  Running("15");
  BuildMax(0);
  // 14.0 is refused here too, though it passes the build check when a maximum is defined.
  for (OSVersion v : {OSVersion{11, 0}, OSVersion{12, 3}, OSVersion{14, 0}}) {
    base::Error err = macOSAvailable(v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "undefined __MAC_OS_X_VERSION_MAX_ALLOWED: unsupported macOS version");
    EXPECT_TRUE(base::Is(err, ErrUnsupportedVersion()));
  }
}

TEST_F(GateTest, UnreadableVersionAllowsNothing) {
  // "15.x" and "15..1" start with a number high enough for 11.0, so the whole text must parse.
  for (std::string bad : {"", "fifteen", "15.x", "15..1"}) {
    Running(bad);
    base::Error err = macOSAvailable({11, 0});
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::Is(err, ErrUnsupportedVersion())) << bad;
  }
  // Here the reader itself fails, and the refusal must still wrap ErrUnsupportedVersion.
  SetOSProductVersionReader([] { return base::Result<std::string>(base::New("no sysctl")); });
  EXPECT_TRUE(base::Is(macOSAvailable({11, 0}), ErrUnsupportedVersion()));
}

TEST_F(GateTest, LinuxDefaultAllowsEveryFeature) {
  TearDown();
  for (OSVersion v : {OSVersion{11, 0}, OSVersion{12, 0}, OSVersion{12, 3}, OSVersion{13, 0}})
    EXPECT_FALSE(macOSAvailable(v)) << v.String();
}

}  // namespace
}  // namespace vz
