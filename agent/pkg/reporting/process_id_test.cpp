/*
 * Checks that the process id is a lower-case version 4 UUID and that a repeated call returns the
 * same string object.
 */
#include "agent/pkg/reporting/process_id.h"

#include <gtest/gtest.h>

#include <regex>

namespace agent::reporting {
namespace {

TEST(ProcessID, IsOneCanonicalUUIDv4ForTheProcess) {
  const std::string& id = ProcessID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(&ProcessID(), &id);
}

}  // namespace
}  // namespace agent::reporting
