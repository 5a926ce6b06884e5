/*
 * Exercises the calls that read from a container or list containers, using a scripted engine
 * server and checking the query sent and the value decoded. A test first sets the route's answer,
 * then calls the client, then looks at Last(). Calls that return a stream hand over an open body,
 * which the test reads as needed and closes itself. The log tests also build multiplexed frames by
 * hand and feed them through StdCopy, to show that the returned body can be split while the engine
 * is still writing.
 */
#include <gtest/gtest.h>

#include "engine/api/types/container/change.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/container/responses.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"
#include "base/task.h"
#include "engine/client/stdcopy.h"

namespace engine::client {
namespace {

namespace container = api::types::container;

// Builds one frame of a multiplexed log stream: an 8-byte header, then the payload. Byte 0 is the
// stream, 1 for standard output and 2 for standard error, bytes 1 to 3 stay zero, and bytes 4 to 7
// hold the payload length, highest byte first. The 10 bytes of "GET / 200\n" on stream 1 give the
// header 01 00 00 00 00 00 00 0a.
std::string Frame(uint8_t stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

// Reads the same clock as ContainerLogs, cut to whole seconds, so that the two can be compared.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
}

// Adds no default routes, so each test sets those it needs. A test that expects no request can
// leave them out.
class ContainerQueryTest : public ContainerTest {};
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerQueryTest, ::testing::Values(true, false), ListenerName);

TEST_P(ContainerQueryTest, ListSendsWhatIsAskedFor) {
  srv->Reply("GET", "/containers/json", engineserver::JSON(200, "[]"));
  // Shared by the two filter rows, so that only the version differs between them.
  container::ListOptions labelled;
  labelled.Filters.Add("label", "app=web");
  container::ListOptions everything{.Size = true, .All = true, .Latest = true, .Since = "a1", .Before = "b2",
                                    .Limit = 1};
  // The last two rows sit on either side of 1.22, where the filter text changes from lists to
  // nested objects. The limit row uses -3 to show that negative values are left out, not passed
  // on.
  struct Case {
    std::string name, version;
    container::ListOptions options;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"nothing", "1.51", {}, {}},
      {"a limit of 0 or below is no limit", "1.51", {.Limit = -3}, {}},
      {"everything", "1.51", everything,
       {{"all", "1"}, {"before", "b2"}, {"limit", "1"}, {"since", "a1"}, {"size", "1"}}},
      {"filters as JSON", "1.22", labelled, {{"filters", R"({"label":{"app=web":true}})"}}},
      {"filters as lists before 1.22", "1.21", labelled, {{"filters", R"({"label":["app=web"]})"}}},
  };
  // The client is rebuilt for each row because the filter form depends on its version.
  for (const auto& c : cases) {
    auto cli = NewClient({WithVersion(c.version)});
    auto [list, err] = cli->ContainerList(base::Background(), c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(Last().path, "/v" + c.version + "/containers/json") << c.name;
    EXPECT_EQ(QueryMap(Last().query), c.want) << c.name;
  }
}

TEST_P(ContainerQueryTest, ListDecodesTheEngineAnswer) {
  // The answer includes "SomethingNew", a field the summary type does not know. Decoding must pass
  // over it, or a newer engine would break older clients.
  srv->Reply("GET", "/containers/json", engineserver::JSON(200, R"([{
      "Id": "8dfafdbc3a40", "Names": ["/web"], "Image": "nginx:1.27", "ImageID": "sha256:9c7a",
      "Command": "nginx -g 'daemon off;'", "Created": 1700000000,
      "Ports": [{"IP": "127.0.0.1", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"}],
      "Labels": {"app": "web"}, "State": "running", "Status": "Up 2 hours",
      "HostConfig": {"NetworkMode": "bridge"},
      "NetworkSettings": {"Networks": {"bridge": {"IPAddress": "172.17.0.2", "MacAddress": "02:42:ac:11:00:02"}}},
      "Mounts": [], "SomethingNew": true}])"));
  auto cli = NewClient();
  auto [list, err] = cli->ContainerList(base::Background(), {.All = true});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(list.size(), 1u);
  const auto& s = list[0];
  EXPECT_EQ(s.ID, "8dfafdbc3a40");
  EXPECT_EQ(s.Names, (std::vector<std::string>{"/web"}));
  // Ports is optional and has to be checked before it is dereferenced below; a missing list and an
  // empty one are different values.
  ASSERT_TRUE(s.Ports.has_value());
  EXPECT_EQ((*s.Ports)[0], (container::Port{"127.0.0.1", 80, 8080, "tcp"}));
  EXPECT_EQ(s.HostConfig.NetworkMode, "bridge");
  EXPECT_EQ((*s.NetworkSettings->Networks).at("bridge")->IPAddress, "172.17.0.2");
}

TEST_P(ContainerQueryTest, InspectWithRawGivesTheExactBytes) {
  // Holds an unknown nested field and a final newline, both of which would be lost if the raw text
  // were rebuilt from the decoded value.
  const std::string answer =
      R"({"Id":"8dfafdbc3a40","Name":"/web","State":{"Status":"running","Running":true,"Pid":4242},)"
      R"("Config":{"Image":"nginx:1.27","Tty":false},"FutureField":{"nested":[1,2,3]}})"
      "\n";
  srv->Reply("GET", "/containers/{id}/json", engineserver::JSON(200, answer));
  auto cli = NewClient();
  // The padded identifier checks trimming on this call as well, and true asks for the sizes.
  auto [info, raw, err] = cli->ContainerInspectWithRaw(base::Background(), " web ", true);
  ASSERT_FALSE(err) << err.Message();
  // Compared byte for byte, the closing newline included.
  EXPECT_EQ(raw, answer);
  EXPECT_EQ(info.ID, "8dfafdbc3a40");
  ASSERT_TRUE(info.State.has_value());
  EXPECT_EQ(info.State->Pid, 4242);
  EXPECT_EQ(Last().path, "/v1.51/containers/web/json");
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"size", "1"}}));

  // The plain call must decode the same answer to an equal value, and its query must be empty
  // since it has no size option.
  auto [plain, plainErr] = cli->ContainerInspect(base::Background(), "web");
  ASSERT_FALSE(plainErr) << plainErr.Message();
  EXPECT_EQ(plain, info);
  EXPECT_TRUE(Last().query.empty());
}

