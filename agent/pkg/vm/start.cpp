// The start sequence: files, configuration, boot, network, login, and the
// wait for the guest's engine.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/vm/cidata.h"
#include "agent/pkg/vm/iso.h"
#include "agent/pkg/vm/network.h"
#include "agent/pkg/vm/vm.h"
#include "base/cleanup.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/retry.h"
#include "base/task.h"

namespace agent::vm {

// Copies the first plain file in the image's /boot whose name starts with prefix to dest. An
// existing dest is replaced, so the copy follows the image on each call.
base::Error extractBootFile(const std::string& image, const std::string& prefix, const std::string& dest) {
  auto entries = isoReadDir(image, "/boot");
  if (!entries) return base::Wrap(entries.error(), "failed to read /boot");
  for (const auto& e : *entries) {
    // rfind with position 0 can match only at the start of the name: "vmlinuz-" takes
    // "vmlinuz-6.1" but not "old-vmlinuz-6.1", nor a bare "vmlinuz".
    if (e.dir || e.name.rfind(prefix, 0) != 0) continue;
    // The first match is the boot file: one that cannot be read is a
    // broken image, not a missing file.
    auto data = isoReadFile(image, "/boot/" + e.name);
    if (!data) return base::Wrapf(data.error(), "failed to open '{}'", e.name);
    if (auto err = base::fs::WriteFileAtomic(dest, *data, 0644)) return base::Wrapf(err, "failed to create '{}'", dest);
    return base::Error();
  }
  return base::Errorf("file not found: {}", prefix);
}

// Takes the kernel and the initramfs out of the same base disk on each call, so the two files in
// dir belong together and to the disk the guest will use.
base::Result<vz::Ptr<vz::LinuxBootLoader>> createBootloader(const std::string& dir, const std::string& baseDisk) {
  std::string kernel = base::fs::JoinPath(dir, "vmlinuz"), initrd = base::fs::JoinPath(dir, "initramfs");
  // Checked first so that a missing disk is reported as such and not as a failure to read /boot.
  if (auto st = base::fs::Stat(baseDisk); !st) return base::Wrap(st.error(), "failed to open base disk");
  if (auto err = extractBootFile(baseDisk, "vmlinuz-", kernel)) return base::Wrap(err, "failed to extract vmlinuz");
  if (auto err = extractBootFile(baseDisk, "initramfs-", initrd)) return base::Wrap(err, "failed to extract initramfs");
  // hvc0 is the virtio console, which createVMConfig connects to the console log file. With
  // ignore_loglevel the kernel prints all its messages there, and a boot that times out quotes the
  // last line of that file.
  return vz::NewLinuxBootLoader(kernel, {vz::WithInitrd(initrd), vz::WithCommandLine("console=hvc0 ignore_loglevel")});
}

base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupCIDataDisk(const std::string& dir,
                                                                     const std::string& publicKey,
                                                                     bool withGVisorNetwork) {
  std::string path = base::fs::JoinPath(dir, "cidatadisk");
  // The network mode is passed on because the guest's setup data is generated for it. It has to
  // agree with the network device createVMConfig attaches.
  if (auto err = generateCIDataDiskFile(path, publicKey, withGVisorNetwork))
    return base::Wrap(err, "generate cidata disk file");
  // The second argument makes the attachment read-only: the guest reads its setup data from this
  // disk and cannot change it.
  auto att = vz::NewDiskImageStorageDeviceAttachment(path, true);
  if (!att) return base::Wrap(att.error(), "create cidata storage device attachment");
  auto dev = vz::NewVirtioBlockDeviceConfiguration(*att);
  if (!dev) return dev.error();
  return vz::Ptr<vz::StorageDeviceConfiguration>(*dev);
}

base::Result<vz::Ptr<vz::VirtioNetworkDeviceConfiguration>> natNetworkConfig() {
  auto att = vz::NewNATNetworkDeviceAttachment();
  if (!att) return base::Wrap(att.error(), "creation of the networking attachment failed");
  auto dev = vz::NewVirtioNetworkDeviceConfiguration(*att);
  if (!dev) return base::Wrap(dev.error(), "creation of the networking configuration failed");
  return *dev;
}

// A vmFd of 0 or more selects the user-mode network, and -1 selects NAT. The descriptor is only
// used here, not closed: it stays with the caller on success and on failure.
base::Result<vz::Ptr<vz::VirtualMachineConfiguration>> createVMConfig(const std::string& baseDisk,
                                                                    const std::string& dir,
                                                                    const std::string& publicKey,
                                                                    const vz::Ptr<vz::MACAddress>& mac, int vmFd,
                                                                    const std::string& consoleLog) {
  auto baseDev = setupBaseDisk(baseDisk);
  if (!baseDev) return base::Wrap(baseDev.error(), "failed to create the base disk");
  auto loader = createBootloader(dir, baseDisk);
  if (!loader) return base::Wrap(loader.error(), "failed to create a new bootloader");
  // The framework wants a memory size in whole MiB, so the division drops the remainder:
  // 2147484000 bytes become 2048 MiB, which is 2147483648.
  uint64_t mem = vmMemorySize() / (1ull << 20) * (1ull << 20);
  auto config = vz::NewVirtualMachineConfiguration(*loader, vmCPUCount(), mem);
  if (!config) return base::Wrap(config.error(), "failed to create virtual machine configuration");
  auto diff = setupDiffDisk(dir);
  if (!diff) return base::Wrap(diff.error(), "failed to create diff disk");
  // The same test on vmFd picks the network device further down, so the guest's setup data and its
  // network card cannot disagree about the mode.
  auto ci = setupCIDataDisk(dir, publicKey, vmFd >= 0);
  if (!ci) return base::Wrap(ci.error(), "create cidata disk");
  (*config)->SetStorageDevicesVirtualMachineConfiguration({*baseDev, *diff, *ci});

  vz::Ptr<vz::VirtioNetworkDeviceConfiguration> net;
  if (vmFd >= 0) {
    auto att = vz::NewFileHandleNetworkDeviceAttachment(vmFd);
    if (!att) return base::Wrap(att.error(), "creation of the networking attachment failed");
    auto dev = vz::NewVirtioNetworkDeviceConfiguration(*att);
    if (!dev) return base::Wrap(dev.error(), "creation of the networking configuration failed");
    net = *dev;
  } else {
    auto dev = natNetworkConfig();
    if (!dev) return base::Wrap(dev.error(), "network creation failed");
    net = *dev;
  }
  // Both modes depend on this address: the user-mode network keeps a static lease for it, and NAT
  // mode looks for it in the host's leases file.
  net->SetMACAddress(mac);
  auto nets = (*config)->NetworkDevices();
  nets.push_back(net);
  (*config)->SetNetworkDevicesVirtualMachineConfiguration(nets);

  auto entropy = vz::NewVirtioEntropyDeviceConfiguration();
  if (!entropy) return base::Wrap(entropy.error(), "entropy device creation failed");
  (*config)->SetEntropyDevicesVirtualMachineConfiguration({*entropy});
  auto balloon = vz::NewVirtioTraditionalMemoryBalloonDeviceConfiguration();
  if (!balloon) return base::Wrap(balloon.error(), "balloon device creation failed");
  (*config)->SetMemoryBalloonDevicesVirtualMachineConfiguration({*balloon});
  // The false means the file is not appended to, so the log begins afresh and its last line
  // belongs to this boot.
  auto serial = vz::NewFileSerialPortAttachment(consoleLog, false);
  if (!serial) return base::Wrap(serial.error(), "serial port attachment creation failed");
  auto console = vz::NewVirtioConsoleDeviceSerialPortConfiguration(*serial);
  if (!console) return base::Wrap(console.error(), "console configuration failed");
  (*config)->SetSerialPortsVirtualMachineConfiguration({*console});
  return *config;
}

namespace {

// Unlimited attempts 100 ms apart, the last error kept, ended by ctx.
template <typename F>
base::Error every100ms(const base::Context& ctx, F&& f, std::function<void(unsigned, const base::Error&)> onRetry = {}) {
  // Zero attempts stands for no limit. Delay and maximum delay are equal, so the pause cannot grow
  // between attempts. An empty onRetry is replaced by a function that does nothing, because
  // calling an empty std::function throws.
  auto err = base::retry::Do(ctx, std::forward<F>(f), base::retry::Attempts(0),
                             base::retry::Delay(std::chrono::milliseconds(100)),
                             base::retry::MaxDelay(std::chrono::milliseconds(100)), base::retry::LastErrorOnly(true),
                             base::retry::OnRetry(onRetry ? onRetry : [](unsigned, const base::Error&) {}));
  // Once ctx has ended, its error is returned in place of the last attempt's. A caller that wants
  // the attempt's own error has to keep it itself, as the wait for a NAT address does.
  if (ctx.Err()) return ctx.Err();
  return err;
}

// One GET /_ping on the guest's engine socket through the SSH connection:
// the call every client makes first, with no program started in the guest
// for it (under emulation a "velkor ps" costs seconds of the guest's one
// host thread while its engine is starting).
base::Error velkorPing(const rvsdk::ssh::ClientPtr& client, const base::Context& ctx) {
  // Dialled anew for each ping, since the socket may not exist yet during the first attempts and
  // each request asks for its connection to be closed.
  auto c = client->Dial(ctx, "unix", kEngineSocket);
  if (!c) return base::Wrap(c.error(), "failed to reach the engine socket");
  auto conn = *c;
  // The stream's reads do not watch ctx: an engine that accepts and never
  // answers would hold the start for ever. Closing the stream ends them.
  auto unhook = base::AfterFunc(ctx, [conn] { conn->Close().Ignore(); });
  std::string got;
  base::Error err;
  // Connection: close makes the engine end the stream after its answer. Without it ReadAll would
  // go on waiting on a connection kept open for another request.
  if (auto w = conn->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"); !w) err = w.error();
  if (!err) {
    auto all = base::ReadAll(*conn);
    if (all) got = *all;
    else err = all.error();
  }
  unhook();
  conn->Close().Ignore();
  // Checked before the answer and the read error, because the hook may have closed the stream
  // under the read. The caller then sees the cancellation and not a broken connection.
  if (ctx.Err()) return ctx.Err();
  // In "HTTP/1.1 200 OK" the version fills positions 0 to 7 and " 200 " positions 8 to 12, hence
  // the need for more than 12 characters. A complete status line counts even if the read ended
  // with an error.
  if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12 && got.compare(8, 5, " 200 ") == 0) return base::Error();
  if (err) return base::Wrap(err, "failed to ping the engine");
  // Only the status line is quoted. Without a '\r' the whole answer is used, and an empty answer
  // shows as <>.
  return base::Errorf("the engine answered the ping with <{}>", got.substr(0, got.find('\r')));
}

}  // namespace

// Pings until the engine answers with 200 or ctx ends. There is no limit on attempts here, so the
// caller's context must carry one.
base::Error waitForVelkor(const base::Context& ctx, const rvsdk::ssh::ClientPtr& client) {
  auto log = logs::Logger();
  auto err = every100ms(
      ctx, [&] { return velkorPing(client, ctx); },
      [&](unsigned attempt, const base::Error& e) {
        // One failure in twenty is logged. At 100 ms between attempts that is a line every two
        // seconds or more, depending on how long each ping takes.
        if (attempt % 20 == 0) log.Trace("Failed to get Velkor up, retrying...", "error", e, "attempt", uint64_t(attempt));
      });
  if (err) return base::Wrap(err, "failed to wait for Velkor to start");
  return base::Error();
}

// Prepares the files, the configuration and the network, then starts the machine and waits for its
// address, SSH and the engine in that order, as each step uses the one before. Until the machine
// object exists, errors are returned directly. After that they go through fail, which stops what
// has been set up.
base::Result<VMPtr> Start(const base::Context& ctx, const VMConfig& config) {
  auto log = logs::Logger();
  std::string uri = config.ImageURI;
  if (uri.empty()) {
    auto d = defaultImage();
    if (!d) return base::Wrap(d.error(), "failed to get default image");
    uri = *d;
  }
  auto started = base::RealClock().Now();
  auto age = [&] { return base::Duration(base::RealClock().Now() - started); };
  // Shared from the start because the state task below keeps a weak pointer to it and the caller
  // gets a shared one.
  auto v = std::make_shared<vzVM>();
  v->logsDir = config.LogsDir;

  auto dir = vmDir();
  if (!dir) return base::Wrap(dir.error(), "failed to create instance directory");
  if (auto err = base::fs::MkdirAll(*dir, 0755)) return base::Wrap(err, "failed to create instance directory");
  log.Info("Using VM directory", "dir", *dir);
  auto baseDisk = downloadVMImage(ctx, *dir, uri);
  if (!baseDisk) return base::Wrap(baseDisk.error(), "failed to download base disk");
  // The pair is split later: the second half goes onto the guest's setup disk as the public key,
  // and the first is what the SSH client logs in with.
  auto key = internalSSHKey(loginKeyDir());
  if (!key) return base::Wrap(key.error(), "failed to get internal SSH key");
  log.Debug("Getting mac addr...");
  auto mac = getMacAddress(*dir);
  if (!mac) return base::Wrap(mac.error(), "failed to get MAC address");

  // The guard holds pointers to the two variables, not their values, so it sees descriptors
  // assigned later. Setting a variable to -1 is how ownership is handed on, and each early return
  // closes what is still held.
  int vmFd = -1, netFd = -1;
  struct fds {
    int* a;
    int* b;
    ~fds() {
      if (*a >= 0) ::close(*a);
      if (*b >= 0) ::close(*b);
    }
  } closeFds{&vmFd, &netFd};
  if (config.WithGVisorNetwork) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
      return base::Wrap(base::fs::NewPathError("socketpair", "", errno), "failed to create socket pair");
    // Both ends are stored before tune runs, so the guard closes the pair if tuning fails.
    vmFd = sv[0];
    netFd = sv[1];
    if (auto err = tune(vmFd)) return base::Wrap(err, "failed to tune socket");
  }
  log.Debug("Creating VM config...");
  auto vzConfig = createVMConfig(*baseDisk, *dir, key->second, *mac, vmFd,
                                 base::fs::JoinPath(config.LogsDir, "embedded-runtime.log"));
  if (!vzConfig) return base::Wrap(vzConfig.error(), "create virtual machine configuration");
  log.Debug("Validating VM config...");
  auto [valid, verr] = (*vzConfig)->Validate();
  // A configuration can be refused without an error, and wrapping an empty one would hide the
  // refusal, so a text is supplied for that case.
  if (!valid || verr) return base::Wrap(verr ? verr : base::New("invalid configuration"), "validation failed");
  log.Debug("Creating VM...");
  auto machine = vz::NewVirtualMachine(*vzConfig);
  if (!machine) return base::Wrap(machine.error(), "failed to create virtual machine");
  v->vm = *machine;

