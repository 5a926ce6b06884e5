// The hypervisor under the framework side: what a virtual machine's
// configuration becomes (MachinePlan) and the running machine a back end
// makes of it. The QEMU back end is the default; unit tests install a fake
// one with SetHypervisor.
//
// Calls on an Instance come from the machine's dispatch queue; the
// callbacks an Instance makes (done, Events) may come from any thread and
// must not wait for the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/result.h"

namespace vz::fw {

struct DiskPlan {
  std::string path;
  bool read_only = false;
  int caching_mode = 0;
  int sync_mode = 1;
  std::string identifier;  // the guest's serial of the disk; empty for none
};

struct NetPlan {
  bool nat = false;  // the host's own NAT; else fd
  int fd = -1;       // a datagram socket, one Ethernet frame per datagram
  std::string mac;   // "5a:94:ef:e4:0c:dd"
  int mtu = 1500;
};

struct SerialPlan {
  std::string path;  // the console output file
  bool append = false;
};

struct MachinePlan {
  std::string kernel, initrd, command_line;
  uint32_t cpus = 1;
  uint64_t memory_bytes = 0;
  std::vector<DiskPlan> disks;
  std::vector<NetPlan> nets;
  std::vector<SerialPlan> serials;
  int entropy_devices = 0;
  int balloon_devices = 0;
  int socket_devices = 0;
};

// What a running machine tells its owner after it started.
struct Events {
  // The machine ended: clean when the guest powered off or a stop ended it,
  // else the reason.
  std::function<void(bool clean, std::string reason)> exited;
  // The guest opened a socket-device connection to a host port; fd is a
  // connected stream socket that the owner takes.
  std::function<void(uint32_t port, uint32_t source_port, int fd)> guest_connected;
};

class Instance {
 public:
  virtual ~Instance() = default;
  // Boots the machine; done is called once, with success once it runs.
  virtual void Start(std::function<void(base::Error)> done) = 0;
  // Presses the guest's power button; returns once it was pressed.
  [[nodiscard]] virtual base::Error RequestStop() = 0;
  // Ends the machine at once; done is called after Events::exited.
  virtual void Stop(std::function<void(base::Error)> done) = 0;
  virtual void Pause(std::function<void(base::Error)> done) = 0;
  virtual void Resume(std::function<void(base::Error)> done) = 0;
  // A stream socket connected to a port the guest listens on; blocks until
  // the guest answers.
  [[nodiscard]] virtual base::Result<int> ConnectToGuest(uint32_t port) {
    return base::New("virtio socket connections are not available");
  }
};

class Hypervisor {
 public:
  virtual ~Hypervisor() = default;
  // Checks that the back end can provide every device of the plan; the
  // error text says what is missing.
  [[nodiscard]] virtual base::Error Supports(const MachinePlan& plan) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Instance>> Create(const MachinePlan& plan, Events events) = 0;
};

// The process's hypervisor (QEMU unless replaced). Replace it before
// machines are made.
std::shared_ptr<Hypervisor> CurrentHypervisor();
void SetHypervisor(std::shared_ptr<Hypervisor> h);

}  // namespace vz::fw
