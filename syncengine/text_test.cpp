// URLs, label selectors and the log line format.
#include <gtest/gtest.h>

#include "syncengine/logging.h"
#include "syncengine/selection.h"
#include "syncengine/url.h"
#include "syncengine/version.h"

namespace syncengine {
namespace {

// Local rows come back cleaned, so the trailing slash and the "b/.." pair vanish, while SSH rows
// keep their path as written, even a relative one. Port 0 in a row means the text gave none.
TEST(URLTest, ParsesLocalPathsAndTheSSHForm) {
  struct Case {
    const char* text;
    Protocol protocol;
    const char* user;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"/Users/me/app/", Protocol::Local, "", "", 0, "/Users/me/app"},
      {"/a/./b/../c", Protocol::Local, "", "", 0, "/a/c"},
      {"root@lease-1:22:/var/lib/velkor/qvsync/x", Protocol::SSH, "root", "lease-1", 22, "/var/lib/velkor/qvsync/x"},
      {"host:/srv", Protocol::SSH, "", "host", 0, "/srv"},
      {"host:relative/path", Protocol::SSH, "", "host", 0, "relative/path"},
      {"u@h:2222:/p", Protocol::SSH, "u", "h", 2222, "/p"},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message, since the checks below would otherwise not say which
    // row broke.
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->protocol, c.protocol);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  // A URL with user, port and path survives parsing and formatting unchanged.
  EXPECT_EQ(FormatURL(*ParseURL("root@w:22:/p")), "root@w:22:/p");
}

// The rows fail at different checks in ParseURL. "host:" has a colon and no slash, so it counts as
// SSH and fails only at the last check, for the path. 99999 has five digits but exceeds 65535.
TEST(URLTest, RefusesMalformedURLs) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty URL"},
      {"host:", "missing path in URL \"host:\""},
      {"h:99999:/p", "invalid port in URL \"h:99999:/p\""},
      {"@h:/p", "invalid user in URL \"@h:/p\""},
      {"ho st:/p", "invalid host in URL \"ho st:/p\""},
      {"root@h;rm -rf:/p", "invalid host in URL \"root@h;rm -rf:/p\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    // The whole message is compared, so the quoting of the input is part of what is fixed here.
    EXPECT_EQ(u.error().Message(), c.error);
  }
}

// A bare key asks that the label exists and "!" that it doesn't. Commas mean "and":
// "remote=lease-1,team=b" fails on team although remote matches.
TEST(LabelSelectorTest, MatchesRequirements) {
  Labels labels{{"remote", "lease-1"}, {"team", "a"}};
  struct Case {
    const char* selector;
    bool matches;
  } cases[] = {
      {"remote=lease-1", true}, {"remote==lease-1", true}, {"remote=lease-2", false}, {"remote!=lease-2", true},
      {"remote", true},         {"!remote", false},        {"missing", false},        {"remote=lease-1,team=a", true},
      {"remote=lease-1,team=b", false},
  };
  for (const auto& c : cases) {
    auto s = ParseLabelSelector(c.selector);
    ASSERT_TRUE(s.ok()) << c.selector;
    EXPECT_EQ(s->Matches(labels), c.matches) << c.selector;
  }
  for (const char* bad : {"", "=x", "a b=c", "k=v/w"}) EXPECT_FALSE(ParseLabelSelector(bad).ok()) << bad;
}

TEST(SelectionTest, NeedsExactlyOneForm) {
  // Validate returns an error that converts to false when there is none, so EXPECT_FALSE here
  // means the selection is valid.
  EXPECT_FALSE(Validate(Selection::All()));
  EXPECT_FALSE(Validate(Selection::ByIDs({"a"})));
  EXPECT_EQ(Validate(Selection{}).Message(), "no selection criteria");
  EXPECT_EQ(Validate(Selection{.all = true, .label_selector = "a=b"}).Message(), "multiple selection criteria");
}

TEST(LogLineTest, KeepsOneLinePerMessage) {
  struct Case {
    const char* scope;
    const char* message;
    const char* line;
  } cases[] = {
      {"", "plain", "T [I] plain\n"},
      {"sync", "scoped", "T [I] [sync] scoped\n"},
      {"sync", "ends in a break\n", "T [I] [sync] ends in a break\n"},
      {"", "first\nsecond", "T [I] first...\n"},
      {"", "before\rafter", "T [I] before...\n"},
      {"", "color \x1b[31m", "T [I] color ^[[31m\n"},
  };
  // The time is passed in as the fixed text "T", which lets the full line be compared. A break at
  // the end is dropped silently, whereas text cut off after a break leaves "..." behind.
  for (const auto& c : cases) EXPECT_EQ(FormatLine("T", Level::Info, c.scope, c.message), c.line) << c.message;
}

TEST(LogLineTest, SubloggersJoinScopesAndLevelsFilter) {
  auto sink = std::make_shared<base::StringWriter>();
  Logger root(Level::Info, sink);
  Logger sub = root.Sublogger("sync").Sublogger("session");
  sub.Info("shown");
  sub.Debug("hidden at info");
  // Shares the sink with the loggers above, so the search for "never" below shows that Disabled
  // drops even errors.
  Logger(Level::Disabled, sink).Error("never");
  const std::string& out = sink->str();
  // Searches for a part of the line because the time in front of it differs on each run.
  EXPECT_NE(out.find(" [I] [sync.session] shown\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("never"), std::string::npos);
  // "2006-01-02 15:04:05.000000 [I]"
  ASSERT_GE(out.size(), 27u);
  // Offsets follow the layout above: the date fills 0 to 9, the time 11 to 18 and the six fraction
  // digits 20 to 25.
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[19], '.');
  EXPECT_EQ(out[26], ' ');
}

TEST(VersionTest, AgentPathJoinsNameAndVersion) {
  // The version is spelled out, so changing the constants in version.h means changing this test
  // too.
  EXPECT_EQ(DefaultAgentPath(), "/usr/local/bin/qvsync-0.1.0");
  EXPECT_EQ(AgentCommand("/usr/local/bin/qvsync-0.1.0"), "/usr/local/bin/qvsync-0.1.0 synchronizer");
}

}  // namespace
}  // namespace syncengine
