/*
 * Checks the configuration wrappers together with the framework layer below them, without starting
 * a machine. The fixture installs a fake hypervisor, fixed host facts and small files in a
 * temporary directory, so the limits and messages expected do not depend on the host. Each test
 * builds objects through the public factories and compares results, recorded values and error
 * texts. The hypervisor, host facts and version reader are set through free functions and not held
 * by a configuration, so a test that changes the reader has to set it again at its end.
 */
#include "vmbinding/configuration.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/support/tempdir.h"
#include "vmbinding/backend.h"
#include "vmbinding/framework.h"
#include "vmbinding/internal/objc/objc.h"

namespace vz {
namespace {

// Accepts every machine; the framework's own rules are what is tested.
class AnyHypervisor : public fw::Hypervisor {
 public:
  // Refuses only plans with socket devices, which lets one table row show that a refusal by the
  // back end comes out of Validate.
  base::Error Supports(const fw::MachinePlan& plan) override {
    return plan.socket_devices ? base::New("no socket devices here") : base::Error();
  }
  // The tests stop at validation, so this only has to satisfy the interface.
  base::Result<std::unique_ptr<fw::Instance>> Create(const fw::MachinePlan&, fw::Events) override {
    return base::New("not here");
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::SetHypervisor(std::make_shared<AnyHypervisor>());
    // These facts set the upper limits in the validation table: 4 CPUs and 8 GiB, which is 8192
    // MiB. The cast comes before the shift because 8 << 30 does not fit in 32 bits.
    SetHostFacts({.LogicalCPUs = [] { return 4u; }, .MemoryBytes = [] { return uint64_t(8) << 30; }});
    kernel_ = dir_.Write("vmlinuz", "kernel");
    initrd_ = dir_.Write("initrd", "initrd");
    disk_ = dir_.Write("disk", std::string(4096, '\0'));
  }
  Ptr<LinuxBootLoader> Loader() {
    auto l = NewLinuxBootLoader(kernel_, {WithInitrd(initrd_), WithCommandLine("console=hvc0")});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(l);
    return *l;
  }
  // Holds the files for as long as the fixture lives; the paths below point into it.
  testing::support::TempDir dir_{"vmbinding_config"};
  std::string kernel_, initrd_, disk_;
};

TEST_F(ConfigTest, ValidationFollowsTheFrameworkRules) {
  constexpr uint64_t MiB = 1 << 20;
  // Rows sit on the limits or just past them: 4 CPUs and 8192 MiB pass, 5 and 8193 fail. The row
  // with 4096 extra bytes is within the range, so only the rule about whole MiB can refuse it. The
  // text in says is a part of the expected message and is not looked at for valid rows.
  struct Case {
    const char* name;
    uint64_t cpus;
    uint64_t memory;
    int balloons;
    int sockets;
    bool valid;
    const char* says;
  } cases[] = {
      {"smallest", 1, 128 * MiB, 1, 0, true, ""},
      {"all host CPUs and memory", 4, 8192 * MiB, 0, 0, true, ""},
      {"no CPU", 0, 512 * MiB, 0, 0, false, "number of CPUs must be between 1 and 4"},
      {"more CPUs than the host", 5, 512 * MiB, 0, 0, false, "number of CPUs"},
      {"CPU count beyond 32 bits", uint64_t(1) << 32, 512 * MiB, 0, 0, false, "number of CPUs"},
      {"too little memory", 1, 64 * MiB, 0, 0, false, "memory size must be between"},
      {"more memory than the host", 1, 8193 * MiB, 0, 0, false, "memory size must be between"},
      {"memory not whole MiB", 1, 512 * MiB + 4096, 0, 0, false, "multiple of 1 MiB"},
      {"two balloons", 1, 512 * MiB, 2, 0, false, "one memory balloon"},
      {"socket device the back end lacks", 1, 512 * MiB, 0, 1, false, "no socket devices here"},
  };
  for (const auto& c : cases) {
    auto config = NewVirtualMachineConfiguration(Loader(), c.cpus, c.memory);
    // Creation has to succeed for bad values too, since the limits are applied only by Validate.
    ASSERT_TRUE(config) << c.name;
    std::vector<Ptr<MemoryBalloonDeviceConfiguration>> balloons;
    for (int i = 0; i < c.balloons; i++) balloons.push_back(*NewVirtioTraditionalMemoryBalloonDeviceConfiguration());
    (*config)->SetMemoryBalloonDevicesVirtualMachineConfiguration(balloons);
    if (c.sockets) {
      // The header declares no factory for socket devices, so the test wraps the raw object itself
      // and hands over its reference.
      Ptr<SocketDeviceConfiguration> sock = std::make_shared<VirtioSocketDeviceConfiguration>(
          objc::Pointer::Owned(fw::newVZVirtioSocketDeviceConfiguration()));
      (*config)->SetSocketDevicesVirtualMachineConfiguration({sock});
    }
    auto [valid, err] = (*config)->Validate();
    EXPECT_EQ(valid, c.valid) << c.name << ": " << err.Message();
    if (!c.valid) {
      ASSERT_TRUE(base::As<NSError>(err)) << c.name;
      EXPECT_NE(err.Message().find(c.says), std::string::npos) << c.name << ": " << err.Message();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.Message().rfind("Error Domain=VZErrorDomain Code=", 0), 0u) << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name;
    }
  }
}

TEST_F(ConfigTest, BootLoaderChecksItsFiles) {
  auto ok = NewLinuxBootLoader(kernel_, {WithInitrd(initrd_), WithCommandLine("a \"b\"")});
  ASSERT_TRUE(ok);
  // The quotes inside the command line must come out escaped.
  EXPECT_EQ((*ok)->String(), "vmlinuz: \"" + kernel_ + "\", initrd: \"" + initrd_ + "\", command-line: \"a \\\"b\\\"\"");

  auto no_kernel = NewLinuxBootLoader(dir_.Path("missing"));
  ASSERT_FALSE(no_kernel);
  EXPECT_EQ(no_kernel.error().Message(), "invalid linux kernel path: stat " + dir_.Path("missing") + ": no such file or directory");
  // The cause must still be recognizable under the added prefix, not just readable in the text.
  EXPECT_TRUE(base::fs::IsNotExist(no_kernel.error()));

  // Making the option does not fail; the error appears when the factory applies it.
  auto no_initrd = NewLinuxBootLoader(kernel_, {WithInitrd(dir_.Path("nope"))});
  ASSERT_FALSE(no_initrd);
  EXPECT_EQ(no_initrd.error().Message().rfind("invalid initial RAM disk path: ", 0), 0u);
}

TEST_F(ConfigTest, FileHandleAttachmentWantsADatagramSocket) {
  int dgram[2], stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);

