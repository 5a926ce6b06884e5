// Running a program to completion with arguments, bytes on its standard
// input and its standard output captured; standard error is the process's
// own. No shell is involved: the arguments reach the program as they are.
// The end of the caller's context ends the program too.
//
//   base::exec::Cmd cmd{.Path = "sw_vers", .Args = {"-productVersion"}};
//   auto [out, err] = cmd.Output(ctx);   // err: start failure or ExitError
//
// A Cmd holds no state of a run: several tasks may run one at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/result.h"

namespace base::exec {

// The file a program name stands for: the name itself when it holds a "/",
// else the first executable regular file of that name in the folders of
// PATH. Relative PATH entries (and empty ones, which mean ".") are skipped:
// a program is never picked up from the current folder. Fails with
// `exec: "name": executable file not found in $PATH`.
[[nodiscard]] base::Result<std::string> LookPath(std::string_view name);

// A program that ran and failed: "exit status 3" or "signal: killed".
class ExitError : public base::ErrorNode {
 public:
  ExitError(int exit_code, int signal) : exit_code(exit_code), signal(signal) {}
  std::string Text() const override;

  int exit_code;  // -1 when ended by a signal
  int signal;     // 0 when it exited
};

// The longest a program may run before it is killed unless the caller sets
// its own limit: long enough for a credential helper whose keychain asks the
// user, short enough that a stuck program cannot hold its caller for ever.
inline constexpr base::Duration kDefaultTimeLimit = std::chrono::minutes(5);

struct Cmd {
  // The program: a path, or a name looked up with LookPath when run.
  std::string Path;
  // The arguments after the program's own name.
  std::vector<std::string> Args;
  // KEY=VALUE entries added to the process's environment; none means the
  // program inherits the environment unchanged.
  std::vector<std::string> ExtraEnv;
  // What the program reads on its standard input (then end of file).
  std::string Stdin;
  // The program is killed once it has run this long (zero: no limit).
  base::Duration TimeLimit = kDefaultTimeLimit;
  // Standard error goes into the captured output too (else it is ours).
  bool CombineStderr = false;

  // Runs the program and waits for it. Returns everything it wrote to its
  // standard output, and an error when it could not be started (the error
  // of LookPath, or "fork/exec /path: <reason>") or did not exit with status
  // 0 (an ExitError, also after it was killed for the time limit). The
  // output read so far comes back with the error.
  //
  // A context that has ended starts nothing and gives its error. One that
  // ends while the program runs kills it (SIGKILL) and reaps it before the
  // return: the error is then "signal: killed (<context's error>)", holding
  // both an ExitError and the context's error (base::Is finds it).
  [[nodiscard]] std::pair<std::string, base::Error> Output(const base::Context& ctx) const;
};

}  // namespace base::exec
