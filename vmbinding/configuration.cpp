/*
 * Builds a virtual machine configuration by calling the C-style functions of the framework layer
 * and wrapping the raw objects they return. A factory checks its system gate first, then its
 * inputs, and only then creates the object, so a refused call leaves nothing to release. Device
 * setters turn a vector of wrappers into a temporary framework array for the length of one call.
 * Framework failures arrive through an error slot, made before the call and taken after it. Paths,
 * counts, the transmission unit and the block identifier are also recorded in the wrapper, and
 * their getters answer from that record.
 */
#include "vmbinding/configuration.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/net/neterror.h"
#include "vmbinding/framework.h"

namespace vz {

namespace {

// k12_3 guards just the block device identifier, and k13 the transmission unit and console
// devices.
constexpr OSVersion k11{11, 0}, k12{12, 0}, k12_3{12, 3}, k13{13, 0};

// Takes over the one reference that comes with raw, so the caller must not release it again. raw
// is not tested for null here: factories whose framework call reports failure with a null test it
// before they wrap.
template <typename T>
Ptr<T> Wrap(void* raw) {
  return std::make_shared<T>(objc::Pointer::Owned(raw));
}

// The result owns the array. In the setters below it is a temporary that lives to the end of the
// full statement, which keeps raw() valid during the framework call. Storing only raw() in a
// variable would leave a dangling pointer.
template <typename T>
objc::Pointer Array(const std::vector<Ptr<T>>& items) {
  std::vector<const objc::NSObject*> raw;
  for (const auto& i : items) raw.push_back(i.get());
  return objc::ConvertToNSMutableArray(raw);
}

// Returns the stat error without a prefix, so that each caller decides on the wording. It looks
// the path up but does not open it.
base::Error StatFile(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st ? base::Error() : st.error();
}

}  // namespace

// The option functions are free functions, so they reach the private fields of the loader through
// this friend. It must stay outside the unnamed namespace: the friend declaration in the header
// names vz::LinuxBootLoaderAccess, and a type in the unnamed namespace would be a different one.
struct LinuxBootLoaderAccess {
  static LinuxBootLoader& Of(LinuxBootLoader* l) { return *l; }
  static std::string& vmlinuz(LinuxBootLoader* l) { return l->vmlinuzPath_; }
  static std::string& initrd(LinuxBootLoader* l) { return l->initrdPath_; }
  static std::string& cmdline(LinuxBootLoader* l) { return l->cmdLine_; }
};

// A field that no option has set is still printed, with its empty value.
std::string LinuxBootLoader::String() const {
  return fmt::format("vmlinuz: {}, initrd: {}, command-line: {}", base::Quote(vmlinuzPath_), base::Quote(initrdPath_),
                     base::Quote(cmdLine_));
}

// The closure keeps its own copy of the text because it runs later, inside NewLinuxBootLoader. It
// updates both the record and the framework object; String() and cmdLine() read only the record,
// so the two must change together.
LinuxBootLoaderOption WithCommandLine(std::string cmdline) {
  return [cmdline = std::move(cmdline)](LinuxBootLoader* l) {
    LinuxBootLoaderAccess::cmdline(l) = cmdline;
    fw::setCommandLineVZLinuxBootLoader(l->ptr(), cmdline.c_str());
    return base::Error();
  };
}

LinuxBootLoaderOption WithInitrd(std::string path) {
  return [path = std::move(path)](LinuxBootLoader* l) {
    // The check runs when the option is applied, not when it is made. It comes before both writes,
    // so a bad path changes neither the record nor the framework object.
    if (auto err = StatFile(path)) return base::Wrap(err, "invalid initial RAM disk path");
    LinuxBootLoaderAccess::initrd(l) = path;
    fw::setInitialRamdiskURLVZLinuxBootLoader(l->ptr(), path.c_str());
    return base::Error();
  };
}

base::Result<Ptr<LinuxBootLoader>> NewLinuxBootLoader(const std::string& vmlinuz_path,
                                                      const std::vector<LinuxBootLoaderOption>& opts) {
  if (auto err = macOSAvailable(k11)) return err;
  // The kernel is checked before any option runs, so when kernel and RAM disk are both missing,
  // the kernel error is the one returned.
  if (auto err = StatFile(vmlinuz_path)) return base::Wrap(err, "invalid linux kernel path");
  auto loader = Wrap<LinuxBootLoader>(fw::newVZLinuxBootLoader(vmlinuz_path.c_str()));
  LinuxBootLoaderAccess::vmlinuz(loader.get()) = vmlinuz_path;
  // Options run in the order given, so a repeated one overrides the earlier. On the first failure
  // the return drops the only holder of the loader, which gives the framework object back.
  for (const auto& opt : opts) {
    if (auto err = opt(loader.get())) return err;
  }
  return loader;
}

base::Result<Ptr<VirtualMachineConfiguration>> NewVirtualMachineConfiguration(const Ptr<BootLoader>& boot_loader,
                                                                              uint64_t cpu_count, uint64_t memory_size) {
  if (auto err = macOSAvailable(k11)) return err;
  // The framework takes the count as 32 bits; a larger one fails validation
  // instead of wrapping around.
  uint32_t cpus = cpu_count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cpu_count);
  void* raw = fw::newVZVirtualMachineConfiguration(objc::Ptr(boot_loader.get()), cpus, memory_size);
  // The wrapper records the count as it was asked for, not the limited one. For 4294967298 (2^32 +
  // 2) the framework gets 4294967295, where a plain cast would have given an acceptable looking 2,
  // while cpuCount() still answers 4294967298.
  return std::make_shared<VirtualMachineConfiguration>(objc::Pointer::Owned(raw), cpu_count, memory_size);
}

