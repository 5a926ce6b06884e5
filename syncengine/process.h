// A program run as a stream: its standard input and output are one end of
// a socket pair, so writes reach its input and reads come from its output;
// its standard error is dropped. Useful to reach the agent program through
// a command ("ssh -T host <agent> synchronizer", or the agent itself).
//
//   auto s = syncengine::StartProcessStream({"/usr/bin/ssh", "-T", "w1", cmd});
//
// The stream may be read and written from two tasks at once. Close ends the
// program's input and output. Dropping the stream waits for the program to
// leave, and kills it if it lingers for 5 s: it never outlives the stream.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/net/stream.h"
#include "syncengine/handler.h"

namespace syncengine {

// argv[0] is a path or a name looked up on PATH. Fails when the program
// cannot be started.
[[nodiscard]] base::Result<base::net::StreamPtr> StartProcessStream(const std::vector<std::string>& argv);

// A protocol handler that reaches the agent by running a command: the
// function gives the command line for a URL (for instance "ssh -T -p port
// user@host <agent> synchronizer", or the agent itself for a local test).
// Several sessions may connect through one handler at once.
class CommandHandler : public ProtocolHandler {
 public:
  using CommandFunc = std::function<std::vector<std::string>(const URL& url)>;
  explicit CommandHandler(CommandFunc command) : command_(std::move(command)) {}
  base::Result<std::unique_ptr<Endpoint>> Connect(const base::Context& ctx, const Logger& logger, const URL& url,
                                                  const std::string& prompter, const std::string& session,
                                                  uint32_t version, const Configuration& configuration,
                                                  bool alpha) override;

 private:
  CommandFunc command_;
};

}  // namespace syncengine