  auto a = NewFileHandleNetworkDeviceAttachment(dgram[0]);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->MaximumTransmissionUnit(), 1500);
  // An IPv4 socket that was never bound is accepted as well.
  EXPECT_TRUE(NewFileHandleNetworkDeviceAttachment(udp));

  auto s = NewFileHandleNetworkDeviceAttachment(stream[0]);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the fileHandle must be a datagram socket");

  // A regular file fails in getsockopt itself, before the socket type is compared, hence a
  // different message from the stream socket's.
  int file = ::open(disk_.c_str(), O_RDONLY);
  auto f = NewFileHandleNetworkDeviceAttachment(file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "getsockopt: socket operation on non-socket");

  // The descriptor stays the caller's.
  a = base::Error(base::New("dropped"));
  // The assignment above dropped the last holder of the attachment. The write returns 1 only if
  // dgram[0] is still open.
  EXPECT_EQ(::write(dgram[0], "x", 1), 1);
  for (int fd : {dgram[0], dgram[1], stream[0], stream[1], udp, file}) ::close(fd);
}

TEST_F(ConfigTest, MACAddressesAndNetworkDevices) {
  auto mac = NewMACAddress({0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd});
  ASSERT_TRUE(mac);
  EXPECT_EQ((*mac)->String(), "5a:94:ef:e4:0c:dd");
  EXPECT_EQ((*mac)->HardwareAddr(), (std::vector<uint8_t>{0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd}));
  // Three bytes become "01:02:03", which the framework does not accept.
  EXPECT_FALSE(NewMACAddress({1, 2, 3}));

  auto random = NewRandomLocallyAdministeredMACAddress();
  ASSERT_TRUE(random);
  auto bytes = (*random)->HardwareAddr();
  ASSERT_EQ(bytes.size(), 6u);
  // The lowest bit marks a multicast address and the next one a local address. The fixed address
  // above passes the same test: 0x5a ends in binary 10.
  EXPECT_EQ(bytes[0] & 0x03, 0x02);  // locally administered, unicast

  auto config = NewVirtualMachineConfiguration(Loader(), 1, 256 << 20);
  EXPECT_TRUE((*config)->NetworkDevices().empty());
  auto nic = NewVirtioNetworkDeviceConfiguration(*NewNATNetworkDeviceAttachment());
  (*nic)->SetMACAddress(*mac);
  (*config)->SetNetworkDevicesVirtualMachineConfiguration({*nic});
  auto back = (*config)->NetworkDevices();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0]->owned());
  // The same framework object, not a copy of it.
  EXPECT_EQ(back[0]->ptr(), (*nic)->ptr());
  // Counted while the read-back wrapper still exists. If that wrapper released its object when
  // cleared, the second count would be one lower.
  long refs = static_cast<objc::Object*>((*nic)->ptr())->refs;
  back.clear();  // a read-back wrapper gives nothing back
  EXPECT_EQ(static_cast<objc::Object*>((*nic)->ptr())->refs, refs);
}