std::pair<bool, base::Error> VirtualMachineConfiguration::Validate() const {
  void* slot = fw::newNSError();
  bool ok = fw::validateVZVirtualMachineConfiguration(ptr(), &slot);
  // The slot is examined before ok is used, so a reported error gives false whatever the call
  // returned.
  if (auto err = TakeNSError(slot)) return {false, err};
  return {ok, base::Error()};
}

void VirtualMachineConfiguration::SetEntropyDevicesVirtualMachineConfiguration(
    const std::vector<Ptr<VirtioEntropyDeviceConfiguration>>& devs) {
  // No gate is needed in this group of setters: NewVirtualMachineConfiguration has already passed
  // the gate for 11. An empty list still reaches the framework.
  fw::setEntropyDevicesVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}
void VirtualMachineConfiguration::SetMemoryBalloonDevicesVirtualMachineConfiguration(
    const std::vector<Ptr<MemoryBalloonDeviceConfiguration>>& devs) {
  fw::setMemoryBalloonDevicesVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}
void VirtualMachineConfiguration::SetNetworkDevicesVirtualMachineConfiguration(
    const std::vector<Ptr<VirtioNetworkDeviceConfiguration>>& devs) {
  fw::setNetworkDevicesVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}
void VirtualMachineConfiguration::SetSerialPortsVirtualMachineConfiguration(
    const std::vector<Ptr<VirtioConsoleDeviceSerialPortConfiguration>>& devs) {
  fw::setSerialPortsVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}
void VirtualMachineConfiguration::SetStorageDevicesVirtualMachineConfiguration(
    const std::vector<Ptr<StorageDeviceConfiguration>>& devs) {
  fw::setStorageDevicesVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}
void VirtualMachineConfiguration::SetSocketDevicesVirtualMachineConfiguration(
    const std::vector<Ptr<SocketDeviceConfiguration>>& devs) {
  fw::setSocketDevicesVZVirtualMachineConfiguration(ptr(), Array(devs).raw());
}

// Each call makes new wrappers around the objects in the configuration. They compare equal to the
// original ones by ptr(), not by shared_ptr. Since they hold no reference, use them only while
// something else keeps the device alive.
std::vector<Ptr<VirtioNetworkDeviceConfiguration>> VirtualMachineConfiguration::NetworkDevices() const {
  std::vector<Ptr<VirtioNetworkDeviceConfiguration>> out;
  for (void* p : objc::ToPointerSlice(fw::networkDevicesVZVirtualMachineConfiguration(ptr())))
    out.push_back(std::make_shared<VirtioNetworkDeviceConfiguration>(objc::Pointer::Unowned(p)));
  return out;
}

