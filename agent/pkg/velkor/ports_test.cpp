// The ports manager and Forward against a plain loopback service.
#include "agent/pkg/velkor/ports.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/socket.h"
#include "base/task.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;

// Connects and hangs up at once. A probe of a mapped port also passes through the manager's accept
// loop and raises counts_->accepted, so a test that checks the count must read it before probing.
bool Accepts(int port) {
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  if (!c) return false;
  (*c)->Close().Ignore();
  return true;
}

bool ClosesSoon(int port) {
  // A failed connect is the sign that the listener is gone. 200 tries with 50 ms between them
  // allow about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    if (!Accepts(port)) return true;
    base::Sleep(base::Background(), 50ms).Ignore();
  }
  return false;
}

// A service on 127.0.0.2 that greets with "hi" and closes.
class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::net::ListenTCP("127.0.0.2:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    service_ = *l;
    std::string a = service_->Address();
    port_ = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    serving_ = base::Go([s = service_] {
      // The loop ends when Accept fails, which closing service_ in TearDown brings about.
      while (auto c = s->Accept(base::Background())) {
        (void)(*c)->Write(std::string_view("hi"));
        (*c)->Close().Ignore();
      }
    });
    // Forwards may end after the test (a dial retried against the closed
    // service): what they count outlives the fixture.
    ports_ = NewPortsManager(base::net::DefaultDialer(), "127.0.0.2", [counts = counts_](int p) {
      ++counts->accepted;
      return [counts](base::Error err) {
        if (err) ++counts->failed;
      };
    });
  }
  void TearDown() override {
    // Stopping the manager first ends new forwards. The service must be closed before the wait,
    // since its accept loop ends only then.
    ports_->Stop();
    service_->Close().Ignore();
    serving_.Wait();
  }

  base::net::ListenerPtr service_;
  base::Task serving_;
  uint16_t port_ = 0;
  std::shared_ptr<PortsManager> ports_;
  // Atomic because the manager's accept and forwarding tasks write them while the test reads.
  struct Counts {
    std::atomic<int> accepted{0};
    std::atomic<int> failed{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST_F(PortsTest, OnePortOneListenerForEveryOwnerAndTheServiceAnswersThroughIt) {
  auto a = ports_->ProxyPort(base::Background(), "owner-a", port_);
  // Mappings are keyed by port number alone, so this call finds owner-a's mapping and the owner
  // stored in it stays "owner-a".
  auto b = ports_->ProxyPort(base::Background(), "owner-b", port_);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, port_) << "a free number is kept";
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(*a));
  ASSERT_TRUE(c.ok());
  // ReadAll returns only at the end of the stream, so it also waits for the forward to close its
  // local connection.
  auto got = base::ReadAll(**c);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hi") << "the remote side's close ends the forward";
  (*c)->Close().Ignore();
  EXPECT_EQ(counts_->accepted.load(), 1);

  // The mapping is owner-a's: owner-b's release leaves it.
  ports_->StopByOwner("owner-b");
  EXPECT_TRUE(Accepts(*a));
  ports_->StopByOwner("owner-a");
  EXPECT_TRUE(ClosesSoon(*a));
}

TEST_F(PortsTest, ATakenNumberGetsAnotherPort) {
  auto taken = base::net::ListenTCP("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(taken.ok());
  auto p = ports_->ProxyPort(base::Background(), "o", port_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_NE(*p, port_);
  EXPECT_TRUE(Accepts(*p));
}

TEST_F(PortsTest, AMappingEndsWithItsContextAndIsMadeAnewAfter) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto p = ports_->ProxyPort(ctx, "o", port_);
  ASSERT_TRUE(p.ok());
  // Ending the context closes the listener through the hook proxyPort registered; the mapping
  // itself is removed on a separate task.
  cancel();
  EXPECT_TRUE(ClosesSoon(*p));
  // No stale port: the next request listens again.
  std::optional<uint16_t> again;
  // The old mapping may still be stored at first, so a returned port counts only once it accepts.
  // 100 tries with 50 ms between them allow about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    auto q = ports_->ProxyPort(base::Background(), "o", port_);
    if (q.ok() && Accepts(*q)) {
      again = *q;
      break;
    }
    base::Sleep(base::Background(), 50ms).Ignore();
  }
  EXPECT_TRUE(again.has_value());
}

// A port published on one address of the engine host is dialed there: the
// manager's host reaches only ports published on every address.
TEST(PortsManager, APortPublishedOnASpecificAddressIsDialedThere) {
  struct Case {
    std::string hostIP;
    std::string dialed;
  } cases[] = {
      {"", "engine-host"}, {"0.0.0.0", "engine-host"}, {"::", "engine-host"}, {"::1", "engine-host"},
      {"127.0.0.1", "127.0.0.1"}, {"10.88.0.1", "10.88.0.1"},
  };
  for (const auto& c : cases) {
    auto dialed = base::MakeChan<std::string>(1);
    auto ports = NewPortsManager(
        [dialed](const base::Context&, const std::string&, const std::string& address)
            -> base::Result<base::net::StreamPtr> {
          // Records the address and refuses, so no case needs a real service behind it.
          dialed.Send(address).Ignore();
          return base::New("connect: connection refused");
        },
        "engine-host", nullptr);
    auto local = ports->ProxyPort(base::Background(), "o", 0, c.hostIP);
    ASSERT_TRUE(local.ok()) << local.error().Message();
    auto conn = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(*local));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The dial runs on the forwarding task, so this waits for it.
    auto got = dialed.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.dialed + ":0") << "published on '" << c.hostIP << "'";
    (*conn)->Close().Ignore();
    ports->Stop();
  }
}

TEST(Forward, GivesUpAfterFiveDialsAndEndsWithItsContext) {
  int dials = 0;
  base::net::Dialer refusing = [&](const base::Context&, const std::string& net, const std::string&)
      -> base::Result<base::net::StreamPtr> {
    ++dials;
    EXPECT_EQ(net, "tcp4");
    return base::New("connect: connection refused");
  };
  auto pair = base::net::StreamPair();
  ASSERT_TRUE(pair.ok());
  // Forward leaves local open when it fails, so pair->first can be used again below.
  auto err = Forward(base::Background(), refusing, pair->first, "127.0.0.2:1");
  EXPECT_TRUE(err);
  EXPECT_EQ(dials, 5);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Nothing is written on either pair, so neither copy ends by itself and only the cancel can end
  // Forward.
  auto far = base::net::StreamPair();
  ASSERT_TRUE(far.ok());
  base::net::Dialer to_far = [&](const base::Context&, const std::string&, const std::string&)
      -> base::Result<base::net::StreamPtr> { return far->first; };
  auto done = base::MakeChan<base::Error>(1);
  base::Go([&, done] { done.Send(Forward(ctx, to_far, pair->first, "x:1")).Ignore(); });
  cancel();
  // Must come before the test returns: the task uses ctx, to_far and pair by reference.
  auto got = done.Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::Is(*got, base::ErrCanceled()));
  // Forward closed far->first itself. The local side is the caller's to close, which also ends a
  // copy still reading from it.
  pair->second->Close().Ignore();
  pair->first->Close().Ignore();
  far->second->Close().Ignore();
}

}  // namespace
}  // namespace agent::velkor
