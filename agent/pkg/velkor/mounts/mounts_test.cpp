/*
 * Checks how ParseBind splits a bind string into mount fields, with a table of accepted strings
 * and one that is refused.
 */
#include "agent/pkg/velkor/mounts/mounts.h"

#include <gtest/gtest.h>

namespace agent::velkor::mounts {
namespace {

TEST(ParseBindTest, ReadsTypeSourceTargetAndOptions) {
  struct Case {
    std::string bind, type, source, target;
    bool ro;
    // Consistency expects the options left after ro and the propagation modes are taken out, or
    // "default" if none remain: "ro,cached,z" leaves "cached,z", but rw stays in "rw,z". Of two
    // propagation modes the later one counts, so "private,slave" gives "slave".
    std::string consistency, propagation;
  } cases[] = {
      {"data:/data", "volume", "data", "/data", false, "default", ""},
      {"/a:/b", "bind", "/a", "/b", false, "default", ""},
      {"/a:/b:ro", "bind", "/a", "/b", true, "default", ""},
      {"/a:/b:rw,z", "bind", "/a", "/b", false, "rw,z", ""},
      {"/a:/b:ro,rshared", "bind", "/a", "/b", true, "default", "rshared"},
      {"/a:/b:private,slave", "bind", "/a", "/b", false, "default", "slave"},
      {"/a:/b:ro,cached,z", "bind", "/a", "/b", true, "cached,z", ""},
      {"/a:/b:c:d", "bind", "/a", "/b", false, "c:d", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseBind(c.bind);
    // A failed parse ends the whole test here, as the checks below read through m.
    ASSERT_TRUE(m.ok()) << c.bind << ": " << m.error().Message();
    EXPECT_EQ(m->Type, c.type) << c.bind;
    EXPECT_EQ(m->Source, c.source) << c.bind;
    EXPECT_EQ(m->Target, c.target) << c.bind;
    EXPECT_EQ(m->ReadOnly, c.ro) << c.bind;
    EXPECT_EQ(m->Consistency, c.consistency) << c.bind;
    // Absent BindOptions and an empty Propagation both pass as "".
    EXPECT_EQ(m->BindOptions ? m->BindOptions->Propagation : "", c.propagation) << c.bind;
  }
}

TEST(ParseBindTest, ATextWithoutColonIsDenied) {
  auto m = ParseBind("/a");
  ASSERT_FALSE(m.ok());
  // The text is compared in full, so any rewording of the message fails here.
  EXPECT_EQ(m.error().Message(), "mount denied: the source path \"/a\" doesn't contains colon");
}

}  // namespace
}  // namespace agent::velkor::mounts
