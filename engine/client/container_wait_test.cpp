/*
 * Runs the container wait against a scripted engine server and checks which of the two channels
 * gets the outcome and that the task behind them ends. Reply sets a complete answer in advance,
 * while Stream lets a test hold the request open, write the body in pieces or cancel midway.
 * Either must be set up before the call, which on current versions sends the request itself. Tests
 * that watch the task use containerWait, the others the channel pair from the client. Clients at
 * version 1.29 take the branch for engines below 1.30, where the task sends the request and both
 * channels are unbuffered.
 */
#include "engine/client/container_wait.h"

#include <gtest/gtest.h>

#include "base/json/errors.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"

namespace engine::client {
namespace {

namespace container = api::types::container;
using namespace std::chrono_literals;

// Waits for the task with a generous safety net, so a fault fails the test
// instead of hanging it.
bool Ends(const base::Task& task) {
  bool ended = false;
  auto safety = base::RealClock().After(10s);
  // Whichever comes first decides: the task's end sets the flag, while the timer has no handler
  // and leaves it false.
  base::Select(base::OnRecv(task.Done(), [&](std::optional<base::Unit>) { ended = true; }), base::OnRecv(safety));
  return ended;
}

class ContainerWaitTest : public ContainerTest {};
// Every test in the suite runs twice, once for each value of the parameter.
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerWaitTest, ::testing::Values(true, false), ListenerName);

TEST_P(ContainerWaitTest, DeliversTheJSONAnswerOnTheResultChannel) {
  auto route = srv->Stream("POST", "/containers/{id}/wait", engineserver::JSON(200, ""));
  auto cli = NewClient();
  // The spaces around the name are deliberate: the path checked below must hold the trimmed id.
  auto [results, errs] = cli->ContainerWait(base::Background(), " web ", "next-exit");
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->request().path, "/v1.51/containers/web/wait");
  EXPECT_EQ(QueryMap((*a)->request().query), (std::map<std::string, std::string>{{"condition", "next-exit"}}));

  // The answer comes when the container exits, in pieces.
  ASSERT_FALSE((*a)->Write(R"({"StatusCode":137,)"));
  // The first piece stops after a comma, so the decoder has to keep the half-read object until
  // this one completes it.
  ASSERT_FALSE((*a)->Write(R"("Error":{"Message":"killed"}})" "\n"));
  (*a)->End();
  auto w = results.Recv();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->StatusCode, 137);
  ASSERT_TRUE(w->Error.has_value());
  EXPECT_EQ(w->Error->Message, "killed");
}

TEST_P(ContainerWaitTest, APlainTextAnswerIsTheErrorsMessage) {
  srv->Reply("POST", "/containers/{id}/wait", engineserver::Text(200, "container web is not running"));
  auto cli = NewClient();
  auto w = containerWait(*cli, base::Background(), "web", "");
  // The text is no JSON value, so decoding fails with a syntax error, which decodeWaitAnswer
  // replaces with the text it kept while reading.
  auto err = w.errs.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "container web is not running");
  EXPECT_TRUE(Ends(w.task));
  EXPECT_FALSE(Last().query.Has("condition"));
}

TEST_P(ContainerWaitTest, AnAnswerCutShortIsTheDecodersError) {
  // The body ends where a value should start. That is an unexpected end of input, not a syntax
  // error, so the decoder's own error is kept.
  srv->Reply("POST", "/containers/{id}/wait", engineserver::JSON(200, R"({"StatusCode":)"));
  auto cli = NewClient();
  auto [results, errs] = cli->ContainerWait(base::Background(), "web", "");
  auto err = errs.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrUnexpectedEOF())) << err->Message();
}

