#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "agent/pkg/services/directory.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "testing/support/tempdir.h"

namespace agent::services {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// A configuration within kWait, or none.
std::optional<Config> NextConfig(ConfigWatcher& w, base::Duration limit = kWait) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  std::optional<Config> out;
  bool more = true;
  while (more) {
    more = false;
    base::Select(base::OnRecv(w.Configs(), [&](std::optional<Config> c) { out = std::move(c); }),
                 base::OnRecv(w.Errors(), [&](std::optional<base::Error> e) { more = e.has_value(); }),
                 base::OnDone(ctx));
  }
  cancel();
  return out;
}

// Writes name whole, as an editor saving by rename does, so that no
// reading sees half a file.
void Save(const testing::support::TempDir& dir, const std::string& name, const std::string& text) {
  std::string tmp = dir.Write(".save.tmp", text);
  std::filesystem::rename(tmp, dir.Path(name));
}

std::vector<std::string> Shown(const Config& c) {
  std::vector<std::string> out;
  for (const auto& s : c) out.push_back(s.String());
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = NewConfigDirectory(tmp.path());
    ASSERT_TRUE(d) << d.error().Message();
    dir.emplace(*d);
    auto ww = NewDirectoryWatcher(*dir);
    ASSERT_TRUE(ww) << ww.error().Message();
    w = *ww;
  }
  void TearDown() override {
    if (w) w->Close();
  }

  testing::support::TempDir tmp{"services_watch"};
  std::optional<Directory> dir;
  std::shared_ptr<ConfigWatcher> w;
};

TEST_F(WatcherTest, DeliversTheFolderAtStartAndOnEachChange) {
  auto first = NextConfig(*w);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());  // the examples are not services

  tmp.Write("postgres.toml", "ports = [{local-port = 5432}]\nselector.image-names = [\"postgres\"]\n");
  auto added = NextConfig(*w);
  ASSERT_TRUE(added);
  EXPECT_EQ(Shown(*added), (std::vector<std::string>{"postgres (5432)"}));

  tmp.Write("redis.toml", "version = \"3\"\n");
  auto invalid = NextConfig(*w);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(Shown(*invalid), (std::vector<std::string>{"postgres (5432)", "redis (invalid)"}));

  std::filesystem::remove(tmp.Path("redis.toml"));
  auto removed = NextConfig(*w);
  ASSERT_TRUE(removed);
  EXPECT_EQ(Shown(*removed), (std::vector<std::string>{"postgres (5432)"}));
}

TEST_F(WatcherTest, UnchangedContentDeliversNothing) {
  Save(tmp, "postgres.toml", "ports = [{local-port = 5432}]\nselector.image-names = [\"postgres\"]\n");
  auto first = NextConfig(*w);
  ASSERT_TRUE(first);
  if (first->empty()) {
    // The file came after the first reading.
    first = NextConfig(*w);
    ASSERT_TRUE(first);
  }
  ASSERT_EQ(first->size(), 1u);
  // Saving the same content, and rewriting the examples, change nothing.
  Save(tmp, "postgres.toml", "ports = [{local-port = 5432}]\nselector.image-names = [\"postgres\"]\n");
  ASSERT_TRUE(NewConfigDirectory(tmp.path()));
  // Then a real change: it must be the next thing delivered.
  Save(tmp, "postgres.toml", "ports = [{local-port = 5433}]\nselector.image-names = [\"postgres\"]\n");
  auto next = NextConfig(*w);
  ASSERT_TRUE(next);
  EXPECT_EQ(Shown(*next), (std::vector<std::string>{"postgres (5433)"}));
}

TEST_F(WatcherTest, CloseEndsAWaitingDeliveryAndClosesTheChannels) {
  // Nobody receives the first configuration; Close must still end the task.
  w->Close();
  w->Close();  // a second Close returns at once
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  bool configs_closed = false, errors_closed = false;
  while (!(configs_closed && errors_closed) && !ctx.Err()) {
    base::Select(base::OnRecv(w->Configs(), [&](std::optional<Config> c) { configs_closed = !c; }),
                 base::OnRecv(w->Errors(), [&](std::optional<base::Error> e) { errors_closed = !e; }),
                 base::OnDone(ctx));
  }
  cancel();
  EXPECT_TRUE(configs_closed);
  EXPECT_TRUE(errors_closed);
}

// Files that are not regular files, or are too large to be a service, are
// invalid services with their reason; they hold up neither the first
// configuration nor Close, and the good files are still served.
TEST(DirectoryWatcher, AFIFOADeviceOrAHugeFileIsAnInvalidServiceAndNothingWaits) {
  testing::support::TempDir tmp{"services_special"};
  auto d = NewConfigDirectory(tmp.path());
  ASSERT_TRUE(d) << d.error().Message();
  const std::string good = "ports = [{local-port = 5432}]\nselector.image-names = [\"postgres\"]\n";
  tmp.Write("postgres.toml", good);
  std::filesystem::create_symlink(tmp.Path("postgres.toml"), tmp.Path("linked.toml"));
  ASSERT_EQ(::mkfifo(tmp.Path("fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp.Path("zero.toml"));
  {
    // 100 MB, sparse: its size alone refuses it.
    int fd = ::open(tmp.Path("huge.toml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  auto ww = NewDirectoryWatcher(*d);
  ASSERT_TRUE(ww) << ww.error().Message();
  auto w = *ww;
  auto first = NextConfig(*w);
  ASSERT_TRUE(first) << "no first configuration";
  EXPECT_EQ(Shown(*first), (std::vector<std::string>{"linked (5432)", "postgres (5432)", "fifo (invalid)",
                                                     "huge (invalid)", "zero (invalid)"}));
  std::map<std::string, std::string> why;
  for (const auto& s : *first)
    if (s.Err) why[s.Name] = s.Err.Message();
  EXPECT_NE(why["fifo"].find("open service config: "), std::string::npos) << why["fifo"];
  EXPECT_NE(why["fifo"].find("is not a regular file"), std::string::npos) << why["fifo"];
  EXPECT_NE(why["zero"].find("is not a regular file"), std::string::npos) << why["zero"];
  EXPECT_NE(why["huge"].find("read service config: "), std::string::npos) << why["huge"];
  EXPECT_NE(why["huge"].find("is larger than 1048576 bytes"), std::string::npos) << why["huge"];

  // Close returns although nobody takes what the watcher would send next.
  tmp.Write("redis.toml", "ports = [{local-port = 6379}]\nselector.image-names = [\"redis\"]\n");
  auto closed = base::MakeChan<base::Unit>();
  base::Go([w, closed] {
    w->Close();
    closed.Close().Ignore();
  });
  bool returned = false;
  base::Select(base::OnRecv(closed, [&](std::optional<base::Unit>) { returned = true; }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  EXPECT_TRUE(returned) << "Close blocked";
}

TEST(DirectoryWatcher, MissingFolderFails) {
  auto w = NewDirectoryWatcher(Directory("/nonexistent/services"));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("no such file or directory"), std::string::npos) << w.error().Message();
}

}  // namespace
}  // namespace agent::services
