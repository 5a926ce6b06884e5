// Worker ids that may reach a request path, and those that would change it.
#include "agent/pkg/lease/worker_id.h"

#include <gtest/gtest.h>

namespace agent::lease {
namespace {

TEST(ValidWorkerID, KeepsIdsThatCannotChangeARequestPath) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"w-1", true},
      {"zone.eu:worker_7", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"w 1", false},
      {"w%2f1", false},
      {"w?x=1", false},
      {std::string("w\0x", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidWorkerID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace agent::lease
