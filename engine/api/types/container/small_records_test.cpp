/*
 * Pins the JSON of the small container records and the defaults of a few option types. The first
 * test compares whole encoded texts, so key names, key order and the choice between null, an empty
 * array and a left-out key all count. The others decode engine-style documents, look for fragments
 * of a larger record, or use the options as a caller would.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/change.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/container/exec.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/container/responses.h"
#include "engine/api/types/container/records_testing.h"

namespace engine::api::types::container {
namespace {

namespace json = base::json;
using record_tests::FirstDifference;
using record_tests::Parse;
using record_tests::ReadTestdata;
using record_tests::RoundTrip;

TEST(SmallRecords, UseTheirKeys) {
  struct Case {
    std::string name;
    // Holds the result, not the text, so that a failed encode is reported under its case name in
    // the loop.
    base::Result<std::string> text;
    const char* want;
  };
  ExecOptions exec;
  exec.Tty = true;
  exec.AttachStdin = true;
  exec.Env = std::vector<std::string>{"TERM=xterm-256color"};
  exec.Cmd = std::vector<std::string>{"sh"};
  // Copied before the size is set, so the two exec cases differ only in ConsoleSize: left out when
  // absent, written as the array [40,120] when present.
  ExecOptions exec_sized = exec;
  exec_sized.ConsoleSize = ConsoleSize{40, 120};
  WaitResponse failed;
  failed.Error = WaitExitError{"boom"};
  failed.StatusCode = 137;
  // Absent and empty are different things here. An absent Error is left out, but a present one
  // with an empty Message is written as {}. Absent Warnings in an update response give null, while
  // the present but empty list in the create response gives [].
  const Case cases[] = {
      {"exec options",
       json::Marshal(exec),
       R"({"User":"","Privileged":false,"Tty":true,"AttachStdin":true,"AttachStderr":false,)"
       R"("AttachStdout":false,"DetachKeys":"","Env":["TERM=xterm-256color"],"WorkingDir":"","Cmd":["sh"],)"
       R"("Detach":false})"},
      {"exec options with console size",
       json::Marshal(exec_sized),
       R"({"User":"","Privileged":false,"Tty":true,"ConsoleSize":[40,120],"AttachStdin":true,)"
       R"("AttachStderr":false,"AttachStdout":false,"DetachKeys":"","Env":["TERM=xterm-256color"],)"
       R"("WorkingDir":"","Cmd":["sh"],"Detach":false})"},
      {"exec start", json::Marshal(ExecStartOptions{false, true, std::nullopt}), R"({"Detach":false,"Tty":true})"},
      {"exec inspect", json::Marshal(ExecInspect{"e1", "c1", true, 0, 42}),
       R"({"ID":"e1","ContainerID":"c1","Running":true,"ExitCode":0,"Pid":42})"},
      {"wait ok", json::Marshal(WaitResponse{}), R"({"StatusCode":0})"},
      {"wait failed", json::Marshal(failed), R"({"Error":{"Message":"boom"},"StatusCode":137})"},
      {"wait empty message", json::Marshal(WaitResponse{WaitExitError{}, 1}), R"({"Error":{},"StatusCode":1})"},
      {"prune", json::Marshal(PruneReport{std::vector<std::string>{"a"}, 1024}),
       R"({"ContainersDeleted":["a"],"SpaceReclaimed":1024})"},
      {"top", json::Marshal(TopResponse{{{{"1", "root"}}}, {{"PID", "USER"}}}),
       R"({"Processes":[["1","root"]],"Titles":["PID","USER"]})"},
      {"change", json::Marshal(FilesystemChange{kChangeAdd, "/tmp/x"}), R"({"Kind":1,"Path":"/tmp/x"})"},
      {"path stat", json::Marshal(PathStat{"etc", 4096, 2147484141u, "2024-05-02T09:14:27Z", ""}),
       R"({"name":"etc","size":4096,"mode":2147484141,"mtime":"2024-05-02T09:14:27Z","linkTarget":""})"},
      {"create response", json::Marshal(CreateResponse{"abc", std::vector<std::string>{}}),
       R"({"Id":"abc","Warnings":[]})"},
      {"update response", json::Marshal(UpdateResponse{}), R"({"Warnings":null})"},
      {"id response", json::Marshal(common::IDResponse{"img"}), R"({"Id":"img"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text.ok()) << c.name;
    EXPECT_EQ(*c.text, c.want) << c.name;
  }
}

TEST(UpdateConfig, PutsResourcesBesideTheRestartPolicy) {
  UpdateConfig u;
  u.Memory = 1 << 20;
  u.RestartPolicy = RestartPolicy{kRestartPolicyAlways, 0};
  auto text = json::Marshal(u);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("Memory":1048576)"), std::string::npos);
  // The second closing brace ends the enclosing object, so this also checks that RestartPolicy is
  // its last key.
  EXPECT_NE(text->find(R"(,"RestartPolicy":{"Name":"always","MaximumRetryCount":0}})"), std::string::npos) << *text;
}

TEST(FilesystemChange, ReadsTheKindNumber) {
  std::vector<FilesystemChange> changes;
  ASSERT_FALSE(json::Unmarshal(R"([{"Kind":0,"Path":"/etc"},{"Kind":2,"Path":"/tmp"},{"Kind":7,"Path":"/x"}])",
                               &changes));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Kind.String(), "C");
  EXPECT_EQ(changes[1].Kind.String(), "D");
  EXPECT_EQ(changes[2].Kind.String(), "");
  // An unknown kind such as 7 decodes and merely lacks a letter, but 300 makes the whole decode
  // fail.
  EXPECT_TRUE(json::Unmarshal(R"([{"Kind":300,"Path":"/"}])", &changes));
}

TEST(PathStat, DecodesTheHeaderDocument) {
  PathStat st;
  ASSERT_FALSE(json::Unmarshal(
      R"({"name":"etc","size":4096,"mode":2147484141,"mtime":"2024-05-02T09:14:27.5+02:00","linkTarget":""})", &st));
  // Mtime stays text, so the half second and the +02:00 offset come back unchanged. The mode
  // exceeds the signed 32-bit maximum of 2147483647, so the field must be unsigned.
  EXPECT_EQ(st, (PathStat{"etc", 4096, 2147484141u, "2024-05-02T09:14:27.5+02:00", ""}));
}

TEST(Options, CarryWhatTheOperationsNeed) {
  ListOptions list;
  list.All = true;
  list.Filters.Add("status", "running");
  EXPECT_TRUE(list.All);

  StopOptions stop;
  EXPECT_FALSE(stop.Timeout.has_value());
  // Zero seconds is a real setting and must stay distinct from an absent timeout, which leaves the
  // wait to the engine.
  stop.Timeout = 0;
  EXPECT_TRUE(stop.Timeout.has_value());

  StatsResponseReader stats{std::make_unique<base::StringReader>("{}"), "linux"};
  auto all = base::ReadAll(*stats.Body);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "{}");
}

}  // namespace
}  // namespace engine::api::types::container
