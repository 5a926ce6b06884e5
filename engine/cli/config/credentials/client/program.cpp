/*
 * Turns a helper name and arguments into a command run. The function from NewShellProgramFunc
 * builds a new Shell per call, and Output moves the stored input into the command before running
 * it.
 */
#include "engine/cli/config/credentials/client/program.h"

namespace engine::cli::config::credentials::client {

std::pair<std::string, base::Error> Shell::Output() {
  if (input_) {
    // Read in full before the program starts, so unreadable input fails without running the
    // helper.
    auto data = base::ReadAll(*input_);
    if (!data) return {"", base::Wrap(data.error(), "read helper input")};
    cmd.Stdin = std::move(*data);
    // Dropping the drained reader keeps a second Output from replacing cmd.Stdin with nothing.
    input_.reset();
  }
  return cmd.Output(base::Background());
}

ProgramFunc NewShellProgramFunc(std::string programName) {
  return [programName = std::move(programName)](std::vector<std::string> args) -> std::unique_ptr<Program> {
    return createProgramCmdRedirectErr(programName, std::move(args), {});
  };
}

std::unique_ptr<Shell> createProgramCmdRedirectErr(const std::string& programName, std::vector<std::string> args,
                                                   const std::map<std::string, std::string>& env) {
  Cmd cmd{.Path = programName, .Args = std::move(args)};
  for (const auto& [k, v] : env) cmd.ExtraEnv.push_back(k + "=" + v);
  return std::make_unique<Shell>(std::move(cmd));
}

}  // namespace engine::cli::config::credentials::client
