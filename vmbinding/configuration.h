// The typed configuration of a Linux virtual machine: boot loader,
// configuration with CPUs and memory, and its devices. Each typed object
// owns one framework object; copies of a shared_ptr share it, and the last
// holder gives the reference back.
//
//   auto loader = vz::NewLinuxBootLoader(kernel, {vz::WithInitrd(initrd), vz::WithCommandLine("console=hvc0")});
//   auto config = vz::NewVirtualMachineConfiguration(*loader, 2, 512 << 20);
//   (*config)->SetStorageDevicesVirtualMachineConfiguration({*disk});
//   auto [valid, err] = (*config)->Validate();
//
// Gated operations fail with the gate's error (osversion.h) on an older
// system; gated setters without a result then do nothing. A configuration
// and its devices are built by one task; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "vmbinding/internal/objc/objc.h"
#include "vmbinding/nserror.h"
#include "vmbinding/osversion.h"

namespace vz {

template <typename T>
using Ptr = std::shared_ptr<T>;

// A wrapper owning (or, for objects read back, only pointing at) one
// framework object.
class Wrapper : public virtual objc::NSObject {
 public:
  void* ptr() const override { return pointer_.raw(); }
  explicit Wrapper(objc::Pointer p) : pointer_(std::move(p)) {}
  bool owned() const { return pointer_.owned(); }

 private:
  objc::Pointer pointer_;
};

// Families of the framework's abstract classes: only wrappers that carry
// the family's marker are admitted.
class BootLoader : public virtual objc::NSObject {
  virtual void baseBootLoader() const = 0;
};
class NetworkDeviceAttachment : public virtual objc::NSObject {
  virtual void baseNetworkDeviceAttachment() const = 0;
};
class SerialPortAttachment : public virtual objc::NSObject {
  virtual void baseSerialPortAttachment() const = 0;
};
class StorageDeviceAttachment : public virtual objc::NSObject {
  virtual void baseStorageDeviceAttachment() const = 0;
};
class StorageDeviceConfiguration : public virtual objc::NSObject {
  virtual void baseStorageDeviceConfiguration() const = 0;
};
class MemoryBalloonDeviceConfiguration : public virtual objc::NSObject {
  virtual void baseMemoryBalloonDeviceConfiguration() const = 0;
};
class SocketDeviceConfiguration : public virtual objc::NSObject {
  virtual void baseSocketDeviceConfiguration() const = 0;
};
class PlatformConfiguration : public virtual objc::NSObject {
  virtual void basePlatformConfiguration() const = 0;
};
// These admit any wrapper.
using DirectorySharingDeviceConfiguration = objc::NSObject;
using GraphicsDeviceConfiguration = objc::NSObject;
using PointingDeviceConfiguration = objc::NSObject;
using KeyboardConfiguration = objc::NSObject;
using AudioDeviceConfiguration = objc::NSObject;
using ConsoleDeviceConfiguration = objc::NSObject;

// Boot loader.
class LinuxBootLoader : public Wrapper, public BootLoader {
 public:
  explicit LinuxBootLoader(objc::Pointer p) : Wrapper(std::move(p)) {}
  // "vmlinuz: %q, initrd: %q, command-line: %q".
  std::string String() const;
  const std::string& vmlinuzPath() const { return vmlinuzPath_; }
  const std::string& initrdPath() const { return initrdPath_; }
  const std::string& cmdLine() const { return cmdLine_; }

 private:
  void baseBootLoader() const override {}
  friend struct LinuxBootLoaderAccess;
  std::string vmlinuzPath_, initrdPath_, cmdLine_;
};

using LinuxBootLoaderOption = std::function<base::Error(LinuxBootLoader*)>;
// Sets the kernel command line.
LinuxBootLoaderOption WithCommandLine(std::string cmdline);
// Sets the initial RAM disk; fails with "invalid initial RAM disk path: %w"
// when the file cannot be read.
LinuxBootLoaderOption WithInitrd(std::string path);
// Gate 11. Fails with "invalid linux kernel path: %w" when the kernel cannot
// be read, or with the first failing option's error.
[[nodiscard]] base::Result<Ptr<LinuxBootLoader>> NewLinuxBootLoader(const std::string& vmlinuz_path,
                                                                    const std::vector<LinuxBootLoaderOption>& opts = {});

// Devices.
class VirtioEntropyDeviceConfiguration : public Wrapper {
 public:
  using Wrapper::Wrapper;
};
class VirtioTraditionalMemoryBalloonDeviceConfiguration : public Wrapper, public MemoryBalloonDeviceConfiguration {
 public:
  using Wrapper::Wrapper;

