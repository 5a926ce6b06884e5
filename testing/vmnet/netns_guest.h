// A stand-in VM guest for network tests: a network namespace with a tap
// device whose frames are pumped to and from a datagram socket, one Ethernet
// frame per datagram, as a VM's network card on a socket-pair attachment
// would. Commands run inside the namespace with `ip netns exec`.
//
//   auto g = testing::vmnet::NetnsGuest::Start("5a:94:ef:e4:0c:01");
//   int hostEnd = (*g)->TakeHostEnd();        // give it to the switch
//   auto out = (*g)->Run({"busybox", "udhcpc", ...});
//
// Needs root (namespaces, /dev/net/tun) and iproute2. One task drives a
// guest; the pump runs on a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace testing::vmnet {

class NetnsGuest {
 public:
  // Creates the namespace with loopback up and a tap "eth0" with mac, and a
  // datagram socket pair; the guest's end is pumped to the tap.
  [[nodiscard]] static base::Result<std::unique_ptr<NetnsGuest>> Start(const std::string& mac);
  ~NetnsGuest();

  // The other end of the pair, for the switch (the caller owns it).
  int TakeHostEnd();
  // The guest's (VM's) end of the pair, for socket options.
  int GuestEnd() const { return guestEnd_; }
  const std::string& Name() const { return name_; }

  // Runs argv in the namespace; its standard output and error, or the error
  // when it fails or outlasts timeoutSeconds.
  [[nodiscard]] base::Result<std::string> Run(const std::vector<std::string>& argv, int timeoutSeconds = 30) const;
  // Starts argv in the namespace in the background; killed with the guest.
  void Spawn(const std::vector<std::string>& argv);

 private:
  NetnsGuest() = default;
  void Pump();

  std::string name_;
  int tap_ = -1, guestEnd_ = -1, hostEnd_ = -1, stop_ = -1;
  std::thread pump_;
  std::vector<int> children_;
};

}  // namespace testing::vmnet
