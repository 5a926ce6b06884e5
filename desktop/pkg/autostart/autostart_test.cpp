#include "desktop/pkg/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent/pkg/logs/recording_handler.h"
#include "base/fs.h"
#include "desktop/pkg/autostart/opener.h"
#include "testing/support/tempdir.h"

namespace desktop::autostart {
namespace {

// A path with blanks, XML's and the shell's special characters, a percent
// and a backslash.
const std::string kAwkwardPath = R"(/opt/My Apps/Q&A <"beta"> $HOME `id` 100% back\slash it's/quorvane)";

// HOME pointed at a fresh folder for the test's life.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    // A value inherited from the environment would move the entry away from the .config folder
    // that EntryPath expects.
    unsetenv("XDG_CONFIG_HOME");
  }
  // The doubled ending is right: the item's name itself ends in ".desktop" and FilePath adds the
  // extension.
  std::string EntryPath() const { return home.Path(".config/autostart/quorvane.desktop.desktop"); }
  std::string PlistPath() const { return home.Path("Library/LaunchAgents/quorvane.desktop.plist"); }
  testing::support::TempDir home{"autostart_test"};
};

// The Exec value read back as a desktop-entry reader does: the value's
// backslash escapes first, then the quoting of each argument.
std::vector<std::string> ReadExec(const std::string& entry) {
  // The leading line feed ties the match to the start of a line. The pattern is 6 characters long,
  // so the value starts at at + 6 and runs to the next line feed.
  auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  std::string raw = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  std::string value;
  // First pass, over the whole value: two backslashes and a dollar sign become one backslash and a
  // dollar sign, which the second pass reads as a plain dollar sign inside quotes.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char n = raw[++i];
      value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      value += raw[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // any records that an argument has begun, so a quoted empty string counts as an argument while a
  // run of blanks yields none.
  bool quoted = false, any = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Inside quotes a backslash passes the next character through and "%%" becomes "%"; outside
    // them both stay as written.
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) cur += value[++i];
      else if (c == '"') quoted = false;
      else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') cur += value[++i];
      else cur += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

// The <string> elements of the property list's ProgramArguments array,
// with XML's entities undone.
std::vector<std::string> ReadProgramArguments(const std::string& plist) {
  auto from = plist.find("<key>ProgramArguments</key>");
  auto to = plist.find("</array>", from);
  std::vector<std::string> args;
  // Once no further element exists, find gives npos, which is not below to, and the loop ends.
  // Elements after the array are left out the same way.
  for (auto at = plist.find("<string>", from); at < to; at = plist.find("<string>", at)) {
    at += 8;
    std::string raw = plist.substr(at, plist.find("</string>", at) - at);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto semi = raw.find(';', i);
      std::string ent = raw.substr(i, semi - i + 1);
      // Any entity other than the four named here is read as an apostrophe, so its numeric and
      // named forms both work.
      out += ent == "&amp;" ? "&" : ent == "&lt;" ? "<" : ent == "&gt;" ? ">" : ent == "&quot;" ? "\"" : "'";
      i = semi;
    }
    args.push_back(out);
  }
  return args;
}

TEST_F(LoginItem, EnableWritesTheEntryAndDisableRemovesIt) {
  // No format is given, so this expects the desktop entry that NativeFormat chooses outside macOS.
  Autostart item = NewFor("/usr/bin/quorvane-desktop");
  EXPECT_EQ(item.path, EntryPath());
  EXPECT_FALSE(item.IsEnabled());
  ASSERT_FALSE(item.Enable());
  EXPECT_TRUE(item.IsEnabled());
  auto text = base::fs::ReadFile(EntryPath());
  ASSERT_TRUE(text.ok());
  // The whole text is compared, so a change in key order, spacing or quoting fails here.
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=Quorvane Desktop\nExec=\"/usr/bin/quorvane-desktop\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_FALSE(item.Disable());
  EXPECT_FALSE(item.IsEnabled());
  // Disabling an item that is already gone fails, so the menu can show it.
  auto err = item.Disable();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::fs::IsNotExist(err));
}

TEST_F(LoginItem, ThePropertyListHasItsKeysInOrderAndOneArgument) {
  // The explicit format lets the property list be tested on a build whose native format is the
  // desktop entry.
  Autostart item = NewFor("/Applications/Quorvane Desktop.app/Contents/MacOS/qxd", Format::kPropertyList);
  EXPECT_EQ(item.path, PlistPath());
  ASSERT_FALSE(item.Enable());
  auto text = base::fs::ReadFile(PlistPath());
  ASSERT_TRUE(text.ok());
  size_t label = text->find("<key>Label</key>\n  <string>quorvane.desktop</string>");
  size_t args = text->find("<key>ProgramArguments</key>");
  size_t run = text->find("<key>RunAtLoad</key>\n  <true/>");
  size_t abandon = text->find("<key>AbandonProcessGroup</key>\n  <true/>");
  ASSERT_NE(label, std::string::npos);
  EXPECT_LT(label, args);
  EXPECT_LT(args, run);
  EXPECT_LT(run, abandon);
  // The executable's folder also contains the display name, but there ".app" follows it, so only
  // an element ending in that name would match.
  EXPECT_EQ(text->find("Quorvane Desktop</string>"), std::string::npos) << "the display name is not written";
  EXPECT_EQ(ReadProgramArguments(*text),
            std::vector<std::string>{"/Applications/Quorvane Desktop.app/Contents/MacOS/qxd"});
}