 private:
  void baseMemoryBalloonDeviceConfiguration() const override {}
};
class NATNetworkDeviceAttachment : public Wrapper, public NetworkDeviceAttachment {
 public:
  using Wrapper::Wrapper;

 private:
  void baseNetworkDeviceAttachment() const override {}
};
class FileHandleNetworkDeviceAttachment : public Wrapper, public NetworkDeviceAttachment {
 public:
  using Wrapper::Wrapper;
  // Gate 13.
  [[nodiscard]] base::Error SetMaximumTransmissionUnit(int mtu);
  // The recorded value (1500 when made).
  int MaximumTransmissionUnit() const { return mtu_; }

 private:
  void baseNetworkDeviceAttachment() const override {}
  int mtu_ = 1500;
};
class MACAddress : public Wrapper {
 public:
  using Wrapper::Wrapper;
  std::string String() const;
  // The bytes of String(); empty when it does not parse.
  std::vector<uint8_t> HardwareAddr() const;
};
class VirtioNetworkDeviceConfiguration : public Wrapper {
 public:
  using Wrapper::Wrapper;
  void SetMACAddress(const Ptr<MACAddress>& mac);
};
class FileSerialPortAttachment : public Wrapper, public SerialPortAttachment {
 public:
  using Wrapper::Wrapper;

 private:
  void baseSerialPortAttachment() const override {}
};
class VirtioConsoleDeviceSerialPortConfiguration : public Wrapper {
 public:
  using Wrapper::Wrapper;
};
class DiskImageStorageDeviceAttachment : public Wrapper, public StorageDeviceAttachment {
 public:
  using Wrapper::Wrapper;

 private:
  void baseStorageDeviceAttachment() const override {}
};
class VirtioBlockDeviceConfiguration : public Wrapper, public StorageDeviceConfiguration {
 public:
  using Wrapper::Wrapper;
  // Gate 12.3; the recorded identifier, without asking the framework.
  [[nodiscard]] base::Result<std::string> BlockDeviceIdentifier() const;
  // Gate 12.3; the framework validates it first and keeps the old one on
  // failure.
  [[nodiscard]] base::Error SetBlockDeviceIdentifier(const std::string& id);

 private:
  void baseStorageDeviceConfiguration() const override {}
  std::string blockDeviceIdentifier_;
};
class VirtioSocketDeviceConfiguration : public Wrapper, public SocketDeviceConfiguration {
 public:
  using Wrapper::Wrapper;

