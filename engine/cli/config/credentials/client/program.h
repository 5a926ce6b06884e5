// Credential-helper runs: a Program is one run of a helper with its
// arguments; a ProgramFunc makes them. Shell runs a real program; tests and
// the stores can put any other Program behind a ProgramFunc.
//
//   ProgramFunc helper = NewShellProgramFunc("velkor-credential-pass");
//   auto run = helper({"get"});
//   run->Input(std::make_unique<base::StringReader>("https://registry.example"));
//   auto [out, err] = run->Output();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/exec.h"

namespace engine::cli::config::credentials::client {

using base::exec::Cmd;
using base::exec::ExitError;
using base::exec::LookPath;

class Program {
 public:
  virtual ~Program() = default;
  // Sets what the program reads on its standard input.
  virtual void Input(std::unique_ptr<base::Reader> in) = 0;
  // Runs the program to its end. Returns its standard output, and an error
  // when it could not be started or failed (the output still comes back).
  [[nodiscard]] virtual std::pair<std::string, base::Error> Output() = 0;
};

using ProgramFunc = std::function<std::unique_ptr<Program>(std::vector<std::string> args)>;

// A Program backed by an operating-system command.
class Shell : public Program {
 public:
  explicit Shell(Cmd cmd) : cmd(std::move(cmd)) {}
  void Input(std::unique_ptr<base::Reader> in) override { input_ = std::move(in); }
  // Fails also when the input cannot be read.
  [[nodiscard]] std::pair<std::string, base::Error> Output() override;

  Cmd cmd;

 private:
  std::unique_ptr<base::Reader> input_;
};

// Makes Shell runs of programName (looked up on the search path when it has
// no folder part) with the given arguments and the inherited environment.
ProgramFunc NewShellProgramFunc(std::string programName);

// A Shell running programName with args; each extra entry is added to the
// process's environment as KEY=VALUE. The program's standard error is the
// process's own.
std::unique_ptr<Shell> createProgramCmdRedirectErr(const std::string& programName, std::vector<std::string> args,
                                                   const std::map<std::string, std::string>& env);

}  // namespace engine::cli::config::credentials::client