TEST_F(LoginItem, AnAwkwardPathSurvivesInBothFormats) {
  for (Format f : {Format::kDesktopEntry, Format::kPropertyList}) {
    Autostart item = NewFor(kAwkwardPath, f);
    ASSERT_FALSE(item.Enable());
    auto text = base::fs::ReadFile(item.path);
    ASSERT_TRUE(text.ok());
    auto back = f == Format::kDesktopEntry ? ReadExec(*text) : ReadProgramArguments(*text);
    EXPECT_EQ(back, std::vector<std::string>{kAwkwardPath}) << *text;
  }
  // The entry's value stays on one line even for a line feed in the path.
  auto entry = DesktopEntry("Quorvane Desktop", {"/a\nb"});
  // ReadExec stops at the first line feed, so an unescaped one would give back "/a" and fail the
  // comparison.
  EXPECT_EQ(ReadExec(entry), std::vector<std::string>{"/a\nb"}) << entry;
}

TEST_F(LoginItem, AnAbsoluteXDGConfigHomeIsUsedARelativeOneIsNot) {
  setenv("XDG_CONFIG_HOME", home.Path("conf").c_str(), 1);
  EXPECT_EQ(NewFor("/x").path, home.Path("conf/autostart/quorvane.desktop.desktop"));
  // A relative value falls back to the .config folder under HOME, which is where EntryPath points.
  setenv("XDG_CONFIG_HOME", "conf", 1);
  EXPECT_EQ(NewFor("/x").path, EntryPath());
}

TEST_F(LoginItem, ReEnablingRewritesTheMovedPathAndWritesNothingWhenOff) {
  ReEnableWithCurrentPath();
  // Enable makes the folder before the file, so the folder's absence shows that it was not called.
  EXPECT_FALSE(std::filesystem::exists(home.Path(".config/autostart"))) << "off: nothing is written";

  // The file's place depends on the environment and not on the executable, so the item with the
  // old path and the one for this process share one file.
  ASSERT_FALSE(NewFor("/old/place/quorvane").Enable());
  ReEnableWithCurrentPath();
  auto text = base::fs::ReadFile(EntryPath());
  ASSERT_TRUE(text.ok());
  // The running executable is the test program itself, so its own link gives the expected path.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(ReadExec(*text), std::vector<std::string>{self});

  auto item = New();
  ASSERT_TRUE(item.ok()) << item.error().Message();
  EXPECT_EQ(item->Exec, std::vector<std::string>{self});
}

// Starts no program: it keeps each target and returns fail, which holds no error until a test sets
// it.
class RecordingOpener : public Opener {
 public:
  base::Error Open(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    return fail;
  }
  std::mutex mu;  // guards opened
  std::vector<std::string> opened;
  base::Error fail;
};

TEST(OpenDir, HandsThePathToTheOpenerAndLogsAStartFailure) {
  auto rec = std::make_shared<agent::logs::RecordingHandler>();
  RecordingOpener opener;
  OpenDir("/home/u/Library/Logs", agent::logs::Slog(rec), opener);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"/home/u/Library/Logs"});
  EXPECT_TRUE(rec->Messages().empty());

  // From here the opener reports a failure; the test then looks for it in the log.
  opener.fail = base::New("exec: \"xdg-open\": executable file not found in $PATH");
  OpenDir("/x", agent::logs::Slog(rec), opener);
  auto records = rec->Records();
  // Exactly one record in total also confirms that the earlier, successful call added none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Error while opening explorer");
  EXPECT_EQ(records[0].level, agent::logs::Level::Info);
}

TEST(OpenDir, TheSystemOpenerReportsAMissingProgram) {
  const char* old = getenv("PATH");
  // The text is copied because the setenv below may invalidate the pointer getenv gave.
  std::string saved = old ? old : "";
  testing::support::TempDir empty("opener_test");
  // An empty folder as the only search path means that no opener program can be found.
  setenv("PATH", empty.path().c_str(), 1);
  auto err = SystemOpener()->Open("/tmp");
  // PATH is put back before the assertions, since a failed ASSERT leaves the function and later
  // tests would inherit the empty folder.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("executable file not found"), std::string::npos) << err.Message();
}

// The real xdg-open: its failure is the open's failure, with its words;
// before, a started opener counted as a success whatever it then did.
TEST(OpenDir, TheSystemOpenerReportsWhatTheOpenerSays) {
  struct Case {
    std::string target, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/nonexistent/quorvane-opener-test", "does not exist"},
           {"quorvane-unknown-scheme:x", "exit status"},
       }) {
    // Each target must fail with both the expected words and the program's name, so the message
    // tells which program failed and why.
    auto err = SystemOpener()->Open(c.target);
    ASSERT_TRUE(err) << c.target;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("xdg-open"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace desktop::autostart
