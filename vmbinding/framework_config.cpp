// Framework side: errors, boot loader, configuration and devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.h"
#include "vmbinding/backend.h"
#include "vmbinding/framework.h"
#include "vmbinding/framework_objects.h"

namespace vz::fw {

namespace {

// Builds and fills the reference-counted objects that describe a virtual machine, then reduces
// them to a plain MachinePlan for the hypervisor. Callers create attachments, wrap them in device
// configurations, put those into arrays and hand the arrays to a configuration, which holds its
// parts through Ref. Validation checks the configuration's own limits first and asks the current
// hypervisor about the plan last. Failures go through an error slot as new error objects, while a
// failed availability check ends the process. Objects returned by the new... functions carry the
// caller's reference, with the random MAC address as the exception.
constexpr uint64_t kMiB = 1024 * 1024;
// 128 * 1,048,576 = 134,217,728 bytes, the lower bound that validation enforces and reports.
constexpr uint64_t kMinMemory = 128 * kMiB;

// Takes over the caller's reference to err: it moves into the slot, or is released when the caller
// passed no slot. Callers must not touch err afterwards.
void Fill(void** slot, void* err) {
  if (slot) *slot = err;
  else objc::releaseNSObject(err);
}

// A null path becomes an empty string, which validation later reports as a missing kernel.
std::string FileURL(const char* path) { return path ? path : ""; }

// Replaces the whole field, so setting an array twice keeps only the second. Changes made to the
// caller's array afterwards do not reach the configuration, but the items themselves are shared,
// not cloned.
void SetArray(Ref* field, void* array) {
  // The configuration keeps an immutable copy of what it was given.
  void* copy = objc::makeNSMutableArray(objc::getNSArrayCount(array));
  for (void* item : objc::ToPointerSlice(array)) objc::addNSMutableArrayVal(copy, item);
  *field = Ref(copy);
  // The new array starts with one reference and Ref adds a second; dropping the first leaves the
  // field as the only owner.
  objc::releaseNSObject(copy);
}

// Accepts exactly six two-digit hex groups joined by colons, in either letter case. On failure
// *out may already be partly written, so callers must discard it.
bool ParseMAC(const char* text, std::array<uint8_t, 6>* out) {
  // Six groups of two digits plus five colons make 17 characters. Checking the length first keeps
  // the indexing below inside the text.
  if (!text || std::strlen(text) != 17) return false;
  for (int i = 0; i < 6; i++) {
    // Groups start at 0, 3, 6, 9, 12 and 15. The last has no colon after it, which is why the
    // separator test stops at i < 5.
    const char* p = text + i * 3;
    if (i < 5 && p[2] != ':') return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // For "1a" hi is 1 and lo is 10, giving 1 * 16 + 10 = 26.
    int hi = hex(p[0]), lo = hex(p[1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

// Prints lower-case digits whatever case was parsed, so "02:1A:00:00:00:0F" comes back as
// "02:1a:00:00:00:0f".
std::string VZMACAddress::String() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

// An array that was never set counts as empty, so callers can loop or take the size without a null
// check. The pointers are borrowed and rely on the array staying alive.
std::vector<void*> Items(const Ref& array) {
  if (!array.get()) return {};
  return objc::ToPointerSlice(array.get());
}

// The empty error slot is simply a null pointer; hasError tests for exactly that.
void* newNSError() { return nullptr; }
bool hasError(void* err) { return err != nullptr; }

void* makeVZError(int32_t code, std::string description, std::vector<std::pair<std::string, std::string>> user_info) {
  auto* e = new VZError;
  e->domain = kErrorDomain;
  e->code = code;
  e->description = std::move(description);
  e->user_info = std::move(user_info);
  return e;
}

// Borrows err and copies its texts, so the caller still has to release it. Null, or an object of
// another class, gives a default result with code 0 and empty strings.
FlatNSError convertNSError2Flat(void* err) {
  auto* e = As<VZError>(err);
  if (!e) return {};
  // With one entry NSFilePath = /tmp/a the text is an opening brace, an indented line NSFilePath =
  // "/tmp/a"; and a closing brace on its own line. Without entries it is just "{}". Values are not
  // escaped.
  std::string info = "{";
  for (auto& [k, v] : e->user_info) info += fmt::format("\n    {} = \"{}\";", k, v);
  info += e->user_info.empty() ? "}" : "\n}";
  return {.domain = e->domain, .code = e->code, .localizedDescription = e->description, .userInfo = info};
}

bool availableAtLeast(OSVersion v) {
  // The framework side has its own check; the typed layer asked first.
  return !macOSAvailable(v);
}

std::string dumpProcessinfo() {
  // Doubled braces are fmt's escape for literal ones; the two single pairs take the compiler
  // version and the maximum allowed OS version.
  return fmt::format(
      "{{\n    \"LLVM (Clang) Version\" = \"g++ {}\";\n    \"Max Allowed OS Version\" = {};\n    \"Min Required OS "
      "Version\" = 110000;\n    \"Running OS Version\" = \"Linux\";\n    \"Target for arm64\" = 0;\n}}",
      __VERSION__, mac_os_x_version_max_allowed());
}

// Writes the report to stderr before aborting, since nothing after abort() can run and no
// destructors or exit handlers are called.
void raiseAvailabilityException() {
  std::fprintf(stderr,
               "Terminating: UnhandledAvailabilityException: This may possibly be a bug due to library handling "
               "errors.\nI would appreciate it if you could report it to the Quorvane Desktop issue tracker\n\n"
               "Information: %s\n",
               dumpProcessinfo().c_str());
  std::abort();
}

// Expands to an if without braces or else, so use it as a statement of its own. A false answer
// never returns to the caller, so no cleanup after it will run.
#define REQUIRE_AVAILABLE(maj, min) \
  if (!availableAtLeast({maj, min})) raiseAvailabilityException()

void* newVZLinuxBootLoader(const char* kernel_path) {
  auto* l = new VZLinuxBootLoader;
  l->kernel = FileURL(kernel_path);
  return l;
}

void setCommandLineVZLinuxBootLoader(void* loader, const char* text) { As<VZLinuxBootLoader>(loader)->command_line = text; }

void setInitialRamdiskURLVZLinuxBootLoader(void* loader, const char* path) {
  As<VZLinuxBootLoader>(loader)->initrd = FileURL(path);
}

// Stores the values unchecked; limits are tested only by validateVZVirtualMachineConfiguration.
// The boot loader gets a reference of its own, so the caller may release its one.
void* newVZVirtualMachineConfiguration(void* boot_loader, uint32_t cpu_count, uint64_t memory_size) {
  auto* c = new VZVirtualMachineConfiguration;
  c->boot_loader = Ref(boot_loader);
  c->cpu_count = cpu_count;
  c->memory_size = memory_size;
  return c;
}

uint64_t minimumAllowedMemorySizeVZVirtualMachineConfiguration() { return kMinMemory; }
// Asked from the host facts on each call rather than fixed at build time, so the upper limits
// depend on the machine this runs on.
uint64_t maximumAllowedMemorySizeVZVirtualMachineConfiguration() { return CurrentHostFacts().MemoryBytes(); }
uint32_t minimumAllowedCPUCountVZVirtualMachineConfiguration() { return 1; }
uint32_t maximumAllowedCPUCountVZVirtualMachineConfiguration() { return CurrentHostFacts().LogicalCPUs(); }

// Copies everything into plain values, so the plan stays usable after the configuration changes or
// goes away. Validation and machine start both use it, which keeps what was checked and what is
// started in the same form. Entries of an unexpected class, and disks or serial ports without a
// usable attachment, are left out silently.
MachinePlan PlanOf(const VZVirtualMachineConfiguration& c) {
  MachinePlan s;
  if (auto* l = c.boot_loader.as<VZLinuxBootLoader>()) {
    s.kernel = l->kernel;
    s.initrd = l->initrd;
    s.command_line = l->command_line;
  }
  s.cpus = c.cpu_count;
  s.memory_bytes = c.memory_size;
  for (void* p : Items(c.storage)) {
    auto* blk = As<VZVirtioBlockDeviceConfiguration>(p);
    auto* att = blk ? blk->attachment.as<VZDiskImageStorageDeviceAttachment>() : nullptr;
    if (!att) continue;
    s.disks.push_back({.path = att->path,
                       .read_only = att->read_only,
                       .caching_mode = att->caching_mode,
                       .sync_mode = att->sync_mode,
                       .identifier = blk->identifier});
  }
  for (void* p : Items(c.network)) {
    auto* dev = As<VZVirtioNetworkDeviceConfiguration>(p);
    if (!dev) continue;
    NetPlan n;
    // A file-handle attachment wins and sets fd and mtu. Otherwise nat tells whether the
    // attachment is the NAT one, and is false when there is none at all.
    if (auto* fh = dev->attachment.as<VZFileHandleNetworkDeviceAttachment>()) {
      n.fd = fh->fd;
      n.mtu = fh->mtu;
    } else {
      n.nat = dev->attachment.as<VZNATNetworkDeviceAttachment>() != nullptr;
    }
    // Without an address the plan keeps NetPlan's default for mac.
    if (auto* mac = dev->mac.as<VZMACAddress>()) n.mac = mac->String();
    s.nets.push_back(n);
  }
  for (void* p : Items(c.serial)) {
    auto* port = As<VZVirtioConsoleDeviceSerialPortConfiguration>(p);
    auto* att = port ? port->attachment.as<VZFileSerialPortAttachment>() : nullptr;
    if (att) s.serials.push_back({.path = att->path, .append = att->append});
  }
  // These devices carry no settings of their own, so the plan only needs to know how many there
  // are.
  s.entropy_devices = static_cast<int>(Items(c.entropy).size());
  s.balloon_devices = static_cast<int>(Items(c.balloons).size());
  s.socket_devices = static_cast<int>(Items(c.socket).size());
  return s;
}

// Stops at the first failed rule, so one call reports one problem. Returns true without touching
// the error slot. The config argument must be a configuration object, as it is dereferenced
// unchecked.
bool validateVZVirtualMachineConfiguration(void* config, void** error) {
  auto* c = As<VZVirtualMachineConfiguration>(config);
  auto fail = [&](std::string why) {
    Fill(error, makeVZError(kErrorInvalidConfiguration, "Invalid virtual machine configuration. " + why));
    return false;
  };
  auto* loader = c->boot_loader.as<VZLinuxBootLoader>();
  // A null loader and an object of another class both end up here, because as() gives null for
  // either. The kernel test below relies on this one.
  if (!loader) return fail("A boot loader is required.");
  if (loader->kernel.empty()) return fail("The boot loader has no kernel.");
  uint32_t min_cpu = minimumAllowedCPUCountVZVirtualMachineConfiguration();
  uint32_t max_cpu = maximumAllowedCPUCountVZVirtualMachineConfiguration();
  if (c->cpu_count < min_cpu || c->cpu_count > max_cpu)
    return fail(fmt::format("The number of CPUs must be between {} and {}.", min_cpu, max_cpu));
  uint64_t max_mem = maximumAllowedMemorySizeVZVirtualMachineConfiguration();
  if (c->memory_size < kMinMemory || c->memory_size > max_mem)
    return fail(fmt::format("The memory size must be between {} and {} bytes.", kMinMemory, max_mem));
  // For example, 200,000,000 bytes passes the 128 MiB minimum but leaves a remainder of 770,560,
  // so it is refused.
  if (c->memory_size % kMiB != 0) return fail("The memory size must be a multiple of 1 MiB.");
  if (Items(c->balloons).size() > 1) return fail("At most one memory balloon device is supported.");
  if (Items(c->socket).size() > 1) return fail("At most one socket device is supported.");
  if (Items(c->serial).size() > 1) return fail("At most one serial port is supported.");
  MachinePlan plan = PlanOf(*c);
  // Asked last, so the back end only sees plans that passed the rules above. Its refusal is
  // reported as "not supported" rather than "invalid configuration".
  if (auto err = CurrentHypervisor()->Supports(plan)) {
    Fill(error, makeVZError(kErrorNotSupported, err.Message()));
    return false;
  }
  return true;
}

// Each use defines one complete setter whose name and signature must match its declaration in
// framework.h. The config argument has to be a real configuration, since the field's address is
// taken straight from the cast.
#define SET_ARRAY(fn, field)                                                 \
  void fn(void* config, void* array) { SetArray(&As<VZVirtualMachineConfiguration>(config)->field, array); }
SET_ARRAY(setEntropyDevicesVZVirtualMachineConfiguration, entropy)
SET_ARRAY(setMemoryBalloonDevicesVZVirtualMachineConfiguration, balloons)
SET_ARRAY(setNetworkDevicesVZVirtualMachineConfiguration, network)
SET_ARRAY(setSerialPortsVZVirtualMachineConfiguration, serial)
SET_ARRAY(setSocketDevicesVZVirtualMachineConfiguration, socket)
SET_ARRAY(setStorageDevicesVZVirtualMachineConfiguration, storage)
#undef SET_ARRAY

#define SET_ARRAY_GATED(fn, field, maj, min)                                   \
  void fn(void* config, void* array) {                                         \
    REQUIRE_AVAILABLE(maj, min);                                               \
    SetArray(&As<VZVirtualMachineConfiguration>(config)->field, array);        \
  }
SET_ARRAY_GATED(setDirectorySharingDevicesVZVirtualMachineConfiguration, directory_sharing, 12, 0)
SET_ARRAY_GATED(setGraphicsDevicesVZVirtualMachineConfiguration, graphics, 12, 0)
SET_ARRAY_GATED(setPointingDevicesVZVirtualMachineConfiguration, pointing, 12, 0)
SET_ARRAY_GATED(setKeyboardsVZVirtualMachineConfiguration, keyboards, 12, 0)
SET_ARRAY_GATED(setAudioDevicesVZVirtualMachineConfiguration, audio, 12, 0)
SET_ARRAY_GATED(setConsoleDevicesVZVirtualMachineConfiguration, console, 13, 0)
#undef SET_ARRAY_GATED

void setPlatformVZVirtualMachineConfiguration(void* config, void* platform) {
  REQUIRE_AVAILABLE(12, 0);
  As<VZVirtualMachineConfiguration>(config)->platform = Ref(platform);
}

void* newVZGenericPlatformConfiguration() {
  REQUIRE_AVAILABLE(12, 0);
  return new VZGenericPlatformConfiguration;
}

// Creates and stores an empty array when none was set, so the caller gets an array to read either
// way. The pointer is borrowed: setting the network devices again releases the array behind it.
void* networkDevicesVZVirtualMachineConfiguration(void* config) {
  auto* c = As<VZVirtualMachineConfiguration>(config);
  if (!c->network.get()) {
    void* empty = objc::makeNSMutableArray(0);
    c->network = Ref(empty);
    objc::releaseNSObject(empty);
  }
  return c->network.get();
}

// Works as networkDevicesVZVirtualMachineConfiguration does, with the same limit on how long the
// borrowed pointer lasts.
void* socketDevicesVZVirtualMachineConfiguration(void* config) {
  auto* c = As<VZVirtualMachineConfiguration>(config);
  if (!c->socket.get()) {
    void* empty = objc::makeNSMutableArray(0);
    c->socket = Ref(empty);
    objc::releaseNSObject(empty);
  }
  return c->socket.get();
}

void* newVZVirtioEntropyDeviceConfiguration() { return new VZVirtioEntropyDeviceConfiguration; }
void* newVZVirtioTraditionalMemoryBalloonDeviceConfiguration() {
  return new VZVirtioTraditionalMemoryBalloonDeviceConfiguration;
}
void* newVZNATNetworkDeviceAttachment() { return new VZNATNetworkDeviceAttachment; }
void* newVZVirtioSocketDeviceConfiguration() { return new VZVirtioSocketDeviceConfiguration; }

// Keeps the bare descriptor number without duplicating it, so the caller must leave fd open for as
// long as a machine may use it.
void* newVZFileHandleNetworkDeviceAttachment(int fd) {
  auto* a = new VZFileHandleNetworkDeviceAttachment;
  a->fd = fd;
  return a;
}

// No range check is made here; the value goes into the plan as given. Attachments that never get
// this call keep 1500.
void setMaximumTransmissionUnitVZFileHandleNetworkDeviceAttachment(void* attachment, int mtu) {
  REQUIRE_AVAILABLE(13, 0);
  As<VZFileHandleNetworkDeviceAttachment>(attachment)->mtu = mtu;
}

void* newVZVirtioNetworkDeviceConfiguration(void* attachment) {
  auto* d = new VZVirtioNetworkDeviceConfiguration;
  d->attachment = Ref(attachment);
  return d;
}

// Copies the bytes into an object of the device's own, so a borrowed address such as a random one
// may disappear afterwards.
void setNetworkDevicesVZMACAddress(void* network_device, void* mac) {
  auto* src = As<VZMACAddress>(mac);
  auto* copy = new VZMACAddress;
  copy->bytes = src->bytes;
  As<VZVirtioNetworkDeviceConfiguration>(network_device)->mac = Ref(copy);
  objc::releaseNSObject(copy);
}

// Parses into a local first, so a malformed text never leaves a half-filled object behind.
void* newVZMACAddress(const char* text) {
  std::array<uint8_t, 6> bytes;
  if (!ParseMAC(text, &bytes)) return nullptr;
  auto* m = new VZMACAddress;
  m->bytes = bytes;
  return m;
}

// Sets the 0x02 bit and clears the 0x01 bit of the first byte: a random 0x00 becomes 0x02 and 0xff
// becomes 0xfe. Returns null when no random bytes are available.
void* newRandomLocallyAdministeredVZMACAddress() {
  auto raw = base::RandomBytes(6);
  if (!raw) return nullptr;
  auto* m = new VZMACAddress;
  for (int i = 0; i < 6; i++) m->bytes[i] = static_cast<uint8_t>((*raw)[i]);
  // Locally administered, unicast.
  m->bytes[0] = static_cast<uint8_t>((m->bytes[0] | 0x02) & ~0x01);
  // The caller does not own it: this thread's pool holds the reference
  // until the thread ends or the next address is made.
  thread_local Ref pool;
  pool = Ref(m);
  // Drops the creation reference and leaves the pool's as the one that keeps m alive for the
  // return.
  objc::releaseNSObject(m);
  return m;
}

std::string getVZMACAddressString(void* mac) { return As<VZMACAddress>(mac)->String(); }

// Creates a missing file but leaves existing contents alone, since O_TRUNC is not given. The
// descriptor serves only as a test and is closed again; the attachment keeps the path.
void* newVZFileSerialPortAttachment(const char* path, bool append, void** error) {
  // The file must be writable now; the machine starts it anew at boot
  // unless appending.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, because the formatting and allocation that follow may change errno.
    int e = errno;
    Fill(error, makeVZError(kErrorInvalidArgument, fmt::format("The file “{}” couldn’t be opened.", path),
                            {{"NSFilePath", path}, {"NSUnderlyingError", std::strerror(e)}}));
    return nullptr;
  }
  ::close(fd);
  auto* a = new VZFileSerialPortAttachment;
  a->path = path;
  a->append = append;
  return a;
}

void* newVZVirtioConsoleDeviceSerialPortConfiguration(void* attachment) {
  auto* c = new VZVirtioConsoleDeviceSerialPortConfiguration;
  c->attachment = Ref(attachment);
  return c;
}

namespace {
// Opens the image the way it will be used, so a read-only disk needs no write permission. O_CREAT
// is absent, so a missing image is an error, not an empty disk.
void* NewDisk(const char* path, bool read_only, int caching, int sync, void** error) {
  // Valid caching modes are 0 to 2 and valid synchronization modes 1 to 3, so a zero-initialized
  // sync mode is refused.
  if (caching < kCachingAutomatic || caching > kCachingCached || sync < kSyncFull || sync > kSyncNone) {
    Fill(error, makeVZError(kErrorInvalidArgument,
                            fmt::format("Invalid caching mode {} or synchronization mode {}.", caching, sync)));
    return nullptr;
  }
  int fd = ::open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Fill(error, makeVZError(kErrorInvalidArgument, fmt::format("The storage device attachment “{}” is invalid.", path),
                            {{"NSFilePath", path}, {"NSUnderlyingError", std::strerror(e)}}));
    return nullptr;
  }
  ::close(fd);
  auto* a = new VZDiskImageStorageDeviceAttachment;
  a->path = path;
  a->read_only = read_only;
  a->caching_mode = caching;
  a->sync_mode = sync;
  return a;
}
}  // namespace

void* newVZDiskImageStorageDeviceAttachment(const char* path, bool read_only, void** error) {
  return NewDisk(path, read_only, kCachingAutomatic, kSyncFull, error);
}

void* newVZDiskImageStorageDeviceAttachmentWithCacheAndSyncMode(const char* path, bool read_only, int caching_mode,
                                                                int sync_mode, void** error) {
  REQUIRE_AVAILABLE(12, 0);
  return NewDisk(path, read_only, caching_mode, sync_mode, error);
}

void* newVZVirtioBlockDeviceConfiguration(void* attachment) {
  auto* b = new VZVirtioBlockDeviceConfiguration;
  b->attachment = Ref(attachment);
  return b;
}

void setBlockDeviceIdentifierVZVirtioBlockDeviceConfiguration(void* config, const char* text, void** error) {
  REQUIRE_AVAILABLE(12, 3);
  // The guest reads it as the disk's serial: at most 20 printable ASCII
  // bytes, no commas (they would split QEMU's option list).
  std::string id = text;
  // An empty identifier passes and clears an earlier one.
  bool ok = id.size() <= 20;
  // Space and DEL fall outside the bounds, so "disk 1" is refused. Bytes of non-ASCII characters
  // fail as well, whether char is signed or not.
  for (char ch : id) ok = ok && ch > 0x20 && ch < 0x7f && ch != ',';
  if (!ok) {
    // The function returns nothing, so the error slot is the only sign of failure; the earlier
    // identifier stays in place.
    Fill(error, makeVZError(kErrorInvalidArgument, fmt::format("The block device identifier “{}” is invalid.", id)));
    return;
  }
  As<VZVirtioBlockDeviceConfiguration>(config)->identifier = id;
}

}  // namespace vz::fw
