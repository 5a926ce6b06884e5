/*
 * Checks the proxy in two ways. ProxyTest runs it whole, with a real services folder and watcher,
 * a test engine server and TCP connections on loopback: tests save files, wait for the applied
 * configuration to come through a channel, then connect. ProxyConfig calls doProxy directly with
 * fake listeners that record opens, closes and address changes as text, so their exact order can
 * be compared without binding the services' ports. The fixture's SetUp starts the proxy on its own
 * task, and cancelling ctx ends it.
 */
#include "agent/pkg/services/proxy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/running.h"
#include "testing/support/tempdir.h"

namespace agent::services {
namespace {

using namespace std::chrono_literals;
namespace es = testing::engineserver;

constexpr auto kWait = 20s;

// Port 0 lets the system pick a free port; its number is what follows the last colon, so an
// address ending in ":41234" gives 41234. Closing frees it for the proxy to bind. Gives 0 when
// listening fails.
uint16_t FreePort() {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address();
  (*l)->Close().Ignore();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string ServiceFile(uint16_t port, const std::string& images = "\"postgres\"") {
  return "ports = [{local-port = " + std::to_string(port) + ", container-port = 5432}]\nselector.image-names = [" +
         images + "]\n";
}

// Sends text and reads the same number of bytes back.
base::Result<std::string> RoundTrip(const base::net::StreamPtr& s, const std::string& text) {
  if (auto w = s->Write(text); !w) return w.error();
  std::string got;
  char buf[256];
  // One Read may bring only part of the echo, as TCP keeps no message borders.
  while (got.size() < text.size()) {
    auto n = s->Read(buf, sizeof buf);
    if (!n) return n.error();
    got.append(buf, *n);
  }
  return got;
}

// Success shows only that the port accepted; the proxy looks for a container afterwards, so tests
// send or read to learn the rest.
base::Result<base::net::StreamPtr> Connect(uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto s = base::net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  cancel();
  return s;
}

// Runs one proxy per test against a folder of its own. The applied channel tells a test that a
// change has taken effect, so no sleeps are needed.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    running = es::RunningContainers::Install(*srv);
    auto d = NewConfigDirectory(tmp.path());
    ASSERT_TRUE(d) << d.error().Message();
    auto w = NewDirectoryWatcher(*d);
    ASSERT_TRUE(w) << w.error().Message();
    proxy = NewProxy(logs::Slog(), {Proxy::WithApplied([this](const Config& c) { applied.Send(c).Ignore(); })});
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    task = base::Go([this, w = *w] { result.Send(proxy->Start(ctx, w)).Ignore(); });
    // The folder's first reading, empty.
    auto first = NextApplied();
    // Taken off the channel here, so a later wait for zero services cannot be met by it. It is
    // empty because the example files end with ".example" and are not read.
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->empty());
  }

  void TearDown() override {
    // cancel is unset when SetUp stopped early. Waiting afterwards matters because the proxy's
    // task uses this fixture's fields, which are destroyed next.
    if (cancel) cancel();
    task.Wait();
  }

  // The next configuration the proxy has applied.
  std::optional<Config> NextApplied() {
    auto [c, stop] = base::WithTimeout(base::Background(), kWait);
    std::optional<Config> out;
    base::Select(base::OnRecv(applied, [&](std::optional<Config> v) { out = std::move(v); }), base::OnDone(c));
    stop();
    return out;
  }

  // Saves a file whole (by rename) and waits until the proxy applied a
  // configuration with n services.
  void SaveAndApply(const std::string& name, const std::string& text, size_t n) {
    // The leading dot keeps ReadConfig from taking the half-written file, and a rename within one
    // folder swaps the whole text in at once.
    std::string t = tmp.Write(".save.tmp", text);
    std::filesystem::rename(t, tmp.Path(name));
    WaitApplied(n);
  }
  void WaitApplied(size_t n) {
    for (;;) {
      auto c = NextApplied();
      ASSERT_TRUE(c) << "no configuration applied";
      if (c->size() == n) return;
    }
  }