TEST_P(ContainerWaitTest, FailuresBeforeTheAnswerArriveOnTheErrorChannel) {
  srv->Reply("POST", "/containers/{id}/wait", engineserver::ErrorJSON(404, "No such container: ghost"));
  auto cli = NewClient();
  auto [r1, e1] = cli->ContainerWait(base::Background(), "ghost", "");
  auto err = e1.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(IsNotFound(*err)) << err->Message();

  // Forgets the request for ghost, so that the empty list below proves the blank id never reached
  // the server.
  srv->ClearRequests();
  auto [r2, e2] = cli->ContainerWait(base::Background(), "  ", "not-running");
  err = e2.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "invalid container name or ID: value is empty");
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ContainerWaitTest, OlderEnginesGetNoConditionAndUnbufferedChannels) {
  srv->Reply("POST", "/containers/{id}/wait", engineserver::JSON(200, R"({"StatusCode":0})"));
  auto cli = NewClient({WithVersion("1.29")});
  auto w = containerWait(*cli, base::Background(), "web", "removed");
  // Without a reader, neither channel takes a value.
  EXPECT_FALSE(w.errs.TrySend(base::New("probe")));
  // Has to come before the check that the task ends: the task is held in its send until someone
  // receives, and this context never ends.
  auto got = w.result.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->StatusCode, 0);
  EXPECT_TRUE(Ends(w.task));
  auto req = Last();
  EXPECT_EQ(req.path, "/v1.29/containers/web/wait");
  // The caller asked for "removed", but on this branch the condition is dropped.
  EXPECT_TRUE(req.query.empty());
}

TEST_P(ContainerWaitTest, OlderEnginesReportFailuresOnTheUnbufferedErrorChannel) {
  srv->Reply("POST", "/containers/{id}/wait", engineserver::ErrorJSON(409, "container is restarting"));
  auto cli = NewClient({WithVersion("1.29")});
  auto [results, errs] = cli->ContainerWait(base::Background(), "web", "");
  // The task itself makes the failed request and then waits in its send until this receive takes
  // the error.
  auto err = errs.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(IsConflict(*err)) << err->Message();
}

TEST_P(ContainerWaitTest, ACallerThatGivesUpWhileTheEngineWaitsLeavesNothingBehind) {
  auto route = srv->Stream("POST", "/containers/{id}/wait", engineserver::JSON(200, ""));
  auto cli = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = containerWait(*cli, ctx, "web", "");
  // Makes sure the request has reached the engine, so the cancel interrupts a wait under way and
  // not a call still to be sent.
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  cancel();
  EXPECT_TRUE(Ends(w.task));
  // The engine sees the connection go.
  (*a)->Done().Recv();
  // Works after the task has ended because errs has room for one value, which stays there for a
  // late reader.
  auto err = w.errs.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->Message();
}

TEST_P(ContainerWaitTest, ACallerThatNeverReadsTheAnswerFreesTheTaskWhenItsContextEnds) {
  auto route = srv->Stream("POST", "/containers/{id}/wait", engineserver::JSON(200, ""));
  auto cli = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = containerWait(*cli, ctx, "web", "");
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_FALSE((*a)->Write(R"({"StatusCode":0})" "\n"));
  (*a)->End();
  (*a)->Done().Recv();
  std::optional<container::WaitResponse> early;
  cancel();
  EXPECT_TRUE(Ends(w.task));
  // An unbuffered channel keeps nothing once its sender has gone, so the answer is lost and only
  // the context's error remains on errs.
  EXPECT_FALSE(w.result.TryRecv(&early));
  auto err = w.errs.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled())) << err->Message();
}

TEST_P(ContainerWaitTest, AnOlderEnginesTaskAlsoEndsWithTheCallersContext) {
  auto route = srv->Stream("POST", "/containers/{id}/wait", engineserver::JSON(200, ""));
  auto cli = NewClient({WithVersion("1.29")});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = containerWait(*cli, ctx, "web", "");
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // No error is read afterwards, unlike in the tests above: errs is unbuffered here, so with no
  // reader the task gives up its send when the context ends and leaves nothing to receive.
  cancel();
  EXPECT_TRUE(Ends(w.task));
  (*a)->Done().Recv();
}

}  // namespace
}  // namespace engine::client
