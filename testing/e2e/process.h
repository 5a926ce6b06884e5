// Child processes of the end-to-end suite: long-running ones (the engine
// service, the program) in a process group of their own, with their output
// in a file, and the sweep that ends whatever a test left behind under its
// folder (container monitors, container processes) and unmounts it.
//
//   auto svc = e2e::Child::Spawn({"/usr/bin/podman", "system", "service"}, env, dir + "/podman.log");
//   svc->Stop(std::chrono::seconds(10));     // SIGTERM, then SIGKILL
//   e2e::Sweep(dir);                         // leftovers under dir
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing::e2e {

class Child {
 public:
  // Starts args[0] (an absolute path) with exactly env, its standard output
  // and error appended to out, in a new process group; it gets SIGTERM when
  // this process ends. stderr_fd >= 0 gives it that descriptor as standard
  // error instead (a terminal).
  [[nodiscard]] static base::Result<std::unique_ptr<Child>> Spawn(const std::vector<std::string>& args,
                                                                  const std::vector<std::string>& env,
                                                                  const std::string& out, int stderr_fd = -1);
  // Ends the group as Stop does with no grace.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig to the child alone.
  void Signal(int sig) const;
  // The wait status once the child has ended within limit, else -1.
  int Wait(std::chrono::milliseconds limit);
  // Whether it has ended (reaping it).
  bool Exited();
  // SIGTERM to the group, up to grace for the child to end, then SIGKILL to
  // the group; reaps the child. Returns its wait status.
  int Stop(std::chrono::milliseconds grace);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Ends (SIGKILL) every process whose command line, root or working folder
// lies under dir, then unmounts what is mounted under it, deepest first.
void Sweep(const std::string& dir);

// Marks dir as this process's; SweepStale sweeps and removes the folders
// named prefix* (a path and the start of a name) whose marking process has
// ended: what a test killed before its clean-up left behind.
void MarkOwner(const std::string& dir);
void SweepStale(const std::string& prefix);

// Environment entries of this process that a child needs whatever the test
// sets (sanitizer options).
std::vector<std::string> InheritedEnv();

}  // namespace testing::e2e
