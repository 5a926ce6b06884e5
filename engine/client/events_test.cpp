/*
 * Tests the events query on its own and then the whole stream against a test engine server. The
 * query tests compare parameters directly, while the stream tests let the server write records and
 * read what comes out of the two channels. Each stream test ends through OnlyError, which enforces
 * the central promise: exactly one error, then a closed channel. Between them they cover an end by
 * the engine, by the caller's context, by a refused request, by a bad option and by a broken
 * record.
 */
#include "engine/client/events.h"

#include <gtest/gtest.h>

#include "base/json/errors.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"

namespace engine::client {
namespace {

namespace events = api::types::events;
namespace filters = api::types::filters;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
}

TEST(BuildEventsQueryParams, TurnsSinceAndUntilIntoTimestampsAndFiltersIntoTheVersionsForm) {
  events::ListOptions filtered;
  filtered.Filters.Add("type", "container");
  struct Case {
    std::string name, version;
    events::ListOptions options;
    std::map<std::string, std::string> want;  // every parameter
  } cases[] = {
      {"nothing", "1.51", {}, {}},
      {"since 0 unchanged", "1.51", {.Since = "0"}, {{"since", "0"}}},
      {"a timestamp unchanged", "1.51", {.Since = "1700000000.5"}, {{"since", "1700000000.5"}}},
      {"a time in UTC", "1.51", {.Until = "2023-11-14T10:00:00Z"}, {{"until", "1699956000.000000000"}}},
      {"filters as objects", "1.51", filtered, {{"filters", R"({"type":{"container":true}})"}}},
      {"filters as lists before 1.22", "1.21", filtered, {{"filters", R"({"type":["container"]})"}}},
  };
  for (const auto& c : cases) {
    auto q = buildEventsQueryParams(c.version, c.options);
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : *q) got[k] = v.front();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BuildEventsQueryParams, ADurationCountsBackFromNowInWholeSeconds) {
  // The clock is read on both sides of the call because the function takes its own time somewhere
  // in between. If before is 100 and after is 101, "1s" may give 99 or 100.
  int64_t before = NowSeconds();
  auto q = buildEventsQueryParams("1.51", {.Since = "1s"});
  int64_t after = NowSeconds();
  ASSERT_TRUE(q.ok()) << q.error().Message();
  int64_t since = std::stoll(q->Get("since"));
  EXPECT_GE(since, before - 1);
  EXPECT_LE(since, after - 1);
  // A duration yields whole seconds without a decimal point, unlike the calendar time in the table
  // above.
  EXPECT_EQ(q->Get("since").find('.'), std::string::npos);
}

TEST(BuildEventsQueryParams, AnUnreadableTimeFails) {
  auto q = buildEventsQueryParams("1.51", {.Since = "yesterday"});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "failed to parse value as time or duration: \"yesterday\"");
}

class EventsTest : public EngineTest {
 protected:
  // Receives the one error, then checks that the channel is closed.
  base::Error OnlyError(const base::Chan<base::Error>& errs) {
    auto first = errs.Recv();
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(errs.Recv().has_value()) << "a second error, or the channel stayed open";
    return first.value_or(base::New("no error"));
  }
};
// Runs each EventsTest case twice, once over a unix socket and once over TCP.
INSTANTIATE_TEST_SUITE_P(Listeners, EventsTest, ::testing::Values(true, false), ListenerName);