  // Stops the half-started machine and returns the error it was given; a failing stop is only
  // logged, so the first cause is kept. The stop runs on a context of its own, because ctx may be
  // the very thing that ended the start.
  auto fail = [&](base::Error err) -> base::Result<VMPtr> {
    // A guest that is not up may never heed the power button (its kernel
    // still booting, or stuck): the forced stop must come within the 20 s.
    v->requestStopWait = std::min(v->requestStopWait, kFailedBootPowerOffWait);
    auto [sctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    if (auto e = v->Stop(sctx)) log.Warn("Failed to stop VM", "error", e);
    cancel();
    return err;
  };

  auto states = v->vm->StateChangedNotify();
  // The task holds the VM weakly, as a shared pointer in it would keep the VM alive for as long as
  // states arrive. It ends when the channel closes and Recv gives nothing.
  std::weak_ptr<vzVM> weak = v;
  base::Go([states, weak, log] {
    while (auto s = states.Recv()) {
      log.Debug("VM state changed", "state", vz::String(*s));
      if (auto self = weak.lock()) self->notifyWatchers(*s);
    }
  });

  base::Chan<base::Error> networkFailed;  // never sent on in NAT mode
  if (config.WithGVisorNetwork) {
    std::string subnet = config.NetworkGatewaySubnet.empty() ? kDefaultSubnet : config.NetworkGatewaySubnet;
    int fd = netFd;
    // If this kept its value, the guard would close the number a second time, and by then it could
    // belong to another open file.
    netFd = -1;  // the network owns it from here, also on failure
    auto p = startGVProxy(fd, subnet, (*mac)->String());
    if (!p) return fail(base::Wrap(p.error(), "network creation failed"));
    auto d = p->Dialer;
    // The lambda keeps the dialer, and through it the network object, alive after p goes out of
    // scope.
    v->dialer = [d](const base::Context& c, const std::string& n, const std::string& a) { return d->DialContext(c, n, a); };
    v->stopNetwork = p->Stop;
    v->ip = p->VMAddress;
    networkFailed = p->Failed;
  } else {
    v->dialer = base::net::DefaultDialer();
  }

  // A runtime left while its files were made starts no machine.
  if (ctx.Err()) return fail(ctx.Err());

  // The waits below run on boot, which also ends when the machine stops,
  // the user-mode network fails or the boot outlasts its bound: no guest
  // can answer then, and only ctx would end them otherwise. Its cause
  // names what ended the boot.
  auto [boot, endBoot] = base::WithCancelCause(ctx);
  // Runs on each return, with success or failure, and ends boot so that the watching task below
  // does not outlive the start for long.
  base::Cleanup endWatch([endBoot = endBoot] { endBoot(base::Error()); });
  const base::Duration limit = bootLimit();
  const std::string consoleLog = base::fs::JoinPath(config.LogsDir, "embedded-runtime.log");
  // The captures are copies because the task may still be running when Start returns: endWatch
  // signals it but does not wait. The state watch and the time limit are both set up before the
  // machine starts, so an early stop is seen and the start itself counts towards the limit.
  base::Go([boot = boot, endBoot = endBoot, states = v->watchState(boot), networkFailed, limit, consoleLog,
            bound = base::RealClock().After(limit)] {
    base::Error why;
    bool watching = true;
    // Each pass handles one event. A state that stateOf maps to Unknown sets no reason, so the
    // loop goes on; a closed channel or the end of boot leaves it without a reason.
    while (watching && !why) {
      base::Select(base::OnRecv(bound,
                                [&](std::optional<base::Time>) {
                                  // The console is read only when the time is up, so the message
                                  // shows how far the guest had got at that moment.
                                  std::string stage = consoleStage(consoleLog);
                                  why = base::New(kBootTimedOut,
                                                  fmt::format("the guest did not reach its engine within {}; its "
                                                              "console's last line: {}",
                                                              base::FormatDuration(limit),
                                                              stage.empty() ? "(none)" : base::Quote(stage)));
                                }),
                   base::OnRecv(states,
                                [&](std::optional<vz::VirtualMachineState> st) {
                                  if (!st) watching = false;  // the boot has ended
                                  else if (stateOf(*st) != State::Unknown)
                                    why = base::Errorf("the virtual machine stopped during the boot (state {})",
                                                       vz::String(*st));
                                }),
                   base::OnRecv(networkFailed,
                                [&](std::optional<base::Error> e) {
                                  if (!e) watching = false;
                                  else why = base::Wrap(*e, "the user-mode network failed during the boot");
                                }),
                   base::OnDone(boot, [&] { watching = false; }));
    }
    // The reason becomes the cause of boot. If the time limit fires while Start waits for SSH,
    // that wait ends with a plain cancellation, and bootErr puts the time-out message in its
    // place.
    if (why) endBoot(why);
  });
  // A wait's error, or what ended the boot when that came first.
  auto bootErr = [&ctx, boot = boot](base::Error err) { return boot.Err() && !ctx.Err() ? boot.Cause() : err; };

  log.Debug("VM starting...");
  {
    // The framework's start does not watch ctx: it runs on a task of its
    // own, which also closes the VM's end of the pair once the framework
    // holds its own descriptor of it.
    auto result = base::MakeChan<base::Error>(1);
    // The descriptor passes to the task, and vmFd becomes -1 so that the guard leaves it alone.
    // Start may return while the framework is still starting and still needs it.
    int fd = std::exchange(vmFd, -1);
    auto machine = v->vm;
    base::Go([machine, result, fd] {
      auto err = machine->Start();
      if (fd >= 0) ::close(fd);
      // The channel has room for one value, so the task can finish even when Start has stopped
      // listening.
      result.TrySend(err);
    });
    base::Error err;
    // Whichever comes first decides. A failed boot gives its cause, and the caller's own
    // cancellation gives the error of ctx.
    base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { err = e.value_or(base::Error()); }),
                 base::OnDone(boot, [&] { err = bootErr(ctx.Err() ? ctx.Err() : boot.Cause()); }));
    if (err) return fail(base::Wrap(err, "failed to start virtual machine"));
  }
  log.Debug("VM started", "age", age());

  if (!config.WithGVisorNetwork) {
    log.Debug("Waiting for IP...");
    std::string macText = (*mac)->String();
    // The lease comes from the host's DHCP server; a host without one (or
    // without its leases file) never gives one, so the wait has a limit of
    // its own as well as ctx.
    base::Duration limit = natAddressWait;
    // Derived from boot, so the wait ends at the shorter of the two limits, and also when the
    // machine stops.
    auto [nctx, ncancel] = base::WithTimeout(boot, limit);
    base::Error last;
    auto err = every100ms(nctx, [&]() -> base::Error {
      auto ip = GetIPAddressByMACAddress(macText);
      // The lookup's error is kept in last because every100ms returns only the context's error
      // after a time-out, which would not say what was wrong with the leases file.
      if (!ip) return last = ip.error();
      v->ip = *ip;
      return base::Error();
    });
    ncancel();
    // If boot has ended, its cause explains the failure. Otherwise only the address limit has
    // passed, and the message names the leases file and the last lookup error.
    if (err && boot.Err()) err = bootErr(err);
    else if (err)
      err = base::Errorf("no lease for it in the host's DHCP leases file {} after {} (NAT mode needs the host's DHCP "
                         "server; the user-mode network does not): {}",
                         kDHCPLeasesFile, base::FormatDuration(limit), last ? last.Message() : err.Message());
    if (err) return fail(base::Wrapf(err, "failed to get IP for '{}' mac", macText));
    log.Debug("IP assigned", "age", age(), "ip", v->ip);
  }

  log.Debug("Creating SSH client...");
  // By now v->ip is set in both modes, from the subnet or from the lease, and v->dialer is the one
  // that can reach it.
  auto client = createSSHClient(boot, v->dialer, v->ip, key->first);
  if (!client) return fail(base::Wrap(bootErr(client.error()), "failed to create SSH client"));
  v->sshClient = *client;
  log.Debug("SSH client created", "age", age());

  log.Debug("Waiting for Velkor to start...");
  if (auto err = waitForVelkor(boot, v->sshClient)) {
    // The error from the wait says only that boot was cancelled, so the cause replaces it. When
    // the caller cancelled ctx, the error stays as it is.
    if (boot.Err() && !ctx.Err()) err = base::Wrap(boot.Cause(), "failed to wait for Velkor to start");
    return fail(err);
  }
  log.Debug("Velkor started", "age", age());
  // Recorded only once the engine has answered, so a failed start does not replace the VM recorded
  // before.
  setLastStartedVM(v);
  return VMPtr(v);
}

}  // namespace agent::vm