TEST_P(ContainerQueryTest, InspectWithRawKeepsBytesThatDoNotDecode) {
  // RestartCount is a string where a number is expected, so the JSON is well formed but does not
  // fit the type.
  srv->Reply("GET", "/containers/{id}/json", engineserver::JSON(200, R"({"Id":"abc","RestartCount":"many"})"));
  auto cli = NewClient();
  auto [info, raw, err] = cli->ContainerInspectWithRaw(base::Background(), "web", false);
  ASSERT_TRUE(err);
  // The bytes come back beside the error, so a caller can still look at an answer that the type
  // could not take.
  EXPECT_EQ(raw, R"({"Id":"abc","RestartCount":"many"})");
  EXPECT_EQ(info.ID, "abc");  // what fitted
}

TEST_P(ContainerQueryTest, AMissingContainerIsNotFound) {
  srv->Reply("GET", "/containers/{id}/json", engineserver::ErrorJSON(404, "No such container: ghost"));
  auto cli = NewClient();
  auto [info, err] = cli->ContainerInspect(base::Background(), "ghost");
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
  // The error body is valid JSON too, but none of it may leak into the response, which stays at
  // its default.
  EXPECT_EQ(info, container::InspectResponse{});
  auto [info2, raw, err2] = cli->ContainerInspectWithRaw(base::Background(), "ghost", false);
  EXPECT_TRUE(IsNotFound(err2));
  // The engine's error text is reported through err2 only; raw is kept for the bytes of a
  // successful answer.
  EXPECT_EQ(raw, "");
}

TEST_P(ContainerQueryTest, LogsSendsTheAskedStreamsAndAlwaysATail) {
  srv->Reply("GET", "/containers/{id}/logs", engineserver::Text(200, ""));
  // Unix times given as numbers pass through unchanged, fraction included, while a written date is
  // converted: 2023-11-14T10:00:00Z becomes 1699956000 with nine decimals. The rows without a Tail
  // still expect the key, with an empty value.
  struct Case {
    std::string name;
    container::LogsOptions options;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"nothing asked", {}, {{"tail", ""}}},
      {"everything",
       {.ShowStdout = true, .ShowStderr = true, .Since = "1700000000", .Until = "1700000100.5", .Timestamps = true,
        .Follow = true, .Tail = "100", .Details = true},
       {{"details", "1"},
        {"follow", "1"},
        {"since", "1700000000"},
        {"stderr", "1"},
        {"stdout", "1"},
        {"tail", "100"},
        {"timestamps", "1"},
        {"until", "1700000100.5"}}},
      {"a time in UTC", {.Since = "2023-11-14T10:00:00Z"}, {{"since", "1699956000.000000000"}, {"tail", ""}}},
  };
  // One client serves all rows, as none of these options depends on the version.
  auto cli = NewClient();
  for (const auto& c : cases) {
    auto body = cli->ContainerLogs(base::Background(), "web", c.options);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    (*body)->Close().Ignore();
    EXPECT_EQ(Last().path, "/v1.51/containers/web/logs") << c.name;
    EXPECT_EQ(QueryMap(Last().query), c.want) << c.name;
  }
}