TEST_P(EventsTest, DeliversEachMessageThenOneEOFWhenTheEngineEndsTheStream) {
  auto route = srv->Stream("GET", "/events", engineserver::JSON(200, ""));
  auto c = NewClient();
  events::ListOptions opts;
  opts.Filters.Add("type", "container");
  auto [msgs, errs] = c->Events(base::Background(), opts);
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->request().query.Get("filters"), R"({"type":{"container":true}})");

  // The "unknown" field has no counterpart in the message and must not fail the decoding. The last
  // digit of timeNano would be lost if the number passed through a double.
  ASSERT_FALSE((*a)->Write(
      R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"web"}},"time":1700000000,"timeNano":1700000000000000001,"unknown":[1]})"
      "\n"));
  auto m = msgs.Recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "container");
  EXPECT_EQ(m->Action, "start");
  EXPECT_EQ(m->Actor.ID, "c1");
  EXPECT_EQ(m->Actor.Attributes.at("name"), "web");
  EXPECT_EQ(m->Time, 1700000000);
  EXPECT_EQ(m->TimeNano, 1700000000000000001);

  // Two records in one chunk arrive one by one.
  ASSERT_FALSE((*a)->Write(R"({"Type":"image","Action":"pull"}{"Type":"network","Action":"connect"})"));
  EXPECT_EQ(msgs.Recv()->Type, "image");
  EXPECT_EQ(msgs.Recv()->Type, "network");

  (*a)->End();
  // A normal end of the stream is reported as an error too, so a caller tells it from a failure by
  // testing for EOF.
  base::Error err = OnlyError(errs);
  EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.Message();
  EXPECT_EQ(err.Message(), "EOF");
  // The message channel is never closed.
  EXPECT_FALSE(msgs.Closed());
}

TEST_P(EventsTest, CancellingMidStreamEndsTheTaskAndTheConnection) {
  auto route = srv->Stream("GET", "/events", engineserver::JSON(200, ""));
  auto c = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [msgs, errs] = c->Events(ctx, {});
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_FALSE((*a)->Write(R"({"Type":"container","Action":"die"})"));
  // Taking the message first leaves the task nothing to deliver, so the cancel has to interrupt
  // its wait for the next record.
  EXPECT_EQ(msgs.Recv()->Action, "die");

  cancel();
  base::Error err = OnlyError(errs);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  EXPECT_EQ(err.Message(), "context canceled");
  // The engine sees the client go away.
  (*a)->Done().Recv();
}

TEST_P(EventsTest, ACallerThatStopsReadingHoldsTheTaskUntilItsContextEnds) {
  auto route = srv->Stream("GET", "/events", engineserver::JSON(200, ""));
  auto c = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [msgs, errs] = c->Events(ctx, {});
  auto a = route->Next();
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->Write(R"({"Type":"container","Action":"die"})"));
  // Nobody takes the message; the task waits on the channel, not on the engine.
  (*a)->End();
  std::optional<base::Error> early;
  // The engine has ended the stream, yet no error is reported while the decoded message is still
  // waiting for a reader.
  EXPECT_FALSE(errs.TryRecv(&early));
  cancel();
  base::Error err = OnlyError(errs);
  // The result is the cancellation and not EOF, because the task gave up in the send and never
  // went back to decode.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
}

TEST_P(EventsTest, AFailedRequestIsTheOneErrorWithItsKind) {
  // Events returns normally even though the request fails: the 404 reaches the caller through the
  // error channel and keeps its not-found kind.
  srv->Reply("GET", "/events", engineserver::ErrorJSON(404, "page not found"));
  auto c = NewClient();
  auto [msgs, errs] = c->Events(base::Background(), {});
  base::Error err = OnlyError(errs);
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Error response from daemon: page not found");
}

TEST_P(EventsTest, AnUnreadableSinceSendsNothing) {
  auto c = NewClient();
  auto [msgs, errs] = c->Events(base::Background(), {.Since = "yesterday"});
  base::Error err = OnlyError(errs);
  EXPECT_EQ(err.Message(), "failed to parse value as time or duration: \"yesterday\"");
  // The query is built before the request, so a bad time ends the task without contacting the
  // engine.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(EventsTest, ARecordThatIsNoJSONEndsTheStream) {
  auto route = srv->Stream("GET", "/events", engineserver::JSON(200, ""));
  auto c = NewClient();
  auto [msgs, errs] = c->Events(base::Background(), {});
  auto a = route->Next();
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->Write("not json\n"));
  base::Error err = OnlyError(errs);
  // The decoder's own error type survives, so a caller can tell bad data from a lost connection.
  // The server never ends the stream here, so the wait below finishes only because the client
  // closes it.
  EXPECT_NE(base::As<base::json::SyntaxError>(err), nullptr) << err.Message();
  (*a)->Done().Recv();
}

}  // namespace
}  // namespace engine::client
