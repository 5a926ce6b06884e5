// The virtio socket device of a machine: listening for guest connections on
// a port and connecting to a port of the guest, each connection a byte
// stream over its own duplicate of the framework's socket descriptor.
//
//   auto devices = vm->SocketDevices();
//   auto listener = devices[0]->Listen(1024);
//   auto conn = (*listener)->Accept();          // waits for the guest
//
// The QEMU back end carries no guest sockets (it would need the host's
// vhost-vsock): a configuration with a socket device fails validation
// there, and Connect on a machine that is not running fails with an
// NSError. Devices and listeners may be used from any task; a connection
// by one reader and one writer at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/chan.h"
#include "base/net/stream.h"
#include "vmbinding/configuration.h"

namespace vz {

struct VirtioSocketListenerAddr {
  uint32_t CID = 2;
  uint32_t Port = 0;
  std::string Network() const { return "vsock"; }
  // "<CID>:<Port>".
  std::string String() const;
};

class VirtioSocketConnection : public base::net::Stream {
 public:
  VirtioSocketConnection(base::net::StreamPtr raw, uint32_t destination, uint32_t source)
      : rawConn_(std::move(raw)), destinationPort_(destination), sourcePort_(source) {}
  base::Result<size_t> Read(char* p, size_t n) override { return rawConn_->Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return rawConn_->Write(p, n); }
  using base::net::Stream::Write;
  base::Error CloseWrite() override { return rawConn_->CloseWrite(); }
  // Closes this side's duplicate only.
  base::Error Close() override { return rawConn_->Close(); }
  std::string LocalAddress() const override { return rawConn_->LocalAddress(); }
  std::string RemoteAddress() const override { return rawConn_->RemoteAddress(); }
  uint32_t DestinationPort() const { return destinationPort_; }
  uint32_t SourcePort() const { return sourcePort_; }

 private:
  base::net::StreamPtr rawConn_;
  uint32_t destinationPort_, sourcePort_;
};

struct connResults {
  Ptr<VirtioSocketConnection> conn;
  base::Error err;
};

class VirtioSocketDevice;

class VirtioSocketListener {
 public:
  VirtioSocketListener(objc::Pointer listener, Ptr<VirtioSocketDevice> device, objc::Handle handler, uint32_t port,
                       base::Chan<connResults> acceptch)
      : pointer_(std::move(listener)), vsockDevice_(std::move(device)), handler_(handler), port_(port),
        acceptch_(std::move(acceptch)) {}
  // The next guest connection, waiting for one; after Close, the closed
  // connection error.
  [[nodiscard]] base::Result<base::net::StreamPtr> Accept();
  [[nodiscard]] base::Result<Ptr<VirtioSocketConnection>> AcceptVirtioSocketConnection();
  // Removes the listener from its port and wakes a waiting Accept; later
  // calls do nothing. Always succeeds.
  base::Error Close();
  VirtioSocketListenerAddr Addr() const { return {.CID = 2, .Port = port_}; }

 private:
  objc::Pointer pointer_;
  Ptr<VirtioSocketDevice> vsockDevice_;
  objc::Handle handler_;
  uint32_t port_;
  base::Chan<connResults> acceptch_;
  std::atomic<bool> closed_{false};
};

class VirtioSocketDevice : public std::enable_shared_from_this<VirtioSocketDevice> {
 public:
  VirtioSocketDevice(void* queue, void* device) : dispatchQueue_(queue), pointer_(objc::Pointer::Unowned(device)) {}
  void* ptr() const { return pointer_.raw(); }
  void* dispatchQueue() const { return dispatchQueue_; }

  // Gate 11. Every guest connection to the port is accepted at once.
  [[nodiscard]] base::Result<Ptr<VirtioSocketListener>> Listen(uint32_t port);
  // Waits for the framework's answer, with no time limit; a framework
  // failure is an NSError.
  [[nodiscard]] base::Result<Ptr<VirtioSocketConnection>> Connect(uint32_t port);

 private:
  void* dispatchQueue_;
  objc::Pointer pointer_;
};

}  // namespace vz
