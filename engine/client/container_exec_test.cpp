/*
 * Checks the exec calls (create, start, attach, inspect, resize) and the container's own attach
 * and resize against a scripted server. SetUp gives the POST routes plain answers; a test that
 * needs a two-way stream replaces one with srv->Upgrade and takes the engine's end of the
 * connection from route->Next(). The first test walks the whole terminal session, where the order
 * of writes and closes decides whether reads finish. The others pin version differences, refused
 * identifiers and query parameters.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/exec.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"

namespace engine::client {
namespace {

namespace container = api::types::container;

// Uses EXPECT because ASSERT needs a function that returns void. After bad JSON the test is marked
// as failed but goes on with whatever v holds.
base::json::Value Parse(const std::string& text) {
  base::json::Value v;
  EXPECT_FALSE(base::json::Unmarshal(text, &v)) << text;
  return v;
}

class ContainerExecTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    // srv can be null after the base set-up, and there is then nothing to script.
    if (!srv) return;
    srv->Reply("POST", "/containers/{id}/exec", engineserver::JSON(201, R"({"Id":"e1"})"));
    srv->Reply("POST", "/exec/{id}/start", engineserver::Status(200));
    srv->Reply("POST", "/exec/{id}/resize", engineserver::Status(200));
    srv->Reply("POST", "/containers/{id}/resize", engineserver::Status(200));
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerExecTest, ::testing::Values(true, false), ListenerName);

// The shell's terminal: an exec of sh with a terminal and every stream,
// attached, started, resized, with bytes going both ways.
TEST_P(ContainerExecTest, TheTerminalFlow) {
  auto cli = NewClient();
  const container::ExecOptions opts{.Tty = true,
                                    .ConsoleSize = container::ConsoleSize{24, 80},
                                    .AttachStdin = true,
                                    .AttachStderr = true,
                                    .AttachStdout = true,
                                    .Env = std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor"},
                                    .Cmd = std::vector<std::string>{"sh"}};
  auto [created, err] = cli->ContainerExecCreate(base::Background(), "web", opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(created.ID, "e1");
  auto create = Last();
  EXPECT_EQ(create.path, "/v1.51/containers/web/exec");
  auto body = Parse(create.body);
  EXPECT_TRUE(body.Find("Tty")->AsBool());
  EXPECT_TRUE(body.Find("AttachStdin")->AsBool());
  // The pair is written as height, then width.
  EXPECT_EQ(*base::json::Marshal(*body.Find("ConsoleSize")), "[24,80]");
  EXPECT_EQ(*base::json::Marshal(*body.Find("Env")), R"(["TERM=xterm-256color","COLORTERM=truecolor"])");
  EXPECT_EQ(*base::json::Marshal(*body.Find("Cmd")), R"(["sh"])");

  base::http::Header media;
  media.Set("Content-Type", "application/vnd.velkor.raw-stream");
  // Replaces the plain answer from SetUp for this route. The "$ " is sent along with the upgrade,
  // so it must turn up ahead of anything written to the connection later.
  auto route = srv->Upgrade("POST", "/exec/{id}/start", {media, "$ "});
  const container::ExecStartOptions start{.Tty = true, .ConsoleSize = container::ConsoleSize{24, 80}};
  auto hr = cli->ContainerExecAttach(base::Background(), created.ID, start);
  ASSERT_TRUE(hr.ok()) << hr.error().Message();
  // Hands over the engine's side: the request as it arrived and the connection whose other end is
  // hr.
  auto up = route->Next();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->request.path, "/v1.51/exec/e1/start");
  EXPECT_EQ(up->request.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(up->request.body, "{\"Detach\":false,\"Tty\":true,\"ConsoleSize\":[24,80]}\n");
  EXPECT_EQ(hr->MediaType().first, "application/vnd.velkor.raw-stream");

  // The shell then starts the exec (the engine answers plain HTTP there).
  srv->Reply("POST", "/exec/{id}/start", engineserver::Status(200));
  // The attached connection stays open meanwhile; start and resize travel as separate requests and
  // must not disturb it.
  ASSERT_FALSE(cli->ContainerExecStart(base::Background(), created.ID, start));
  EXPECT_EQ(Last().body, "{\"Detach\":false,\"Tty\":true,\"ConsoleSize\":[24,80]}\n");

  // The window changes: height first, then width.
  ASSERT_FALSE(cli->ContainerExecResize(base::Background(), created.ID, {.Height = 40, .Width = 120}));
  EXPECT_EQ(Last().path, "/v1.51/exec/e1/resize");
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"h", "40"}, {"w", "120"}}));

  // Keystrokes in, raw terminal output out (no frames with a terminal).
  ASSERT_TRUE(hr->Conn->Write("echo hi\n").ok());
  // "echo hi\n" is exactly eight bytes. Reading that fixed number is needed because the connection
  // is still open, and a read to the end would wait.
  char in[8];
  ASSERT_FALSE(base::ReadFull(*up->conn, in, sizeof in));
  EXPECT_EQ(std::string(in, sizeof in), "echo hi\n");
  ASSERT_TRUE(up->conn->Write("hi\r\n$ ").ok());
  // Closes only the client's sending half. Without it the engine's read to the end below would
  // never finish, and a full close would lose the output still to be read.
  ASSERT_FALSE(hr->CloseWrite());
  // The end of input reaches the engine while its output still flows.
  auto rest = base::ReadAll(*up->conn);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  // Empty because the eight bytes were already taken; what is left is just the end of the input.
  EXPECT_EQ(*rest, "");
  // Has to come before the client's read to the end, which finishes only once the engine closes.
  // That read then gives the two bytes from the upgrade followed by the six written later.
  up->conn->Close().Ignore();
  auto out = base::ReadAll(*hr->Reader);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "$ hi\r\n$ ");
  hr->Close();
}

// Two rules meet here: below 1.42 the console size is dropped silently, while below 1.25 an
// environment is refused with an error. The 1.24 row without an environment shows that the version
// alone is no obstacle.
TEST_P(ContainerExecTest, ConsoleSizeAndEnvironmentFollowTheVersion) {
  struct Case {
    std::string version;
    bool env;
    std::string err;      // empty: sent
    bool console_size;    // "ConsoleSize" sent
  } cases[] = {
      {"1.42", true, "", true},
      {"1.41", true, "", false},
      {"1.24", false, "", false},
      {"1.24", true, R"("env" requires API version 1.25, but the Velkor daemon API version is 1.24)", false},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    container::ExecOptions opts;
    opts.Cmd = std::vector<std::string>{"true"};
    opts.ConsoleSize = container::ConsoleSize{30, 100};
    // Without an environment the list is present but empty, and the gate must treat that like no
    // list at all.
    opts.Env = c.env ? std::vector<std::string>{"A=1"} : std::vector<std::string>{};
    const container::ExecOptions before = opts;
    auto cli = NewClient({WithVersion(c.version)});
    auto [id, err] = cli->ContainerExecCreate(base::Background(), "web", opts);
    EXPECT_EQ(opts, before) << c.version;
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
      // Holds only because the record is cleared at the start of each case; the earlier cases did
      // send requests.
      EXPECT_TRUE(srv->Requests().empty());
      continue;
    }
    ASSERT_FALSE(err) << c.version << ": " << err.Message();
    // At 1.41 the key is left out entirely, not sent as null.
    EXPECT_EQ(Parse(Last().body).Find("ConsoleSize") != nullptr, c.console_size) << c.version;
  }
}

TEST_P(ContainerExecTest, StartLeavesOutTheConsoleSizeBefore142OnACopy) {
  const container::ExecStartOptions start{.Detach = true, .ConsoleSize = container::ConsoleSize{10, 20}};
  auto old = NewClient({WithVersion("1.41")});
  ASSERT_FALSE(old->ContainerExecStart(base::Background(), "e1", start));
  // Detach and Tty are written even when false, whereas an unset console size leaves no key
  // behind.
  EXPECT_EQ(Last().body, "{\"Detach\":true,\"Tty\":false}\n");
  // The size was removed from the copy that is sent, so the same options can be used again with a
  // newer engine.
  EXPECT_TRUE(start.ConsoleSize.has_value());
}

TEST_P(ContainerExecTest, InspectDecodesTheExec) {
  srv->Reply("GET", "/exec/{id}/json",
             engineserver::JSON(200, R"({"ID":"e1","ContainerID":"web","Running":false,"ExitCode":2,"Pid":0})"));
  auto cli = NewClient();
  auto [info, err] = cli->ContainerExecInspect(base::Background(), "e1");
  ASSERT_FALSE(err) << err.Message();
  // The values are matched by position: exec id, container id, running, exit code, pid. The
  // non-zero exit code shows that it is really decoded.
  EXPECT_EQ(info, (container::ExecInspect{"e1", "web", false, 2, 0}));
  EXPECT_EQ(Last().path, "/v1.51/exec/e1/json");

  // Replaces the successful answer, so the same call now has to turn the engine's 404 into a
  // not-found error.
  srv->Reply("GET", "/exec/{id}/json", engineserver::ErrorJSON(404, "No such exec instance: e9"));
  auto [none, missing] = cli->ContainerExecInspect(base::Background(), "e9");
  EXPECT_TRUE(IsNotFound(missing)) << missing.Message();
}

TEST_P(ContainerExecTest, ABlankOrPathBendingExecIdIsRefused) {
  auto cli = NewClient();
  // Blank text counts as empty after trimming. All four calls make the same check and give the
  // same message.
  for (std::string_view id : {"", "  "}) {
    std::vector<base::Error> errs = {
        cli->ContainerExecStart(base::Background(), id, {}),
        cli->ContainerExecAttach(base::Background(), id, {}).error(),
        cli->ContainerExecInspect(base::Background(), id).second,
        cli->ContainerExecResize(base::Background(), id, {.Height = 1, .Width = 1}),
    };
    for (const auto& err : errs) {
      EXPECT_EQ(err.Message(), "invalid exec name or ID: value is empty");
      EXPECT_TRUE(IsInvalidParameter(err));
    }
  }
  // Put into the path as it is, this id would give "/exec/../containers/web/start", which path
  // cleaning turns into "/containers/web/start": a request to start a container instead of an
  // exec.
  base::Error bent = cli->ContainerExecStart(base::Background(), "../containers/web", {});
  EXPECT_TRUE(IsInvalidParameter(bent)) << bent.Message();
  // Covers the blank identifiers as well, since nothing clears the record in this test.
  EXPECT_TRUE(srv->Requests().empty());
}

// A stream that was not asked for is left out, not sent as "0". Comparing the whole map catches an
// extra parameter as well as a lost one.
TEST_P(ContainerExecTest, AttachSendsOnlyTheAskedStreams) {
  auto route = srv->Upgrade("POST", "/containers/{id}/attach");
  struct Case {
    container::AttachOptions options;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{.Stream = true, .Stdout = true}, {{"stdout", "1"}, {"stream", "1"}}},
      {{.Stream = true, .Stdin = true, .Stdout = true, .Stderr = true, .DetachKeys = "ctrl-q", .Logs = true},
       {{"detachKeys", "ctrl-q"}, {"logs", "1"}, {"stderr", "1"}, {"stdin", "1"}, {"stdout", "1"}, {"stream", "1"}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    auto hr = cli->ContainerAttach(base::Background(), " web ", c.options);
    ASSERT_TRUE(hr.ok()) << hr.error().Message();
    // Takes one upgraded connection per attach, so each case is checked against its own request.
    auto up = route->Next();
    ASSERT_TRUE(up.ok()) << up.error().Message();
    EXPECT_EQ(up->request.path, "/v1.51/containers/web/attach");
    EXPECT_EQ(up->request.header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(QueryMap(up->request.query), c.want);
    // Both ends are closed in each case, so no connection stays open into the next one.
    hr->Close();
    up->conn->Close().Ignore();
  }
  auto empty = cli->ContainerAttach(base::Background(), "", {});
  EXPECT_EQ(empty.error().Message(), "invalid container name or ID: value is empty");
}

TEST_P(ContainerExecTest, ResizeSendsHeightAndWidth) {
  auto cli = NewClient();
  // Height and width differ so that swapping them would be noticed. The spaces around the
  // identifier are trimmed before it goes into the path.
  ASSERT_FALSE(cli->ContainerResize(base::Background(), " web ", {.Height = 40, .Width = 120}));
  EXPECT_EQ(Last().path, "/v1.51/containers/web/resize");
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"h", "40"}, {"w", "120"}}));
  EXPECT_EQ(cli->ContainerResize(base::Background(), " ", {}).Message(),
            "invalid container name or ID: value is empty");
}

}  // namespace
}  // namespace engine::client