// The exact moment used inside the call is not visible, so the clock is read before and after it.
// The value sent must lie between those two readings, each less the 600 seconds of "10m".
TEST_P(ContainerQueryTest, LogsSinceADurationCountsBackFromNow) {
  srv->Reply("GET", "/containers/{id}/logs", engineserver::Text(200, ""));
  auto cli = NewClient();
  int64_t before = NowSeconds();
  auto body = cli->ContainerLogs(base::Background(), "web", {.Since = "10m"});
  int64_t after = NowSeconds();
  ASSERT_TRUE(body.ok()) << body.error().Message();
  (*body)->Close().Ignore();
  // stoll stops at the decimal point, so any fraction is dropped and whole seconds are compared
  // with whole seconds.
  int64_t since = std::stoll(Last().query.Get("since"));
  EXPECT_GE(since, before - 600);
  EXPECT_LE(since, after - 600);
}

TEST_P(ContainerQueryTest, LogsWithAnUnreadableTimeFailBeforeAnyRequest) {
  // No route is set up, as neither call may reach the server. "yesterday" and "soon" are neither
  // times nor durations.
  auto cli = NewClient();
  auto since = cli->ContainerLogs(base::Background(), "web", {.Since = "yesterday"});
  ASSERT_FALSE(since.ok());
  // The prefix names the option, which matters when both are given; the rest quotes the value as
  // it was typed.
  EXPECT_EQ(since.error().Message(),
            "invalid value for \"since\": failed to parse value as time or duration: \"yesterday\"");
  auto until = cli->ContainerLogs(base::Background(), "web", {.Until = "soon"});
  ASSERT_FALSE(until.ok());
  EXPECT_EQ(until.error().Message(), "invalid value for \"until\": failed to parse value as time or duration: \"soon\"");
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ContainerQueryTest, FollowedLogsSplitIntoStandardOutputAndError) {
  // The route leaves the answer open, so the test decides when each chunk goes out and when the
  // stream ends.
  auto route = srv->Stream("GET", "/containers/{id}/logs",
                           engineserver::Answer{200, {}, ""});
  auto cli = NewClient();
  auto body = cli->ContainerLogs(base::Background(), "web",
                                 {.ShowStdout = true, .ShowStderr = true, .Follow = true});
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // Gives the server's side of the request just made. It is also where the query is read, since
  // the answer is still in progress.
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(QueryMap((*a)->request().query),
            (std::map<std::string, std::string>{{"follow", "1"}, {"stderr", "1"}, {"stdout", "1"}, {"tail", ""}}));

  base::StringWriter out, errs;
  // Room for one result lets the copying task deliver it and finish even if Recv has not been
  // reached yet.
  base::Chan<StdCopyResult> copied = base::MakeChan<StdCopyResult>(1);
  // The copy runs beside the test because StdCopy reads until the stream ends, and the chunks it
  // waits for are written below. b is a copy of the body handle, so the task holds its own.
  base::Go([&, b = *body] { copied.Send(StdCopy(out, errs, *b)).Ignore(); });
  // A frame split across chunks, and two frames in one.
  std::string first = Frame(1, "GET / 200\n");
  // The cut after 5 bytes falls inside the 8-byte header, so the reader has to collect a whole
  // header before it can trust the length.
  ASSERT_FALSE((*a)->Write(first.substr(0, 5)));
  ASSERT_FALSE((*a)->Write(first.substr(5)));
  ASSERT_FALSE((*a)->Write(Frame(2, "warn: slow upstream\n") + Frame(1, "GET /health 200\n")));
  (*a)->End();
  // Waiting here comes before reading out and errs: the task writes to both until the stream has
  // ended.
  auto result = copied.Recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->err) << result->err.Message();
  // Output from the first and third frames is joined in order, with the error frame between them
  // sent only to errs.
  EXPECT_EQ(out.str(), "GET / 200\nGET /health 200\n");
  EXPECT_EQ(errs.str(), "warn: slow upstream\n");
  (*body)->Close().Ignore();
}

TEST_P(ContainerQueryTest, TopJoinsTheArguments) {
  srv->Reply("GET", "/containers/{id}/top",
             engineserver::JSON(200, R"({"Titles":["PID","CMD"],"Processes":[["1","nginx"],["7","worker"]]})"));
  auto cli = NewClient();
  // The arguments become one value joined by single spaces: "aux", "-o" and "pid" give "aux -o
  // pid".
  auto [top, err] = cli->ContainerTop(base::Background(), "web", {"aux", "-o", "pid"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"ps_args", "aux -o pid"}}));
  EXPECT_EQ(top.Titles, (std::vector<std::string>{"PID", "CMD"}));
  EXPECT_EQ(top.Processes, (std::vector<std::vector<std::string>>{{"1", "nginx"}, {"7", "worker"}}));

  // Without arguments ps_args is left out altogether, not sent empty.
  auto [plain, err2] = cli->ContainerTop(base::Background(), "web", {});
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(Last().query.empty());
}