std::vector<Ptr<SocketDeviceConfiguration>> VirtualMachineConfiguration::SocketDevices() const {
  std::vector<Ptr<SocketDeviceConfiguration>> out;
  // Each element is wrapped as the virtio class, the one class in the header that carries the
  // socket marker.
  for (void* p : objc::ToPointerSlice(fw::socketDevicesVZVirtualMachineConfiguration(ptr())))
    out.push_back(std::make_shared<VirtioSocketDeviceConfiguration>(objc::Pointer::Unowned(p)));
  return out;
}

// The gate result is an error, so it tests true when the system is too old, and the setter returns
// before it touches the framework. On 11.7, for example, a setter with k12 returns at once. The
// macro expands to a whole member function, hence no semicolon after its uses.
#define GATED_SETTER(Name, Type, fn, ver)                                                    \
  void VirtualMachineConfiguration::Name(const std::vector<Ptr<Type>>& devs) {               \
    if (macOSAvailable(ver)) return;                                                         \
    fw::fn(ptr(), Array(devs).raw());                                                        \
  }
// The element types of these setters are all aliases of objc::NSObject, so the compiler does not
// notice a keyboard list handed to the pointing device setter. Matching device and setter is up to
// the caller.
GATED_SETTER(SetDirectorySharingDevicesVirtualMachineConfiguration, DirectorySharingDeviceConfiguration,
             setDirectorySharingDevicesVZVirtualMachineConfiguration, k12)
GATED_SETTER(SetGraphicsDevicesVirtualMachineConfiguration, GraphicsDeviceConfiguration,
             setGraphicsDevicesVZVirtualMachineConfiguration, k12)
GATED_SETTER(SetPointingDevicesVirtualMachineConfiguration, PointingDeviceConfiguration,
             setPointingDevicesVZVirtualMachineConfiguration, k12)
GATED_SETTER(SetKeyboardsVirtualMachineConfiguration, KeyboardConfiguration, setKeyboardsVZVirtualMachineConfiguration,
             k12)
GATED_SETTER(SetAudioDevicesVirtualMachineConfiguration, AudioDeviceConfiguration,
             setAudioDevicesVZVirtualMachineConfiguration, k12)
GATED_SETTER(SetConsoleDevicesVirtualMachineConfiguration, ConsoleDeviceConfiguration,
             setConsoleDevicesVZVirtualMachineConfiguration, k13)
#undef GATED_SETTER

void VirtualMachineConfiguration::SetPlatformVirtualMachineConfiguration(const Ptr<PlatformConfiguration>& platform) {
  if (macOSAvailable(k12)) return;
  fw::setPlatformVZVirtualMachineConfiguration(ptr(), objc::Ptr(platform.get()));
}

base::Result<Ptr<VirtioEntropyDeviceConfiguration>> NewVirtioEntropyDeviceConfiguration() {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<VirtioEntropyDeviceConfiguration>(fw::newVZVirtioEntropyDeviceConfiguration());
}

base::Result<Ptr<VirtioTraditionalMemoryBalloonDeviceConfiguration>> NewVirtioTraditionalMemoryBalloonDeviceConfiguration() {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<VirtioTraditionalMemoryBalloonDeviceConfiguration>(fw::newVZVirtioTraditionalMemoryBalloonDeviceConfiguration());
}

base::Result<Ptr<NATNetworkDeviceAttachment>> NewNATNetworkDeviceAttachment() {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<NATNetworkDeviceAttachment>(fw::newVZNATNetworkDeviceAttachment());
}

