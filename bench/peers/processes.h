// The peer processes of the peers benchmark: each started in a process
// group of its own, its CPU read as the sum over the group's live
// processes, and all of them killed by a guard process should the
// benchmark end before it stops them itself.
//
//   bench::peers::Guard guard(self, dir);          // first, before any peer
//   auto nginx = bench::peers::Process::Start(guard, {"/usr/sbin/nginx", ...}, dir + "/nginx.log");
//   double ns = nginx->CpuNanos();
//   nginx.reset();                                 // SIGTERM, then SIGKILL, reaped
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace bench::peers {

// A child (`self --guard <dir>`) that reads process group ids from its
// standard input ("<pgid>" adds one, "-<pgid>" forgets one) and, once that
// input ends (the benchmark stopped, or died), kills the groups still
// listed and removes dir. Peers therefore never outlive the benchmark,
// however it ends.
class Guard {
 public:
  Guard(const std::string& self, const std::string& dir);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void Add(pid_t pgid);
  void Forget(pid_t pgid);

 private:
  pid_t pid_ = -1;
  int to_ = -1;
};

// The guard's side: `main` calls it for "--guard <dir>".
int RunGuard(const std::string& dir);

class Process {
 public:
  // Spawns argv (no shell) in a new process group with its output and
  // errors appended to log. With `pipes`, its standard input is a pipe that
  // closes when the Process goes and its standard output a pipe read by
  // ReadLine; else both are /dev/null and the log.
  static std::unique_ptr<Process> Start(Guard& guard, const std::vector<std::string>& argv, const std::string& log,
                                        bool pipes = false);
  // SIGTERM to the group, SIGKILL after 3 s, reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it is still running (reaps it when not).
  bool Running();
  // One line of its standard output, waiting at most timeout_ms; empty on
  // time-out or end.
  std::string ReadLine(int timeout_ms);
  // CPU time used so far by the group's live processes, in nanoseconds
  // (precise: read from each process's CPU clock).
  double CpuNanos() const;
  // Summed over the threads of the group's live processes: time waiting to
  // run once woken (ns) and the times they went to sleep.
  struct Sched {
    double wait_ns = 0;
    double sleeps = 0;
  };
  Sched SchedStats() const;
  // The group's live processes now.
  std::vector<pid_t> Members() const;
  // Threads of these processes now (from /proc/<pid>/status).
  static int Threads(const std::vector<pid_t>& members);

 private:
  Process(Guard& guard) : guard_(guard) {}

  Guard& guard_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// A loopback TCP port nobody listened on a moment ago.
int FreePort();
// Whether 127.0.0.1:port accepts a connection before timeout_ms, checking
// that p still runs.
bool WaitListening(Process& p, int port, int timeout_ms);

}  // namespace bench::peers
