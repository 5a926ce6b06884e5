/*
 * Covers the name table entry by entry, the rejection of near misses, the signed-to-unsigned
 * conversion and the printed form.
 */
#include "engine/units/ulimit.h"

#include <gtest/gtest.h>

namespace engine::units {
namespace {

TEST(Ulimit, GetRlimitMapsEveryNamedLimit) {
  struct Case {
    const char* name;
    int resource;
  };
  const Case cases[] = {
      {"cpu", 0},    {"fsize", 1},       {"data", 2},      {"stack", 3},  {"core", 4},
      {"rss", 5},    {"nproc", 6},       {"nofile", 7},    {"memlock", 8}, {"locks", 10},
      {"sigpending", 11}, {"msgqueue", 12}, {"nice", 13},  {"rtprio", 14}, {"rttime", 15},
  };
  for (const auto& c : cases) {
    // Hard and soft differ (20 and 10) so that swapping them would fail the comparison.
    auto r = Ulimit{c.name, 20, 10}.GetRlimit();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, (Rlimit{c.resource, 20, 10})) << c.name;
  }
}

TEST(Ulimit, GetRlimitRejectsUnknownAndUpperCaseNames) {
  // Matching neither folds case nor trims: "nofile " with its trailing space fails, and "as" has
  // no table entry.
  for (const char* name : {"NOFILE", "as", "", "nofile "}) {
    auto r = Ulimit{name, 1, 1}.GetRlimit();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), std::string("invalid ulimit name ") + name);
  }
}

TEST(Ulimit, GetRlimitTakesValuesAsUnsigned) {
  auto r = Ulimit{"memlock", -1, -1}.GetRlimit();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Hard, UINT64_MAX);
  EXPECT_EQ(r->Soft, UINT64_MAX);
}

TEST(Ulimit, StringIsNameSoftThenHard) {
  EXPECT_EQ((Ulimit{"nofile", 2048, 1024}.String()), "nofile=1024:2048");
  // Printing keeps the sign, so -1 shows as -1 here although GetRlimit would give UINT64_MAX.
  EXPECT_EQ((Ulimit{"core", -1, 0}.String()), "core=0:-1");
}

}  // namespace
}  // namespace engine::units
