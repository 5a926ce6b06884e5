// Podman's engine service as the local engine of an end-to-end test:
// rootful, vfs storage, runc, its storage, run and temporary folders and its
// socket inside the test's folder, and one local image imported from the
// host's static busybox (no registry). The destructor removes every
// container, ends the service and sweeps the folder.
//
//   auto engine = e2e::Podman::Start(dir.path());
//   std::string host = (*engine)->Host();        // "unix:///tmp/.../podman.sock"
//   (*engine)->Stop();                           // the engine goes away
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/e2e/process.h"

namespace testing::e2e {

// The image every test runs: busybox's applets on PATH, /www/index.html.
inline constexpr char kImage[] = "localhost/e2e-busybox:1";
// What /www/index.html of the image holds.
inline constexpr char kIndexPage[] = "hello from the e2e image\n";

class Podman {
 public:
  // Fails when podman, runc or busybox is missing, or the service does not
  // answer within 30 s.
  // idle_seconds: the service's own time-out ("--time"); 0 keeps it up and
  // its connections open however long they idle.
  // wrap: a command that every podman command runs under (joining a worker
  // host's namespaces: {"/usr/bin/nsenter", "-t", PID, "-n", "-m", "--"}).
  // registries: the engine's registries.conf (TOML), to send a registry's
  // pulls to a stand-in on loopback; empty keeps the machine's.
  [[nodiscard]] static base::Result<std::unique_ptr<Podman>> Start(const std::string& dir, int idle_seconds = 0,
                                                                   std::vector<std::string> wrap = {},
                                                                   const std::string& registries = {});
  ~Podman();
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;

  // The engine's address as clients take it.
  std::string Host() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }
  // Runs podman's own CLI on the same storage (not through the service).
  [[nodiscard]] base::Result<std::string> Run(const std::vector<std::string>& args) const;
  // Ends the service (the socket goes away); containers stay.
  void Stop();
  // Stops the service and starts it again on the same socket.
  [[nodiscard]] base::Error Restart();

 private:
  Podman() = default;
  std::vector<std::string> Flags() const;
  std::vector<std::string> Env() const;
  [[nodiscard]] base::Error Serve();

  std::string dir_;
  std::string socket_;
  std::string home_;
  int idle_seconds_ = 0;
  std::vector<std::string> wrap_;
  bool own_registries_ = false;
  std::unique_ptr<Child> service_;
};

}  // namespace testing::e2e
