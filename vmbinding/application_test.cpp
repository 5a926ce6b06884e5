/*
 * Checks that posted events run in order and that run returns after terminate.
 */
#include "vmbinding/application.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace vz {
namespace {

TEST(ApplicationTest, RunsPostedEventsUntilTerminated) {
  VZApplication app;
  std::vector<int> ran;
  app.postEvent([&] { ran.push_back(1); });
  app.postEvent([&] { ran.push_back(2); });
  // Started after 1 and 2 are queued, so terminate comes last and runs inside the loop.
  base::Go([&] { app.postEvent([&] { app.terminate(); }); });
  app.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(app.shouldKeepRunning());
}

}  // namespace
}  // namespace vz