TEST_P(ContainerQueryTest, StatsHandsOverTheStreamWithTheOperatingSystem) {
  engineserver::Answer a = engineserver::JSON(200, R"({"read":"2024-01-01T00:00:00Z"})" "\n");
  // The operating system is taken from this header, not from the JSON body, which does not mention
  // it.
  a.header.Set("Ostype", "linux");
  srv->Reply("GET", "/containers/{id}/stats", a);
  // "stream" is sent in every row, as 0 when a single reading is wanted. One shot adds its own key
  // on top of stream=0.
  struct Case {
    std::string name;
    std::function<base::Result<container::StatsResponseReader>(Client&)> op;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"streamed", [](Client& c) { return c.ContainerStats(base::Background(), "web", true); }, {{"stream", "1"}}},
      {"once", [](Client& c) { return c.ContainerStats(base::Background(), "web", false); }, {{"stream", "0"}}},
      {"one shot", [](Client& c) { return c.ContainerStatsOneShot(base::Background(), "web"); },
       {{"one-shot", "1"}, {"stream", "0"}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    auto stats = c.op(*cli);
    ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error().Message();
    EXPECT_EQ(stats->OSType, "linux");
    // The body arrives undecoded, so the final newline is still there, and closing it is left to
    // the reader.
    auto all = base::ReadAll(*stats->Body);
    stats->Body->Close().Ignore();
    EXPECT_EQ(*all, R"({"read":"2024-01-01T00:00:00Z"})" "\n");
    EXPECT_EQ(QueryMap(Last().query), c.want) << c.name;
  }
}

TEST_P(ContainerQueryTest, DiffDecodesTheChangesOrGivesNoList) {
  srv->Reply("GET", "/containers/{id}/changes",
             engineserver::JSON(200, R"([{"Kind":1,"Path":"/tmp/x"},{"Kind":2,"Path":"/etc/motd"}])"));
  auto cli = NewClient();
  auto changes = cli->ContainerDiff(base::Background(), "web");
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  ASSERT_EQ(changes->size(), 2u);
  // Kind travels as a number and prints as a letter: 1 gives "A" for an added path and 2 gives "D"
  // for a deleted one.
  EXPECT_EQ((*changes)[0].Kind.String() + " " + (*changes)[0].Path, "A /tmp/x");
  EXPECT_EQ((*changes)[1].Kind.String() + " " + (*changes)[1].Path, "D /etc/motd");

  // A single object where a list is expected must give an error, not a list with one entry.
  srv->Reply("GET", "/containers/{id}/changes", engineserver::JSON(200, R"({"Kind":1})"));
  auto bad = cli->ContainerDiff(base::Background(), "web");
  EXPECT_FALSE(bad.ok());
}

TEST_P(ContainerQueryTest, ExportHandsOverTheArchiveStream) {
  srv->Reply("GET", "/containers/{id}/export", engineserver::Answer{200, {}, "tar bytes"});
  auto cli = NewClient();
  auto tar = cli->ContainerExport(base::Background(), " web ");
  ASSERT_TRUE(tar.ok()) << tar.error().Message();
  // The archive is passed on as plain bytes; the client does not check that they form a valid tar
  // stream.
  EXPECT_EQ(*base::ReadAll(**tar), "tar bytes");
  (*tar)->Close().Ignore();
  EXPECT_EQ(Last().path, "/v1.51/containers/web/export");

  // The second reply replaces the first on the same route. A 404 must come back as an error, never
  // as a stream holding the error text.
  srv->Reply("GET", "/containers/{id}/export", engineserver::ErrorJSON(404, "No such container: web"));
  auto missing = cli->ContainerExport(base::Background(), "web");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_P(ContainerQueryTest, ABlankIdentifierFailsBeforeAnythingIsSent) {
  auto cli = NewClient();
  // Collects the error from each call whatever its return shape: pair, tuple or Result. Empty,
  // space and tab identifiers are mixed, since trimming makes them all blank.
  std::vector<base::Error> errs = {
      cli->ContainerInspect(base::Background(), " ").second,
      std::get<2>(cli->ContainerInspectWithRaw(base::Background(), "", true)),
      cli->ContainerLogs(base::Background(), "", {}).error(),
      cli->ContainerTop(base::Background(), "\t", {}).second,
      cli->ContainerStats(base::Background(), "", true).error(),
      cli->ContainerStatsOneShot(base::Background(), "").error(),
      cli->ContainerDiff(base::Background(), "").error(),
      cli->ContainerExport(base::Background(), "").error(),
  };
  for (const auto& err : errs) EXPECT_EQ(err.Message(), "invalid container name or ID: value is empty");
  // One check after all the calls is enough, as the server keeps every request it has received.
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace engine::client