 private:
  void baseSocketDeviceConfiguration() const override {}
};

// Disk-image caching and synchronization modes.
enum class DiskImageCachingMode : int { Automatic = 0, Uncached = 1, Cached = 2 };
enum class DiskImageSynchronizationMode : int { Full = 1, Fsync = 2, None = 3 };

[[nodiscard]] base::Result<Ptr<VirtioEntropyDeviceConfiguration>> NewVirtioEntropyDeviceConfiguration();
[[nodiscard]] base::Result<Ptr<VirtioTraditionalMemoryBalloonDeviceConfiguration>>
NewVirtioTraditionalMemoryBalloonDeviceConfiguration();
[[nodiscard]] base::Result<Ptr<NATNetworkDeviceAttachment>> NewNATNetworkDeviceAttachment();
// fd: an open datagram socket (unix, IPv4 or IPv6); it stays the caller's
// and is made blocking. Fails with the getsockopt error for a descriptor
// that is no socket, else "the fileHandle must be a datagram socket".
[[nodiscard]] base::Result<Ptr<FileHandleNetworkDeviceAttachment>> NewFileHandleNetworkDeviceAttachment(int fd);
[[nodiscard]] base::Result<Ptr<VirtioNetworkDeviceConfiguration>> NewVirtioNetworkDeviceConfiguration(
    const Ptr<NetworkDeviceAttachment>& attachment);
// Fails for anything but six bytes, which the framework does not take.
[[nodiscard]] base::Result<Ptr<MACAddress>> NewMACAddress(const std::vector<uint8_t>& hw);
[[nodiscard]] base::Result<Ptr<MACAddress>> NewRandomLocallyAdministeredMACAddress();
[[nodiscard]] base::Result<Ptr<FileSerialPortAttachment>> NewFileSerialPortAttachment(const std::string& path,
                                                                                      bool append);
[[nodiscard]] base::Result<Ptr<VirtioConsoleDeviceSerialPortConfiguration>>
NewVirtioConsoleDeviceSerialPortConfiguration(const Ptr<SerialPortAttachment>& attachment);
// The image must exist: the file-status error is returned as it is.
[[nodiscard]] base::Result<Ptr<DiskImageStorageDeviceAttachment>> NewDiskImageStorageDeviceAttachment(
    const std::string& path, bool read_only);
// Gate 12.
[[nodiscard]] base::Result<Ptr<DiskImageStorageDeviceAttachment>> NewDiskImageStorageDeviceAttachmentWithCacheAndSync(
    const std::string& path, bool read_only, DiskImageCachingMode caching, DiskImageSynchronizationMode sync);
[[nodiscard]] base::Result<Ptr<VirtioBlockDeviceConfiguration>> NewVirtioBlockDeviceConfiguration(
    const Ptr<StorageDeviceAttachment>& attachment);

// The configuration.
class VirtualMachineConfiguration : public Wrapper {
 public:
  VirtualMachineConfiguration(objc::Pointer p, uint64_t cpus, uint64_t memory)
      : Wrapper(std::move(p)), cpuCount_(cpus), memorySize_(memory) {}
  uint64_t cpuCount() const { return cpuCount_; }
  uint64_t memorySize() const { return memorySize_; }

  // (true, success) when the framework accepts it, else (false, NSError).
  std::pair<bool, base::Error> Validate() const;

  void SetEntropyDevicesVirtualMachineConfiguration(const std::vector<Ptr<VirtioEntropyDeviceConfiguration>>& devs);
  void SetMemoryBalloonDevicesVirtualMachineConfiguration(const std::vector<Ptr<MemoryBalloonDeviceConfiguration>>& devs);
  void SetNetworkDevicesVirtualMachineConfiguration(const std::vector<Ptr<VirtioNetworkDeviceConfiguration>>& devs);
  // The devices set, wrapped without ownership.
  std::vector<Ptr<VirtioNetworkDeviceConfiguration>> NetworkDevices() const;
  void SetSerialPortsVirtualMachineConfiguration(const std::vector<Ptr<VirtioConsoleDeviceSerialPortConfiguration>>& devs);
  void SetStorageDevicesVirtualMachineConfiguration(const std::vector<Ptr<StorageDeviceConfiguration>>& devs);
  void SetSocketDevicesVirtualMachineConfiguration(const std::vector<Ptr<SocketDeviceConfiguration>>& devs);
  std::vector<Ptr<SocketDeviceConfiguration>> SocketDevices() const;
  // Gate 12 (13 for consoles); below it these do nothing.
  void SetDirectorySharingDevicesVirtualMachineConfiguration(const std::vector<Ptr<DirectorySharingDeviceConfiguration>>& devs);
  void SetGraphicsDevicesVirtualMachineConfiguration(const std::vector<Ptr<GraphicsDeviceConfiguration>>& devs);
  void SetPointingDevicesVirtualMachineConfiguration(const std::vector<Ptr<PointingDeviceConfiguration>>& devs);
  void SetKeyboardsVirtualMachineConfiguration(const std::vector<Ptr<KeyboardConfiguration>>& devs);
  void SetAudioDevicesVirtualMachineConfiguration(const std::vector<Ptr<AudioDeviceConfiguration>>& devs);
  void SetPlatformVirtualMachineConfiguration(const Ptr<PlatformConfiguration>& platform);
  void SetConsoleDevicesVirtualMachineConfiguration(const std::vector<Ptr<ConsoleDeviceConfiguration>>& devs);

 private:
  uint64_t cpuCount_;
  uint64_t memorySize_;
};

// Gate 11. No bounds here: Validate applies the framework's.
[[nodiscard]] base::Result<Ptr<VirtualMachineConfiguration>> NewVirtualMachineConfiguration(
    const Ptr<BootLoader>& boot_loader, uint64_t cpu_count, uint64_t memory_size);

}  // namespace vz