  testing::support::TempDir tmp{"services_proxy"};
  std::unique_ptr<es::Server> srv;
  std::shared_ptr<es::RunningContainers> running;
  std::shared_ptr<Proxy> proxy;
  // Room for 64 keeps the proxy's task from blocking on a test that does not read each
  // configuration.
  base::Chan<Config> applied = base::MakeChan<Config>(64);
  // Room for one lets Start's task finish even when the test never reads the result.
  base::Chan<base::Error> result = base::MakeChan<base::Error>(1);
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task task;
};

TEST_F(ProxyTest, ServiceFileDroppedInForwardsToTheContainerAndRemovalClosesIt) {
  proxy->PointTo(srv->Host());
  // Created earlier and publishing the same port, so it would win if the image name were not
  // compared.
  running->Add({.name = "other", .image = "mysql:8", .created = 10, .published = {5432}});
  std::string id = running->Add({.name = "db", .image = "postgres:16-alpine", .created = 20, .published = {5432}});
  auto updates = proxy->Subscribe();
  uint16_t port = FreePort();
  SaveAndApply("postgres.toml", ServiceFile(port), 1);
  std::optional<base::Unit> update;
  // No wait is needed: doProxy notifies subscribers before it calls the applied callback that
  // SaveAndApply waits for.
  EXPECT_TRUE(updates.TryRecv(&update));

  auto status = proxy->Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].service.String(), "postgres (" + std::to_string(port) + ")");
  EXPECT_FALSE(status[0].err);
  EXPECT_EQ(status[0].listening, std::vector<uint16_t>{port});

  auto conn = Connect(port);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto echoed = RoundTrip(*conn, "select 1;");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "select 1;");
  (*conn)->Close().Ignore();

  auto [c, found] = proxy->Resolve(ctx, "postgres");
  EXPECT_TRUE(found);
  EXPECT_EQ(c.ID, id);
  EXPECT_FALSE(proxy->Resolve(ctx, "redis").second);

  std::filesystem::remove(tmp.Path("postgres.toml"));
  WaitApplied(0);
  EXPECT_TRUE(proxy->ListeningPorts().empty());
  EXPECT_FALSE(Connect(port));
}

TEST_F(ProxyTest, PortThatCannotBeBoundIsTheServicesErrorOnly) {
  proxy->PointTo(srv->Host());
  running->Add({.name = "db", .image = "postgres", .published = {5432}});
  // Held open to the end of the test, so the proxy's bind on this port fails each time.
  auto taken = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string a = (*taken)->Address();
  uint16_t busy = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  uint16_t free = FreePort();
  SaveAndApply("a.toml", ServiceFile(busy), 1);
  SaveAndApply("b.toml", ServiceFile(free), 2);

  auto status = proxy->Status();
  ASSERT_EQ(status.size(), 2u);
  ASSERT_TRUE(status[0].err);
  EXPECT_NE(status[0].err.Message().find("address already in use"), std::string::npos) << status[0].err.Message();
  EXPECT_TRUE(status[0].listening.empty());
  EXPECT_FALSE(status[1].err);
  auto conn = Connect(free);
  ASSERT_TRUE(conn);
  auto echoed = RoundTrip(*conn, "hello");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "hello");
}

