// Relay: a TCP relay on 127.0.0.1 in front of another loopback address,
// standing in for the link between the program and a worker. It can slow
// the direction towards the target to a byte rate (a slow uplink) and cut
// every connection a fixed time after it opens (a link that keeps ending).
//
//   auto r = testing::sshworker::Relay::Start(worker->Address(), {.up_rate = 128 << 10});
//   std::string url = "tcp://" + (*r)->Address();
//   (*r)->Accepted();                      // connections taken so far
//   (*r)->Stall(true);                     // a link that stops: nothing read or passed on
//
// Safe for use by several tasks at once; the destructor ends every
// connection and waits for the relay's tasks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/net/listener.h"
#include "base/result.h"
#include "base/task.h"

namespace testing::sshworker {

struct RelayOptions {
  // Bytes per second passed towards the target; 0: no limit.
  int64_t up_rate = 0;
  // Each connection is closed this long after it opens; 0: never.
  base::Duration cut_after{0};
};

class Relay {
 public:
  // Fails when no loopback port can be had.
  [[nodiscard]] static base::Result<std::unique_ptr<Relay>> Start(std::string target, RelayOptions opts = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const { return listener_->Address(); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // While stalled, no connection reads or passes on a byte either way (the
  // kernel's buffers fill, then the senders' windows close); false resumes.
  void Stall(bool on) { stalled_->store(on); }

 private:
  Relay() = default;
  void Serve(base::net::StreamPtr in);

  std::string target_;
  RelayOptions opts_;
  base::net::ListenerPtr listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup tasks_;
  std::atomic<int> accepted_{0};
  std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace testing::sshworker
