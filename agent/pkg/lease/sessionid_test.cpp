/*
 * Drives the session subscription by hand with pairs of engine states and checks after each call
 * whether the id changed, then reads the recorded log to see which changes were logged and under
 * which id.
 */
#include "agent/pkg/lease/sessionid.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"

namespace agent::lease {
namespace {

broker::EngineStatePtr Cloud(bool active) {
  auto s = std::make_shared<broker::CloudState>(base::Context());
  s->Info[0] = broker::ConnectionInfo{.Index = 0, .Active = active};
  return s;
}

broker::EngineStatePtr Local() {
  return std::make_shared<broker::LocalState>(base::Context(), broker::Quota{}, broker::LocalRuntime{});
}

TEST(SessionIDTest, IdIsAUUIDAndRenewedOnlyWhenTheLastActiveSlotGoes) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  auto ids = NewSessionIDHolder();
  std::string first = ids->Get();
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);
  auto sub = ids->Subscription(logs::Slog(rec));

  sub(keeper::Action(), Cloud(false), Cloud(true));
  EXPECT_EQ(ids->Get(), first);
  sub(keeper::Action(), Cloud(true), Local());  // not a cloud state: nothing
  EXPECT_EQ(ids->Get(), first);
  sub(keeper::Action(), Cloud(true), Cloud(true));
  EXPECT_EQ(ids->Get(), first);
  // The active slot goes while the state stays a cloud state, which is the case that renews the
  // id.
  sub(keeper::Action(), Cloud(true), Cloud(false));
  EXPECT_NE(ids->Get(), first);

  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Start of session");
  EXPECT_EQ(records[1].message, "End of session");
  auto id = logs::Find(records[1], "client_session_id");
  ASSERT_TRUE(id);
  // The end record holds the old id, so the logging came before the renewal.
  EXPECT_EQ(id->str(), first);
}

}  // namespace
}  // namespace agent::lease
