/*
 * Checks the subnet arithmetic, the start and stop of the user-mode network, the socket buffer
 * sizes and the reading of DHCP leases. The network tests use real socket pairs but no guest, so
 * they cover what can be seen from the host: errors, the closed descriptor and refused dials. The
 * lease tests go from the parser on strings to the lookup on temporary files.
 */
#include "agent/pkg/vm/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/support/tempdir.h"

namespace agent::vm {
namespace {

using usernet::FormatIPv4;

// A /29 has eight addresses, which puts the gateway at .6. A /30 still has a host 3 and fails on
// host 4, while a /31 already fails on host 3, so the error text tells the two apart.
TEST(SubnetAddressesTest, RolesFollowTheHostNumbers) {
  struct Case {
    std::string subnet, gateway, vm, host, err;
  } cases[] = {
      {"10.20.4.0/24", "10.20.4.254", "10.20.4.3", "10.20.4.4", ""},
      {"192.168.127.0/29", "192.168.127.6", "192.168.127.3", "192.168.127.4", ""},
      {"10.20.4.77/24", "10.20.4.254", "10.20.4.3", "10.20.4.4", ""},  // host bits are ignored
      {"10.0.0.0/30", "", "", "", "failed to calculate host IP: "},
      {"10.0.0.0/31", "", "", "", "failed to calculate vm IP: "},
      {"10.20.4.0", "", "", "", "invalid CIDR address"},
      {"10.20.4.0/33", "", "", "", "failed to parse subnet: "},
      {"nonsense/24", "", "", "", "failed to parse subnet: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    auto s = subnetAddresses(c.subnet);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Message().find(c.err), std::string::npos) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(FormatIPv4(s->Gateway), c.gateway);
    EXPECT_EQ(FormatIPv4(s->VM), c.vm);
    EXPECT_EQ(FormatIPv4(s->Host), c.host);
  }
}

TEST(StartGVProxyTest, ABadSubnetFailsAndClosesTheSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  // A /30 has no host 4, so the start fails before a network exists, and the descriptor has to be
  // closed on that early path.
  auto p = startGVProxy(sv[1], "10.0.0.0/30", "5a:94:ef:e4:0c:01");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("failed to calculate host IP"), std::string::npos);
  char c = 0;
  // Sending to a closed peer fails, which makes the close visible from this end. MSG_DONTWAIT
  // keeps the test from blocking if the peer is still open.
  EXPECT_LT(::send(sv[0], &c, 1, MSG_DONTWAIT), 0);  // the host end is gone
  ::close(sv[0]);
}

TEST(StartGVProxyTest, DialsOnlyTCPAndStopsTwice) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  // The resolver file does not exist: the start must still succeed, only without search domains.
  auto p = startGVProxy(sv[1], kDefaultSubnet, "5a:94:ef:e4:0c:01", "/nonexistent/resolv.conf");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->VMAddress, "10.20.4.3");
  auto udp = p->Dialer->DialContext(base::Background(), "udp", "10.20.4.3:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "unsupported network: udp");
  p->Stop();
  p->Stop();
  // The dialer still holds the network after the stop, so a late dial must come back with an
  // error.
  auto after = p->Dialer->DialContext(base::Background(), "tcp", "10.20.4.3:22");
  EXPECT_FALSE(after);
  ::close(sv[0]);
}

TEST(TuneTest, SetsTheBuffersOfTheVMEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  ASSERT_FALSE(tune(sv[0]));
  int snd = 0, rcv = 0;
  socklen_t len = sizeof snd;
  ::getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &snd, &len);
  ::getsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  // Linux doubles what it is asked for and may cap it at the system limit.
  EXPECT_GE(snd, 1 << 18);
  // The two sizes are compared with each other, not with what was asked for: if one system limit
  // cuts both to the same value, rcv equals snd and the test still passes.
  EXPECT_GT(rcv, snd / 2);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(NormaliseMACTest, DropsTheLeadingZeroOfEachOctet) {
  EXPECT_EQ(normaliseMAC("0a:00:0f:10:e0:05"), "a:0:f:10:e0:5");
  EXPECT_EQ(normaliseMAC("5a:94:ef:e4:0c:dd"), "5a:94:ef:e4:c:dd");
  // An octet already cut to one digit stays as it is, so normalising twice changes nothing more.
  EXPECT_EQ(normaliseMAC("5a:94:ef:e4:c:dd"), "5a:94:ef:e4:c:dd");
}

TEST(DHCPLeasesTest, ParsesBlocks) {
  const std::string block1 = "{\n\tname=vm\n\tip_address=192.168.64.2\n\thw_address=1,5a:94:ef:e4:c:dd\n"
                             "\tidentifier=1,5a:94:ef:e4:c:dd\n\tlease=0x65b0c1a2\n}\n";
  // It has the same hardware address as block1 but another IP: the parser must keep both and leave
  // the choice to the lookup.
  const std::string block2 = "{\n name=other\n ip_address=192.168.64.9\n hw_address=1,5a:94:ef:e4:c:dd\n}\n";
  struct Case {
    std::string name, text;
    size_t entries;
    std::string err;
  } cases[] = {
      {"well formed", block1, 1, ""},
      {"two blocks for one MAC", block1 + block2, 2, ""},
      {"blank lines are skipped", "\n" + block1 + "\n   \n" + block2, 2, ""},
      {"unknown keys are skipped", "{\n name=vm\n colour=blue\n ip_address=1.2.3.4\n hw_address=1,a:b:c:d:e:f\n}\n", 1,
       ""},
      {"a line without = fails", "{\n name=vm\n garbage\n}\n", 0, "invalid line in dhcp leases file: garbage"},
      {"a key outside a block fails", "name=vm\n", 0, "unable to parse line: name=vm"},
      {"a short hw_address fails", "{\n hw_address=1\n}\n", 0, "unable to parse line: hw_address=1"},
      {"an unclosed block keeps what was complete", block1 + "{\n name=half\n", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringReader r(c.text);
    auto p = parseDHCPdLeasesFile(r);
    EXPECT_EQ(p.Entries.size(), c.entries);
    if (c.err.empty()) {
      EXPECT_FALSE(p.Err) << p.Err.Message();
    } else {
      ASSERT_TRUE(p.Err);
      EXPECT_EQ(p.Err.Message(), c.err);
    }
  }
  base::StringReader r(block1);
  auto p = parseDHCPdLeasesFile(r);
  ASSERT_EQ(p.Entries.size(), 1u);
  const auto& e = p.Entries[0];
  EXPECT_EQ(e.Name, "vm");
  EXPECT_EQ(e.IPAddress, "192.168.64.2");
  // The hardware address loses the "1," in front, while the identifier keeps its whole text.
  EXPECT_EQ(e.HWAddress, "5a:94:ef:e4:c:dd");
  EXPECT_EQ(e.ID, "1,5a:94:ef:e4:c:dd");
  EXPECT_EQ(e.Lease, "0x65b0c1a2");
}

TEST(DHCPLeasesTest, LooksUpTheFirstEntryOfAMAC) {
  testing::support::TempDir dir("dhcp_leases");
  std::string file = dir.Write("dhcpd_leases",
                               "{\n ip_address=10.0.0.5\n hw_address=1,a:0:f:10:e0:5\n}\n"
                               "{\n ip_address=10.0.0.6\n hw_address=1,a:0:f:10:e0:5\n}\n");
  // Here 00 becomes 0 and 10 keeps its zero, which gives the text used in the file. Both blocks
  // match, and the first one wins.
  auto ip = getIPAddressFromFile(normaliseMAC("0a:00:0f:10:e0:05"), file);
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "10.0.0.5");

  auto missing = getIPAddressFromFile("1:2:3:4:5:6", file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not find an IP address for 1:2:3:4:5:6");

  EXPECT_FALSE(getIPAddressFromFile("1:2:3:4:5:6", dir.Path("absent")));
  // A malformed file must fail the lookup even though the MAC asked for is a plausible one.
  std::string bad = dir.Write("bad", "{\n what\n}\n");
  EXPECT_FALSE(getIPAddressFromFile("a:0:f:10:e0:5", bad));
}

}  // namespace
}  // namespace agent::vm