base::Result<Ptr<FileHandleNetworkDeviceAttachment>> NewFileHandleNetworkDeviceAttachment(int fd) {
  if (auto err = macOSAvailable(k11)) return err;
  int flags = ::fcntl(fd, F_GETFL);
  // The test for a negative value matters: for a bad descriptor F_GETFL gives -1, in which the
  // O_NONBLOCK bit is set too. Such a descriptor is left for getsockopt to report. The flag
  // belongs to the open file description, so duplicates of fd become blocking as well.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return base::Make<base::net::SyscallError>("getsockopt", errno);
  // Built once and deliberately never destroyed, so it stays usable while other static objects are
  // being torn down.
  static const base::Error& not_dgram = *new base::Error(base::New("the fileHandle must be a datagram socket"));
  if (type != SOCK_DGRAM) return not_dgram;
  // sockaddr_storage has room for an address of any of the three accepted families; only the
  // family is read from it.
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return not_dgram;
  if (ss.ss_family != AF_UNIX && ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return not_dgram;
  return Wrap<FileHandleNetworkDeviceAttachment>(fw::newVZFileHandleNetworkDeviceAttachment(fd));
}

base::Error FileHandleNetworkDeviceAttachment::SetMaximumTransmissionUnit(int mtu) {
  if (auto err = macOSAvailable(k13)) return err;
  fw::setMaximumTransmissionUnitVZFileHandleNetworkDeviceAttachment(ptr(), mtu);
  // Recorded only after the gate has passed, so a refused call leaves the earlier value. The range
  // of mtu is not checked here.
  mtu_ = mtu;
  return base::Error();
}

base::Result<Ptr<VirtioNetworkDeviceConfiguration>> NewVirtioNetworkDeviceConfiguration(
    const Ptr<NetworkDeviceAttachment>& attachment) {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<VirtioNetworkDeviceConfiguration>(fw::newVZVirtioNetworkDeviceConfiguration(objc::Ptr(attachment.get())));
}

void VirtioNetworkDeviceConfiguration::SetMACAddress(const Ptr<MACAddress>& mac) {
  // Despite the name of the framework function, the object being changed is the network device
  // configuration, passed first; the address is the second argument.
  fw::setNetworkDevicesVZMACAddress(ptr(), objc::Ptr(mac.get()));
}

base::Result<Ptr<MACAddress>> NewMACAddress(const std::vector<uint8_t>& hw) {
  if (auto err = macOSAvailable(k11)) return err;
  std::string text;
  // Two padded hex digits for each byte, with a colon before all but the first: {1, 2, 3} becomes
  // "01:02:03". The length is not checked here; the framework answers such a text with null, and
  // the error below quotes it.
  for (size_t i = 0; i < hw.size(); i++) text += fmt::format("{}{:02x}", i ? ":" : "", hw[i]);
  void* raw = fw::newVZMACAddress(text.c_str());
  if (!raw) return base::Errorf("invalid MAC address {}", base::Quote(text));
  return Wrap<MACAddress>(raw);
}

base::Result<Ptr<MACAddress>> NewRandomLocallyAdministeredMACAddress() {
  if (auto err = macOSAvailable(k11)) return err;
  void* raw = fw::newRandomLocallyAdministeredVZMACAddress();
  // This must come before the retain, which needs a real object.
  if (!raw) return base::New("random MAC address: no random bytes");
  // The factory keeps its reference; this wrapper takes one of its own.
  objc::retainNSObject(raw);
  return Wrap<MACAddress>(raw);
}

std::string MACAddress::String() const { return fw::getVZMACAddressString(ptr()); }

std::vector<uint8_t> MACAddress::HardwareAddr() const {
  std::string s = String();
  std::vector<uint8_t> out;
  unsigned b[6];
  char tail;
  // Both tests are needed. Six pairs and five colons make 17 characters, but %2x also takes a
  // single digit, so "1:2:3:4:5:6" would convert with only 11. Padded to 17 as "1:2:3:4:5:6xxxxxx"
  // it has the right size, but then %c also matches and the count is 7 instead of 6.
  if (s.size() != 17 ||
      std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return out;
  for (unsigned v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

base::Result<Ptr<FileSerialPortAttachment>> NewFileSerialPortAttachment(const std::string& path, bool append) {
  if (auto err = macOSAvailable(k11)) return err;
  void* slot = fw::newNSError();
  // Unlike for a disk image, the path is not looked up beforehand; trouble with it is reported
  // through the slot.
  void* raw = fw::newVZFileSerialPortAttachment(path.c_str(), append, &slot);
  // Wrapped before the slot is examined, so that an early return with an error also gives the
  // object back.
  auto att = raw ? Wrap<FileSerialPortAttachment>(raw) : nullptr;
  if (auto err = TakeNSError(slot)) return err;
  return att;
}

base::Result<Ptr<VirtioConsoleDeviceSerialPortConfiguration>> NewVirtioConsoleDeviceSerialPortConfiguration(
    const Ptr<SerialPortAttachment>& attachment) {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<VirtioConsoleDeviceSerialPortConfiguration>(
      fw::newVZVirtioConsoleDeviceSerialPortConfiguration(objc::Ptr(attachment.get())));
}

namespace {
// Shared by both disk factories, which must check their gate before they call it. with_modes
// selects the framework constructor; when it is false, caching and sync are ignored.
base::Result<Ptr<DiskImageStorageDeviceAttachment>> NewDisk(const std::string& path, bool read_only, int caching,
                                                            int sync, bool with_modes) {
  if (auto err = StatFile(path)) return err;
  void* slot = fw::newNSError();
  void* raw = with_modes ? fw::newVZDiskImageStorageDeviceAttachmentWithCacheAndSyncMode(path.c_str(), read_only, caching,
                                                                                         sync, &slot)
                         : fw::newVZDiskImageStorageDeviceAttachment(path.c_str(), read_only, &slot);
  auto att = raw ? Wrap<DiskImageStorageDeviceAttachment>(raw) : nullptr;
  if (auto err = TakeNSError(slot)) return err;
  return att;
}
}  // namespace

base::Result<Ptr<DiskImageStorageDeviceAttachment>> NewDiskImageStorageDeviceAttachment(const std::string& path,
                                                                                        bool read_only) {
  if (auto err = macOSAvailable(k11)) return err;
  // The two zeros are fillers that NewDisk does not read in this mode.
  return NewDisk(path, read_only, 0, 0, false);
}

base::Result<Ptr<DiskImageStorageDeviceAttachment>> NewDiskImageStorageDeviceAttachmentWithCacheAndSync(
    const std::string& path, bool read_only, DiskImageCachingMode caching, DiskImageSynchronizationMode sync) {
  if (auto err = macOSAvailable(k12)) return err;
  // The enum values go to the framework as plain numbers with no range check here. A value such as
  // 7 for caching is refused there and comes back as an NSError.
  return NewDisk(path, read_only, static_cast<int>(caching), static_cast<int>(sync), true);
}

base::Result<Ptr<VirtioBlockDeviceConfiguration>> NewVirtioBlockDeviceConfiguration(
    const Ptr<StorageDeviceAttachment>& attachment) {
  if (auto err = macOSAvailable(k11)) return err;
  return Wrap<VirtioBlockDeviceConfiguration>(fw::newVZVirtioBlockDeviceConfiguration(objc::Ptr(attachment.get())));
}

base::Result<std::string> VirtioBlockDeviceConfiguration::BlockDeviceIdentifier() const {
  // On an older system the caller gets the gate's error instead of an empty identifier, which is
  // what a new device has.
  if (auto err = macOSAvailable(k12_3)) return err;
  return blockDeviceIdentifier_;
}

base::Error VirtioBlockDeviceConfiguration::SetBlockDeviceIdentifier(const std::string& id) {
  if (auto err = macOSAvailable(k12_3)) return err;
  void* slot = fw::newNSError();
  fw::setBlockDeviceIdentifierVZVirtioBlockDeviceConfiguration(ptr(), id.c_str(), &slot);
  if (auto err = TakeNSError(slot)) return err;
  // Written only after the framework has accepted id, which keeps the getter in step with it. If
  // "basedisk" is set and a 30-character text is then refused, the getter still answers
  // "basedisk".
  blockDeviceIdentifier_ = id;
  return base::Error();
}

}  // namespace vz