TEST_F(ProxyTest, ChangedDefinitionKeepsOpenConnections) {
  proxy->PointTo(srv->Host());
  running->Add({.name = "db", .image = "postgres", .published = {5432}});
  uint16_t port = FreePort();
  SaveAndApply("postgres.toml", ServiceFile(port), 1);
  auto open = Connect(port);
  ASSERT_TRUE(open);
  // An echo proves that this connection has reached the container; merely connected, it might
  // still be waiting in the old listener's queue when that listener is replaced.
  ASSERT_TRUE(RoundTrip(*open, "before"));

  // Another image list: the port's listener is replaced.
  SaveAndApply("postgres.toml", ServiceFile(port, "\"postgres\", \"postgis/postgis\""), 1);
  auto again = RoundTrip(*open, "after the change");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "after the change");
  auto fresh = Connect(port);
  ASSERT_TRUE(fresh);
  auto echoed = RoundTrip(*fresh, "new listener");
  ASSERT_TRUE(echoed) << echoed.error().Message();

  // The proxy's end cuts every connection, old listeners' ones too.
  cancel();
  task.Wait();
  char buf[16];
  // This connection belongs to the replaced listener, which the proxy reaches only through
  // retired_.
  EXPECT_FALSE((*open)->Read(buf, sizeof buf));
  EXPECT_FALSE((*fresh)->Read(buf, sizeof buf));
  auto r = result.Recv();
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is(*r, base::ErrCanceled()));
}

TEST_F(ProxyTest, TheOldestContainerServesUntilItStops) {
  proxy->PointTo(srv->Host());
  // The newer one is added first, so that the creation times, 100 before 200, decide and not the
  // order of adding.
  std::string newer = running->Add({.name = "b", .image = "postgres:16", .created = 200, .published = {5432}});
  std::string older = running->Add({.name = "a", .image = "postgres:15", .created = 100, .published = {5432}});
  uint16_t port = FreePort();
  SaveAndApply("postgres.toml", ServiceFile(port), 1);
  EXPECT_EQ(proxy->Resolve(ctx, "postgres").first.ID, older);
  running->SetState(older, "exited");
  // No new configuration is involved: Resolve lists the containers on each call, so the stopped
  // one drops out at once.
  EXPECT_EQ(proxy->Resolve(ctx, "postgres").first.ID, newer);
  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  auto echoed = RoundTrip(*conn, "still served");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "still served");
}

TEST_F(ProxyTest, ConnectionsWithoutAgentOrContainerAreClosedAtOnce) {
  uint16_t port = FreePort();
  SaveAndApply("postgres.toml", ServiceFile(port), 1);
  char buf[16];
  // No agent has run yet.
  auto conn = Connect(port);
  // Connecting works because the listener accepts before it checks for an agent address; the
  // failing Read shows the close that follows.
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->Read(buf, sizeof buf));
  // An agent, but no container of the service runs.
  proxy->PointTo(srv->Host());
  // Exited rather than absent, so the container matches by image and is passed over for its state
  // alone.
  running->SetState(running->Add({.name = "db", .image = "postgres", .published = {5432}}), "exited");
  conn = Connect(port);
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->Read(buf, sizeof buf));
  EXPECT_EQ(running->Accepted(), 0);
}

}  // namespace
}  // namespace agent::services

namespace agent::services {
namespace {

// Listeners that only record what the proxy does with them.
struct FakeListeners {
  // Holds a plain pointer to its recorder, so the FakeListeners must outlive the proxy that keeps
  // these.
  struct Fake : PortListener {
    Fake(FakeListeners* o, portMapping pm) : owner(o), pm(std::move(pm)) {}
    void Close() override { owner->events.push_back("close " + std::to_string(pm.localPort)); }
    void Abort() override {}
    void PointTo(const std::string& addr) override { owner->events.push_back("point " + std::to_string(pm.localPort) + " " + addr); }
    uint16_t Port() const override { return pm.localPort; }
    const services::Targets& Targets() const override { return pm.targets; }
    FakeListeners* owner;
    portMapping pm;
  };

  ListenFunc Func() {
    return [this](const portMapping& pm, const std::string& addr, const logs::Slog&)
               -> base::Result<std::shared_ptr<PortListener>> {
      std::string names;
      for (const auto& n : pm.targets.Names()) names += " " + n;
      if (pm.localPort == busy) {
        events.push_back("refuse " + std::to_string(pm.localPort));
        return base::New("bind: address already in use");
      }
      events.push_back("open " + std::to_string(pm.localPort) + names + (addr.empty() ? "" : " @" + addr));
      return std::shared_ptr<PortListener>(std::make_shared<Fake>(this, pm));
    };
  }

