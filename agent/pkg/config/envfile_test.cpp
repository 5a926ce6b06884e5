/*
 * Checks the parser on literal texts and the loader on a file in a temporary folder. The parser
 * tests compare whole lists of pairs, so order and repeats count. The loader tests look at the
 * process environment through getenv, or at the recorded logs.
 */
#include "agent/pkg/config/envfile.h"

#include <gtest/gtest.h>

#include "agent/pkg/config/test_support.h"

namespace agent::config {
namespace {

using testing::CleanEnvironment;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, Forms) {
  struct Case {
    const char* text;
    Vars want;
  } cases[] = {
      {"A=1", {{"A", "1"}}},
      {"A = 1 \n", {{"A", "1"}}},
      {"# comment\n\n  # indented\nA=1", {{"A", "1"}}},
      {"export A=1", {{"A", "1"}}},
      {"A=1 # note", {{"A", "1"}}},
      {"A=a#b", {{"A", "a#b"}}},
      {"A=", {{"A", ""}}},
      {"A='x # y \\n'", {{"A", "x # y \\n"}}},
      {"A=\"x\\ny \\\"q\\\"\" # after", {{"A", "x\ny \"q\""}}},
      {"A=\"one\ntwo\"\nB=2", {{"A", "one\ntwo"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"A.B-c_1=x", {{"A.B-c_1", "x"}}},
  };
  for (const auto& c : cases) {
    auto vars = ParseDotenv(c.text);
    ASSERT_TRUE(vars.ok()) << c.text << ": " << vars.error().Message();
    // The parser keeps repeats: "A=1" and "A=2" must both come back, in file order.
    EXPECT_EQ(*vars, c.want) << c.text;
  }
}

TEST(ParseDotenv, Rejects) {
  // In turn: no "=", an empty name, a blank inside a name, and two unclosed quotes. The last one
  // swallows the "B=1" line as part of its value.
  for (const char* text : {"JUSTANAME", "=value", "A B=1", "A=\"open", "A='open\nB=1"}) {
    EXPECT_FALSE(ParseDotenv(text).ok()) << text;
  }
  auto err = ParseDotenv("A=1\nB C=2").error();
  EXPECT_EQ(err.Message().rfind("line 2: ", 0), 0u) << err.Message();
}

TEST(SourceEnvfile, SetsOnlyMissingVariables) {
  CleanEnvironment env;
  TempDir dir;
  WriteText(dir / ".env", "QX_CLOUD_TOKEN=from-file\nQX_CLOUD_USE_WEBSOCKET=true\nQX_DESKTOP_DEFAULT_RUNTIME=file\n");
  // An empty value is still a value: getenv returns a pointer to "", not null, so the file's
  // "true" must not replace it.
  CleanEnvironment::Set("QX_CLOUD_USE_WEBSOCKET", "");
  sourceEnvfile(dir / ".env");
  EXPECT_STREQ(std::getenv("QX_CLOUD_TOKEN"), "from-file");
  EXPECT_STREQ(std::getenv("QX_CLOUD_USE_WEBSOCKET"), "");  // present though empty: kept

  // A second load changes nothing, even after the file changed.
  WriteText(dir / ".env", "QX_CLOUD_TOKEN=other\n");
  sourceEnvfile(dir / ".env");
  EXPECT_STREQ(std::getenv("QX_CLOUD_TOKEN"), "from-file");
}

TEST(SourceEnvfile, MissingFileIsSilent) {
  TempDir dir;
  RecordedLogs logs;
  sourceEnvfile(dir / ".env");
  EXPECT_TRUE(logs->Records().empty());
}

}  // namespace
}  // namespace agent::config
