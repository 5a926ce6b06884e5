// Internal to this folder: the framework side's object classes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vmbinding/framework.h"
#include "vmbinding/internal/objc/objc.h"

namespace vz::fw {

// A retained reference held inside a framework object.
class Ref {
 public:
  Ref() = default;
  // Adds a reference and leaves the caller's own alone, so code that wraps a freshly made object
  // must still release it once.
  explicit Ref(void* p) : p_(p) { objc::retainNSObject(p_); }
  Ref(const Ref& o) : Ref(o.p_) {}
  // Retains the new object before releasing the old one. Two different Refs may hold the same
  // object, and releasing first could destroy it.
  Ref& operator=(const Ref& o) {
    if (this != &o) {
      objc::retainNSObject(o.p_);
      objc::releaseNSObject(p_);
      p_ = o.p_;
    }
    return *this;
  }
  ~Ref() { objc::releaseNSObject(p_); }
  void* get() const { return p_; }
  // Gives null when the Ref is empty or holds another class. The result is borrowed and lasts only
  // as long as some reference does.
  template <typename T>
  T* as() const {
    return dynamic_cast<T*>(static_cast<objc::Object*>(p_));
  }

 private:
  void* p_ = nullptr;
};

// The checked way from a raw handle back to its class. Handles are made from derived pointers but
// read back as objc::Object, so each class here must keep that base at the start of its layout.
template <typename T>
T* As(void* p) {
  return p ? dynamic_cast<T*>(static_cast<objc::Object*>(p)) : nullptr;
}

// The text is for reporting and may differ from the struct's name: VZError calls itself NSError.
// Casts go by the C++ type, not by this string.
#define VZ_CLASS(name) \
  const char* ClassName() const override { return #name; }

struct VZError : objc::Object {
  VZ_CLASS(NSError)
  std::string domain;
  int32_t code = 0;
  std::string description;
  // Kept as a list so that the entries print in the order they were given.
  std::vector<std::pair<std::string, std::string>> user_info;
};

struct VZLinuxBootLoader : objc::Object {
  VZ_CLASS(VZLinuxBootLoader)
  std::string kernel, initrd, command_line;
};

struct VZVirtualMachineConfiguration : objc::Object {
  VZ_CLASS(VZVirtualMachineConfiguration)
  Ref boot_loader;
  uint32_t cpu_count = 0;
  uint64_t memory_size = 0;
  // Immutable copies of the arrays set: a retained NSMutableArray each.
  Ref entropy, balloons, network, serial, socket, storage;
  Ref directory_sharing, graphics, pointing, keyboards, audio, console;
  Ref platform;
};

struct VZGenericPlatformConfiguration : objc::Object {
  VZ_CLASS(VZGenericPlatformConfiguration)
};
struct VZVirtioEntropyDeviceConfiguration : objc::Object {
  VZ_CLASS(VZVirtioEntropyDeviceConfiguration)
};
struct VZVirtioTraditionalMemoryBalloonDeviceConfiguration : objc::Object {
  VZ_CLASS(VZVirtioTraditionalMemoryBalloonDeviceConfiguration)
};
struct VZNATNetworkDeviceAttachment : objc::Object {
  VZ_CLASS(VZNATNetworkDeviceAttachment)
};
struct VZFileHandleNetworkDeviceAttachment : objc::Object {
  VZ_CLASS(VZFileHandleNetworkDeviceAttachment)
  int fd = -1;  // the caller's; never closed here
  // Used unless setMaximumTransmissionUnitVZFileHandleNetworkDeviceAttachment replaces it.
  int mtu = 1500;
};
struct VZMACAddress : objc::Object {
  VZ_CLASS(VZMACAddress)
  std::array<uint8_t, 6> bytes{};
  std::string String() const;
};
struct VZVirtioNetworkDeviceConfiguration : objc::Object {
  VZ_CLASS(VZVirtioNetworkDeviceConfiguration)
  Ref attachment;
  // Empty until an address is set; then a private copy, not the caller's object.
  Ref mac;
};
struct VZFileSerialPortAttachment : objc::Object {
  VZ_CLASS(VZFileSerialPortAttachment)
  std::string path;
  bool append = false;
};
struct VZVirtioConsoleDeviceSerialPortConfiguration : objc::Object {
  VZ_CLASS(VZVirtioConsoleDeviceSerialPortConfiguration)
  Ref attachment;
};
struct VZDiskImageStorageDeviceAttachment : objc::Object {
  VZ_CLASS(VZDiskImageStorageDeviceAttachment)
  std::string path;
  bool read_only = false;
  int caching_mode = kCachingAutomatic;
  int sync_mode = kSyncFull;
};
struct VZVirtioBlockDeviceConfiguration : objc::Object {
  VZ_CLASS(VZVirtioBlockDeviceConfiguration)
  Ref attachment;
  // Empty means none was set. The setter limits it to 20 bytes.
  std::string identifier;
};
struct VZVirtioSocketDeviceConfiguration : objc::Object {
  VZ_CLASS(VZVirtioSocketDeviceConfiguration)
};

// Only declared here, which is enough for PlanOf's signature; code that uses the result needs the
// full type.
struct MachinePlan;
// What the configuration asks of a hypervisor.
MachinePlan PlanOf(const VZVirtualMachineConfiguration& config);

// The items of a framework array (not retained).
std::vector<void*> Items(const Ref& array);

}  // namespace vz::fw
