// A stand-in for the privileged network helper daemon: on a unix socket it
// greets a client, reads one bind command, binds the asked address itself
// and passes the bound socket back as SCM_RIGHTS control data. Tests tell it
// how to misbehave (an old or wrong hello, a result code, a wrong or no
// descriptor) and read back the bytes each client sent.
//
//   auto d = portgate::Daemon::Start(dir.Path("portgated.sock"));
//   ... the client under test binds through (*d)->socket() ...
//   EXPECT_EQ((*d)->Received().at(0).substr(49), std::string("\x06\x01\x00\x00\x7f\x50\x00\x00", 8));
//
// The daemon binds in its own task, which keeps the process's
// capabilities even when a test's task drops them. Safe for use from
// several tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace testing::portgate {

struct Behaviour {
  enum class Hello { kCurrent, kOld, kWrong };
  enum class Pass { kBound, kNone, kWrongPort, kNotListening, kTwo };
  Hello hello = Hello::kCurrent;
  // Writes its hello a byte at a time.
  bool split_hello = false;
  // The result code sent (0: bound).
  int result = 0;
  // What goes with result 0.
  Pass pass = Pass::kBound;
};

class Daemon {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Daemon>> Start(std::string socket_path, Behaviour b = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& socket() const { return path_; }
  void Set(Behaviour b);
  // The bytes each client sent, one entry per connection, in order.
  std::vector<std::string> Received() const;

 private:
  Daemon() = default;
  void Serve();
  void Handle(int fd);

  std::string path_;
  int listen_fd_ = -1;
  base::Task task_;
  mutable std::mutex mu_;  // guards behaviour_ and received_
  Behaviour behaviour_;
  std::vector<std::string> received_;
};

}  // namespace testing::portgate