  std::vector<std::string> Take() { return std::exchange(events, {}); }

  uint16_t busy = 0;
  std::vector<std::string> events;
};

Service Svc(std::string name, std::vector<PortBinding> ports, std::vector<std::string> images,
            std::map<std::string, std::string> labels = {}) {
  Service s;
  s.Name = std::move(name);
  s.Ports = std::move(ports);
  s.Selector.ImageNames = std::move(images);
  s.Selector.Labels = std::move(labels);
  return s;
}

// The steps share one proxy, so each step's events depend on the listeners left by the one before;
// inserting or moving a step changes what the next ones must expect.
TEST(ProxyConfig, ListenersFollowTheConfiguration) {
  FakeListeners fakes;
  fakes.busy = 2000;
  auto proxy = NewProxy(logs::Slog(), {Proxy::WithListen(fakes.Func())});
  Service mariadb = Svc("mariadb", {{3306, 3306}}, {"mariadb"});
  Service mysql = Svc("mysql", {{3306, 3306}}, {"mysql"});
  Service neo4j = Svc("neo4j", {{7474, 7474}, {7687, 7687}}, {"neo4j"}, {{"a", "1"}, {"b", "2"}});
  Service invalid;
  invalid.Name = "bad";
  invalid.Err = base::New("unknown schema version");
  struct Step {
    std::string label;
    Config cfg;
    std::vector<std::string> events;
  };
  // Events are in the order doProxy makes them, closes before opens. In the first step two valid
  // services on 3306 give one open, named in configuration order, and the invalid one gives none.
  // Port 2000 is refused, so it never gains a listener and the next configuration tries it again
  // without a close.
  const std::vector<Step> steps = {
      {"two services share a port", {mariadb, mysql, invalid},
       {"open 3306 mariadb mysql"}},
      {"removing one reopens with the other", {mysql}, {"close 3306", "open 3306 mysql"}},
      {"a second service leaves the first alone", {mysql, neo4j}, {"open 7474 neo4j", "open 7687 neo4j"}},
      {"image and label order change nothing",
       {mysql, Svc("neo4j", {{7474, 7474}, {7687, 7687}}, {"neo4j"}, {{"b", "2"}, {"a", "1"}})},
       {}},
      {"a changed image list reopens that service's ports only",
       {mysql, Svc("neo4j", {{7474, 7474}, {7687, 7687}}, {"neo4j", "neo4j/enterprise"}, {{"a", "1"}, {"b", "2"}})},
       {"close 7474", "close 7687", "open 7474 neo4j", "open 7687 neo4j"}},
      {"a busy port stays unbound, the others work", {mysql, Svc("x", {{2000, 1}}, {"x"})}, {"close 7474", "close 7687", "refuse 2000"}},
      {"the busy port is tried again with the next configuration", {Svc("x", {{2000, 1}}, {"x"})}, {"close 3306", "refuse 2000"}},
      {"an empty configuration closes everything", {}, {}},
      {"and files coming back reopen", {mysql}, {"open 3306 mysql"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // A refused port is not an error of doProxy, so this holds for the busy steps too.
    ASSERT_FALSE(proxy->doProxy(step.cfg));
    EXPECT_EQ(fakes.Take(), step.events);
  }
  auto status = proxy->Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].listening, std::vector<uint16_t>{3306});

  proxy->PointTo("tcp://127.0.0.1:1");
  proxy->PointTo("tcp://127.0.0.1:1");  // the same address changes nothing
  EXPECT_EQ(fakes.Take(), std::vector<std::string>{"point 3306 tcp://127.0.0.1:1"});
  // The stored address reaches listeners opened after PointTo, not only those open at the time.
  ASSERT_FALSE(proxy->doProxy({neo4j}));
  EXPECT_EQ(fakes.Take(), (std::vector<std::string>{"close 3306", "open 7474 neo4j @tcp://127.0.0.1:1",
                                                    "open 7687 neo4j @tcp://127.0.0.1:1"}));
}

}  // namespace
}  // namespace agent::services
