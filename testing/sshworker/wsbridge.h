// WSBridge: the cloud's websocket front of a worker: accepts websockets
// ("ws://", or "wss://" with a certificate) on a loopback port and carries
// each one's binary messages to a TCP address (the worker's sshd) and back.
//
//   auto b = testing::sshworker::WSBridge::Start({.target = worker->Address()});
//   std::string url = (*b)->URL();           // "ws://127.0.0.1:PORT/ssh"
//   // wss: .cert_pem/.key_pem from base::net::TestCA, URL() "wss://localhost:PORT/ssh"
//
// Safe to use from several tasks; the destructor ends every bridged socket.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace testing::sshworker {

struct WSBridgeOptions {
  // "host:port" each websocket is carried to.
  std::string target;
  // A server certificate and key (PEM): the bridge then speaks wss.
  std::string cert_pem;
  std::string key_pem;
};

class WSBridge {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<WSBridge>> Start(WSBridgeOptions opts);
  ~WSBridge();
  WSBridge(const WSBridge&) = delete;
  WSBridge& operator=(const WSBridge&) = delete;

  // "ws://127.0.0.1:PORT/ssh", or "wss://localhost:PORT/ssh" with TLS.
  std::string URL() const;
  int Port() const;
  // Websockets accepted so far.
  int Accepted() const;

  struct Impl;

 private:
  explicit WSBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing::sshworker
