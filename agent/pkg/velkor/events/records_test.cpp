/*
 * Checks how engine messages become ingestion events, the exact JSON those events take, and that a
 * permanent error stays recognisable once wrapped. The conversion test feeds oversized and
 * unwanted values to toVelkorEvent and compares the result. The JSON test compares whole strings,
 * so key order, nulls and left-out fields all count, and then reads one event back.
 */
#include "agent/pkg/velkor/events/records.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/events/listener.h"
#include "base/json/codec.h"

namespace agent::velkor::events {
namespace {

namespace msgs = engine::api::types::events;

TEST(ToVelkorEvent, AttributesAreFilteredAndEveryTextCutToItsLimit) {
  msgs::Message m;
  m.Type = "container";
  m.Action = std::string(5000, 'a');
  m.Scope = std::string(40, 's');
  m.Actor.ID = std::string(200, 'i');
  m.TimeNano = 1700000000123456789;
  m.Status = "ignored";
  // "images" differs from the kept "image" by one letter, so matching "image" as a prefix would
  // fail the test.
  m.Actor.Attributes = {
      {"com.velkor.compose.project", "p"},
      {"org.quorvane.x", std::string(20000, 'v')},
      {"cloud.quorvane.qxc.project.key", "k"},
      {"image", "alpine"},
      {"images", "no"},
      {"maintainer", "no"},
      {"com.other", "no"},
      {"org.quorvane." + std::string(200, 'k'), "long key"},
  };
  VelkorEvent e = toVelkorEvent(std::string(300, 'l'), std::string(40, 'r'), m);
  EXPECT_EQ(e.Lease.ID, std::string(128, 'l'));
  EXPECT_EQ(e.Runtime, std::string(32, 'r'));
  EXPECT_EQ(e.Event.Type, "container");
  EXPECT_EQ(e.Event.Action.size(), 4095u);
  EXPECT_EQ(e.Event.Scope, std::string(32, 's'));
  EXPECT_EQ(e.Event.Actor.ID, std::string(128, 'i'));
  EXPECT_EQ(e.Event.TimeNano, 1700000000123456789);

  // Five of the eight attributes remain. Values stop at 16384 characters and keys at 128:
  // "org.quorvane." has 13, so 115 of the 200 k's are left.
  std::map<std::string, std::string> want = {
      {"com.velkor.compose.project", "p"},
      {"org.quorvane.x", std::string(16384, 'v')},
      {"cloud.quorvane.qxc.project.key", "k"},
      {"image", "alpine"},
      {("org.quorvane." + std::string(200, 'k')).substr(0, 128), "long key"},
  };
  EXPECT_EQ(e.Event.Actor.Attributes, want);
}

TEST(Records, JSONFormsAsTheIngestionEndpointsTakeThem) {
  VelkorEvents none;
  EXPECT_EQ(*base::json::Marshal(none), R"({"events":[]})");

  VelkorEvents one{{VelkorEvent{{"l-1"}, {"container", "die", {"c", {}}, "", 7}, ""}}};
  EXPECT_EQ(*base::json::Marshal(one),
            R"({"events":[{"lease":{"id":"l-1"},"event":{"Type":"container","Action":"die",)"
            R"("Actor":{"ID":"c","Attributes":{}},"scope":"","timeNano":7}}]})");

  // The map is filled with "z" first but written with "image" first, since std::map keeps its keys
  // sorted. The 120000000 ns past the second come out as ".12", without trailing zeros.
  ErrorEvent err{kSourceVelkorDaemonAPI, kErrorImagePull, std::map<std::string, std::string>{{"z", "1"}, {"image", "x"}},
                 base::Time(std::chrono::nanoseconds(1700000000120000000)), {"l-2"}};
  // No data and a whole second: the text must say null and carry no fraction.
  ErrorEvent bare{kSourceVelkorDaemonAPI, kErrorPullRateLimit, std::nullopt,
                  base::Time(std::chrono::seconds(1700000000)), {"l-2"}};
  EXPECT_EQ(*base::json::Marshal(ErrorEvents{{err, bare}}),
            R"({"events":[{"source":"VELKOR_DAEMON_API","type":"IMAGE_PULL","data":{"image":"x","z":"1"},)"
            R"("timestamp":"2023-11-14T22:13:20.12Z","lease":{"id":"l-2"}},)"
            R"({"source":"VELKOR_DAEMON_API","type":"PULL_RATE_LIMIT","data":null,)"
            R"("timestamp":"2023-11-14T22:13:20Z","lease":{"id":"l-2"}}]})");

  ErrorEvents back;
  ASSERT_FALSE(base::json::Unmarshal(*base::json::Marshal(ErrorEvents{{err}}), &back));
  ASSERT_EQ(back.Events.size(), 1u);
  // Equality covers the time too, so the .12 s must survive the way through text.
  EXPECT_EQ(back.Events[0], err);
}

TEST(PermanentEventsError, KeepsItsCauseRecognisable) {
  static const base::Kind kCause{"cause"};
  // Three layers: the cause, the permanent mark and the outer wrap. IsKind has to pass through
  // PermanentEventsError's Unwrap to find the cause.
  base::Error err = base::Wrap(NewPermanentEventsError(base::New(kCause, "too old")), "submit");
  EXPECT_EQ(err.Message(), "submit: permanent: too old");
  EXPECT_NE(base::As<PermanentEventsError>(err), nullptr);
  EXPECT_TRUE(base::IsKind(err, kCause));
}

}  // namespace
}  // namespace agent::velkor::events
