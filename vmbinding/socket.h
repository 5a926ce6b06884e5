// The virtio socket device of a machine. QEMU carries guest sockets only
// over the host's vhost-vsock, which this back end does not drive, so a
// machine configured with a socket device fails validation, and Connect on
// a device read back from an unstarted machine fails with an NSError.
//
// A device may be used from any task.
#pragma once

#include <cstdint>
#include <string>

#include "vmbinding/configuration.h"

namespace vz {

class VirtioSocketDevice {
 public:
  VirtioSocketDevice(void* queue, void* device) : dispatchQueue_(queue), pointer_(objc::Pointer::Unowned(device)) {}
  void* ptr() const { return pointer_.raw(); }
  // Waits for the framework's answer, with no time limit. Always an
  // NSError here: no back end carries guest sockets.
  [[nodiscard]] base::Error Connect(uint32_t port);
  void* dispatchQueue() const { return dispatchQueue_; }

 private:
  void* dispatchQueue_;
  objc::Pointer pointer_;
};

struct VirtioSocketListenerAddr {
  uint32_t CID = 2;
  uint32_t Port = 0;
  std::string Network() const { return "vsock"; }
  std::string String() const;
};

}  // namespace vz
