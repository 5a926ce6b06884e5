// The built program as a user runs it, for the end-to-end suite: a home
// folder of its own, the stand-in cloud through the README's variables, a
// local engine chosen through the CLI context store, and its endpoint read
// back from where the program writes it.
//
//   e2e::Program prog(dir.path(), *peers);
//   prog.AddEngineContext("podman", engine->Host(), /*current=*/true);
//   ASSERT_FALSE(prog.Start(token));
//   std::string host = prog.Endpoint();     // "tcp://127.0.0.1:PORT"
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/process.h"

namespace testing::e2e {

// The value of key in a properties file's text, its escapes undone ("" when
// absent).
std::string Property(const std::string& text, const std::string& key);

class Program {
 public:
  Program(std::string dir, const ::testing::cloud::AgentPeers& peers);
  ~Program();

  // A context of the engine CLI's store (~/.velkor/contexts) whose "velkor"
  // endpoint is host; current makes it the CLI's current context.
  void AddEngineContext(const std::string& name, const std::string& host, bool current);
  // Extra KEY=VALUE entries for the program's environment; each replaces
  // an entry of the same name.
  void AddEnv(std::string entry) { extra_env_.push_back(std::move(entry)); }
  // PATH of the program (default /usr/bin:/bin).
  void SetPath(std::string path) { path_ = std::move(path); }
  // A command that starts the program in its place (its arguments go first,
  // the program's path after them) and becomes it: nsenter into a network of
  // the program's own.
  void SetLauncher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }

  // Starts the program with the sign-in token text (none: no QX_CLOUD_TOKEN)
  // and waits until it serves through the local runtime. stderr_fd: a
  // terminal for its standard error.
  [[nodiscard]] base::Error Start(const std::string& token, int stderr_fd = -1);
  // Only starts it.
  [[nodiscard]] base::Error Spawn(const std::string& token, int stderr_fd = -1);
  // Waits until the log holds text, up to limit.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits for the endpoint the program writes and for its local runtime.
  [[nodiscard]] base::Error WaitServing(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for the endpoint the program writes and for it to accept
  // connections, whatever its runtime (a cloud one has no worker yet).
  [[nodiscard]] base::Error WaitEndpoint(std::chrono::seconds limit = std::chrono::seconds(60));
  // Writes the desktop settings file (TOML) the program reads at start.
  void WriteDesktopConfig(const std::string& toml);
  // SIGINT, then the wait for a clean exit; the exit status's error if not 0.
  [[nodiscard]] base::Error Quit();
  // SIGKILL, as a crash or a power cut ends it, and the wait for its end.
  void Kill();

  // "tcp://127.0.0.1:PORT", as the program wrote it to ~/.quorvane.properties.
  const std::string& Endpoint() const { return endpoint_; }
  // What the program wrote to its standard output and error, since this
  // object started it (another object on the same folder wrote before).
  std::string Output() const;
  // Its rotating log file.
  std::string LogFile() const;
  const std::string& Home() const { return home_; }
  // The program's process id; -1 when it is not running.
  pid_t Pid() const;

 private:
  std::vector<std::string> Env(const std::string& token) const;

  std::string dir_;
  std::string home_;
  const ::testing::cloud::AgentPeers& peers_;
  std::vector<std::string> extra_env_;
  std::string path_ = "/usr/bin:/bin";
  std::vector<std::string> launcher_;
  std::unique_ptr<Child> child_;
  std::string endpoint_;
  // Where this object's first start began in the shared output file.
  std::optional<size_t> output_from_;
};

}  // namespace testing::e2e