TEST_F(ConfigTest, DisksAndBlockIdentifiers) {
  auto missing = NewDiskImageStorageDeviceAttachment(dir_.Path("none"), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + dir_.Path("none") + ": no such file or directory");

  auto att = NewDiskImageStorageDeviceAttachmentWithCacheAndSync(disk_, false, DiskImageCachingMode::Automatic,
                                                                 DiskImageSynchronizationMode::Fsync);
  ASSERT_TRUE(att) << att.error().Message();
  auto blk = NewVirtioBlockDeviceConfiguration(*att);
  ASSERT_TRUE(blk);
  EXPECT_EQ(*(*blk)->BlockDeviceIdentifier(), "");
  // An error tests false when the call has succeeded.
  EXPECT_FALSE((*blk)->SetBlockDeviceIdentifier("basedisk"));
  base::Error bad = (*blk)->SetBlockDeviceIdentifier("far too long for a disk serial");
  ASSERT_TRUE(base::As<NSError>(bad));
  // The refused identifier must not have replaced the recorded one.
  EXPECT_EQ(*(*blk)->BlockDeviceIdentifier(), "basedisk");

  // The enum has a fixed underlying type, so 7 is a valid value without a name; the framework has
  // to refuse it.
  auto bad_mode = NewDiskImageStorageDeviceAttachmentWithCacheAndSync(disk_, false, DiskImageCachingMode(7),
                                                                      DiskImageSynchronizationMode::Full);
  ASSERT_FALSE(bad_mode);
  EXPECT_TRUE(base::As<NSError>(bad_mode.error()));
}

TEST_F(ConfigTest, GatedOperationsOnAnOlderSystem) {
  // 11.7 passes the gate for 11 and fails those for 12 and 13, so the configuration can still be
  // made while the newer operations are refused.
  SetOSProductVersionReader([] { return base::Result<std::string>(std::string("11.7")); });
  auto config = NewVirtualMachineConfiguration(Loader(), 1, 256 << 20);
  ASSERT_TRUE(config);
  // This gate passes, so the failure comes from the bad descriptor.
  auto att = NewFileHandleNetworkDeviceAttachment(-1);
  EXPECT_FALSE(att);
  // The disk file exists, so a missing image cannot be the reason for the failure.
  EXPECT_TRUE(base::Is(NewDiskImageStorageDeviceAttachmentWithCacheAndSync(disk_, true, DiskImageCachingMode::Automatic,
                                                                           DiskImageSynchronizationMode::Full)
                           .error(),
                       ErrUnsupportedVersion()));
  // Setters without a result do nothing (the framework side would end the
  // process if they reached it).
  (*config)->SetGraphicsDevicesVirtualMachineConfiguration({*NewVirtioEntropyDeviceConfiguration()});
  (*config)->SetConsoleDevicesVirtualMachineConfiguration({*NewVirtioEntropyDeviceConfiguration()});
  // SetUp does not set the reader, so without this line tests that run later would still see 11.7.
  SetOSProductVersionReader([] { return base::Result<std::string>(std::string("15.5")); });
}

TEST(NSErrorTest, TextQuotesTheDescription) {
  // The description holds quotes and a line break. Both must come out escaped, the break as a
  // backslash and an n, so that the text stays on one line; the user info is inserted as it is.
  NSError e("VZErrorDomain", 2, "bad \"disk\"\n", "{}");
  EXPECT_EQ(e.Text(), "Error Domain=VZErrorDomain Code=2 Description=\"bad \\\"disk\\\"\\n\" UserInfo={}");
}

}  // namespace
}  // namespace vz
